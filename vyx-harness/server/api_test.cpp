// The error value with an API type, the JSON answer and error writers, and body decoding.
#include "vyx-harness/server/api.h"

#include <gtest/gtest.h>

#include "vyx-harness/server/wire.h"

namespace vyx::server {
namespace {

using base::http::ServerRequest;
using base::http::ServerResponse;

// The rows with status 0 check the status derived from the type, including a type StatusOfType
// does not list, which falls to 500. The last two give a status that must win over the type's own
// 400.
TEST(ApiTest, ErrorWritersAndStatuses) {
  struct Case {
    int status;
    std::string type;
    int want;
  } cases[] = {{0, "not_found", 404}, {0, "invalid_request", 400}, {0, "server_error", 500},
               {0, "model_error", 500}, {409, "invalid_request", 409}, {401, "invalid_request", 401}};
  for (const auto& c : cases) {
    ServerResponse w;
    WriteError(w, c.status, c.type, "m");
    EXPECT_EQ(w.status, c.want) << c.type;
    EXPECT_EQ(w.content_type, "application/json");
    // The closing "\n" stands outside the raw strings, so it is the real line end that WriteJSON
    // appends.
    EXPECT_EQ(w.body, R"({"error":{"type":")" + c.type + R"(","code":null,"message":"m","param":null}})" "\n");
  }
  ServerResponse w;
  WriteError(w, 400, "invalid_request", "a <b> & c", "tools");
  EXPECT_EQ(w.body, R"({"error":{"type":"invalid_request","code":null,"message":"a \u003cb\u003e \u0026 c","param":"tools"}})" "\n");
}

TEST(ApiTest, WriteJSONErrorUsesTheApiType) {
  base::Error api = MakeApiError("not_found", "unknown session abc");
  EXPECT_EQ(api.Message(), "not_found: unknown session abc");
  ServerResponse w;
  // The payload must be found through the wrapping, and "wrapped" must not show up in the body.
  WriteJSONError(w, base::Wrap(api, "wrapped"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, R"({"error":{"type":"not_found","code":null,"message":"unknown session abc","param":null}})" "\n");

  ServerResponse plain;
  WriteJSONError(plain, base::Error("disk full"));
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, R"({"error":{"type":"server_error","code":null,"message":"disk full","param":null}})" "\n");

  ServerResponse with_param;
  WriteJSONError(with_param, MakeApiError("invalid_request", "bad", "input"));
  EXPECT_EQ(with_param.status, 400);
  EXPECT_NE(with_param.body.find(R"("param":"input")"), std::string::npos);
}

TEST(ApiTest, DecodeJSONCutsAtTheLimitAndIgnoresUnknownKeys) {
  ServerRequest r;
  // "stream" and "unknown" are there to be skipped; only "model" is checked afterwards.
  r.body = R"({"model":"m","unknown":[1,2,3],"stream":true})";
  CompactRequest cr;
  ServerResponse w;
  ASSERT_TRUE(DecodeJSON(w, r, &cr, 1 << 20));
  EXPECT_EQ(cr.model, "m");

  struct Case {
    std::string body;
    size_t limit;
  } bad[] = {{"", 100}, {"{\"model\":\"m\"}", 5}, {"[1]", 100}, {"{\"model\":1}", 100}};
  // Four ways to fail: an empty body, a valid body cut to {"mod by the limit of 5, valid JSON that
  // is not an object, and a field of the wrong type.
  for (const auto& c : bad) {
    ServerRequest req;
    req.body = c.body;
    ServerResponse out;
    CompactRequest rec;
    EXPECT_FALSE(DecodeJSON(out, req, &rec, c.limit)) << c.body;
    EXPECT_EQ(out.status, 400);
    // rfind from position 0 can only match at the start, so this checks the prefix and leaves the
    // parser's own message open.
    EXPECT_EQ(out.body.rfind(R"({"error":{"type":"invalid_request","code":null,"message":"invalid JSON body: )", 0), 0u)
        << out.body;
    EXPECT_NE(out.body.find(R"("param":null)"), std::string::npos);
  }
}

}  // namespace
}  // namespace vyx::server
