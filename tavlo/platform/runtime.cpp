/*
 * Routes and answers the page's bound calls. The route is chosen from the request head alone; the
 * handler it carries then checks method, size and body shape in that order, so JSON is parsed only
 * for a POST within the limit, and hands the name and arguments to the application.
 */
#include "tavlo/platform/runtime.h"

#include "base/json.h"

namespace tavlo::platform {

namespace http = base::http;

bool IsRuntimePath(std::string_view path) {
  // The character after the prefix must be a slash: "/tavlo-runtime/call" matches,
  // "/tavlo-runtimes" does not.
  return path == kRuntimePrefix ||
         (path.starts_with(kRuntimePrefix) && path.size() > kRuntimePrefix.size() && path[kRuntimePrefix.size()] == '/');
}

namespace {

void PlainError(http::ServerResponse& res, int status, std::string text) {
  res.status = status;
  res.body = std::move(text);
}

void ServeCall(const http::ServerRequest& req, http::ServerResponse& res, const Application& app) {
  if (req.method != "POST") {
    res.headers.emplace_back("Allow", "POST");
    return PlainError(res, 405, "method not allowed\n");
  }
  if (req.body.size() > kRuntimeBodyBytes) return PlainError(res, 413, "request body too large\n");
  auto body = base::ParseJson(req.body);
  if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
    return PlainError(res, 400, "bad call: want {\"name\": text, \"args\": list}\n");
  }
  base::Json args = body->value("args", base::Json::array());
  // value() falls back only for an absent member, so an explicit null is turned into the empty
  // list here.
  if (args.is_null()) args = base::Json::array();
  auto result = app.Call((*body)["name"].get<std::string>(), args);
  if (!result) return PlainError(res, 500, result.error().Message());
  res.headers.emplace_back("Cache-Control", "no-store");
  res.SetJson(base::WriteJson(*result));
}

}  // namespace

http::Route RuntimeRoute(const http::ServerRequest& head, const Application& app) {
  if (head.path != kRuntimeCallPath) {
    return http::Route{[](const http::ServerRequest&, http::ServerResponse& res) {
                         PlainError(res, 404, "404 page not found\n");
                       },
                       0, {}};
  }
  const Application* target = &app;
  // A body of exactly kRuntimeBodyBytes passes ServeCall's check and one byte more gets its 413,
  // hence the + 1.
  return http::Route{[target](const http::ServerRequest& req, http::ServerResponse& res) { ServeCall(req, res, *target); },
                     kRuntimeBodyBytes + 1, {}};
}

}  // namespace tavlo::platform
