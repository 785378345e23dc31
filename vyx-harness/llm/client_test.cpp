/*
 * Runs the model client against a scripted provider on the local machine and checks what comes
 * back. A test queues replies with Script or SetModels, calls the client, then compares three
 * things: the returned result, what the callbacks received, and the requests the fake recorded. A
 * request takes the next scripted reply, so the number of recorded requests shows whether a retry
 * happened. Replies must be queued before the call that uses them, and tests with several
 * scenarios call Reset in between so that the count starts again.
 */
#include "vyx-harness/llm/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/descriptors.h"
#include "testing/fakes/fake_provider.h"

namespace vyx::llm {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// StatusErrors puts this text into a 401 body and searches the resulting error for it, so it has
// to be distinctive enough not to turn up there by chance.
constexpr const char* kKey = "sk-test-0123456789";

// GoogleTest builds a new fixture for each test, so scripts and recorded requests do not leak from
// one test into the next.
class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a fake that could not start
  // is reported once with its own error instead of as a string of failed connections.
  void SetUp() override { ASSERT_TRUE(fake_.Ok()) << fake_.StartError(); }

  // An empty base_url stands for the fake's address, so this helper cannot make a client without a
  // base URL; the test of that case goes through NewFromProvider instead.
  std::unique_ptr<Client> MakeClient(std::string key = kKey, std::string base_url = "") {
    ClientTuning tuning;
    // The wait before retry n is n steps, so three retries cost 1 + 2 + 3 = 6 ms here instead of 3
    // s with the production step of 500 ms.
    tuning.retry_step = milliseconds(1);
    return std::make_unique<Client>(
        Config{"fake", base_url.empty() ? fake_.BaseUrl() : base_url, std::move(key), "fake-model"}, tuning);
  }

  // A conversation of one user message. The length of the text matters where a test checks
  // estimated token counts.
  static std::vector<Message> Ask(const std::string& text) {
    Message m;
    m.role = "user";
    m.content = text;
    return {m};
  }

  // Clients are locals of the test bodies and so are destroyed before the fake they talk to.
  fakes::FakeProvider fake_;
  base::Context ctx_ = base::Context::Background();
};

// Collects what the callbacks deliver, so that a test can compare the live stream with the final
// reply.
struct Recorder {
  std::string content, reasoning;
  std::vector<std::string> tool_args;
  std::vector<std::string> retries;
  // The lambdas capture this, so the Recorder must stay in place and alive until the call that
  // uses them has returned.
  StreamCallbacks Callbacks() {
    StreamCallbacks cb;
    cb.on_content = [this](const std::string& s) { content += s; };
    cb.on_reasoning = [this](const std::string& s) { reasoning += s; };
    // One entry per call, joined as index|id|name|arguments, so a test can compare the whole
    // sequence at once.
    cb.on_tool_args = [this](int i, const std::string& id, const std::string& name, const std::string& args) {
      tool_args.push_back(std::to_string(i) + "|" + id + "|" + name + "|" + args);
    };
    // Keeps the retry number in front of the cause, as in "1 api error 429: ...", which lets a
    // test check the numbering and the text together.
    cb.on_retry = [this](int n, const base::Error& err) { retries.push_back(std::to_string(n) + " " + err.Message()); };
    return cb;
  }
};

// One full exchange seen from all sides: the assembled reply, the live callbacks, the statistics
// and the exact bytes of the request.
TEST_F(ClientTest, StreamsContentReasoningAndToolCallWithUsage) {
  // The content comes in three chunks and the arguments in two parts, so the reply is right only
  // if the client joins the fragments in order.
  fake_.Script(json::array({{{"reasoning", "let me look"},
                             {"content", "Reading the file now."},
                             {"chunks", 3},
                             {"tool_calls", json::array({{{"id", "call_1"},
                                                           {"name", "read"},
                                                           {"arguments_parts", {"{\"file_path\":", "\"a.txt\"}"}}}})},
                             {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 200}, {"cached_tokens", 600}}}}}));
  auto client = MakeClient();
  client->SetCacheKey("vyx-cache");
  client->SetReasoningEffort("low");
  Recorder rec;
  Tool tool{"read", "Read a file", json::parse(R"({"type":"object","properties":{}})")};
  auto reply = client->ChatStream(ctx_, Ask("read a.txt"), {tool}, rec.Callbacks());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->role, "assistant");
  EXPECT_EQ(reply->content, "Reading the file now.");
  EXPECT_EQ(reply->reasoning, "let me look");
  EXPECT_EQ(reply->finish_reason, "tool_calls");
  ASSERT_EQ(reply->tool_calls.size(), 1u);
  EXPECT_EQ(reply->tool_calls[0], (ToolCall{"call_1", "function", {"read", R"({"file_path":"a.txt"})"}}));
  EXPECT_EQ(rec.content, reply->content);
  EXPECT_EQ(rec.reasoning, reply->reasoning);
  // Each callback gets the arguments gathered so far, not the new fragment: first none, then the
  // first part, then both parts together.
  EXPECT_EQ(rec.tool_args, (std::vector<std::string>{"0|call_1|read|", "0|call_1|read|{\"file_path\":",
                                                      "0|call_1|read|{\"file_path\":\"a.txt\"}"}));
  EXPECT_TRUE(rec.retries.empty());

  StatsSnapshot s = client->Stats();
  EXPECT_EQ(s.rounds, 1);
  EXPECT_EQ(s.prompt_tokens, 1000);
  EXPECT_EQ(s.completion_tokens, 200);
  EXPECT_EQ(s.cached_tokens, 600);
  EXPECT_TRUE(s.usage_seen);
  // 600 cached of 1000 prompt tokens gives 60 percent.
  EXPECT_EQ(s.cache_pct, 60);
  EXPECT_GT(s.llm_time.count(), 0);

  json reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json& r = reqs[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/v1/chat/completions");
  EXPECT_EQ(r["headers"]["Authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(r["headers"]["Accept"], "text/event-stream");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
  // The raw text is compared because a parsed comparison would miss a change in key order.
  // "properties" precedes "type" although the tool was written the other way round, since
  // nlohmann::json keeps object keys sorted.
  EXPECT_EQ(r["raw_body"],
            R"({"model":"fake-model","messages":[{"role":"user","content":"read a.txt"}],)"
            R"("tools":[{"type":"function","function":{"name":"read","description":"Read a file",)"
            R"("parameters":{"properties":{},"type":"object"}}}],"stream":true,"stream_options":{"include_usage":true},)"
            R"("prompt_cache_key":"vyx-cache","reasoning_effort":"low"})");
}

TEST_F(ClientTest, TextToolCallsAreRecoveredAndHiddenFromTheStream) {
  // The second reply splits its opening tag into "<tool" and "_call>". The client has to hold back
  // a possible start of a tag until the next delta settles it, or "<tool" would show up in the
  // streamed content.
  fake_.Script(json::array(
      {{{"content_deltas",
         {"Let me check. <｜｜DSML｜｜tool_calls><｜｜DSML｜｜invoke name=\"glob\">",
          "<｜｜DSML｜｜parameter name=\"pattern\" string=\"true\">*.go</｜｜DSML｜｜parameter>",
          "</｜｜DSML｜｜invoke></｜｜DSML｜｜tool_calls>"}}},
       {{"content_deltas",
         {"Reading. <tool", "_call>{\"name\": \"read\", \"arguments\": {\"file_path\": \"a.txt\"}}", "</tool_call>"}}}}));
  auto client = MakeClient();

  Recorder dsml;
  auto first = client->ChatStream(ctx_, Ask("go"), {}, dsml.Callbacks());
  ASSERT_TRUE(first) << first.error().Message();
  // The streamed text keeps the space before the markup, because it was delivered before the end
  // was known; the final reply is trimmed.
  EXPECT_EQ(dsml.content, "Let me check. ");
  EXPECT_EQ(first->content, "Let me check.");
  ASSERT_EQ(first->tool_calls.size(), 1u);
  EXPECT_EQ(first->tool_calls[0].Name(), "glob");
  EXPECT_EQ(first->tool_calls[0].Arguments(), R"({"pattern":"*.go"})");
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the id
  // is generated and not fixed here.
  EXPECT_EQ(first->tool_calls[0].id.rfind("call_fallback_", 0), 0u);
  EXPECT_EQ(first->tool_calls[0].type, "function");

  Recorder tag;
  auto second = client->ChatStream(ctx_, Ask("go"), {}, tag.Callbacks());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(tag.content, "Reading. ");
  EXPECT_EQ(second->content, "Reading.");
  ASSERT_EQ(second->tool_calls.size(), 1u);
  EXPECT_EQ(second->tool_calls[0].Name(), "read");
  // Here the arguments keep the provider's spacing after the colon, while those built from the
  // parameter elements above come out as compact JSON.
  EXPECT_EQ(second->tool_calls[0].Arguments(), R"({"file_path": "a.txt"})");
  // Both calls could end up in one conversation, where a tool result is matched to its call by id,
  // so generated ids must differ between replies.
  EXPECT_NE(second->tool_calls[0].id, first->tool_calls[0].id);
}

// The dividing line is content, not reasoning: reasoning that has already reached the caller does
// not prevent a retry.
TEST_F(ClientTest, BrokenStreamsAreRetriedOnlyBeforeOutput) {
  // Before any output: an error object, a cut connection and a body without "[DONE]" or finish
  // reason each spoil one attempt, and the next one succeeds.
  fake_.Script(json::array({{{"reasoning", "hm"}, {"error_event", {{"message", "overloaded"}}}},
                            {{"reasoning", "hm"}, {"cut", true}},
                            {{"reasoning", "hm"}, {"finish_reason", nullptr}, {"done", false}},
                            {{"content", "fine"}}}));
  auto client = MakeClient();
  Recorder rec;
  auto reply = client->ChatStream(ctx_, Ask("x"), {}, rec.Callbacks());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->content, "fine");
  ASSERT_EQ(rec.retries.size(), 3u);
  // The number is that of the failed attempt, counted from 1, and the cause keeps its "read
  // stream: " prefix.
  EXPECT_EQ(rec.retries[0], "1 read stream: api error: overloaded");
  EXPECT_EQ(rec.retries[2], "3 read stream: stream ended before the reply was complete");
  // Each attempt starts its reasoning afresh.
  EXPECT_EQ(rec.reasoning, "hmhmhm");
  // Four requests were sent, but only the one that succeeded counts as a round.
  EXPECT_EQ(client->Stats().rounds, 1);

  // Once content has reached the caller, the failure ends the call: never a partial success.
  for (json spoiled : {json{{"content", "partial"}, {"error_event", {{"message", "boom"}}}},
                       json{{"content", "partial"}, {"finish_reason", nullptr}, {"done", false}},
                       json{{"content", "partial"}, {"cut", true}}}) {
    fake_.Reset();
    // The second reply is a trap: a wrong retry would take it and succeed, and two requests would
    // be recorded.
    fake_.Script(json::array({spoiled, {{"content", "never asked"}}}));
    Recorder r;
    auto res = client->ChatStream(ctx_, Ask("x"), {}, r.Callbacks());
    ASSERT_FALSE(res) << spoiled.dump();
    EXPECT_EQ(res.error().Message().rfind("read stream: ", 0), 0u) << res.error().Message();
    EXPECT_TRUE(r.retries.empty());
    EXPECT_EQ(fake_.Requests().size(), 1u);
  }
}

// A reply without an event for the idle time fails as a broken stream: retried before output,
// the caller's error after it; blank lines and comments are no events.
TEST_F(ClientTest, StalledStreamsFailAsBrokenOnes) {
  ClientTuning tuning;
  tuning.retry_step = milliseconds(1);
  // Long enough for the fake to deliver its first events, short enough to wait out in a test.
  // MakeClient leaves this at the production five minutes, hence the separate client.
  tuning.idle_timeout = milliseconds(500);
  Client client(Config{"fake", fake_.BaseUrl(), kKey, "fake-model"}, tuning);
  // At one keep-alive every 20 ms, about 25 fit into the 500 ms limit, so a timer restarted by
  // arriving bytes would not expire. Only real events may restart it.
  fake_.Script(json::array({{{"reasoning", "hm"}, {"cut", true}, {"keepalive_ms", 20}}, {{"content", "fine"}}}));
  Recorder rec;
  auto reply = client.ChatStream(ctx_, Ask("x"), {}, rec.Callbacks());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->content, "fine");
  ASSERT_EQ(rec.retries.size(), 1u);
  EXPECT_EQ(rec.retries[0].rfind("1 read stream: ", 0), 0u) << rec.retries[0];
  EXPECT_NE(rec.retries[0].find("idle timeout: only keep-alive data received for 500ms"), std::string::npos);

  // Three ways to stall: plain silence, silence together with 10 << 20 = 10,485,760 bytes of
  // filler, and keep-alives without events.
  for (json stall : {json{{"hang", true}}, json{{"filler_bytes", 10 << 20}, {"hang", true}},
                     json{{"keepalive_ms", 20}}}) {
    fake_.Reset();
    json spoiled = {{"content", "partial"}, {"cut", true}};
    // Merges the keys of the stall into the common reply, so each variant delivers "partial" first
    // and the failure falls after output.
    spoiled.update(stall);
    fake_.Script(json::array({spoiled, {{"content", "never asked"}}}));
    Recorder r;
    auto res = client.ChatStream(ctx_, Ask("x"), {}, r.Callbacks());
    ASSERT_FALSE(res) << stall.dump();
    EXPECT_EQ(res.error().Message().rfind("read stream: ", 0), 0u) << res.error().Message();
    EXPECT_NE(res.error().Message().find("idle timeout"), std::string::npos) << res.error().Message();
    EXPECT_EQ(r.content, "partial");
    EXPECT_TRUE(r.retries.empty());
    EXPECT_EQ(fake_.Requests().size(), 1u);
  }
}

TEST_F(ClientTest, StatusErrors) {
  auto client = MakeClient();
  // 429 and 5xx are retried; 401 ends at once and its text never shows the key.
  fake_.Script(json::array({{{"status", 429}}, {{"status", 503}}, {{"content", "ok after retries"}}}));
  Recorder rec;
  auto ok = client->ChatStream(ctx_, Ask("x"), {}, rec.Callbacks());
  ASSERT_TRUE(ok) << ok.error().Message();
  // The notice quotes the body of the provider's answer, so the caller sees the reason and not
  // just the status.
  EXPECT_EQ(rec.retries, (std::vector<std::string>{"1 api error 429: {\"error\": {\"message\": \"scripted error 429\"}}",
                                                   "2 api error 503: {\"error\": {\"message\": \"scripted error 503\"}}"}));

  fake_.Reset();
  // The body repeats the key, as a provider's refusal may do; the client has to remove it before
  // the text becomes part of an error.
  fake_.Script(json::array({{{"status", 401}, {"body", std::string("invalid key ") + kKey}}}));
  auto denied = client->ChatStream(ctx_, Ask("x"), {}, {});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(base::ErrorKind::kApi));
  // The payload lets callers branch on the status without parsing the message.
  ASSERT_NE(denied.error().As<ApiError>(), nullptr);
  EXPECT_EQ(denied.error().As<ApiError>()->status, 401);
  EXPECT_EQ(denied.error().Message().find(kKey), std::string::npos) << denied.error().Message();
  EXPECT_EQ(fake_.Requests().size(), 1u);

  // Whole requests: at most four attempts.
  fake_.Reset();
  // Five failures are scripted, one more than the limit, so four recorded requests show that the
  // client stopped by itself and not because the script ran out.
  fake_.Script(json{{"status", 500}, {"repeat", 5}});
  auto whole = client->Chat(ctx_, Ask("x"), {});
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().Message(), "api error 500: {\"error\": {\"message\": \"scripted error 500\"}}");
  EXPECT_EQ(fake_.Requests().size(), 4u);

  // Long error bodies are cut to 2000 bytes.
  EXPECT_EQ(MakeApiError(400, std::string(2500, 'x')).Message(), "api error 400: " + std::string(2000, 'x') + "...");
}

TEST_F(ClientTest, StreamOptionsRejectionIsResentWithout) {
  // The odd capitals check that the parameter's name is recognised in the refusal whatever its
  // case. A 400 would otherwise not be retried.
  fake_.Script(json::array({{{"status", 400}, {"body", {{"error", {{"message", "Unknown parameter: Stream_Options"}}}}}},
                            {{"content", "plain"}, {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 9}}}}}));
  auto client = MakeClient();
  auto reply = client->ChatStream(ctx_, Ask("abcdabcd"), {}, {});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->content, "plain");
  json reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0]["body"].contains("stream_options"));
  EXPECT_FALSE(reqs[1]["body"].contains("stream_options"));
  // Without stream options the fake sends no usage: the statistics fall back to estimates.
  StatsSnapshot s = client->Stats();
  EXPECT_FALSE(s.usage_seen);
  // Eight characters of prompt give 2 and the five of "plain" give 1, which fits four characters
  // to a token with the remainder dropped. Reading the scripted usage would give 9 for both.
  EXPECT_EQ(s.prompt_tokens, 2);
  EXPECT_EQ(s.completion_tokens, 1);
}

TEST_F(ClientTest, WholeReplyToStreamRequest) {
  // A provider that ignores the stream flag and answers with one body. The tag also has no closing
  // part and names its tool in an attribute, and still has to yield a call.
  fake_.Script(json::array({{{"whole", true}, {"content", "all at once <tool_call name=glob>"}}}));
  auto client = MakeClient();
  Recorder rec;
  auto reply = client->ChatStream(ctx_, Ask("x"), {}, rec.Callbacks());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->content, "all at once");
  // The callback receives the text already trimmed, unlike in a real stream, because the whole
  // reply is known before anything is delivered.
  EXPECT_EQ(rec.content, "all at once");
  ASSERT_EQ(reply->tool_calls.size(), 1u);
  EXPECT_EQ(reply->tool_calls[0].Name(), "glob");
}

TEST_F(ClientTest, LongReasoningFailuresEndTheStream) {
  // Short reasoning between long ones resets the count.
  fake_.Script(json::array({{{"reasoning_runes", 2500}, {"cut", true}, {"repeat", 2}},
                            {{"reasoning_runes", 100}, {"cut", true}},
                            {{"reasoning_runes", 2500}, {"cut", true}, {"repeat", 3}},
                            {{"content", "never"}}}));
  auto client = MakeClient();
  auto reply = client->ChatStream(ctx_, Ask("x"), {}, {});
  ASSERT_FALSE(reply);
  // The message gives the number of failures in a row and the length of the last reasoning, about
  // 2500 characters.
  EXPECT_EQ(reply.error().Message().rfind("连续 3 次长思考后被上游掐断（末次已思考约 2500 字）", 0), 0u)
      << reply.error().Message();
  // The underlying failure follows the advice, so the original cause is not lost.
  EXPECT_NE(reply.error().Message().find("reasoning_effort 或更换模型后重试: read stream: "), std::string::npos);
  EXPECT_EQ(fake_.Requests().size(), 6u);
}

TEST_F(ClientTest, CancellationEndsTheRetryWaitAtOnce) {
  fake_.Script(json{{"status", 503}, {"repeat", 20}});
  ClientTuning tuning;
  tuning.retry_step = std::chrono::minutes(10);  // a wait no test would sit through
  Client client(Config{"", fake_.BaseUrl(), kKey, "m"}, tuning);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StreamCallbacks cb;
  // Cancels from inside the retry notice, which comes before the wait, so the wait begins with a
  // context that is already cancelled.
  cb.on_retry = [&cancel](int, const base::Error&) { cancel(); };
  auto start = std::chrono::steady_clock::now();
  auto reply = client.ChatStream(ctx, Ask("x"), {}, cb);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Is(base::ErrorKind::kCanceled)) << reply.error().Message();
  // A safety net far below the ten-minute wait, not a measure.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2));
  // A second request would mean that the cancelled wait had led to another attempt.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(ClientTest, CancellationMidStream) {
  // The stream stays open after its content, and the idle limit is five minutes here, so it is the
  // cancellation that ends the call promptly.
  fake_.Script(json{{"content", "slow"}, {"chunks", 4}, {"hang", true}});
  auto client = MakeClient();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StreamCallbacks cb;
  cb.on_content = [&cancel](const std::string&) { cancel(); };
  auto reply = client->ChatStream(ctx, Ask("x"), {}, cb);
  ASSERT_FALSE(reply);
  // The exact text matters: a cancellation is reported bare, without the "read stream: " prefix
  // that a stream broken after output gets.
  EXPECT_EQ(reply.error().Message(), "context canceled");
}

TEST_F(ClientTest, ModelList) {
  // The trailing slash must not turn into a double slash; the recorded path below has to be
  // "/v1/models".
  auto client = MakeClient("", fake_.BaseUrl() + "/");
  // The entries cover a fractional number, a text padded with spaces, a zero that passes the
  // choice on to the next field, and two entries without a usable id, which are dropped.
  fake_.SetModels(200, json{{"data", json::array({{{"id", "b"}, {"max_model_len", 4096.0}},
                                                 {{"id", "a"}, {"context_length", " 8192 "}},
                                                 {{"id", "c"}, {"context_length", 0}, {"context_window", 8192}},
                                                 {{"id", ""}},
                                                 {{"object", "model"}}})}});
  auto models = client->ModelsRich(ctx_);
  ASSERT_TRUE(models) << models.error().Message();
  // Sorted by id, although the provider listed b before a.
  EXPECT_EQ(*models, (std::vector<ModelInfo>{{"a", 8192}, {"b", 4096}, {"c", 8192}}));
  json reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/models");
  // Without a key the model list sends no such header at all, whereas a chat request sends it with
  // an empty key.
  EXPECT_FALSE(reqs[0]["headers"].contains("Authorization"));

  fake_.SetModels(200, json{{"data", json::array()}});
  auto empty = client->Models(ctx_);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  // Some providers answer with a bare array instead of an object with "data"; both forms are
  // accepted.
  fake_.SetModels(200, json::array({{{"id", "z"}}}));
  auto bare = client->Models(ctx_);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(*bare, std::vector<std::string>{"z"});

  fake_.SetModels(200, "not json");
  auto bad = client->Models(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decode response: ", 0), 0u);
}

TEST_F(ClientTest, EmptyKeyStillSendsAuthorizationToChat) {
  auto client = MakeClient("", fake_.BaseUrl() + "/");
  // Nothing is scripted here, and the fake then answers "ok".
  auto reply = client->Chat(ctx_, Ask("x"), {});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->content, "ok");
  json reqs = fake_.Requests();
  EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer ");
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(client->ModelRef(), "fake/fake-model");
}

TEST_F(ClientTest, ConnectionsThatCanNeverWorkFailAtOnce) {
  // A base URL and a piece of the error text expected for it. The addresses fail for different
  // reasons: an unknown scheme, no scheme, no host, and a space in the host.
  struct Case {
    std::string base_url, want;
  } cases[] = {
      {"htp://127.0.0.1/v1", "模型接口地址无效"},
      {"127.0.0.1:8080/v1", "模型接口地址无效"},
      {"http:///v1", "模型接口地址无效"},
      {"http://exa mple.com/v1", "模型接口地址无效"},
  };
  for (const Case& c : cases) {
    auto client = MakeClient(kKey, c.base_url);
    Recorder rec;
    auto streamed = client->ChatStream(ctx_, Ask("hi"), {}, rec.Callbacks());
    ASSERT_FALSE(streamed) << c.base_url;
    EXPECT_NE(streamed.error().Message().find(c.want), std::string::npos) << streamed.error().Message();
    // Asking again cannot mend such an address, so there must be no retry notice.
    EXPECT_TRUE(rec.retries.empty()) << c.base_url;
    EXPECT_FALSE(client->Chat(ctx_, Ask("hi"), {})) << c.base_url;
    EXPECT_FALSE(client->Models(ctx_)) << c.base_url;
  }
  // A provider entry without a base URL.
  config::Provider entry;
  auto bare = NewFromProvider("q", entry, "m");
  auto r = bare->Chat(ctx_, Ask("hi"), {});
  ASSERT_FALSE(r);
  // The message names the provider entry, so the user knows which one to complete.
  EXPECT_EQ(r.error().Message(), "提供商 q 未配置 base_url");
  // The built-in defaults alone say what to configure.
  config::Connection defaults{"default", config::kDefaultBaseURL, "", config::kDefaultModel};
  // Marks the connection as coming from the defaults alone. The error then has to name both ways
  // out, the command and the environment variable.
  defaults.defaults_only = true;
  auto unset = NewFromEffective(defaults)->ChatStream(ctx_, Ask("hi"), {}, {});
  ASSERT_FALSE(unset);
  EXPECT_NE(unset.error().Message().find("vyxh model"), std::string::npos);
  EXPECT_NE(unset.error().Message().find("OPENAI_BASE_URL"), std::string::npos);
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

TEST_F(ClientTest, OutOfDescriptorsIsNotAnUnreachableProvider) {
  auto client = MakeClient();
  // Declared outside the block so that the result is still there once the descriptors have been
  // released.
  base::Result<Message> streamed;
  {
    // Holds the descriptors only for the duration of the call; the checks and the clean-up after
    // it can open files again.
    testutil::DescriptorsUsedUp full;
    streamed = client->ChatStream(ctx_, Ask("hi"), {}, {});
  }
  ASSERT_FALSE(streamed);
  const std::string& msg = streamed.error().Message();
  EXPECT_NE(msg.find("too many open files"), std::string::npos) << msg;
  // The text for an unreachable service would send the user to change the address, while the
  // shortage is in this process.
  EXPECT_EQ(msg.find("无法连接模型服务"), std::string::npos) << msg;
  EXPECT_TRUE(streamed.error().Is(base::ErrorKind::kExhausted)) << msg;
}

// Out of memory while the messages are written into the request: an error of the turn, sent
// nowhere, never an exception that ends the process.
TEST_F(ClientTest, RunningOutOfMemoryWhileWritingTheRequestIsAnError) {
  auto client = MakeClient();
  // Writes half a message before it throws, so a partly built body exists that must not be sent.
  // The return type is spelled out because a lambda without a return statement would be deduced as
  // void and would not fit MessagesWriter.
  MessagesWriter write = [](std::string& out, size_t) -> int64_t {
    out += "{\"role\":\"user\",\"content\":\"";
    throw std::bad_alloc();
  };
  auto streamed = client->ChatStream(ctx_, write, {}, {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().Message(), "build request: out of memory while writing the messages");
  EXPECT_TRUE(fake_.Requests().empty());
}

// Looks only at what the constructors store; no request is made, so the test needs no fixture and
// the address need not answer.
TEST(ClientConstructors, TakeTheConnectionAsGiven) {
  auto effective = NewFromEffective({"p", "http://127.0.0.1:1/v1", "key-1", "m1"});
  EXPECT_EQ(effective->GetConfig().base_url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(effective->ModelRef(), "p/m1");
  // A provider entry keeps its stored base URL, even an empty one: no default is put in.
  config::Provider entry;
  entry.api_key = "key-2";
  auto from_provider = NewFromProvider("q", entry, "m2");
  // An empty base URL is accepted at construction and refused only when a request is made.
  EXPECT_EQ(from_provider->GetConfig().base_url, "");
  EXPECT_EQ(from_provider->GetConfig().api_key, "key-2");
  EXPECT_EQ(from_provider->ModelRef(), "q/m2");
}

}  // namespace
}  // namespace vyx::llm
