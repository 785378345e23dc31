/*
 * Builds the answers of the route handlers: errors that carry an API type, JSON bodies and error
 * bodies. WriteJSONError unpacks an error value into WriteError, which sends its body through
 * WriteJSON. WriteTaggedJSON serializes for itself, because it needs the text to hash before it
 * knows whether to send it.
 */
#include "vyx-harness/server/api.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/http_file.h"
#include "vyx-harness/ors/records.h"
#include "vyx-harness/server/wire.h"

namespace vyx::server {

base::Error MakeApiError(std::string type, std::string message, std::string param) {
  // Joined before the return line, which moves type and message away.
  std::string text = type + ": " + message;
  return base::Error(std::move(text)).WithPayload(ApiError{std::move(type), "", std::move(message), std::move(param)});
}

const ApiError* AsApiError(const base::Error& err) { return err.As<ApiError>(); }

int StatusOfType(std::string_view type) {
  if (type == "invalid_request") return 400;
  if (type == "not_found") return 404;
  return 500;
}

void WriteJSON(base::http::ServerResponse& w, int status, const base::OrderedJson& value) {
  w.SetJson(base::WriteJson(value, base::JsonStyle{.trailing_newline = true}), status);
}

void WriteTaggedJSON(const base::http::ServerRequest& r, base::http::ServerResponse& w, const base::OrderedJson& value) {
  std::string body = base::WriteJson(value, base::JsonStyle{.trailing_newline = true});
  // The desktop reads the list and the shown conversation every few seconds: while they are the
  // same, neither side handles them again.
  std::string tag = fmt::format("\"{}\"", base::Sha256Hex(body).substr(0, 32));
  // Set before the comparison, so the 304 answer carries the tag as well.
  w.headers.emplace_back("ETag", tag);
  if (base::http::NoneMatchHolds(r.Header("If-None-Match"), tag)) {
    w.status = 304;
    return;
  }
  w.SetJson(std::move(body), 200);
}

void WriteError(base::http::ServerResponse& w, int status, std::string_view type, std::string_view message,
                std::string_view param) {
  // A status given by the caller wins over the type: 409 with "invalid_request" stays 409, while 0
  // becomes 400.
  if (status == 0) status = StatusOfType(type);
  ErrorBody body{ors::Error::Make(std::string(type), std::string(message), param)};
  WriteJSON(w, status, ToJson(body));
}

void WriteJSONError(base::http::ServerResponse& w, const base::Error& err) {
  // The body takes the message from the payload, so context added by wrapping the error is not
  // sent to the caller.
  if (const ApiError* api = AsApiError(err)) {
    WriteError(w, 0, api->type, api->message, api->param);
    return;
  }
  WriteError(w, 500, "server_error", err.Message());
}

}  // namespace vyx::server
