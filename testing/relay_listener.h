// A local program that passes every request it gets on to a server at another address and the
// answer back, as one that took a port (or the other loopback family) might do with a peer's proof
// question. It keeps what each request carried, so that a test sees whether a secret reached it.
// Any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/mutex.h"
#include "base/net_addr.h"

namespace testutil {

class RelayListener {
 public:
  // Listens on host (an IP address) at a port the system picks and relays to target
  // ("http://IP:PORT").
  RelayListener(const std::string& host, std::string target) : state_(std::make_shared<State>()) {
    state_->target = std::move(target);
    base::http::ServerOptions o;
    o.router = [state = state_](const base::http::ServerRequest&) {
      base::http::Route route;
      route.body_limit = size_t(8) << 20;
      route.handler = [state](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
        std::string seen = req.method + " " + req.target + "\n";
        base::http::Request out{.method = req.method, .url = state->target + req.target, .headers = {}, .body = req.body};
        for (const auto& [name, value] : req.headers) {
          seen += name + ": " + value + "\n";
          if (name != "Host" && name != "Content-Length") out.headers.emplace_back(name, value);
        }
        {
          base::MutexLock lock(state->mu);
          state->received.push_back(seen + "\n" + req.body);
        }
        base::http::ClientOptions co;
        co.proxy_from_env = false;
        co.max_redirects = 0;
        auto answer = base::http::Client(co).Do(req.ctx, out);
        if (!answer) {
          res.status = 502;
          return;
        }
        res.status = answer->status;
        res.body = answer->body;
        res.content_type = base::http::HeaderValue(answer->headers, "Content-Type");
      };
      return route;
    };
    server_ = std::make_unique<base::http::Server>(std::move(o));
    auto port = server_->Start(host, 0);
    EXPECT_TRUE(port) << port.error().Message();
    if (port) url_ = "http://" + base::AddrText(host, *port).value_or("?");
  }

  bool Ok() const { return !url_.empty(); }
  // "http://IP:PORT" ("http://[IPv6]:PORT").
  const std::string& Url() const { return url_; }
  // The request line, headers and body of each request so far.
  std::vector<std::string> Received() const {
    base::MutexLock lock(state_->mu);
    return state_->received;
  }
  bool Saw(const std::string& text) const {
    for (const auto& r : Received()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct State {
    std::string target;
    base::Mutex mu;
    std::vector<std::string> received VYX_GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<base::http::Server> server_;
  std::string url_;
};

}  // namespace testutil
