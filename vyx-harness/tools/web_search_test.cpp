/*
 * Runs the web search against a local fake service and checks its parsers on literal strings. The
 * fixture cases script replies per query with Routes, point the endpoints at the fake's address
 * and search, then compare the resulting text or hits, and often the log of requests the fake
 * received. A query or endpoint without a route yields nothing, which is how the cases force the
 * step from one endpoint to the next. The cases that set VYX_SEARCH_BASE change the environment of
 * the whole process, so they remove it again before others read it.
 */
#include "vyx-harness/tools/web_search.h"


#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/fakes/fake_search.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::tools {
namespace {

using namespace search_internal;
using ::testing::HasSubstr;

using fakes::FakeSearch;

// GoogleTest builds a new fixture object for each test, so every case starts with its own fake,
// without routes and with an empty request log. The request counts below rely on that.
class WebSearchTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a fake that did not start is
  // reported once with its reason.
  void SetUp() override { ASSERT_TRUE(fake_.Ok()) << fake_.StartError(); }
  SearchEndpoints Endpoints() const { return SearchEndpoints::Under(fake_.BaseUrl()); }
  FakeSearch fake_;
};

// Follows two queries from request to final text. "rust" gets its hits from the lite page, so the
// html page is not asked; "rust book" has no lite route and falls through to the html page.
TEST_F(WebSearchTest, MergesQueriesCleansLinksAndFormatsSources) {
  fake_.Routes({{"rust",
                 {{"answer", FakeSearch::Fixture("answer_rust.json")},
                  {"lite", FakeSearch::Fixture("lite_rust.html")}}},
                {"rust book",
                 {{"answer", FakeSearch::Fixture("answer_calc.json")},
                  {"html", FakeSearch::Fixture("html_rust_book.html")}}}});
  // The padding around the second query must not reach the service: the log below shows it sent as
  // q=rust+book.
  auto text = WebSearchCall(base::Context::Background(), {"rust", "  rust book "}, Endpoints());
  ASSERT_TRUE(text) << text.error().Message();
  // The first query's answer is the one printed. Source 2 keeps "&lt;" because entities are
  // decoded only once, and source 5 has no snippet, so no indented line follows it.
  EXPECT_EQ(*text,
            "answer: Rust is a general-purpose programming language emphasizing performance, type "
            "safety, and concurrency.\n\n"
            "sources (5):\n"
            "1. [Learn Rust - Rust Programming Language](https://www.rust-lang.org/learn?a=1&b=2)\n"
            "   A language empowering everyone to build reliable and efficient software & tools.\n"
            "2. [The Rust Programming Language / the book](https://doc.rust-lang.org/book/)\n"
            "   Affectionately nicknamed \"the book,\" it gives an overview of the language &lt;from "
            "first principles&gt;.\n"
            "3. [GitHub - rust-lang/rust: Empowering everyone](https://github.com/rust-lang/rust)\n"
            "   This is the main source code repository for Rust. It contains the compiler, "
            "standard library, and documentation.\n"
            "4. [Getting Started - The Rust Programming "
            "Language](https://doc.rust-lang.org/book/ch01-00-getting-started.html)\n"
            "   Let's start your Rust journey! There's a lot to learn.\n"
            "5. [Rust Book Experiment](https://rust-book.cs.brown.edu/)\n"
            "\nuse the returned source snippets when available and cite the relevant URLs as "
            "markdown links");

  // The requests, in order, as the service expects them.
  std::vector<base::Json> log = fake_.Requests();
  std::vector<std::string> seen;
  for (const base::Json& r : log) {
    // An empty field still leaves its separator, so the GET lines expected below end in a space
    // and the POST lines have two spaces after the path.
    seen.push_back(fmt::format("{} {} {} {}", r["method"].get<std::string>(),
                               r["path"].get<std::string>(), r["query"].get<std::string>(),
                               r["body"].get<std::string>()));
    EXPECT_EQ(r["user_agent"],
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like "
              "Gecko) Chrome/124.0 Safari/537.36");
    if (r["method"] == "POST") {
      EXPECT_EQ(r["content_type"], "application/x-www-form-urlencoded");
    }
  }
  // The order is part of the check: each query asks for the instant answer first, then lite, then
  // html only if lite gave no hits. The second query still asks for an answer although the first
  // already found one.
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        "GET / q=rust&format=json&no_html=1&skip_disambig=1 ",
                        "POST /lite/  q=rust",
                        "GET / q=rust+book&format=json&no_html=1&skip_disambig=1 ",
                        "POST /lite/  q=rust+book", "POST /html/  q=rust+book"));
}

// The heading counts all distinct hits while the list stops at twelve. The first page gives 15
// hits and the second adds one new URL, so the count is 16.
TEST_F(WebSearchTest, CountsEveryDistinctHitButListsTwelve) {
  std::string page;
  // 199 letters and the five of "étail" make 204 characters. Clipping keeps 200 and adds an
  // ellipsis, so the text ends in "é…". Since é takes two bytes in UTF-8, a cut after 200 bytes
  // would split it.
  const std::string long_snippet = fmt::format("{}étail", std::string(199, 'a'));  // 204 characters
  for (int i = 0; i < 15; ++i) {
    page += fmt::format(
        "<tr><td><a rel=\"nofollow\" class=\"result-link\" href=\"https://example.com/{}\">Hit "
        "{}</a></td></tr>\n<tr><td class=\"result-snippet\">{}</td></tr>\n",
        i, i, i == 0 ? long_snippet : fmt::format("s{}", i));
  }
  fake_.WriteFile("many.html", page);
  // The second query finds one of the pages again.
  fake_.WriteFile("again.html",
             "<a class=\"result-link\" href=\"https://example.com/3\">Again</a>"
             "<a class=\"result-link\" href=\"https://example.com/new\">New</a>");
  fake_.Routes({{"many", {{"lite", "many.html"}}}, {"again", {{"lite", "again.html"}}}});
  auto text = WebSearchCall(base::Context::Background(), {"many", "again"}, Endpoints());
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, ::testing::StartsWith("sources (16):\n1. [Hit 0](https://example.com/0)\n   " +
                                           std::string(199, 'a') + "é…\n2. [Hit 1]"));
  EXPECT_THAT(*text, HasSubstr("12. [Hit 11](https://example.com/11)\n   s11\n\nuse the returned"));
  // "Hit 12" would be entry 13, the first one beyond the list's limit.
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("Hit 12")));

  auto outcome = WebSearch(base::Context::Background(), {"many", "again"}, Endpoints());
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->hits.size(), 16u);
  // The second page calls the same URL "Again"; the earlier title and position win.
  EXPECT_EQ(outcome->hits[3].title, "Hit 3");  // at the place of its first finding
  EXPECT_EQ(outcome->hits[15].url, "https://example.com/new");
}

TEST_F(WebSearchTest, NothingFound) {
  // Blank queries ask nothing.
  auto blank = WebSearchCall(base::Context::Background(), {" ", ""}, Endpoints());
  ASSERT_FALSE(blank);
  // The message joins the queries as given, untrimmed: a space, then "; ", then an empty string,
  // which explains the odd spacing.
  EXPECT_EQ(blank.error().Message(),
            "no results found for:  ;  (the search backend may be unreachable or rate-limited; "
            "report this and continue without web data)");
  EXPECT_TRUE(fake_.Requests().empty());

  // A fifth query is never asked; empty pages and non-JSON answers are no results.
  auto none = WebSearch(base::Context::Background(), {"a", "b", "c", "d", "e"}, Endpoints());
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), ::testing::StartsWith("no results found for: a; b; c; d (the"));
  // Four queries with three requests each: without any hits, every query goes through the answer,
  // lite and html endpoints.
  EXPECT_EQ(fake_.Requests().size(), 12u);

  // An unreachable service and a cancelled call end the same way.
  auto dead = WebSearch(base::Context::Background(), {"x"},
                        SearchEndpoints::Under("http://127.0.0.1:1"));
  ASSERT_FALSE(dead);
  EXPECT_THAT(dead.error().Message(), ::testing::StartsWith("no results found for: x (the"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // This route would deliver hits, so the failure below can only come from the cancelled context,
  // not from a lack of data.
  fake_.Routes({{"rust", {{"lite", FakeSearch::Fixture("lite_rust.html")}}}});
  auto cancelled = WebSearch(ctx, {"rust"}, Endpoints());
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().Message(), ::testing::StartsWith("no results found for: rust"));
}

TEST_F(WebSearchTest, ATricklingServiceIsGivenOneDeadlineForTheWholeCall) {
  // Every endpoint sends its body a byte a second: each request would take 30 s, four queries
  // twelve of them. The call stops at its limit, keeping what it found before.
  nlohmann::json slow = {{"trickle", 3600}};
  // The answer for "a" arrives at once and only its result pages trickle, so the second search has
  // something to keep when time runs out. For "b" even the first request stalls.
  fake_.Routes({{"a", {{"answer", FakeSearch::Fixture("answer_rust.json")}, {"lite", slow}, {"html", slow}}},
                {"b", {{"answer", slow}, {"lite", slow}, {"html", slow}}}});
  SearchEndpoints endpoints = Endpoints();
  endpoints.call_limit = std::chrono::milliseconds(1500);
  auto none = WebSearch(base::Context::Background(), {"b", "b2", "b3", "b4"}, endpoints);
  ASSERT_FALSE(none);
  // Running out of time has its own wording, with the limit of 1500 ms shown as 1.5s, so it can be
  // told from a search that ended with no results.
  EXPECT_EQ(none.error().Message(),
            "no results found for: b; b2; b3; b4 within 1.5s (the search backend answers too slowly; "
            "report this and continue without web data)");
  // The first request uses up the whole limit, so neither the other endpoints nor the later
  // queries are tried.
  EXPECT_EQ(fake_.Requests().size(), 1u);

  auto some = WebSearch(base::Context::Background(), {"a", "b"}, endpoints);
  ASSERT_TRUE(some) << some.error().Message();
  EXPECT_THAT(some->answer, HasSubstr("Rust is a general-purpose"));
}

TEST_F(WebSearchTest, ToolThroughTheRegistry) {
  fake_.Routes({{"rust", {{"answer", FakeSearch::Fixture("answer_rust.json")}}}});
  // The variable is set only around the registration. The call further down still reaches the
  // fake, which shows that the endpoints are read when the tool is registered and not at each
  // call.
  setenv("VYX_SEARCH_BASE", fake_.BaseUrl().c_str(), 1);
  Registry registry;
  ASSERT_TRUE(RegisterWebSearch(registry));
  unsetenv("VYX_SEARCH_BASE");
  const base::Context ctx = base::Context::Background();
  // An answer without any hits is a success, and the source list is then printed with a count of
  // zero.
  EXPECT_EQ(registry.Execute(ctx, "web_search", R"({"queries":["rust"]})").text,
            "answer: Rust is a general-purpose programming language emphasizing performance, type "
            "safety, and concurrency.\n\nsources (0):\n\nuse the returned source snippets when "
            "available and cite the relevant URLs as markdown links");
  // Empty argument text ends in the same error as an empty list, while a string in place of the
  // array is refused earlier, when the arguments are parsed.
  EXPECT_EQ(registry.Execute(ctx, "web_search", "").text,
            "error: queries array is required (1-4 non-empty search queries)");
  EXPECT_THAT(registry.Execute(ctx, "web_search", R"({"queries":"rust"})").text,
              ::testing::StartsWith("error: invalid arguments "));
}

// The handler is stricter than WebSearch, which drops queries after the fourth: here a fifth is an
// error. The empty log at the end shows that the count is checked before any request goes out.
TEST_F(WebSearchTest, HandlerRefusesQueryCounts) {
  auto empty = WebSearchCall(base::Context::Background(), {}, Endpoints());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "queries array is required (1-4 non-empty search queries)");
  auto five = WebSearchCall(base::Context::Background(), {"a", "b", "c", "d", "e"}, Endpoints());
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Message(), "queries accepts at most 4 items");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(WebSearchTest, RedirectsAreFollowedAndBodiesCapped) {
  // The placeholder {0} appears twice, so one number fills both the address and the title. As the
  // pattern is a variable and not a compile-time constant, fmt needs it wrapped in fmt::runtime.
  const std::string hit = "<a class=\"result-link\" href=\"https://example.com/{0}\">T{0}</a>";
  // The second link starts after more than 4 MiB of page. Only the first is found, so a body that
  // is too long is cut and its beginning still used.
  fake_.WriteFile("big.html", fmt::format(fmt::runtime(hit), 1) + std::string(size_t(4) << 20, ' ') +
                             fmt::format(fmt::runtime(hit), 2));
  // The closing brace lies beyond 1 MiB of padding. Once cut, the body is no longer valid JSON, so
  // it gives no answer even though the text itself stood at the front.
  fake_.WriteFile("big.json", R"({"AbstractText":"cut off",)" + std::string(size_t(1) << 20, ' ') + "}");
  // Stored with the fake under this name so that the redirect below has a page to lead to.
  fake_.WriteFile("lite_rust.html", *base::ReadFile(FakeSearch::Fixture("lite_rust.html")));
  fake_.Routes({{"moved", {{"lite", {{"redirect", "/static/lite_rust.html"}}}}},
                {"big", {{"answer", "big.json"}, {"lite", "big.html"}}}});

  auto moved = WebSearch(base::Context::Background(), {"moved"}, Endpoints());
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->hits.size(), 3u);

  auto big = WebSearch(base::Context::Background(), {"big"}, Endpoints());
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->answer, "");
  ASSERT_EQ(big->hits.size(), 1u);
  EXPECT_EQ(big->hits[0].url, "https://example.com/1");
}

TEST(WebSearchPiecesTest, CleanResultURL) {
  struct Case {
    const char* raw;
    // An empty string means the link is dropped. In the first row the uddg value is
    // percent-decoded to the real address, and the rut parameter after it is left out.
    const char* want;
  } cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc%26d%3De&amp;rut=1",
       "https://example.com/a?b=c&d=e"},
      {"/l/?kh=-1&uddg=https%3A%2F%2Fexample.com%2Fx%2By", "https://example.com/x y"},
      {"//example.org/page", "https://example.org/page"},
      {" https://example.org/&amp;x ", "https://example.org/&x"},
      {"http://plain.example/", "http://plain.example/"},
      {"https://duckduckgo.com/y.js?ad_domain=x", ""},
      {"//duckduckgo.com/y.js?u3=1", ""},
      {"ftp://files.example/", ""},
      {"/relative/path", ""},
      {"javascript:alert(1)", ""},
      // An empty or undecodable target falls back to the address itself.
      {"https://duckduckgo.com/l/?uddg=&x=1", "https://duckduckgo.com/l/?uddg=&x=1"},
      {"https://example.com/?uddg=%zz", "https://example.com/?uddg=%zz"},
      // Targets that are not web addresses are dropped.
      {"//duckduckgo.com/l/?uddg=javascript%3Aalert(1)", ""},
  };
  // The raw address is added to the failure text because all rows share this one check.
  for (const Case& c : cases) EXPECT_EQ(CleanResultURL(c.raw), c.want) << c.raw;
}

TEST(WebSearchPiecesTest, HtmlTextAndInstantAnswers) {
  // Tags are removed before entities are decoded, otherwise "&lt;Jerry&gt;" would turn into a tag
  // and vanish. The single pass turns "&amp;amp;" into "&amp;" and stops there.
  EXPECT_EQ(HtmlText("  <b>Tom</b> &amp;amp; &lt;Jerry&gt; &quot;x&quot; &#x27;y&#39; a&nbsp;b &#x2F; "),
            "Tom &amp; <Jerry> \"x\" 'y' a b /");
  EXPECT_EQ(HtmlText("<a href=\"x\">&amp;lt;</a>"), "&lt;");
  // Unknown names, a lone ampersand and an entity without its semicolon stay as they are.
  EXPECT_EQ(HtmlText("&unknown; & &amp"), "&unknown; & &amp");

  // The abstract wins over the answer, and an empty or null abstract falls back to it. Answers
  // holding parentheses, braces or quotes are refused, and an object in place of the answer text
  // voids the whole body, abstract included. The "j" delimiter is needed where the text itself
  // contains a parenthesis followed by a quote.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"AbstractText":" abstract ","Answer":"answer"})", "abstract"},
      {R"({"AbstractText":"","Answer":" 42 "})", "42"},
      {R"j({"Answer":"f(x)"})j", ""},
      {R"({"Answer":"{a}"})", ""},
      {R"({"Answer":"say \"hi\""})", ""},
      {R"({"abstracttext":"any case"})", "any case"},
      {R"({"AbstractText":"x","Answer":{"from":"calc"}})", ""},
      {R"({"AbstractText":null,"Answer":"ok"})", "ok"},
      {"null", ""},
      {"[]", ""},
      {"404 not found", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInstantAnswer(c.body), c.want) << c.body;
}

TEST(WebSearchPiecesTest, LinksAndSnippetsPairByPosition) {
  const std::string page =
      R"(<a class="result-link" href="https://a.example/"><i></i></a>)"
      R"(<td class="result-snippet">first</td>)"
      R"(<a class="result-link" href="https://b.example/">B</a>)"
      R"(<td class="result-snippet">second</td>)"
      R"(<a class="result-link" href="https://c.example/">C</a>)";
  std::vector<SearchHit> hits = ParseResultPage(page, PageKind::kLite);
  // The first link has no title and is dropped, but it still holds position 0 and uses up "first".
  // B at position 1 therefore gets "second", and C at position 2 finds no snippet left.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].title, "B");
  EXPECT_EQ(hits[0].snippet, "second");
  EXPECT_EQ(hits[1].url, "https://c.example/");
  EXPECT_EQ(hits[1].snippet, "");
  EXPECT_TRUE(ParseResultPage(page, PageKind::kHtml).empty());
}

TEST(WebSearchPiecesTest, EndpointsAndEscaping) {
  // A space becomes a plus, and é becomes two escapes, one for each of its UTF-8 bytes.
  EXPECT_EQ(base::QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  SearchEndpoints e = SearchEndpoints::Under("http://127.0.0.1:9/");
  EXPECT_EQ(e.answer_url, "http://127.0.0.1:9/");
  EXPECT_EQ(e.lite_url, "http://127.0.0.1:9/lite/");
  EXPECT_EQ(e.html_url, "http://127.0.0.1:9/html/");
  // Cleared first, so that a value inherited from the shell cannot hide the default address.
  unsetenv("VYX_SEARCH_BASE");
  EXPECT_EQ(SearchEndpoints::FromEnvironment().lite_url, "https://lite.duckduckgo.com/lite/");
  setenv("VYX_SEARCH_BASE", "http://127.0.0.1:7", 1);
  EXPECT_EQ(SearchEndpoints::FromEnvironment().html_url, "http://127.0.0.1:7/html/");
  unsetenv("VYX_SEARCH_BASE");
}

}  // namespace
}  // namespace vyx::tools
