// POST /v1/responses through the server's handler on 127.0.0.1, against the fake provider.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "testing/fakes/fake_download.h"
#include "vyx-harness/selfupdate/selfupdate.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/text.h"
#include "vyx-harness/server/testing_util.h"
#include "vyx-harness/store/session_file.h"
#include "vyx-harness/server/webhook.h"

namespace vyx::server {
namespace {

using nlohmann::json;
namespace http = base::http;

// The status and parsed body of one request. Status 0 marks a request that got no HTTP answer: the
// body then holds the client's error message as a JSON string, so the usual status assertion that
// prints the body shows the cause.
struct Answer {
  int status = 0;
  json body;
};

// One SSE event as read back.
struct SseEvent {
  std::string type;
  json data;
};

// Drives the server's handler over real HTTP. SetUp lets ServerTest prepare srv_ and then calls
// Serve, which puts a web server before it. The helpers below all send to base_, so a test that
// restarts srv_ must serve again before its next request, or the requests go to an address nobody
// listens on.
class CreateTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Serve();
  }
  // Serves srv_ (the one of the last Open or Restart) over HTTP.
  void Serve() {
    // The web server in place goes first, since its router came from an earlier Handler() call and
    // must not take requests beside the new one.
    web_.reset();
    http::ServerOptions options;
    options.router = srv_->Handler();
    web_ = std::make_unique<http::Server>(options);
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The port
    // therefore changes with each Serve, which is why base_ is built anew from the value Start
    // returns.
    auto port = web_->Start("127.0.0.1", 0);
    // ASSERT leaves only Serve, not the test that called it: after a failure here base_ keeps its
    // former value and the later requests fail with status 0 or a refusal.
    ASSERT_TRUE(port) << port.error().Message();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    // Waits up to ten seconds for turns still at work, such as background ones, while the web
    // server is still up. Only then is the web server taken down, ahead of the members the base
    // fixture owns.
    srv_->WaitSettled(std::chrono::seconds(10));
    web_.reset();
  }

  // Builds the POST that both Post and Stream send, so the plain and the streamed form of a
  // request differ only in their JSON body ("stream": true) and in how the answer is read.
  http::Request Req(const json& body) {
    http::Request req;
    req.method = "POST";
    req.url = base_ + "/v1/responses";
    req.headers = {{"Authorization", "Bearer test-token"}, {"Content-Type", "application/json"}};
    req.body = body.dump();
    return req;
  }

  // Sends the body and waits for the whole answer, so for a plain turn it returns only when the
  // turn has ended or paused. Tests that must act while a turn runs call it through std::async. A
  // context can be passed to end the wait early; by default nothing ends it.
  Answer Post(const json& body, const base::Context& ctx = base::Context::Background()) {
    auto res = client_.Do(ctx, Req(body));
    if (!res) return {0, json(res.error().Message())};
    // The third argument turns parse exceptions off: a body that is not JSON comes back as a
    // discarded value, and the test fails at its assertions rather than by an exception from the
    // helper.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  Answer Get(const std::string& path) { return Call("GET", path); }

  // A GET as it came (head and raw body), with If-None-Match when given.
  http::Response GetIfNoneMatch(const std::string& path, const std::string& if_none_match) {
    // No method is set here, so the request goes out with the default of http::Request. The raw
    // response is returned instead of an Answer because the callers need the ETag header and must
    // tell an empty body from a parsed one.
    http::Request req;
    req.url = base_ + path;
    req.headers = {{"Authorization", "Bearer test-token"}};
    if (!if_none_match.empty()) req.headers.emplace_back("If-None-Match", if_none_match);
    auto res = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(res.has_value());
    // A transport failure is recorded by the EXPECT above and then replaced by an empty Response,
    // so the caller goes on to its own checks without reading a missing value.
    return res.value_or(http::Response{});
  }

  // The general request for the routes other than creation. The body is a string as it goes over
  // the wire, so callers pass raw JSON text or a dump, and nothing for GET and DELETE.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.url = base_ + path;
    req.headers = {{"Authorization", "Bearer test-token"}};
    req.body = body;
    auto res = client_.Do(base::Context::Background(), req);
    if (!res) return {0, json(res.error().Message())};
    // An answer without a body, such as the 204 of a DELETE, gives a null JSON value; handing the
    // empty text to the parser would give a discarded value instead.
    if (res->body.empty()) return {res->status, json()};
    if (!res) return {0, json(res.error().Message())};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Every event of a streamed request, whether the closing line came, and how many keep-alive
  // comment lines came between the events.
  std::vector<SseEvent> Stream(const json& body, bool* done = nullptr, int* keep_alives = nullptr) {
    // The chunks are joined first and split into frames only after the stream has ended, because a
    // chunk may end in the middle of a frame or even between the two newlines that close one. The
    // callback returns true to keep reading to the end.
    std::string raw;
    auto res = client_.Stream(base::Context::Background(), Req(body), nullptr, [&](std::string_view chunk) {
      raw += chunk;
      return true;
    });
    // EXPECT rather than ASSERT, since ASSERT works only in functions that return void. After a
    // failed stream the events that did arrive are still returned.
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    std::vector<SseEvent> events;
    // The flag is cleared on entry, so a variable used for an earlier stream does not carry its
    // true over. The keep-alive counter is not cleared: it adds to what the caller set, which is
    // why callers start it at 0.
    if (done) *done = false;
    for (const std::string& frame : base::Split(raw, "\n\n")) {
      // The text ends with the blank line that closes the last frame, so the split leaves an empty
      // piece at the end.
      if (frame.empty()) continue;
      if (frame == "data: [DONE]") {
        if (done) *done = true;
        continue;
      }
      if (frame == ": keep-alive") {
        if (keep_alives) ++*keep_alives;
        continue;
      }
      // A frame is "event: TYPE", a newline, then "data: JSON". For "event: error" the newline is
      // at 12, so substr(7, 12 - 7) takes the five letters of "error"; the data line loses its six
      // characters "data: " in the same way.
      auto nl = frame.find('\n');
      EXPECT_TRUE(frame.starts_with("event: ") && nl != std::string::npos) << frame;
      // Without a newline there is no data line, and npos + 1 would wrap to 0 and take the event
      // line for the data, so the frame is left out once the EXPECT has recorded it.
      if (nl == std::string::npos) continue;
      std::string data = frame.substr(nl + 1);
      EXPECT_TRUE(data.starts_with("data: ")) << frame;
      events.push_back({frame.substr(7, nl - 7), json::parse(data.substr(6), nullptr, false)});
    }
    return events;
  }

  // The last user message the fake provider received.
  std::string LastUserText() {
    json log = fake_.Requests();
    if (log.empty()) return "";
    // Searches the newest request from its end, because tool results or assistant messages may
    // follow the user's. Content given as a list of parts, as for an image, yields an empty
    // string, the same as when no request was made.
    for (auto it = log.back()["body"]["messages"].rbegin(); it != log.back()["body"]["messages"].rend(); ++it) {
      if ((*it)["role"] == "user") return (*it)["content"].is_string() ? (*it)["content"].get<std::string>() : "";
    }
    return "";
  }

  std::unique_ptr<http::Server> web_;
  std::string base_;
  http::Client client_;
};

// One scripted model answer with fixed usage, 11 prompt and 3 completion tokens. Tests compare
// against these very numbers, such as the total of 14 in the first test, so changing them here
// breaks assertions further down.
json Reply(std::string content) { return json{{"content", content}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 3}}}, {"usage_always", true}}; }

// The basic turn, checked at three places: the response object the client gets, the message the
// provider received, and the snapshot on disk. The later tests take this shape as given.
TEST_F(CreateTest, PlainTurnAnswersCompletedWithMessageAndUsage) {
  fake_.Script(Reply("hello there"));
  Answer a = Post({{"input", "hi"}, {"metadata", {{"k", "v"}}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["object"], "response");
  EXPECT_EQ(a.body["status"], "completed");
  std::string sid = a.body["vyx:session_id"];
  // A response id is "resp_", the session id and the turn's number with four digits. Tests below
  // build ids by hand from this form, for instance to ask for a turn that was never made.
  EXPECT_EQ(a.body["id"], "resp_" + sid + "_0001");
  ASSERT_EQ(a.body["output"].size(), 1u);
  const json& item = a.body["output"][0];
  EXPECT_EQ(item["type"], "message");
  EXPECT_EQ(item["id"], "it_1");
  EXPECT_EQ(item["status"], "completed");
  EXPECT_EQ(item["role"], "assistant");
  EXPECT_EQ(item["content"][0]["type"], "output_text");
  EXPECT_EQ(item["content"][0]["text"], "hello there");
  EXPECT_EQ(a.body["usage"]["input_tokens"], 11);
  EXPECT_EQ(a.body["usage"]["output_tokens"], 3);
  EXPECT_EQ(a.body["usage"]["total_tokens"], 14);
  EXPECT_EQ(a.body["metadata"]["k"], "v");
  EXPECT_EQ(a.body["truncation"], "auto");
  EXPECT_EQ(a.body["store"], true);
  EXPECT_TRUE(a.body["completed_at"].is_number());
  EXPECT_EQ(LastUserText(), "hi");
  // The snapshot is stored.
  EXPECT_TRUE(std::filesystem::exists(srv_->ConversationDir(sid) + "/responses/0001.json"));
}

// A conversation is a single chain: a request may only go on from its latest response. After two
// turns the tail is number 2, so naming number 1 again is a conflict, and the message names both
// the id sent and the tail.
TEST_F(CreateTest, ContinuationFollowsTheChainTailOnly) {
  // A list scripts one reply per model call, in order. The refused requests below must not reach
  // the provider, or they would use up replies; here both are spent by the two turns that succeed.
  fake_.Script(json::array({Reply("one"), Reply("two")}));
  Answer first = Post({{"input", "first"}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  std::string id1 = first.body["id"];
  Answer second = Post({{"input", "second"}, {"previous_response_id", id1}});
  ASSERT_EQ(second.status, 200) << second.body.dump();
  std::string id2 = second.body["id"];
  EXPECT_EQ(second.body["previous_response_id"], id1);
  EXPECT_EQ(second.body["vyx:session_id"], first.body["vyx:session_id"]);
  EXPECT_TRUE(id2.ends_with("_0002")) << id2;
  // The provider saw the whole conversation.
  json messages = fake_.Requests().back()["body"]["messages"];
  std::string all = messages.dump();
  EXPECT_NE(all.find("first"), std::string::npos);
  EXPECT_NE(all.find("one"), std::string::npos);

  Answer stale = Post({{"input", "x"}, {"previous_response_id", id1}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["error"]["message"], "previous_response_id " + id1 + " is not the latest response (chain tail is " +
                                                id2 + "); forking history is not supported");
  EXPECT_EQ(stale.body["error"]["param"], "previous_response_id");
  // The same number without its leading zeros is a different text.
  std::string sid = first.body["vyx:session_id"];
  // The tail check compares the id as text, so "_2" is refused although "_0002" is the tail.
  // Retrieval by GET reads the number instead and accepts the short form, as RetrieveAndCancel
  // shows.
  EXPECT_EQ(Post({{"input", "x"}, {"previous_response_id", "resp_" + sid + "_2"}}).status, 409);

  struct Case {
    std::string prev;
    int status;
    std::string message;
  };
  // The two refusals come from different steps: an id that does not have the right form is a bad
  // request (400), while a well-formed id of a session the server does not have is not found
  // (404).
  for (const Case& c : std::vector<Case>{
           {"nonsense", 400, "malformed previous_response_id"},
           {"resp_0123456789abcdef_0001", 404, "unknown session 0123456789abcdef"},
       }) {
    Answer a = Post({{"input", "x"}, {"previous_response_id", c.prev}});
    EXPECT_EQ(a.status, c.status) << c.prev;
    EXPECT_EQ(a.body["error"]["message"], c.message) << c.prev;
  }
}

// The answer looks like a stored one, with a session id and a response id, but no snapshot file is
// written. What "store": false means for retrieval and for unloading is tested further down.
TEST_F(CreateTest, StoreFalseSavesNothing) {
  fake_.Script(Reply("x"));
  Answer a = Post({{"input", "hi"}, {"store", false}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["store"], false);
  std::string sid = a.body["vyx:session_id"];
  EXPECT_FALSE(std::filesystem::exists(srv_->ConversationDir(sid) + "/responses/0001.json"));
}

// Each case is refused as invalid_request and names the field at fault in "param". Clients read
// the messages, so the text is compared whole and a rewording has to be made here too.
TEST_F(CreateTest, RequestRefusals) {
  struct Case {
    json body;
    int status;
    std::string message;
    json param;
  };
  for (const Case& c : std::vector<Case>{
           {{{"input", "x"}, {"stream", true}, {"background", true}},
            400,
            "background and stream cannot be combined on this server (background results are retrieved via GET "
            "/v1/responses/{id})",
            "stream"},
           {{{"model", "x"}}, 400, "input is required", "input"},
           {{{"input", json::array({{{"type", "vyx:input_result"}, {"call_id", "c"}}})}},
            400,
            "no paused tool calls in this session; vyx:input_result items are only valid while paused (call_id "
            "\"c\" answers no call of this conversation: function_call_output and vyx:input_result answer the "
            "paused calls of the response named by previous_response_id)",
            "input"},
       }) {
    // Status, type, message and param are checked with EXPECT and the request is printed, so one
    // run shows every case that differs.
    Answer a = Post(c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.body["error"]["type"], "invalid_request") << c.body.dump();
    EXPECT_EQ(a.body["error"]["message"], c.message) << c.body.dump();
    EXPECT_EQ(a.body["error"]["param"], c.param) << c.body.dump();
  }
}

TEST_F(CreateTest, TwoTurnsAtOnceOnOneConversationGiveExactlyOneConflict) {
  // The second reply comes in five pieces with 300 ms before each, about 1.5 s in all. That keeps
  // the first of the two requests running while the other arrives. Only one scripted reply remains
  // for the pair, since only one of them may reach the model.
  fake_.Script(json::array({Reply("one"), {{"content", "slow answer"}, {"chunks", 5}, {"delay_ms", 300}}}));
  Answer first = Post({{"input", "first"}});
  ASSERT_EQ(first.status, 200);
  std::string id1 = first.body["id"];
  // Both requests name the same tail and are sent from threads of their own. Which one wins is
  // left open, so the statuses are sorted before they are compared: {409, 200} and {200, 409} both
  // become {200, 409}.
  auto a = std::async(std::launch::async, [&] { return Post({{"input", "a"}, {"previous_response_id", id1}}); });
  auto b = std::async(std::launch::async, [&] { return Post({{"input", "b"}, {"previous_response_id", id1}}); });
  Answer ra = a.get(), rb = b.get();
  std::vector<int> statuses = {ra.status, rb.status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409})) << ra.body.dump() << rb.body.dump();
  const Answer& conflict = ra.status == 409 ? ra : rb;
  // The loser gets one of two messages, depending on when it arrives: while the winner's turn runs
  // it hears of the running turn, and after the winner has ended its previous_response_id is no
  // longer the tail.
  if (conflict.body["error"]["message"].is_string()) {
    std::string m = conflict.body["error"]["message"];
    EXPECT_TRUE(m.starts_with("a turn is already running in this session") ||
                m.starts_with("previous_response_id "))
        << m;
  }
}

TEST_F(CreateTest, QuestionPausesAndInputResultResumes) {
  // json::array is spelled out because nlohmann's json reads a brace list of string-keyed pairs as
  // an object; without it a list holding one call could come out in another shape. The arguments
  // are a string of JSON, as the model sends them, not a nested object.
  json ask = {{"tool_calls", json::array({{{"id", "call_q"}, {"name", "ask_user_question"},
                                           {"arguments", R"({"questions":[{"id":"a","question":"Colour?"}]})"}}})}};
  fake_.Script(json::array({ask, Reply("blue it is")}));
  Answer paused = Post({{"input", "ask me"}});
  ASSERT_EQ(paused.status, 200) << paused.body.dump();
  // A question of the agent ends the request instead of keeping it open: the response is
  // "incomplete" with reason "vyx:input_required", and vyx_requests lists what the client must
  // answer, keyed by the call_id it has to send back.
  EXPECT_EQ(paused.body["status"], "incomplete");
  EXPECT_EQ(paused.body["incomplete_details"]["reason"], "vyx:input_required");
  ASSERT_EQ(paused.body["incomplete_details"]["vyx_requests"].size(), 1u);
  EXPECT_EQ(paused.body["incomplete_details"]["vyx_requests"][0]["call_id"], "call_q");
  EXPECT_EQ(paused.body["incomplete_details"]["vyx_requests"][0]["kind"], "question");
  std::string id = paused.body["id"];

  struct Refusal {
    json input;
    std::string message;
  };
  // While paused, the conversation takes results only: neither plain text nor a result with a
  // message beside it. The second case carries a valid answer, and it still must not be applied,
  // since the resume below answers the same call from the same response id.
  for (const Refusal& r : std::vector<Refusal>{
           {"a new message",
            "this session is paused awaiting interaction; submit vyx:input_result (or function_call_output) items as "
            "input"},
           {json::array({{{"type", "vyx:input_result"}, {"call_id", "call_q"}, {"answers", {{"a", "blue"}}}},
                         {{"type", "message"}, {"role", "user"}, {"content", "and this"}}}),
            "session is paused; new input must only contain vyx:input_result / function_call_output items"},
       }) {
    Answer a = Post({{"input", r.input}, {"previous_response_id", id}});
    EXPECT_EQ(a.status, 400) << r.input.dump();
    EXPECT_EQ(a.body["error"]["message"], r.message);
    EXPECT_EQ(a.body["error"]["param"], "input");
  }

  // The two refusals left the pause as it was, so the same id still resumes. The second scripted
  // reply is used here, and the request sent for it must contain the answer "blue" for the model
  // to see.
  Answer resumed = Post({{"previous_response_id", id},
                         {"input", json::array({{{"type", "vyx:input_result"},
                                                 {"call_id", "call_q"},
                                                 {"answers", {{"a", "blue"}}}}})}});
  ASSERT_EQ(resumed.status, 200) << resumed.body.dump();
  EXPECT_EQ(resumed.body["status"], "completed");
  EXPECT_NE(fake_.Requests().back()["body"]["messages"].dump().find("blue"), std::string::npos);
}

// A function the client declared is run by the client, so the turn stops at the call. Unlike a
// question this pause is reported as "completed", with the function_call as the last output item,
// which is the form standard clients expect for their own tools.
TEST_F(CreateTest, ClientFunctionToolPausesAsCompletedAndTakesItsOutput) {
  json call = {{"tool_calls", json::array({{{"id", "call_f"}, {"name", "get_weather"}, {"arguments", R"({"city":"Oslo"})"}}})}};
  fake_.Script(json::array({call, Reply("it is sunny")}));
  json tools = json::array({{{"type", "function"}, {"name", "get_weather"}, {"parameters", {{"type", "object"}}}}});
  Answer paused = Post({{"input", "weather?"}, {"tools", tools}});
  ASSERT_EQ(paused.status, 200) << paused.body.dump();
  EXPECT_EQ(paused.body["status"], "completed");
  const json& last = paused.body["output"].back();
  EXPECT_EQ(last["type"], "function_call");
  EXPECT_EQ(last["call_id"], "call_f");
  EXPECT_EQ(last["arguments"], R"({"city":"Oslo"})");
  // The output is matched to the call by call_id and sent with the id of the paused response. The
  // tools are not declared again in this request.
  Answer done = Post({{"previous_response_id", paused.body["id"]},
                      {"input", json::array({{{"type", "function_call_output"}, {"call_id", "call_f"}, {"output", "sunny, 21C"}}})}});
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["output"].back()["content"][0]["text"], "it is sunny");
  EXPECT_NE(fake_.Requests().back()["body"]["messages"].dump().find("sunny, 21C"), std::string::npos);
}

// A turn that reasons, answers, reads a file and answers again.
json ReadTurnScript() {
  // Two model calls make four output items: reasoning (it_1), a message (it_2), the read call
  // (it_3) and, once the tool has run, the last message. The arguments arrive in two parts that
  // join to {"file_path":"notes.txt"}, so the tests also cover putting them together.
  return json::array({
      {{"reasoning", "thinking"}, {"content", "let me look"}, {"chunks", 2},
       {"tool_calls", json::array({{{"id", "call_r"}, {"name", "read"},
                                    {"arguments_parts", json::array({"{\"file_path\":", "\"notes.txt\"}"})}}})}},
      {{"content", "done reading"}, {"chunks", 2}},
  });
}

// Event types in order with repeats of one type folded, notices left out (the agent decides
// those); sequence numbers checked to grow.
std::vector<std::string> Folded(const std::vector<SseEvent>& events) {
  // How many deltas a text is cut into is not part of the order being tested, so neighbours of one
  // type count once: added, delta, delta, done gives added, delta, done. A type that comes back
  // after another one is kept again.
  std::vector<std::string> types;
  // Starting at 0 means the first event must have a number of at least 1. Numbers must grow, but
  // gaps are allowed.
  int64_t last_seq = 0;
  for (const SseEvent& e : events) {
    EXPECT_EQ(e.data["type"], e.type);
    int64_t seq = e.data["sequence_number"];
    // Checked before notices are skipped, so a notice must keep to the numbering too. As the skip
    // comes before the folding, a notice between two deltas does not split them into two entries.
    EXPECT_GT(seq, last_seq) << e.type;
    last_seq = seq;
    if (e.type == "vyx:notice") continue;
    if (types.empty() || types.back() != e.type) types.push_back(e.type);
  }
  return types;
}

TEST_F(CreateTest, StreamedTurnWritesTheEventsInOrder) {
  // A workspace of its own holds the file the scripted call reads. The relative "notes.txt" is
  // found because the request names this folder as the session's workspace.
  testing::TempDir ws;
  testing::WriteText(ws / "notes.txt", "the notes\n");
  fake_.Script(ReadTurnScript());
  bool done = false;
  std::vector<SseEvent> events = Stream(
      {{"input", "read it"}, {"stream", true}, {"vyx_events", true}, {"vyx:session", {{"workspace", ws.path()}}}},
      &done);
  EXPECT_TRUE(done);
  ASSERT_FALSE(events.empty());
  std::vector<std::string> types = Folded(events);
  // With "vyx_events" the client also gets the server's own event types, here the argument deltas
  // and the progress of the tool call. The arguments are written while the message is still open,
  // so their deltas come before the message's text, part and item are closed.
  std::vector<std::string> want = {
      "response.created", "response.in_progress",
      "response.output_item.added", "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
      "response.reasoning_summary_text.done", "response.reasoning_summary_part.done", "response.output_item.done",
      "response.output_item.added", "response.content_part.added", "response.output_text.delta",
      "vyx:tool_call.args_delta",
      "response.output_text.done", "response.content_part.done", "response.output_item.done",
      "vyx:tool_call.in_progress", "vyx:tool_call.completed", "response.output_item.done",
      "response.output_item.added", "response.content_part.added", "response.output_text.delta",
      "response.output_text.done", "response.content_part.done", "response.output_item.done",
      "response.completed"};
  EXPECT_EQ(types, want);
  // Indexes are written even when 0.
  const SseEvent& first_added = events[2];
  EXPECT_EQ(first_added.data["output_index"], 0);
  EXPECT_EQ(first_added.data["item"]["id"], "it_1");
  EXPECT_EQ(first_added.data["item"]["type"], "reasoning");
  EXPECT_EQ(events[3].data["summary_index"], 0);
  for (const SseEvent& e : events) {
    // it_2 is the message after the reasoning item, so its output_index is 1, while the text is
    // the first part of that item and has content_index 0. Ids count from 1 and indexes from 0.
    if (e.type == "response.output_text.delta" && e.data["item_id"] == "it_2") {
      EXPECT_EQ(e.data["content_index"], 0);
      EXPECT_EQ(e.data["output_index"], 1);
    }
    if (e.type == "vyx:tool_call.failed") ADD_FAILURE() << e.data.dump();
    if (e.type == "vyx:tool_call.completed") {
      EXPECT_EQ(e.data["item_id"], "it_3");
      // The completed event carries what the tool returned, so finding the file's text proves that
      // the read really ran in the given workspace.
      EXPECT_NE(e.data["detail"].get<std::string>().find("the notes"), std::string::npos) << e.data.dump();
    }
  }
  const json& final = events.back().data["response"];
  EXPECT_EQ(final["status"], "completed");
  ASSERT_EQ(final["output"].size(), 4u) << final.dump();
  EXPECT_EQ(final["output"][2]["type"], "vyx:tool_call");
  EXPECT_EQ(final["output"][2]["status"], "completed");
  EXPECT_EQ(final["output"][2]["input"], "{\"file_path\":\"notes.txt\"}");
  EXPECT_EQ(final["output"][3]["content"][0]["text"], "done reading");
  // The terminal response alone carries the messages' text, for standard clients' stream helpers.
  EXPECT_EQ(final["output_text"], "let me lookdone reading");
  Answer stored = Get("/v1/responses/" + final["id"].get<std::string>());
  EXPECT_FALSE(stored.body.contains("output_text")) << stored.body.dump();
}

// The same turn as before but without "vyx_events". No event type starting with "vyx:" may appear,
// and still the standard events alone must be enough to rebuild the output exactly as it is
// stored.
TEST_F(CreateTest, AStandardClientGetsTheStandardEventsThatBuildTheStoredResponse) {
  testing::TempDir ws;
  testing::WriteText(ws / "notes.txt", "the notes\n");
  fake_.Script(ReadTurnScript());
  bool done = false;
  std::vector<SseEvent> events =
      Stream({{"input", "read it"}, {"stream", true}, {"vyx:session", {{"workspace", ws.path()}}}}, &done);
  EXPECT_TRUE(done);
  ASSERT_FALSE(events.empty());
  // The tool item is added as the model starts writing it, and done once the tool has run.
  std::vector<std::string> want = {
      "response.created", "response.in_progress",
      "response.output_item.added", "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
      "response.reasoning_summary_text.done", "response.reasoning_summary_part.done", "response.output_item.done",
      "response.output_item.added", "response.content_part.added", "response.output_text.delta",
      "response.output_item.added",
      "response.output_text.done", "response.content_part.done", "response.output_item.done",  // and the tool's
      "response.output_item.added", "response.content_part.added", "response.output_text.delta",
      "response.output_text.done", "response.content_part.done", "response.output_item.done",
      "response.completed"};
  EXPECT_EQ(Folded(events), want);
  // Applied as a standard client applies them: every index names an item added before it, each
  // added part is appended at its index to the list of its item, the deltas build the part's text,
  // and the items come out as the terminal and the stored response have them.
  json output = json::array();
  for (const SseEvent& e : events) {
    EXPECT_FALSE(e.type.starts_with("vyx:")) << e.data.dump();
    if (e.type == "response.output_item.added") {
      // Items are appended only, so each new index must equal the number of items so far: 0 for
      // the reasoning, 1 for the message, 2 for the tool, 3 for the last message.
      EXPECT_EQ(e.data["output_index"], output.size());
      output.push_back(e.data["item"]);
    } else if (e.data.contains("output_index")) {
      size_t at = e.data["output_index"];
      ASSERT_LT(at, output.size()) << e.data.dump();
      json& item = output[at];
      // Reasoning keeps its parts in "summary" under summary_index, a message in "content" under
      // content_index. Choosing the two names together lets one piece of code apply both families
      // of events.
      bool summary = e.type.starts_with("response.reasoning_summary_");
      const char* list = summary ? "summary" : "content";
      const char* index_key = summary ? "summary_index" : "content_index";
      if (e.type.ends_with("part.added")) {
        // The item must arrive with its empty list already in it. A client appends the part to
        // that list, and one that finds no list there would fail.
        ASSERT_TRUE(item.contains(list) && item[list].is_array()) << item.dump();
        EXPECT_EQ(e.data[index_key], item[list].size()) << item.dump();
        item[list].push_back(e.data["part"]);
      } else if (e.type.ends_with("text.delta")) {
        size_t index = e.data[index_key];
        ASSERT_LT(index, item[list].size()) << item.dump();
        json& text = item[list][index]["text"];
        // Adds the delta to the part that the added event put there, so the added part must
        // already have a "text" string to add to.
        text = text.get<std::string>() + e.data["delta"].get<std::string>();
      } else if (e.type == "response.output_item.done") {
        if (item["type"] != "vyx:tool_call") {  // a tool item grows by its done event alone
          // The item put together from the deltas must equal the finished one in all but its
          // status, which changes when the item is done. Copying the status over before the
          // comparison leaves every other field to be checked.
          json built = item;
          built["status"] = e.data["item"]["status"];
          EXPECT_EQ(built, e.data["item"]);
        }
        // The finished item replaces the built one. For the tool item this is what brings in its
        // output and final status, which no standard event before it carried.
        item = e.data["item"];
      }
    }
    if (e.type == "response.output_text.delta" || e.type == "response.output_text.done") {
      EXPECT_EQ(e.data["logprobs"], json::array()) << e.data.dump();
    }
  }
  const json& final = events.back().data["response"];
  EXPECT_EQ(output, final["output"]);
  EXPECT_EQ(output[2]["type"], "vyx:tool_call");
  EXPECT_EQ(output[2]["status"], "completed");
  EXPECT_NE(output[2]["output_text"].get<std::string>().find("the notes"), std::string::npos);
  Answer stored = Get("/v1/responses/" + final["id"].get<std::string>());
  EXPECT_EQ(stored.body["output"], output);
}

TEST_F(CreateTest, AQuietStreamGetsKeepAliveCommentLinesBetweenItsEvents) {
  // 15 s in production; the model's reply waits 300 ms before each of its pieces here.
  srv_->SetKeepAlive(std::chrono::milliseconds(40));
  fake_.Script(json{{"content", "slow answer"}, {"chunks", 2}, {"delay_ms", 300}});
  bool done = false;
  int keep_alives = 0;
  std::vector<SseEvent> events = Stream({{"input", "hi"}, {"stream", true}}, &done, &keep_alives);
  EXPECT_TRUE(done);
  EXPECT_GE(keep_alives, 4) << "a comment line for each 40 ms of about 600 ms without events";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "response.completed");
  std::string text;
  for (const SseEvent& e : events) {
    if (e.type == "response.output_text.delta") text += e.data["delta"].get<std::string>();
  }
  // A comment line written in the middle of an event would break the frame or lose a delta, so the
  // whole text coming out proves that they only stand between events.
  EXPECT_EQ(text, "slow answer") << "every event whole around the comment lines";
}

// The same question is streamed twice, in two new conversations: once with the server's own events
// and once as a standard client sees it.
TEST_F(CreateTest, StreamedQuestionEndsIncompleteAfterInputRequired) {
  json ask = {{"tool_calls", json::array({{{"id", "call_q"}, {"name", "ask_user_question"},
                                           {"arguments", R"({"questions":[{"id":"a","question":"Colour?"}]})"}}})}};
  fake_.Script(ask);
  bool done = false;
  std::vector<SseEvent> events = Stream({{"input", "ask"}, {"stream", true}, {"vyx_events", true}}, &done);
  EXPECT_TRUE(done);
  ASSERT_GE(events.size(), 2u);
  // The request for input is the last event before the terminal one, so a client that handles
  // "vyx:input_required" has the whole list of open calls before the stream closes.
  EXPECT_EQ(events[events.size() - 2].type, "vyx:input_required");
  EXPECT_EQ(events[events.size() - 2].data["vyx_input"]["vyx_requests"][0]["call_id"], "call_q");
  EXPECT_EQ(events.back().type, "response.incomplete");

  // A standard client learns of the pause from the terminal response alone.
  fake_.Script(ask);
  events = Stream({{"input", "ask"}, {"stream", true}}, &done);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].type, "response.output_item.added");
  EXPECT_EQ(events[events.size() - 2].data["item"]["call_id"], "call_q");
  EXPECT_EQ(events.back().type, "response.incomplete");
  EXPECT_EQ(events.back().data["response"]["incomplete_details"]["vyx_requests"][0]["call_id"], "call_q");
}

TEST_F(CreateTest, ClientLeavingMidStreamCancelsTheTurn) {
  // The scripted reply hangs, so the turn cannot end by itself. If the client's leaving did not
  // cancel it, WaitTurn below would run out its ten seconds and fail.
  fake_.Script(json{{"content", "a slow answer"}, {"chunks", 2}, {"hang", true}});
  std::string sid, id;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string raw;
  auto res = client_.Stream(ctx, Req({{"input", "go"}, {"stream", true}}), nullptr, [&](std::string_view chunk) {
    raw += chunk;
    // Leave once the first text arrives.
    return raw.find("response.output_text.delta") == std::string::npos;
  });
  cancel();
  auto at = raw.find("\"vyx:session_id\":\"");
  ASSERT_NE(at, std::string::npos) << raw;
  // The key with its quotes, the colon and the opening quote of the value is 18 characters long,
  // and a session id is 16, as in the "0123456789abcdef" used in other tests.
  sid = raw.substr(at + 18, 16);
  auto s = srv_->GetSession(sid);
  ASSERT_TRUE(s);
  // The turn ends on the server some time after the client has gone, and its snapshot is looked at
  // only then.
  ASSERT_TRUE((*s)->WaitTurn(std::chrono::seconds(10)));
  auto snap = (*s)->LoadSnap(1);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->status, "cancelled");
}

TEST_F(CreateTest, AStreamWhoseTurnFailsEndsWithAnErrorEventAndFreesItsConversation) {
  // Makes the turn fail at the point called "persist", after the model has answered, with an
  // exception no request could provoke. The hook is taken out again right after the stream, or the
  // next turn would fail in the same way.
  srv_->SetPointHook([](std::string_view point) {
    if (point == "persist") throw std::bad_alloc();
  });
  fake_.Script(json{{"content", "an answer"}});
  bool done = false;
  std::vector<SseEvent> events = Stream({{"input", "hello"}, {"stream", true}}, &done);
  srv_->SetPointHook(nullptr);
  ASSERT_FALSE(events.empty());
  // The response had already begun with a success status, so the failure can only be told inside
  // the stream: an error event, then the closing line that tells the client nothing more will
  // come.
  EXPECT_EQ(events.back().type, "error");
  EXPECT_EQ(events.back().data["error"]["type"], "server_error") << events.back().data.dump();
  EXPECT_TRUE(done);
  // The failed turn ended: the conversation takes its next one.
  fake_.Script(json{{"content", "again"}});
  // The next request goes on from the id that the failed stream announced in its first event. A
  // claim left behind by the failed turn would make this a 409.
  Answer next = Post({{"input", "again"}, {"previous_response_id", events.front().data["response"]["id"]}});
  EXPECT_EQ(next.status, 200) << next.body.dump();
}

TEST_F(CreateTest, ATurnClaimedOnceTheStopBeganIsRefusedAndLeavesNothing) {
  // A gate holds the thread that reaches a named point: Arm before the work starts, WaitHeld until
  // a thread stands there, Release to let it go on. This fixes the order of the threads without
  // sleeping.
  testing::PointGates gates;
  srv_->SetPointHook(gates.Hook());
  gates.Arm("claim");
  fake_.Script(Reply("too late"));
  auto posting = std::async(std::launch::async, [&] { return Post({{"input", "hello"}}); });
  ASSERT_TRUE(gates.WaitHeld("claim"));
  srv_->CancelTurns();  // the stop has begun; the request claims only now
  gates.Release("claim");
  Answer refused = posting.get();
  EXPECT_EQ(refused.status, 503) << refused.body.dump();
  EXPECT_EQ(refused.body["error"]["message"], "server is stopping; retry once it has started again");
  // The refusal comes before any model call, and the conversation the request would have made is
  // not in the list, so a client can simply send it again after the restart.
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(Get("/v1/conversations").body["data"].size(), 0u);
}

TEST_F(CreateTest, InputTheModelCannotBeGivenIsRefusedAndAnImageAloneSendsNoEmptyText) {
  const std::string image = "data:image/png;base64,aGk=";
  const json file = {{"type", "input_file"}, {"file_id", "file-1"}};
  // A file part is refused both alone and beside valid text. Dropping it and sending the rest
  // would have the model answer about a file it never got, so the whole request fails.
  for (const json& content : {json::array({file}), json::array({{{"type", "input_text"}, {"text", "read it"}}, file})}) {
    Answer refused = Post({{"input", json::array({{{"role", "user"}, {"content", content}}})}});
    EXPECT_EQ(refused.status, 400) << content.dump();
    EXPECT_EQ(refused.body["error"]["param"], "input");
    EXPECT_EQ(refused.body["error"]["message"],
              "input: content part type \"input_file\" is not supported (a user message takes input_text and "
              "input_image)");
  }
  EXPECT_TRUE(fake_.Requests().empty());
  fake_.Script(Reply("a picture"));
  Answer seen = Post({{"input", json::array({{{"role", "user"},
                                               {"content", json::array({{{"type", "input_image"},
                                                                         {"image_url", image}}})}}})}});
  ASSERT_EQ(seen.status, 200) << seen.body.dump();
  json user = fake_.Requests().back()["body"]["messages"].back();
  // Compared as a whole, so an additional empty text part beside the image would fail. It also
  // shows the translation: "input_image" with a plain URL becomes "image_url" with the URL inside
  // an object.
  EXPECT_EQ(user, (json{{"role", "user"}, {"content", json::array({{{"type", "image_url"},
                                                                     {"image_url", {{"url", image}}}}})}}));
}

TEST_F(CreateTest, ACancelledStreamIsStoredSettledBeforeItsLastEventGoesOut) {
  testing::PointGates gates;
  srv_->SetPointHook(gates.Hook());
  // "terminal" is reached after the turn has been settled and before its last event is written.
  // Holding the thread there gives the test time to read the stored response in between.
  gates.Arm("terminal");
  fake_.Script(json{{"content", "partial"}, {"hang", true}});
  // The stream is read on a thread of its own; the response id is handed over once text streams
  // (the turn surely runs by then).
  std::promise<std::string> id_seen;
  auto streaming = std::async(std::launch::async, [&] {
    std::string raw;
    bool handed = false;
    (void)client_.Stream(base::Context::Background(), Req({{"input", "take your time"}, {"stream", true}}), nullptr,
                         [&](std::string_view chunk) {
                           raw += chunk;
                           size_t at = raw.find("\"id\":\"resp_");
                           // The id is in the first event, but it is handed over only once text
                           // has come. The flag keeps it to one time: setting a promise twice
                           // throws.
                           if (!handed && at != std::string::npos &&
                               raw.find("response.output_text.delta") != std::string::npos) {
                             handed = true;
                             // The opening "\"id\":\"" is six characters long, so the id starts at
                             // at + 6 and runs to the next quote.
                             id_seen.set_value(raw.substr(at + 6, raw.find('"', at + 6) - at - 6));
                           }
                           return true;
                         });
    return raw;
  });
  auto id_future = id_seen.get_future();
  // The wait has a limit so that a stream that never brings text fails the test here instead of
  // blocking on get().
  ASSERT_EQ(id_future.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  std::string id = id_future.get();
  Answer cancelled = Call("POST", "/v1/responses/" + id + "/cancel");
  EXPECT_EQ(cancelled.body["status"], "cancelled") << cancelled.body.dump();
  // The turn is over and its last event not yet written: what a client retrieves now is what that
  // event will carry.
  ASSERT_TRUE(gates.WaitHeld("terminal"));
  Answer stored = Get("/v1/responses/" + id);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body["status"], "cancelled") << stored.body.dump();
  EXPECT_FALSE(stored.body["completed_at"].is_null()) << stored.body.dump();
  gates.Release("terminal");
  std::string raw = streaming.get();
  // Only the status inside the response says "cancelled"; the event is of type response.failed. It
  // is searched from the end because it has to be the last one, and its JSON runs up to the blank
  // line that closes the frame.
  size_t last = raw.rfind("event: response.failed\ndata: ");
  ASSERT_NE(last, std::string::npos) << raw;
  size_t data = last + std::string_view("event: response.failed\ndata: ").size();
  json terminal = json::parse(raw.substr(data, raw.find("\n\n", data) - data), nullptr, false);
  json carried = terminal["response"];
  carried.erase("output_text");  // the stream's last response alone carries the answer text
  EXPECT_EQ(carried, stored.body);
}

TEST_F(CreateTest, RetrieveAndCancel) {
  const std::string kNoStream =
      "stream is not supported when retrieving a response: its events are not kept after its turn; retrieve it "
      "without stream";
  fake_.Script(Reply("stored"));
  Answer a = Post({{"input", "hi"}});
  ASSERT_EQ(a.status, 200);
  std::string id = a.body["id"], sid = a.body["vyx:session_id"];
  Answer got = Get("/v1/responses/" + id);
  EXPECT_EQ(got.status, 200);
  // The whole body is compared: retrieving a response gives back exactly what the creating request
  // was answered, not a form built anew with other fields.
  EXPECT_EQ(got.body, a.body);
  // No running turn: cancel answers the stored snapshot.
  Answer cancelled = Call("POST", "/v1/responses/" + id + "/cancel");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["status"], "completed");
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  // One table for the refusals of retrieve and cancel. The word "compact" is the name of a POST
  // route, but under GET it is read as a response id and refused as malformed. Number 9 has the
  // right form in a known session and was never made, so it is a 404.
  for (const Case& c : std::vector<Case>{
           {"GET", "/v1/responses/compact", 400, "malformed response id"},
           {"GET", "/v1/responses/resp_" + sid + "_0009", 404,
            "response not found (it was not stored: answered with store false, never completed, or cut off by a "
            "restart of the server while it ran)"},
           {"POST", "/v1/responses/resp_" + sid + "_1/cancel", 404, "response id is not the current turn of this session"},
           {"GET", "/v1/responses/resp_0123456789abcdef_0001", 404, "unknown session 0123456789abcdef"},
           // No events are kept to stream: refused, never a plain body that reads as an empty stream.
           {"GET", "/v1/responses/" + id + "?stream=true", 400, kNoStream},
           {"GET", "/v1/responses/" + id + "?stream=1&starting_after=3", 400, kNoStream},
       }) {
    Answer r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.path;
  }
  EXPECT_EQ(Get("/v1/responses/" + id + "?stream=true").body["error"]["param"], "stream");
  // Only a true value asks for a stream: "stream=false" is accepted and answers the same body as
  // no parameter at all.
  EXPECT_EQ(Get("/v1/responses/" + id + "?stream=false").body, a.body);
  // Retrieval goes by the number, so the id without leading zeros finds the snapshot.
  EXPECT_EQ(Get("/v1/responses/resp_" + sid + "_1").status, 200);
}

TEST_F(CreateTest, CancelStopsARunningTurnAndStoreFalseLeavesABareAnswer) {
  fake_.Script(json{{"content", "never"}, {"hang", true}});
  // The reply hangs, so this request stays open until the cancel below; it needs a thread of its
  // own.
  auto running = std::async(std::launch::async, [&] { return Post({{"input", "go"}, {"store", false}}); });
  // The conversation appears once the request has made it; its turn runs on the hanging stream.
  std::string sid;
  // Up to 500 rounds of 10 ms, about five seconds. The id has to come from the list, since the
  // running request has not answered yet. The test's data holds just this one conversation, so
  // whichever id is listed is the right one.
  for (int i = 0; i < 500 && sid.empty(); ++i) {
    std::vector<SessionMeta> listed = srv_->ListConversations().value();
    for (const auto& meta : listed) sid = meta.id;
    if (sid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(sid.empty());
  auto s = srv_->GetSession(sid);
  ASSERT_TRUE(s);
  std::string id = "resp_" + sid + "_0001";
  // The conversation is listed before its turn runs. Without this second wait the cancel could
  // arrive before there is a turn to stop.
  for (int i = 0; i < 500 && !(*s)->Root()->IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // There is no snapshot of a running turn, so the server answers with a placeholder whose status
  // is "in_progress", even for a request that will not be stored.
  Answer placeholder = Get("/v1/responses/" + id);
  EXPECT_EQ(placeholder.status, 200);
  EXPECT_EQ(placeholder.body["status"], "in_progress");
  Answer c = Call("POST", "/v1/responses/" + id + "/cancel");
  EXPECT_EQ(c.status, 200) << c.body.dump();
  EXPECT_EQ(c.body["status"], "cancelled");
  EXPECT_EQ(c.body["vyx:session_id"], sid);
  Answer plain = running.get();
  EXPECT_EQ(plain.body["status"], "cancelled");
  // The cancelled answer went to both callers, the one who cancelled and the one who waited, but
  // it was not kept: once the turn has ended there is nothing to retrieve.
  EXPECT_EQ(Get("/v1/responses/" + id).status, 404);  // "store": false
}

TEST_F(CreateTest, BackgroundTurnQueuesThenStoresItsSnapshot) {
  fake_.Script(json{{"content", "later"}, {"chunks", 3}, {"delay_ms", 100}});
  Answer q = Post({{"input", "bg"}, {"background", true}});
  ASSERT_EQ(q.status, 200) << q.body.dump();
  // A background request is answered at once with "queued" and the id, while the three pieces at
  // 100 ms each still lie ahead. The result is then fetched by that id.
  EXPECT_EQ(q.body["status"], "queued");
  EXPECT_EQ(q.body["background"], true);
  std::string id = q.body["id"];
  Answer got;
  for (int i = 0; i < 1000; ++i) {  // until the task has stored its snapshot
    got = Get("/v1/responses/" + id);
    // A 200 alone is not enough, because the placeholder of a running turn is a 200 as well. The
    // loop gives up after 1000 rounds of 10 ms, about ten seconds, and the checks below then show
    // the last answer.
    if (got.status == 200 && got.body["status"] != "in_progress") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got.body["status"], "completed") << got.body.dump();
  EXPECT_EQ(got.body["output"][0]["content"][0]["text"], "later");
}

TEST_F(CreateTest, AResponseThatEndsWhileItIsRetrievedIsFound) {
  testing::PointGates gates;
  srv_->SetPointHook(gates.Hook());
  // The turn stores its snapshot and frees its claim between the retrieval's first look (no
  // snapshot) and its check for a running turn.
  gates.Arm("persist");
  gates.Arm("retrieve");
  gates.Arm("settled");
  fake_.Script(Reply("done"));
  Answer queued = Post({{"input", "bg"}, {"background", true}});
  ASSERT_EQ(queued.status, 200) << queued.body.dump();
  ASSERT_EQ(queued.body["status"], "queued");
  std::string id = queued.body["id"], sid = queued.body["vyx:session_id"];
  ASSERT_TRUE(gates.WaitHeld("persist"));
  auto looking = std::async(std::launch::async, [&] { return Get("/v1/responses/" + id); });
  ASSERT_TRUE(gates.WaitHeld("retrieve"));
  gates.Release("persist");
  ASSERT_TRUE(gates.WaitHeld("settled"));
  gates.Release("retrieve");
  Answer found = looking.get();
  // When the GET continues there is no running turn either. It has to look for the snapshot a
  // second time, or it would answer 404 for a response that exists.
  EXPECT_EQ(found.status, 200) << found.body.dump();
  EXPECT_EQ(found.body["status"], "completed");
  EXPECT_EQ(found.body["output"][0]["content"][0]["text"], "done");
  gates.Release("settled");

  // A refused background turn (the "/skill" usage), looked at once its claim is free and before its
  // webhook goes out: already stored as failed, and the conversation no longer running.
  gates.Arm("settled");
  // "/skill" without a description is a usage error, but a background request has been answered as
  // queued before the command is looked at. The refusal can therefore only show up as a stored
  // response with status "failed".
  Answer failing = Post({{"input", "/skill"}, {"background", true}, {"previous_response_id", id}});
  ASSERT_EQ(failing.status, 200) << failing.body.dump();
  ASSERT_TRUE(gates.WaitHeld("settled"));
  Answer failed = Get("/v1/responses/" + failing.body["id"].get<std::string>());
  EXPECT_EQ(failed.status, 200) << failed.body.dump();
  EXPECT_EQ(failed.body["status"], "failed");
  EXPECT_EQ(Get("/v1/conversations/" + sid).body["running"], false);
  gates.Release("settled");
}

// A blank policy in "vyx:session" (an unset variable of a client) names none: the conversation
// works under the settings' policy, also once loaded again, never under "off".
TEST_F(CreateTest, ABlankSessionPolicyKeepsTheSettingsPolicy) {
  // Written before the first request, so that the settings name a policy that can be told apart
  // from "off". The three blanks cover an empty text, a space and a mix of white space.
  testing::WriteText(home_ / "settings.json", R"({"plugins": [], "policy": "write-workspace"})");
  std::vector<std::string> sids;
  for (std::string blank : {"", " ", "\t\n "}) {
    fake_.Script(Reply("answer"));
    Answer a = Post({{"input", "hi"}, {"vyx:session", {{"policy", blank}}}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    sids.push_back(a.body["vyx:session_id"]);
    EXPECT_EQ(Get("/v1/conversations/" + sids.back()).body["policy"], "write-workspace") << "'" << blank << "'";
  }
  // Turns must be settled before the restart, and the web server goes before the server whose
  // handler it calls. Serve then listens on a new port with the handler of the restarted server.
  // What the second round of checks reads was loaded from disk.
  srv_->WaitSettled(std::chrono::seconds(10));
  web_.reset();
  Restart();
  Serve();
  for (const std::string& sid : sids) EXPECT_EQ(Get("/v1/conversations/" + sid).body["policy"], "write-workspace") << sid;
}

TEST_F(CreateTest, ConversationRoutes) {
  fake_.Script(Reply("answer"));
  // Sets a policy and a host context on creation, so that the state read below has known values to
  // show. The last part of the test archives the conversation and must stay last.
  Answer a = Post({{"input", "hi"}, {"vyx:session", {{"policy", "off"}, {"host_context", "ctx"}}}});
  ASSERT_EQ(a.status, 200);
  std::string sid = a.body["vyx:session_id"], id = a.body["id"];

  Answer list = Get("/v1/conversations");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["object"], "list");
  ASSERT_EQ(list.body["data"].size(), 1u);
  const json& row = list.body["data"][0];
  EXPECT_EQ(row["id"], sid);
  EXPECT_EQ(row["object"], "conversation");
  EXPECT_EQ(row["last_response_id"], id);
  // "archived" is left out of the row while it does not apply, rather than being written as false;
  // after the DELETE below it appears as true.
  EXPECT_FALSE(row.contains("archived"));
  EXPECT_TRUE(base::ParseRfc3339(row["created_at"].get<std::string>()).has_value()) << row.dump();

  Answer state = Get("/v1/conversations/" + sid);
  ASSERT_EQ(state.status, 200);
  std::vector<std::string> keys;
  for (auto it = state.body.begin(); it != state.body.end(); ++it) keys.push_back(it.key());
  // The complete set of fields, so adding or dropping one has to be decided here. The order is
  // alphabetical because nlohmann's json keeps its object keys sorted, whatever order the server
  // wrote.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "host_context", "id", "last_response_id", "object", "paused",
                                            "policy", "running", "stats", "workspace"}));
  EXPECT_EQ(state.body["host_context"], "ctx");
  EXPECT_EQ(state.body["last_response_id"], id);
  EXPECT_EQ(state.body["paused"], false);
  EXPECT_EQ(state.body["running"], false);
  EXPECT_EQ(state.body["stats"]["llm"]["PromptTokens"], 11);
  EXPECT_TRUE(state.body["stats"]["tools"].contains("time_ms"));
  EXPECT_EQ(state.body["created_at"], row["created_at"]);

  Answer policy = Call("PUT", "/v1/conversations/" + sid + "/policy", R"({"policy":"write-workspace"})");
  EXPECT_EQ(policy.status, 200);
  EXPECT_EQ(policy.body["policy"], "write-workspace");
  // An unknown policy is refused with the list of those that exist, and the "param" names the
  // field, in the same error shape as for the creation of responses.
  Answer bad = Call("PUT", "/v1/conversations/" + sid + "/policy", R"({"policy":"everything"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"]["message"], "policy must be one of: write-workspace, off");
  EXPECT_EQ(bad.body["error"]["param"], "policy");

  Answer items = Get("/v1/conversations/" + sid + "/items");
  ASSERT_EQ(items.status, 200);
  EXPECT_EQ(items.body["object"], "list");
  // A single turn gives at least three items: the system message, the user's "hi" and the answer,
  // in the order the model sees them.
  ASSERT_GE(items.body["data"].size(), 3u);
  EXPECT_EQ(items.body["data"][0]["role"], "system");
  EXPECT_EQ(items.body["data"].back()["content"], "answer");

  // Archiving keeps the conversation in the list, marked as archived, but it can neither be
  // archived again nor continued: both give 404.
  EXPECT_EQ(Call("DELETE", "/v1/conversations/" + sid).status, 204);
  Answer again = Call("DELETE", "/v1/conversations/" + sid);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"]["message"], "session is archived");
  EXPECT_EQ(Post({{"input", "more"}, {"previous_response_id", id}}).status, 404);
  list = Get("/v1/conversations");
  ASSERT_EQ(list.body["data"].size(), 1u);
  EXPECT_EQ(list.body["data"][0]["archived"], true);
}

// The list carries a tag of its content: asked for with that tag (or "*") while nothing changed,
// it is answered "not modified" without a body; a new turn or an archive changes the tag.
TEST_F(CreateTest, TheListIsNotModifiedWhileItIsTheSame) {
  auto list = [&](const std::string& if_none_match) { return GetIfNoneMatch("/v1/conversations", if_none_match); };
  // The tag of the empty list is taken first, so that the first turn can be shown to change it. An
  // empty list has a tag as well.
  http::Response empty = list("");
  std::string tag0 = http::HeaderValue(empty.headers, "ETag");
  ASSERT_EQ(empty.status, 200);
  ASSERT_FALSE(tag0.empty());
  fake_.Script(json::array({Reply("one"), Reply("two")}));
  Answer a = Post({{"input", "hi"}});
  ASSERT_EQ(a.status, 200);
  http::Response full = list(tag0);
  std::string tag1 = http::HeaderValue(full.headers, "ETag");
  EXPECT_EQ(full.status, 200);
  EXPECT_NE(tag1, tag0);
  EXPECT_NE(full.body.find(a.body["id"].get<std::string>()), std::string::npos);
  struct Case {
    std::string if_none_match;
    int status;
  };
  // The header is matched as HTTP defines it for this comparison: a weak tag "W/..." equals the
  // strong one, any entry of a comma-separated list may match, and "*" matches whatever there is.
  // The tag from before the turn and an unknown one get the full list.
  for (const Case& c : std::vector<Case>{{tag1, 304},
                                         {"W/" + tag1, 304},
                                         {"\"other\", " + tag1, 304},
                                         {"*", 304},
                                         {tag0, 200},
                                         {"\"other\"", 200}}) {
    http::Response r = list(c.if_none_match);
    EXPECT_EQ(r.status, c.status) << c.if_none_match;
    // The current tag is sent with both kinds of answer, so a client holding an old one learns the
    // new one along with the body.
    EXPECT_EQ(http::HeaderValue(r.headers, "ETag"), tag1) << c.if_none_match;
    EXPECT_EQ(r.body.empty(), c.status == 304) << c.if_none_match;
  }
  EXPECT_EQ(Post({{"input", "more"}, {"previous_response_id", a.body["id"]}}).status, 200);
  EXPECT_EQ(list(tag1).status, 200);
}

// A conversation's state carries a tag too: unchanged it is answered "not modified" without a
// body; a policy change or a new turn changes the tag.
TEST_F(CreateTest, AConversationIsNotModifiedWhileItIsTheSame) {
  fake_.Script(json::array({Reply("one"), Reply("two")}));
  Answer a = Post({{"input", "hi"}});
  ASSERT_EQ(a.status, 200);
  std::string sid = a.body["vyx:session_id"];
  auto read = [&](const std::string& if_none_match) { return GetIfNoneMatch("/v1/conversations/" + sid, if_none_match); };
  http::Response first = read("");
  std::string tag0 = http::HeaderValue(first.headers, "ETag");
  ASSERT_EQ(first.status, 200);
  ASSERT_FALSE(tag0.empty());
  struct Case {
    std::string if_none_match;
    int status;
  };
  // The same rules as for the list, on the route of a single conversation.
  for (const Case& c : std::vector<Case>{{tag0, 304}, {"W/" + tag0, 304}, {"*", 304}, {"\"other\"", 200}}) {
    http::Response r = read(c.if_none_match);
    EXPECT_EQ(r.status, c.status) << c.if_none_match;
    EXPECT_EQ(http::HeaderValue(r.headers, "ETag"), tag0) << c.if_none_match;
    EXPECT_EQ(r.body.empty(), c.status == 304) << c.if_none_match;
  }
  ASSERT_EQ(Call("PUT", "/v1/conversations/" + sid + "/policy", R"({"policy":"write-workspace"})").status, 200);
  http::Response changed = read(tag0);
  std::string tag1 = http::HeaderValue(changed.headers, "ETag");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(tag1, tag0);
  EXPECT_NE(changed.body.find("write-workspace"), std::string::npos);
  // The new tag takes the place of the old one at once and holds until the next turn, which
  // changes the last response id and the statistics in the body.
  EXPECT_EQ(read(tag1).status, 304);
  EXPECT_EQ(Post({{"input", "more"}, {"previous_response_id", a.body["id"]}}).status, 200);
  EXPECT_EQ(read(tag1).status, 200);
}

TEST_F(CreateTest, ArchiveRacingACreateNeverLeavesATurnOnAClosedHarness) {
  // The second reply takes four pieces at 50 ms, about 200 ms, so the archive can come before,
  // during or after the turn. The test accepts each order and checks only that both requests get a
  // sensible answer.
  fake_.Script(json::array({Reply("one"), {{"content", "slow"}, {"chunks", 4}, {"delay_ms", 50}}}));
  Answer a = Post({{"input", "hi"}});
  ASSERT_EQ(a.status, 200);
  std::string sid = a.body["vyx:session_id"], id = a.body["id"];
  auto create = std::async(std::launch::async, [&] { return Post({{"input", "x"}, {"previous_response_id", id}}); });
  Answer archive = Call("DELETE", "/v1/conversations/" + sid);
  Answer created = create.get();
  EXPECT_EQ(archive.status, 204) << archive.body.dump();
  // Either the create ran first (and was cancelled or finished) or it found the conversation gone.
  EXPECT_TRUE(created.status == 200 || created.status == 404 || created.status == 409) << created.body.dump();
  // If the turn was let in, it must have ended in a proper state: cancelled by the archive, or
  // completed before it. "failed" would mean that the conversation was closed while the turn still
  // used it.
  if (created.status == 200) {
    EXPECT_TRUE(created.body["status"] == "cancelled" || created.body["status"] == "completed") << created.body.dump();
  }
}

TEST_F(CreateTest, AnUnloadedConversationLoadsAgainAsItWas) {
  // With room for one loaded conversation, the second one below pushes out the first. The ten
  // minutes cannot pass during the test, so the count alone decides.
  srv_->SetLoadLimits(1, std::chrono::minutes(10));
  fake_.Script(json::array({Reply("the word is tangerine"), Reply("other"), Reply("tangerine")}));
  Answer first = Post({{"input", "remember a word"},
                       {"vyx:session", {{"policy", "off"}}},
                       {"reasoning", {{"effort", "low"}}},
                       {"max_tool_calls", 7}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  std::string sid = first.body["vyx:session_id"];
  // Narrowed in memory only; an unload must not widen it back to what the folder keeps.
  ASSERT_EQ(Call("PUT", "/v1/conversations/" + sid + "/policy", R"({"policy":"write-workspace"})").status, 200);
  ASSERT_EQ(Post({{"input", "another conversation"}}).status, 200);

  (void)srv_->UnloadIdle();
  EXPECT_FALSE(srv_->IsLoaded(sid)) << "over the bound of one and idle";

  Answer conversation = Get("/v1/conversations/" + sid);
  // Reading the state is enough to load the conversation again. Its policy must be the one set in
  // memory by the PUT, not the "off" it was created with.
  ASSERT_EQ(conversation.status, 200) << conversation.body.dump();
  EXPECT_TRUE(srv_->IsLoaded(sid));
  EXPECT_EQ(conversation.body["policy"], "write-workspace");
  EXPECT_EQ(conversation.body["last_response_id"], first.body["id"]);
  std::string items = Get("/v1/conversations/" + sid + "/items").body.dump();
  EXPECT_NE(items.find("remember a word"), std::string::npos) << items;
  EXPECT_NE(items.find("the word is tangerine"), std::string::npos) << items;

  Answer again = Post({{"input", "which word?"}, {"previous_response_id", first.body["id"]}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["status"], "completed");
  EXPECT_TRUE(again.body["id"].get<std::string>().ends_with("_0002")) << again.body["id"];
  json request = fake_.Requests().back()["body"];
  EXPECT_NE(request["messages"].dump().find("the word is tangerine"), std::string::npos);
  // The effort was given only in the first request. It still applies after the reload, so the
  // choices of the session come back along with its history.
  EXPECT_EQ(request["reasoning_effort"], "low");
}

// The session files of a conversation.
std::vector<std::string> HistoryFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code the iterator of a missing folder is an empty range instead of an
  // exception, so the result is an empty list and a test that expects one file fails at its own
  // check. Other files in the folder are not counted.
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/.vyx/sessions", ec)) {
    std::string name = entry.path().filename();
    if (name.starts_with("session-") && name.ends_with(".json")) names.push_back(name);
  }
  return names;
}

// Every load of a conversation (after a restart, an idle unload, past the loaded limit) went on in
// a new copy of its history, and none was removed.
TEST_F(CreateTest, LoadsAndEditsLeaveOneHistoryFile) {
  srv_->SetLoadLimits(1, std::chrono::minutes(10));
  fake_.Script(json::array({Reply("first answer")}));
  Answer first = Post({{"input", "first"}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const std::string sid = first.body["vyx:session_id"];
  const std::string folder = srv_->ConversationDir(sid);
  std::string tail = first.body["id"];
  for (int i = 0; i < 5; ++i) {
    // Each round makes two model calls, one for the other conversation and one for this one, in
    // that order. The other conversation is what pushes this one out, so its turn has to come
    // first.
    fake_.Script(json::array({Reply("other"), Reply("answer " + std::to_string(i))}));
    ASSERT_EQ(Post({{"input", "another conversation"}}).status, 200);
    (void)srv_->UnloadIdle();
    ASSERT_FALSE(srv_->IsLoaded(sid));
    Answer next = Post({{"input", "turn " + std::to_string(i)}, {"previous_response_id", tail}});
    ASSERT_EQ(next.status, 200) << next.body.dump();
    // The next round goes on from this response; the chain accepts only its tail.
    tail = next.body["id"];
    EXPECT_EQ(HistoryFiles(folder).size(), 1u) << i;
  }
  // An edit goes to a file of its own; the one the history before it was in goes once it is stored.
  json items = Get("/v1/conversations/" + sid + "/items").body["data"];
  ASSERT_GE(items.size(), 2u) << items.dump();
  fake_.Script(json::array({Reply("edited answer")}));
  // "vyx:history" replaces the history by the two items given before the new input is added. The
  // earlier rounds are therefore gone from the conversation, though they were stored.
  Answer edited = Post({{"input", "edited"},
                        {"previous_response_id", tail},
                        {"vyx:history", json::array({items[0], items[1]})}});
  ASSERT_EQ(edited.status, 200) << edited.body.dump();
  EXPECT_EQ(HistoryFiles(folder).size(), 1u);
  // Drops what is loaded, so the items below are read from the one file that is left. It must hold
  // the edit and nothing of the last round, "answer 4".
  srv_->DropAll();
  std::string after = Get("/v1/conversations/" + sid + "/items").body.dump();
  EXPECT_NE(after.find("edited answer"), std::string::npos) << after;
  EXPECT_EQ(after.find("answer 4"), std::string::npos) << after;
}

// The newest snapshot records the history it goes with (its length and digest, the file it is in):
// a load takes a file that holds it, whatever the record of the session written last says.
TEST_F(CreateTest, ALoadTakesTheHistoryTheNewestSnapshotRecords) {
  fake_.Script(json::array({Reply("first answer")}));
  Answer first = Post({{"input", "first"}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const std::string sid = first.body["vyx:session_id"];
  const std::string folder = srv_->ConversationDir(sid);
  const std::string sessions = folder + "/.vyx/sessions/";
  ASSERT_EQ(HistoryFiles(folder).size(), 1u);
  // Kept as a pattern for the snapshot written by hand below, which then has all the fields a real
  // one has.
  json snap1 = json::parse(testing::ReadText(folder + "/responses/0001.json"));
  // Unloaded before the files are changed; otherwise the conversation in memory would answer and
  // the files would not be read.
  srv_->DropAll();

  // An older build (2ac6842) answered a second turn: it went on in a file of its own (no sequence,
  // named by its clock, here behind ours), stored a snapshot whose mark names no file, and wrote no
  // record of the session written last.
  std::vector<llm::Message> history;
  // The full history as of the second turn, four messages: the file is complete in itself and not
  // an addition to the first one.
  for (const auto& [role, content] : {std::pair{"user", "first"}, {"assistant", "first answer"},
                                      {"user", "second"}, {"assistant", "old build's answer"}}) {
    llm::Message m;
    m.role = role;
    m.content = content;
    history.push_back(m);
  }
  testing::WriteText(sessions + "session-20000101-000000.json", store::EncodeSession(history, ""));
  json snap2 = snap1;
  snap2["id"] = "resp_" + sid + "_0002";
  // Without the file's name only the length, 4, and the digest tell which file belongs to this
  // snapshot. The load has to find it by its content.
  snap2.erase("vyx:history_file");
  snap2["vyx:history_length"] = history.size();
  snap2["vyx:history_digest"] = store::MessagesDigest(history);
  testing::WriteText(folder + "/responses/0002.json", snap2.dump());
  fake_.Script(json::array({Reply("third answer")}));
  Answer third = Post({{"input", "third"}, {"previous_response_id", snap2["id"]}});
  ASSERT_EQ(third.status, 200) << third.body.dump();
  // Seeing the second answer in the model's request proves that the history from the hand-written
  // file was taken, not the shorter one of the first turn.
  std::string sent = fake_.Requests().back()["body"]["messages"].dump();
  EXPECT_NE(sent.find("old build's answer"), std::string::npos) << sent;
  srv_->DropAll();

  // The file the newest snapshot names removed by hand, beside the history of an edit whose turn was
  // never stored: no other history stands in for the one recorded; the load fails, named.
  const std::string named = json::parse(testing::ReadText(folder + "/responses/0003.json"))["vyx:history_file"];
  history.resize(1);
  history[0].content = "an edit never answered";
  // The name sorts after the others, so a load that simply took the newest file would pick this
  // one and show a message that was never answered.
  testing::WriteText(sessions + "session-29990101-000000.json", store::EncodeSession(history, ""));
  ASSERT_EQ(::unlink((sessions + named).c_str()), 0);
  Answer gone = Get("/v1/conversations/" + sid + "/items");
  // A server error is the right answer here: going on with another history would quietly lose
  // turns. The message names the file, so that someone can put it back.
  EXPECT_EQ(gone.status, 500) << gone.body.dump();
  EXPECT_NE(gone.body.dump().find(named), std::string::npos) << gone.body.dump();
  EXPECT_EQ(gone.body.dump().find("never answered"), std::string::npos) << gone.body.dump();
}

// A request that takes a conversation the unloading task has just found unloadable sets its
// choices while the unload goes on: the unload gives way before it reads what it would carry (never
// while a request holds the conversation), and a later unload carries the request's choices.
TEST_F(CreateTest, ARequestTakingAConversationBeingUnloadedKeepsItsChoices) {
  fake_.Script(json::array({Reply("one"), Reply("two"), Reply("three")}));
  Answer first = Post({{"input", "one"}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  std::string sid = first.body["vyx:session_id"];
  // Held weakly, so that the hook set below does not itself keep the session alive while the test
  // waits for it to be unloaded.
  std::weak_ptr<Session> weak = srv_->GetSession(sid).value();
  // Shared with the hook, which the server's own unloading task may call instead of this thread.
  struct Seen {
    testing::PointGates gates;
    std::atomic<bool> asked{false};  // an unload found the conversation and started the second request
    std::future<Answer> second;
    std::atomic<bool> taken{false};  // the second request holds the conversation (second is set)
    std::atomic<int> carried{0}, carried_while_claimed{0};
  };
  auto seen = std::make_shared<Seen>();
  // The second request holds the conversation (its claim taken, its choices set) at "persist".
  seen->gates.Arm("persist");
  srv_->SetPointHook([this, seen, weak, gate = seen->gates.Hook(), prev = first.body["id"]](std::string_view point) {
    // The exchange lets only the first unload start the second request; later ones pass. The
    // request runs on its own thread while this one, which is unloading, waits here until the
    // request holds the conversation.
    if (point == "unload" && !seen->asked.exchange(true)) {
      seen->second = std::async(std::launch::async, [this, prev] {
        return Post({{"input", "two"}, {"previous_response_id", prev}, {"reasoning", {{"effort", "high"}}}});
      });
      EXPECT_TRUE(seen->gates.WaitHeld("persist"));
      // Set last, after the future has been stored and the claim is held. The test thread reads
      // "second" only after it has seen this flag.
      seen->taken = true;
    } else if (point == "carry") {
      ++seen->carried;
      // Counts a read of the session's choices that happens while a request holds it, which is
      // what must not occur. A session already gone cannot be claimed and is not counted.
      if (auto s = weak.lock(); s && s->Claimed()) ++seen->carried_while_claimed;
    }
    // The point is passed on to the gates after the bookkeeping, since it is the gates that hold
    // the request at "persist".
    gate(point);
  });
  // With no room for loaded conversations every idle one may be unloaded. It is set after the
  // hook, so the first unload it brings about is already observed.
  srv_->SetLoadLimits(0, std::chrono::minutes(10));
  // Here or in the server's own task, once the first request has let go of the conversation.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!seen->taken && std::chrono::steady_clock::now() < deadline) {
    // Sleeps only when nothing was unloaded, to leave the server's own task some time. The
    // one-minute deadline turns a conversation that is never unloaded into a failure instead of an
    // endless loop.
    if (srv_->UnloadIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(seen->taken) << "the conversation was never found unloadable";
  // Unloads take turns: this one begins once the unload that found the conversation has ended.
  (void)srv_->UnloadIdle();
  EXPECT_EQ(seen->carried_while_claimed, 0) << "the unload read what it carries while a request held the conversation";
  // The unload gave way, so the conversation the request is working on is still the loaded one.
  EXPECT_TRUE(srv_->IsLoaded(sid));
  seen->gates.Release("persist");
  Answer second = seen->second.get();
  ASSERT_EQ(second.status, 200) << second.body.dump();
  // Checked while the session has stayed loaded; the third request below gives no effort and
  // checks the same value after an unload and a load.
  EXPECT_EQ(fake_.Requests().back()["body"]["reasoning_effort"], "high");

  // Idle now: an unload reads the choices, and the next load has them.
  deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (srv_->IsLoaded(sid) && std::chrono::steady_clock::now() < deadline) {
    if (srv_->UnloadIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(srv_->IsLoaded(sid));
  Answer third = Post({{"input", "three"}, {"previous_response_id", second.body["id"]}});
  ASSERT_EQ(third.status, 200) << third.body.dump();
  EXPECT_EQ(fake_.Requests().back()["body"]["reasoning_effort"], "high");
  // The load waited for the unload's carry.
  EXPECT_GE(seen->carried, 1);
  EXPECT_EQ(seen->carried_while_claimed, 0);
  srv_->SetPointHook(nullptr);
}

TEST_F(CreateTest, IdleConversationsPastTheBytesOfLoadedHistoriesAreUnloaded) {
  // Room for 32 conversations, so neither the number nor the ten minutes matter; the limit of
  // 1,200,000 bytes decides. Each input has 400,000 characters, so three of them already fill it
  // and what else the histories hold takes them over it, while two stay below.
  srv_->SetLoadLimits(32, std::chrono::minutes(10), 1200000);
  std::vector<std::string> sids;
  for (const char* word : {"first", "second", "third"}) {
    fake_.Script(Reply("ok"));
    // Each conversation repeats the first letter of its word, so the text found after the reload
    // (400,000 times "f") shows both that it is the first one and that nothing was cut off.
    Answer made = Post({{"input", std::string(400000, word[0])}});
    ASSERT_EQ(made.status, 200) << made.body.dump();
    sids.push_back(made.body["vyx:session_id"]);
  }
  (void)srv_->UnloadIdle();
  // Two histories of 400 kB and more fit; the oldest goes.
  EXPECT_FALSE(srv_->IsLoaded(sids[0]));
  EXPECT_TRUE(srv_->IsLoaded(sids[1]));
  EXPECT_TRUE(srv_->IsLoaded(sids[2]));
  std::string items = Get("/v1/conversations/" + sids[0] + "/items").body.dump();
  EXPECT_NE(items.find(std::string(400000, 'f')), std::string::npos);
}

// A turn whose snapshot cannot be put in place (after its history was saved) did not happen: the
// client is told why, and neither the loaded conversation nor one loaded again shows it the model.
TEST_F(CreateTest, ATurnWhoseSnapshotCannotBeStoredFailsAndLeavesTheSavedHistory) {
  fake_.Script(json::array({Reply("hello"), Reply("the word is tangerine"), Reply("which word?"), Reply("again")}));
  Answer hello = Post({{"input", "hello"}});
  ASSERT_EQ(hello.status, 200) << hello.body.dump();
  std::string sid = hello.body["vyx:session_id"];
  testing::PointGates gates;
  srv_->SetPointHook(gates.Hook());
  // Holding the turn at "persist" lets the test block the snapshot's path after the model has
  // answered but before the snapshot is stored.
  gates.Arm("persist");
  auto pending = std::async(std::launch::async, [&] {
    return Post({{"input", "remember a word"}, {"previous_response_id", hello.body["id"]}});
  });
  ASSERT_TRUE(gates.WaitHeld("persist"));
  std::string snapshot = srv_->ConversationDir(sid) + "/responses/0002.json";
  // Writing a file below the snapshot's path makes that path a folder with something in it. A file
  // cannot be renamed onto such a folder, so storing fails on any account, also for one that
  // ignores file permissions.
  testing::WriteText(snapshot + "/in-the-way", "a folder where the snapshot goes");
  gates.Release("persist");
  Answer failed = pending.get();
  srv_->SetPointHook(nullptr);
  ASSERT_EQ(failed.status, 500) << failed.body.dump();
  EXPECT_EQ(failed.body["error"]["type"], "server_error");
  EXPECT_TRUE(failed.body["error"]["message"].get<std::string>().starts_with("turn not saved: save response: rename "))
      << failed.body.dump();
  // Clears the path again, as the turn that follows has to store its own snapshot.
  ASSERT_TRUE(base::RemoveAll(snapshot));

  // First the loaded conversation: the failed turn must be gone from memory. The second half
  // unloads it and checks the same for the history read from disk.
  std::string items = Get("/v1/conversations/" + sid + "/items").body.dump();
  EXPECT_NE(items.find("hello"), std::string::npos);
  EXPECT_EQ(items.find("remember a word"), std::string::npos) << items;

  srv_->SetLoadLimits(0, std::chrono::minutes(10));
  (void)srv_->UnloadIdle();
  ASSERT_FALSE(srv_->IsLoaded(sid));
  // The tail is still the first response, because the failed turn did not become part of the
  // chain.
  Answer again = Post({{"input", "which word?"}, {"previous_response_id", hello.body["id"]}});
  ASSERT_EQ(again.status, 200) << again.body.dump();
  std::string sent = fake_.Requests().back()["body"]["messages"].dump();
  EXPECT_NE(sent.find("hello"), std::string::npos);
  EXPECT_EQ(sent.find("remember a word"), std::string::npos) << sent;
}

TEST_F(CreateTest, SavedOutputsStayWithAnUnloadedConversationAndGoWhenItIsArchived) {
  srv_->SetLoadLimits(0, std::chrono::milliseconds(0));
  // The command prints the numbers 1 to 20000, 108,894 bytes, and then "last-line". That is too
  // long for the history, so the whole output goes to a file and the model is given its path.
  json long_output = {{"tool_calls", json::array({{{"id", "call_b"},
                                                   {"name", "bash"},
                                                   {"arguments", R"({"command":"seq 1 20000; echo last-line"})"}}})}};
  fake_.Script(json::array({long_output, Reply("saved"), Reply("read again")}));
  Answer first = Post({{"input", "print a lot"}, {"vyx:session", {{"policy", "off"}}}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  std::string sid = first.body["vyx:session_id"];
  std::string tool_result = fake_.Requests().back()["body"]["messages"].dump();
  std::smatch m;
  std::string pattern = srv_->DataDir() + "/conversations/" + sid + "/artifacts/bash-1\\.txt";
  // The path is taken from what the model was sent, not put together by the test, so the file
  // checked below is the very one the history refers to.
  ASSERT_TRUE(std::regex_search(tool_result, m, std::regex(pattern))) << tool_result;
  std::string saved = m.str();

  (void)srv_->UnloadIdle();
  ASSERT_FALSE(srv_->IsLoaded(sid));
  // The history names the file; it must still be there when the conversation is loaded again.
  auto text = base::ReadFile(saved);
  ASSERT_TRUE(text) << text.error().Message();
  // The last line being there shows that the file holds the output to its end.
  EXPECT_TRUE(text->ends_with("last-line\n"));
  ASSERT_EQ(Post({{"input", "again"}, {"previous_response_id", first.body["id"]}}).status, 200);
  EXPECT_TRUE(base::FileExists(saved));

  ASSERT_EQ(Call("DELETE", "/v1/conversations/" + sid).status, 204);
  // Archiving removes the saved outputs; an unload must not, since the conversation can still be
  // continued.
  EXPECT_FALSE(base::FileExists(saved));
}

TEST_F(CreateTest, WhatLivesOnlyInMemoryKeepsItsConversationLoaded) {
  // Both limits are zero, so an unload takes whatever may be taken. What stays loaded afterwards
  // is held by its own state and not by the limits.
  srv_->SetLoadLimits(0, std::chrono::milliseconds(0));
  json call = {{"tool_calls", json::array({{{"id", "call_f"}, {"name", "get_weather"}, {"arguments", "{}"}}})}};
  fake_.Script(json::array({call, Reply("not stored"), Reply("sunny"), Reply("kept")}));
  json tools = json::array({{{"type", "function"}, {"name", "get_weather"}, {"parameters", {{"type", "object"}}}}});
  Answer paused = Post({{"input", "weather?"}, {"tools", tools}});
  ASSERT_EQ(paused.status, 200) << paused.body.dump();
  ASSERT_EQ(paused.body["output"].back()["type"], "function_call");
  // The middle reply of the script goes to this conversation, so the tool result sent below gets
  // "sunny", the third one.
  Answer unstored = Post({{"input", "keep this to yourself"}, {"store", false}});
  ASSERT_EQ(unstored.status, 200) << unstored.body.dump();
  std::string paused_sid = paused.body["vyx:session_id"], unstored_sid = unstored.body["vyx:session_id"];

  (void)srv_->UnloadIdle();
  EXPECT_TRUE(srv_->IsLoaded(paused_sid)) << "a turn waits for its caller";
  EXPECT_TRUE(srv_->IsLoaded(unstored_sid)) << "a history that is not saved";

  Answer done = Post({{"previous_response_id", paused.body["id"]},
                      {"input", json::array({{{"type", "function_call_output"}, {"call_id", "call_f"}, {"output", "21C"}}})}});
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(done.body["output"].back()["content"][0]["text"], "sunny");
  // This request leaves "store" at its default, so the turn is saved together with the history
  // before it. That is what lets the conversation be unloaded at the end.
  Answer kept = Post({{"input", "and now?"}, {"previous_response_id", unstored.body["id"]}});
  ASSERT_EQ(kept.status, 200) << kept.body.dump();
  EXPECT_NE(fake_.Requests().back()["body"]["messages"].dump().find("keep this to yourself"), std::string::npos);

  // Both saved now: nothing holds them.
  (void)srv_->UnloadIdle();
  EXPECT_FALSE(srv_->IsLoaded(paused_sid));
  EXPECT_FALSE(srv_->IsLoaded(unstored_sid));
}

TEST_F(CreateTest, AListThatCannotBeReadIsAnErrorNotEmpty) {
  ASSERT_EQ(Post({{"input", "hi"}}).status, 200);
  std::string dir = srv_->DataDir() + "/conversations";
  ASSERT_TRUE(base::RemoveAll(dir));
  // A plain file in the place of the folder makes the listing itself fail. A missing folder would
  // not do, as it could stand for a server without conversations.
  ASSERT_TRUE(base::WriteFileAtomic(dir, "", 0600));
  Answer list = Get("/v1/conversations");
  EXPECT_EQ(list.status, 500) << list.body.dump();
  EXPECT_EQ(list.body["error"]["type"], "server_error");
}

TEST_F(CreateTest, SlashCommandsAreAnsweredByTheServer) {
  // The command must be the first thing in the text, after optional spaces, and a whole word:
  // "/planx" is not "/plan", and a command on the second line is ordinary text. What follows the
  // word, on the same line or later ones, is its argument.
  EXPECT_TRUE(IsSlashCommand("  /plan off"));
  EXPECT_TRUE(IsSlashCommand("/goal ship it\nmore"));
  EXPECT_FALSE(IsSlashCommand("/planx"));
  EXPECT_FALSE(IsSlashCommand("hello\n/plan"));
  EXPECT_FALSE(IsSlashCommand("please /plan"));

  fake_.Script(Reply("hi"));
  Answer first = Post({{"input", "hello"}});
  ASSERT_EQ(first.status, 200);
  std::string prev = first.body["id"];
  auto s = srv_->GetSession(first.body["vyx:session_id"]);
  ASSERT_TRUE(s);
  // Taken after the first turn, so the count can be compared once the commands have run.
  size_t provider_calls = fake_.Requests().size();
  struct Case {
    std::string text;
    std::string reply;  // starts with
  };
  // The cases build on each other and must stay in this order: "/goal" first finds none, then one
  // is set, a second is refused because one exists, and the last "/goal" shows it. A command that
  // fails in this way is still a completed response.
  for (const Case& c : std::vector<Case>{
           {"/plan", "计划模式已开启：模型将先呈计划（exit_plan_mode），批准后再实施。"},
           {"/plan off", "计划模式已退出。"},
           {"/goal", "（当前无 goal）\n设定: /goal <目标描述>"},
           {"/goal ship the release", "goal 已设定并进入自动推进（round_limit=10）：\n目标：ship the release\n\n"},
           {"/goal another one", "设定失败："},
           {"/goal", "当前 goal：\n{"},
       }) {
    Answer a = Post({{"input", c.text}, {"previous_response_id", prev}});
    ASSERT_EQ(a.status, 200) << c.text << a.body.dump();
    EXPECT_EQ(a.body["status"], "completed");
    ASSERT_EQ(a.body["output"].size(), 1u);
    EXPECT_EQ(a.body["output"][0]["id"], "it_1");
    std::string reply = a.body["output"][0]["content"][0]["text"];
    EXPECT_TRUE(reply.starts_with(c.reply)) << c.text << " -> " << reply;
    // Each reply is a turn of the chain with a number of its own, so the next command has to name
    // it.
    prev = a.body["id"];
  }
  EXPECT_FALSE((*s)->Root()->InPlanMode());
  EXPECT_EQ(fake_.Requests().size(), provider_calls);  // none reached the model

  // Usage errors refuse the request and give the number back.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"/plan maybe", "用法: /plan [on|off]（缺省开启；再次 /plan off 退出）"},
           {"/skill", "用法: /skill <一句话用途描述>（将在工作区创建技能并自动生效）"},
           {"/plugin", "用法: /plugin <名称>（官方下载服务器校验后自动安装，名称可省略 vyx- 前缀）"},
       }) {
    // All three name the same previous response: a refused command does not move the tail.
    Answer a = Post({{"input", text}, {"previous_response_id", prev}});
    EXPECT_EQ(a.status, 400) << text;
    EXPECT_EQ(a.body["error"]["message"], message);
    EXPECT_EQ(a.body["error"]["param"], "input");
  }
  // A prepared prompt runs as the turn.
  fake_.Script(json::array({Reply("made it"), Reply("scanned")}));
  // "/skill" with a description and "/init" are turned into a longer prompt for the model. The
  // user message starts with the command itself and then the task, which the checks below look
  // for.
  Answer skill = Post({{"input", "/skill export csv files"}, {"previous_response_id", prev}});
  ASSERT_EQ(skill.status, 200) << skill.body.dump();
  EXPECT_TRUE(LastUserText().starts_with("/skill 任务：创建一个新技能，用途描述：export csv files\n要求：\n")) << LastUserText();
  Answer init = Post({{"input", "/init"}, {"previous_response_id", skill.body["id"]}});
  ASSERT_EQ(init.status, 200);
  EXPECT_TRUE(LastUserText().starts_with("/init 任务：扫描当前工作区")) << LastUserText();
  // The number given back by a refused command is the next one handed out.
  EXPECT_TRUE(std::string(skill.body["id"]).ends_with("_0008")) << skill.body.dump();

  fake_.Script(Reply("the summary"));
  Answer compact = Post({{"input", "/compact"}, {"previous_response_id", init.body["id"]}});
  ASSERT_EQ(compact.status, 200);
  std::string reply = compact.body["output"][0]["content"][0]["text"];
  EXPECT_TRUE(reply.starts_with("上下文已压缩：")) << reply;
}

TEST_F(CreateTest, CompactOfAnEmptyConversationIsAReply) {
  // Nothing is scripted, since there is no history to summarize and the model is not asked. The
  // failure is told as the text of a completed response, not as an error status.
  Answer a = Post({{"input", "/compact"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["output"][0]["content"][0]["text"], "压缩失败：会话尚无可压缩的历史");
}

TEST_F(CreateTest, StreamedUsageErrorIsAnErrorEvent) {
  bool done = false;
  std::vector<SseEvent> events = Stream({{"input", "/skill"}, {"stream", true}}, &done);
  EXPECT_TRUE(done);
  // The stream has already begun when the command is checked, so the refusal that is a 400 for a
  // plain request comes as the third and last event, after created and in_progress.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "response.created");
  EXPECT_EQ(events[1].type, "response.in_progress");
  EXPECT_EQ(events[2].type, "error");
  EXPECT_EQ(events[2].data["error"]["type"], "invalid_request");
  EXPECT_EQ(events[2].data["error"]["param"], "input");
  EXPECT_EQ(events[2].data["error"]["message"], "用法: /skill <一句话用途描述>（将在工作区创建技能并自动生效）");
  // Where the standard error event has them, too.
  EXPECT_EQ(events[2].data["message"], events[2].data["error"]["message"]);
  EXPECT_EQ(events[2].data["param"], "input");
  EXPECT_TRUE(events[2].data["code"].is_null());
}

TEST_F(CreateTest, CompactRoute) {
  fake_.Script(Reply("conversation"));
  Answer a = Post({{"input", "remember the number 42"}});
  ASSERT_EQ(a.status, 200);
  auto compact = [&](const json& body) { return Call("POST", "/v1/responses/compact", body.dump()); };
  fake_.Script(json::array({Reply("summary of it"), Reply("summary of input")}));
  // With both given, previous_response_id wins and "input" is not used: the model is sent the
  // stored conversation, as the search for the number 42 below shows.
  Answer by_id = compact({{"model", "m"}, {"previous_response_id", a.body["id"]}, {"input", "ignored"}});
  ASSERT_EQ(by_id.status, 200) << by_id.body.dump();
  EXPECT_EQ(by_id.body["object"], "response.compaction");
  EXPECT_TRUE(std::string(by_id.body["id"]).starts_with("cmp_"));
  // "cmp_" and 16 more characters.
  EXPECT_EQ(std::string(by_id.body["id"]).size(), 20u);
  ASSERT_EQ(by_id.body["output"].size(), 2u);
  EXPECT_EQ(by_id.body["output"][0]["role"], "user");
  EXPECT_EQ(by_id.body["output"][0]["content"][0]["type"], "input_text");
  EXPECT_EQ(by_id.body["output"][0]["content"][0]["text"], "summary of it");
  EXPECT_EQ(by_id.body["output"][1]["type"], "compaction");
  // The field is Base64 of a JSON text with the summary and its time. The order of the keys is
  // checked on the decoded text, because parsing sorts them and would hide a change.
  auto decoded = base::Base64Decode(by_id.body["output"][1]["encrypted_content"].get<std::string>());
  ASSERT_TRUE(decoded);
  json payload = json::parse(*decoded);
  EXPECT_EQ(payload["summary"], "summary of it");
  EXPECT_TRUE(std::string(payload["compactAt"]).ends_with("Z"));
  EXPECT_TRUE(decoded->starts_with("{\"compactAt\":")) << *decoded;
  EXPECT_NE(fake_.Requests().back()["body"].dump().find("remember the number 42"), std::string::npos);
  EXPECT_EQ(by_id.body["usage"]["input_tokens"], 11);

  // Without a previous response the given messages are summarized instead, so the route also works
  // for a conversation the server does not hold.
  Answer by_input = compact({{"model", "m"}, {"input", json::array({{{"role", "user"}, {"content", "raw text"}}})}});
  ASSERT_EQ(by_input.status, 200) << by_input.body.dump();
  EXPECT_NE(fake_.Requests().back()["body"].dump().find("raw text"), std::string::npos);

  struct Case {
    json body;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{{"input", "x"}}, 400, "model is required for compaction"},
           {{{"model", "m"}}, 400, "either previous_response_id or input is required for compaction"},
           {{{"model", "m"}, {"previous_response_id", "bad"}}, 400, "malformed previous_response_id"},
       }) {
    Answer r = compact(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body["error"]["message"], c.message);
  }
}

TEST_F(CreateTest, FailedBackgroundTurnIsStoredAndPostedAndKeepsItsNumber) {
  // A webhook receiver on 127.0.0.1, then a server that reads it from the environment.
  base::Mutex mu;
  base::CondVar cv;
  std::vector<json> posted;
  std::vector<std::string> signatures;
  http::Server hook;
  hook.Handle("POST", "/hook", [&](const http::ServerRequest& r, http::ServerResponse& w) {
    base::MutexLock lock(mu);
    posted.push_back(json::parse(r.body, nullptr, false));
    signatures.push_back(r.Header(kSignatureHeader));
    cv.NotifyAll();
    w.status = 204;
  });
  auto port = hook.Start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  ::setenv("VYX_TURN_WEBHOOK_URL", ("http://127.0.0.1:" + std::to_string(*port) + "/hook").c_str(), 1);
  ::setenv("VYX_TURN_WEBHOOK_SECRET", "s3cret", 1);
  web_.reset();
  // The variables are set only around the restart, because the server reads them while it is being
  // built. Removing them afterwards keeps them from the tests that follow in the same process.
  Restart();
  ::unsetenv("VYX_TURN_WEBHOOK_URL");
  ::unsetenv("VYX_TURN_WEBHOOK_SECRET");
  http::ServerOptions options;
  options.router = srv_->Handler();
  // The restarted server has a new handler, so it is served anew, on a new port.
  web_ = std::make_unique<http::Server>(options);
  auto web_port = web_->Start("127.0.0.1", 0);
  ASSERT_TRUE(web_port);
  base_ = "http://127.0.0.1:" + std::to_string(*web_port);

  fake_.Script(Reply("one"));
  Answer first = Post({{"input", "hi"}});
  ASSERT_EQ(first.status, 200);
  std::string id1 = first.body["id"], sid = first.body["vyx:session_id"];
  Answer queued = Post({{"input", "/skill"}, {"background", true}, {"previous_response_id", id1}});
  ASSERT_EQ(queued.status, 200) << queued.body.dump();
  EXPECT_EQ(queued.body["status"], "queued");
  std::string id2 = queued.body["id"];
  EXPECT_EQ(id2, "resp_" + sid + "_0002");
  {
    base::MutexLock lock(mu);
    // The post is sent after the turn has ended, on the server's own time, hence the wait of up to
    // ten seconds. The lock is held for the checks too, as the handler may still write to the
    // lists.
    ASSERT_TRUE(cv.WaitFor(mu, std::chrono::seconds(10), [&] { return posted.size() >= 1; }));
    EXPECT_FALSE(signatures[0].empty());
    EXPECT_NE(posted[0].dump().find(id2), std::string::npos) << posted[0].dump();
    EXPECT_NE(posted[0].dump().find("failed"), std::string::npos) << posted[0].dump();
    EXPECT_NE(posted[0].dump().find("turn.settled"), std::string::npos) << posted[0].dump();
  }
  Answer stored = Get("/v1/responses/" + id2);
  ASSERT_EQ(stored.status, 200);
  // The failure keeps its number and can be retrieved, since the client was given the id with
  // "queued" and will ask for it.
  EXPECT_EQ(stored.body["status"], "failed");
  EXPECT_EQ(stored.body["error"]["type"], "invalid_request");
  EXPECT_EQ(stored.body["error"]["param"], "input");
  EXPECT_EQ(stored.body["output"], json::array());
  // The chain went back to the first response; the next turn skips the stored failure.
  fake_.Script(Reply("three"));
  Answer next = Post({{"input", "go on"}, {"previous_response_id", id1}});
  ASSERT_EQ(next.status, 200) << next.body.dump();
  // A plain refused command gives its number back, but here number 2 is taken by the stored
  // failure. The chain goes on from response 1, and the new turn gets number 3 so that it does not
  // overwrite the failure.
  EXPECT_EQ(next.body["id"], "resp_" + sid + "_0003");
  EXPECT_EQ(Get("/v1/responses/" + id2).body["status"], "failed");
}

TEST_F(CreateTest, PluginCommandInstallsFromTheDownloadServer) {
  fakes::FakeDownload download;
  ASSERT_TRUE(download.Ok()) << download.StartError();
  std::string dir = std::string("/vyx/") + selfupdate::kPlatformDir + "/0.0.1/plugins/";
  download.Add(dir + "vyx-browser", "plugin vyx-browser");
  // One line in the form sha256sum writes: the digest, two spaces, the file name. The digest is
  // worked out from the same text the fake serves, so the check of the download passes.
  download.Add(dir + "SHA256SUMS", base::Sha256Hex("plugin vyx-browser") + "  vyx-browser\n");
  ::setenv("VYX_DOWNLOAD_BASE", (download.Url("/vyx") + "/").c_str(), 1);
  selfupdate::SetRunningVersion("dev");
  // The short name is completed to "vyx-browser", as the reply below shows.
  Answer ok = Post({{"input", "/plugin browser"}});
  Answer missing = Post({{"input", "/plugin nothing-like-it"}});
  ::unsetenv("VYX_DOWNLOAD_BASE");
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  std::string reply = ok.body["output"][0]["content"][0]["text"];
  EXPECT_TRUE(reply.starts_with("已安装: ")) << reply;
  EXPECT_NE(reply.find("vyx-browser（版本 0.0.1）\n重启 vyxh server 后接入"), std::string::npos) << reply;
  // A plugin that the download server does not have is reported in the text of a completed
  // response, like the other commands that fail while they run; only a usage error refuses the
  // request.
  ASSERT_EQ(missing.status, 200) << missing.body.dump();
  std::string failed = missing.body["output"][0]["content"][0]["text"];
  EXPECT_TRUE(failed.starts_with("插件安装失败：下载服务器（版本 0.0.1）: ")) << failed;
}

}  // namespace
}  // namespace vyx::server
