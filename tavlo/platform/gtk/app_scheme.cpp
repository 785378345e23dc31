#include "tavlo/platform/gtk/app_scheme.h"

#include <gio/gunixinputstream.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/url.h"
#include "tavlo/platform/gtk/main_thread.h"

namespace tavlo::platform::gtk {
namespace http = base::http;
namespace {

struct Answer {
  int status = 200;
  http::Headers headers;
  std::string content_type;
  gint64 length = -1;
  int fd = -1;  // the view reads the body from here
};

// Main thread: hands the answer's head and the reading end of its body to the view.
void Finish(WebKitURISchemeRequest* request, const Answer& a) {
  GInputStream* in = g_unix_input_stream_new(a.fd, TRUE);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(in, a.length);
  webkit_uri_scheme_response_set_status(res, guint(a.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : a.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(res, headers);
  webkit_uri_scheme_response_set_content_type(res, a.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, res);
  g_object_unref(res);
  g_object_unref(in);
  g_object_unref(request);
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

std::string ReadBody(GInputStream* body, size_t limit) {
  std::string out;
  if (!body) return out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    gssize n = g_input_stream_read(body, buf, std::min(sizeof buf, limit - out.size()), nullptr, nullptr);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Ends a stream's context once the view has dropped its end of the body (the page aborted the
// request or went away), also while the handler writes nothing. One thread watches every stream's
// socket, so a request costs no thread of its own for this (the page reads every few seconds).
class DropWatcher {
 public:
  // Lives as long as the process: its thread never ends.
  static DropWatcher& Get() {
    static DropWatcher* watcher = new DropWatcher();
    return *watcher;
  }

  // Watches `fd` until Remove(); 0 when it cannot (the drop is then noticed at the next write).
  uint64_t Add(int fd, base::CancelFunc cancel) {
    if (epoll_ < 0) return 0;
    base::MutexLock lock(mu_);
    uint64_t id = ++last_;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_.emplace(id, std::move(cancel));
    return id;
  }

  // Before `fd` is closed: once this returns, a drop of it is no longer reported (a cancel already
  // taken may still run; cancelling an ended stream does nothing).
  void Remove(uint64_t id, int fd) {
    if (id == 0) return;
    base::MutexLock lock(mu_);
    watched_.erase(id);
    (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  DropWatcher() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ >= 0) std::thread([this] { Run(); }).detach();
  }

  void Run() {
    epoll_event events[16];
    for (;;) {
      int n = epoll_wait(epoll_, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        base::CancelFunc cancel;
        {
          base::MutexLock lock(mu_);
          auto it = watched_.find(events[i].data.u64);
          if (it == watched_.end()) continue;
          cancel = std::move(it->second);
          watched_.erase(it);
        }
        cancel();
      }
    }
  }

  const int epoll_;
  base::Mutex mu_;
  uint64_t last_ VYX_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, base::CancelFunc> watched_ VYX_GUARDED_BY(mu_);
};

void Serve(const http::Router& router, WebKitURISchemeRequest* request, http::ServerRequest head, GInputStream* body) {
  http::Route route = router(head);
  head.body = ReadBody(body, route.body_limit);
  if (body) g_object_unref(body);
  head.matches = route.matches;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  head.ctx = ctx;

  http::ServerResponse res;
  if (route.handler) {
    route.handler(head, res);
  } else {
    res.status = 404;
    res.body = "404 page not found\n";
  }

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    PostToMain([request] {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "socketpair failed");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      g_object_unref(request);
    });
    return;
  }
  Answer a;
  a.status = res.status;
  a.headers = res.headers;
  a.fd = fds[0];
  bool head_only = head.method == "HEAD";
  std::string type = http::HeaderValue(res.headers, "Content-Type");
  if (res.event_stream) {
    a.content_type = type.empty() ? "text/event-stream" : type;
    if (res.stream_length) a.length = gint64(*res.stream_length);
  } else {
    a.content_type = type.empty() ? res.content_type : type;
    a.length = gint64(res.body.size());
  }
  // 204 and 304 (a relayed "not modified") have no body: a stream still runs to its end, but
  // nothing of it goes to the view.
  const bool bodiless = res.status == 204 || res.status == 304;
  if (head_only || bodiless) a.length = 0;
  PostToMain([request, a] { Finish(request, a); });

  int fd = fds[1];
  if (!head_only && res.event_stream) {
    uint64_t watch = DropWatcher::Get().Add(fd, cancel);
    http::EventStream stream(
        [fd, bodiless, cancel = cancel](std::string_view bytes) {
          if (bytes.empty() || (!bodiless && SendAll(fd, bytes))) return true;
          cancel();
          return false;
        },
        ctx);
    res.event_stream(stream);
    DropWatcher::Get().Remove(watch, fd);
  } else if (!head_only) {
    (void)SendAll(fd, res.body);
  }
  close(fd);
  cancel();
}

void OnRequest(WebKitURISchemeRequest* request, gpointer data) {
  const auto& router = *static_cast<std::shared_ptr<const http::Router>*>(data);
  http::ServerRequest head;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  head.method = method ? method : "GET";
  auto url = base::ParseUrl(webkit_uri_scheme_request_get_uri(request));
  std::string raw_path = url && !url->path.empty() ? url->path : "/";
  head.target = raw_path + (url && !url->query.empty() ? "?" + url->query : "");
  head.path = http::PercentDecode(raw_path);
  if (url && !url->query.empty()) head.query = http::ParseQuery(url->query);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer out) {
          static_cast<http::Headers*>(out)->emplace_back(name, value);
        },
        &head.headers);
  }
  // The page's own requests name its origin or none; everything else is some other document.
  std::string origin = http::HeaderValue(head.headers, "Origin");
  if (!origin.empty() && origin != kAppOrigin) {
    head.headers.clear();
    g_object_ref(request);
    std::thread([request, head = std::move(head)] {
      http::Router forbidden = [](const http::ServerRequest&) {
        return http::Route{[](const http::ServerRequest&, http::ServerResponse& res) {
                             res.status = 403;
                             res.body = "forbidden origin\n";
                           },
                           0, {}};
      };
      Serve(forbidden, request, head, nullptr);
    }).detach();
    return;
  }
  // The page's own Origin is vouched for here; behind it the request is as from a same-origin page
  // (the root handler refuses origins that are not http(s)).
  std::erase_if(head.headers, [](const auto& h) { return strcasecmp(h.first.c_str(), "Origin") == 0; });
  if (http::HeaderValue(head.headers, "Host").empty()) head.headers.emplace_back("Host", kAppHost);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  g_object_ref(request);
  std::thread([router, request, head = std::move(head), body]() mutable {
    Serve(*router, request, std::move(head), body);
  }).detach();
}

}  // namespace

void RegisterAppScheme(WebKitWebContext* context, http::Router router) {
  auto* held = new std::shared_ptr<const http::Router>(std::make_shared<const http::Router>(std::move(router)));
  webkit_web_context_register_uri_scheme(context, kAppScheme, OnRequest, held,
                                         [](gpointer p) { delete static_cast<std::shared_ptr<const http::Router>*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace tavlo::platform::gtk
