// The error value with an API type through which the conversation store and the route handlers
// report failures that reach the caller with that type, and the helpers every route uses to read
// a JSON body and to write JSON answers and error bodies over the HTTP wrapper's request and
// response. Stateless; called from each request's task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"

namespace vyx::server {

// The payload of an API error. Its error text is the type, ": " and the message.
struct ApiError {
  std::string type;     // "invalid_request", "not_found", "server_error", ...
  std::string code;
  std::string message;
  std::string param;    // the request field at fault, or ""
};

// An error carrying ApiError{type, "", message, param}.
base::Error MakeApiError(std::string type, std::string message, std::string param = "");
// The ApiError of err, or nullptr when err has none.
const ApiError* AsApiError(const base::Error& err);

// The status of an error type: 400 "invalid_request", 404 "not_found", 500 for every other type.
int StatusOfType(std::string_view type);

// Sets "Content-Type: application/json", the status and the body: value as compact JSON (the
// project's writer: "<", ">", "&" escaped) followed by a line end.
void WriteJSON(base::http::ServerResponse& w, int status, const base::OrderedJson& value);
// As WriteJSON with 200, plus an ETag of the body; 304 without a body when the request's
// If-None-Match holds that tag (the client has this version already).
void WriteTaggedJSON(const base::http::ServerRequest& r, base::http::ServerResponse& w, const base::OrderedJson& value);
// An error body {"error": {"type", "code": null, "message", "param"}} with param null when empty;
// status 0 takes the status of the type.
void WriteError(base::http::ServerResponse& w, int status, std::string_view type, std::string_view message,
                std::string_view param = "");
// An ApiError with the status of its type; any other error as 500 "server_error" with its text.
void WriteJSONError(base::http::ServerResponse& w, const base::Error& err);

// Reads a request body, cut at `limit` bytes, into record through FromJson(text, T*) (unknown
// keys ignored). On failure it has answered 400 "invalid_request" with "invalid JSON body: " and
// the parser's message, param null, and returns false.
template <typename T>
bool DecodeJSON(base::http::ServerResponse& w, std::string_view body, T* record, size_t limit) {
  if (body.size() > limit) body = body.substr(0, limit);
  T parsed{};
  auto st = FromJson(body, &parsed);
  if (!st) {
    WriteError(w, 400, "invalid_request", "invalid JSON body: " + st.error().Message());
    return false;
  }
  *record = std::move(parsed);
  return true;
}
// The same for the request's own body.
template <typename T>
bool DecodeJSON(base::http::ServerResponse& w, const base::http::ServerRequest& r, T* record, size_t limit) {
  return DecodeJSON(w, std::string_view(r.body), record, limit);
}

}  // namespace vyx::server
