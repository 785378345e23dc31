/*
 * Answers web_search calls by querying a search service and reducing its JSON and HTML replies to
 * a short answer and a numbered list of sources. The registered handler decodes the arguments, and
 * WebSearchCall checks the number of queries, runs WebSearch and formats the outcome. For each
 * query WebSearch asks for an instant answer and then the lite result page, turning to the HTML
 * page only when the lite one gave no hits. Failed requests and unreadable replies count as
 * finding nothing, so WebSearch itself fails only when it ends with neither hits nor an answer.
 */
#include "vyx-harness/tools/web_search.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/http_client.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/term/clip.h"
#include "vyx-harness/tools/args.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::tools {

using namespace search_internal;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0 Safari/537.36";
// The service's ad script; links to it are adverts, not results.
constexpr std::string_view kServiceAdScript = "duckduckgo.com/y.js";
// Byte limits: 1 MiB for the JSON answer and 4 MiB for a result page. A page cut at its limit can
// still give the hits before the cut, whereas a JSON object cut short does not parse and counts as
// no answer.
constexpr size_t kAnswerBodyCap = size_t(1) << 20;
constexpr size_t kPageBodyCap = size_t(4) << 20;
constexpr size_t kMaxQueries = 4;
// Limits only the printed list; the count above it covers every hit, so it may say 20 over 12
// lines.
constexpr size_t kListedHits = 12;
constexpr int kSnippetRunes = 200;

// One client for every search request of the process.
const base::http::Client& SearchClient() {
  // Built on first use; initialization of a local static happens once even when several threads
  // arrive together.
  static const base::http::Client client([] {
    base::http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    o.tls_timeout = std::chrono::seconds(30);
    o.overall_timeout = std::chrono::seconds(30);
    o.max_redirects = 10;
    o.user_agent = std::string(kUserAgent);
    return o;
  }());
  return client;
}

// The pages are scraped byte-wise: every pattern is delimited by ASCII, and Latin-1 mode keeps
// pages with stray invalid UTF-8 matching as they would otherwise.
RE2::Options PageRegexOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& TagPattern() {
  static const RE2 re("<[^>]*>", PageRegexOptions());
  return re;
}

struct PagePatterns {
  const RE2& link;
  const RE2& snippet;
};

// The link patterns capture the address and the title's HTML, and match only tags where class
// comes before href. (?s) lets a title or snippet span lines, and the lazy (.*?) ends it at the
// first closing tag, so that one match does not swallow the next result. The returned references
// stay valid because the patterns are static.
PagePatterns PatternsFor(PageKind kind) {
  static const RE2 lite_link(R"re((?s)<a[^>]+class="result-link"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re",
                             PageRegexOptions());
  static const RE2 lite_snippet(R"re((?s)class="result-snippet"[^>]*>(.*?)</td>)re",
                                PageRegexOptions());
  static const RE2 html_link(
      R"re((?s)<a[^>]+class="[^"]*result__a[^"]*"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re",
      PageRegexOptions());
  static const RE2 html_snippet(R"re((?s)class="[^"]*result__snippet[^"]*"[^>]*>(.*?)</a>)re",
                                PageRegexOptions());
  if (kind == PageKind::kLite) return {lite_link, lite_snippet};
  return {html_link, html_snippet};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component: "+" as space, "%XX" escapes; a broken escape fails.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two characters must follow the "%". In "%41" i is 0 and 2 is below the size 3, so it
      // decodes to 4 * 16 + 1 = 65, "A"; "%4" fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first value of a query parameter of an absolute or relative URL, as a URL parser reads it:
// control characters make the address unparsable; pairs whose escapes are broken are skipped.
std::optional<std::string> QueryParam(std::string_view url, std::string_view name) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t q = url.find('?');
  // No query at all gives an empty string, as does a parameter that is not found; nullopt is left
  // for addresses with control characters.
  if (q == std::string_view::npos) return std::string();
  std::string_view query = url.substr(q + 1);
  // Without a "#", find returns npos and substr keeps the whole query.
  query = query.substr(0, query.find('#'));
  for (const std::string& pair : base::Split(query, "&")) {
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    // A pair without "=" has eq at npos, so the whole pair is taken as the name and its value is
    // empty.
    auto key = QueryUnescape(std::string_view(pair).substr(0, eq));
    if (!key || *key != name) continue;
    auto value = eq == std::string::npos ? std::optional<std::string>("")
                                         : QueryUnescape(std::string_view(pair).substr(eq + 1));
    if (value) return value;
  }
  return std::string();
}

bool IsHttpURL(std::string_view url) {
  return base::HasPrefix(url, "http://") || base::HasPrefix(url, "https://");
}

// Reads a response body up to cap bytes; a longer body is cut there. Failures give nullopt.
std::optional<std::string> Fetch(const base::Context& ctx, const base::http::Request& request,
                                 size_t cap) {
  std::string body;
  auto response = SearchClient().Stream(
      ctx, request, nullptr, [&](std::string_view chunk) {
        // body never grows past cap, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
        // held, a chunk of 5 adds 2 and the callback returns false.
        body.append(chunk.substr(0, cap - body.size()));
        return body.size() < cap;
      });
  if (!response) return std::nullopt;
  return body;
}

std::string AskInstantAnswer(const base::Context& ctx, const SearchEndpoints& endpoints,
                             const std::string& query) {
  base::http::Request request;
  request.method = "GET";
  request.url = fmt::format("{}?q={}&format=json&no_html=1&skip_disambig=1", endpoints.answer_url,
                            base::QueryEscape(query));
  auto body = Fetch(ctx, request, kAnswerBodyCap);
  // A failed request looks the same as a reply without an answer, so the search goes on to the
  // result pages.
  if (!body) return "";
  return ParseInstantAnswer(*body);
}

std::vector<SearchHit> FetchPage(const base::Context& ctx, const std::string& url,
                                 const std::string& query, PageKind kind) {
  base::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = "q=" + base::QueryEscape(query);
  auto body = Fetch(ctx, request, kPageBodyCap);
  if (!body) return {};
  return ParseResultPage(*body, kind);
}

std::vector<SearchHit> SearchHits(const base::Context& ctx, const SearchEndpoints& endpoints,
                                  const std::string& query) {
  std::vector<SearchHit> hits = FetchPage(ctx, endpoints.lite_url, query, PageKind::kLite);
  if (!hits.empty()) return hits;
  return FetchPage(ctx, endpoints.html_url, query, PageKind::kHtml);
}

}  // namespace

SearchEndpoints SearchEndpoints::FromEnvironment() {
  // An empty variable counts as unset. A set one moves all three endpoints under the given base.
  if (const char* base = std::getenv("VYX_SEARCH_BASE"); base != nullptr && *base != '\0') {
    return Under(base);
  }
  return SearchEndpoints{"https://api.duckduckgo.com/", "https://lite.duckduckgo.com/lite/",
                         "https://html.duckduckgo.com/html/"};
}

// Trailing slashes are dropped so that the paths join with a single one: "base//" gives "base/",
// "base/lite/" and "base/html/".
SearchEndpoints SearchEndpoints::Under(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string b(base);
  return SearchEndpoints{b + "/", b + "/lite/", b + "/html/"};
}

base::Result<SearchOutcome> WebSearch(const base::Context& ctx, const std::vector<std::string>& queries,
                                const SearchEndpoints& endpoints) {
  // Queries past the fourth are dropped silently here, while WebSearchCall refuses such a list
  // before calling. The copy keeps blank queries, which are skipped below but still appear in the
  // error texts.
  std::vector<std::string> asked(queries.begin(),
                                 queries.begin() + std::min(queries.size(), kMaxQueries));
  SearchOutcome outcome;
  std::set<std::string> seen;
  // One time limit covers all the queries together, not each of them. end_call runs cancel on
  // every way out of the function.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, endpoints.call_limit);
  base::ScopeExit end_call(cancel);
  for (const std::string& raw : asked) {
    // Running out of time ends the loop but keeps what was found, so a call that times out in its
    // second query still returns the hits of the first.
    if (call_ctx.IsDone()) break;
    std::string query = base::TrimSpace(raw);
    if (query.empty()) continue;
    std::string answer = AskInstantAnswer(call_ctx, endpoints, query);
    // The first query with an answer supplies it; answers to later queries are discarded.
    if (outcome.answer.empty()) outcome.answer = std::move(answer);
    for (SearchHit& hit : SearchHits(call_ctx, endpoints, query)) {
      // seen spans all the queries, so an address found by two of them is listed once, at its
      // first position.
      std::string key = base::TrimSpace(hit.url);
      if (key.empty() || !seen.insert(key).second) continue;
      outcome.hits.push_back(std::move(hit));
    }
  }
  if (outcome.hits.empty() && outcome.answer.empty()) {
    // The call's own limit has passed while the caller's context is still live, so the message
    // names slowness as the cause. If the caller's context is done as well, the general message
    // below is used.
    if (call_ctx.IsDone() && !ctx.IsDone()) {
      return base::Errf(
          "no results found for: {} within {} (the search backend answers too slowly; report this "
          "and continue without web data)",
          base::Join(asked, "; "), base::DurationText(endpoints.call_limit));
    }
    return base::Errf(
        "no results found for: {} (the search backend may be unreachable or rate-limited; report "
        "this and continue without web data)",
        base::Join(asked, "; "));
  }
  return outcome;
}

base::Result<std::string> WebSearchCall(const base::Context& ctx, const std::vector<std::string>& queries,
                                  const SearchEndpoints& endpoints) {
  if (queries.empty()) {
    return base::Errf("queries array is required (1-4 non-empty search queries)");
  }
  if (queries.size() > kMaxQueries) return base::Errf("queries accepts at most 4 items");
  VYX_ASSIGN_OR_RETURN(SearchOutcome outcome, WebSearch(ctx, queries, endpoints));
  std::string out;
  if (!outcome.answer.empty()) out += "answer: " + outcome.answer + "\n\n";
  out += fmt::format("sources ({}):\n", outcome.hits.size());
  for (size_t i = 0; i < outcome.hits.size() && i < kListedHits; ++i) {
    const SearchHit& hit = outcome.hits[i];
    out += fmt::format("{}. [{}]({})", i + 1, hit.title, hit.url);
    if (!hit.snippet.empty()) out += "\n   " + term::ClipRunes(hit.snippet, kSnippetRunes);
    out += "\n";
  }
  out += "\nuse the returned source snippets when available and cite the relevant URLs as markdown "
         "links";
  return out;
}

base::Status FromJson(const base::Json& json, WebSearchArgs* out) {
  return ReadField(json, "queries", &out->queries);
}

// The environment is read once, at registration. The handler keeps its own copy of the endpoints,
// so a later change of the variable does not affect a registered tool.
base::Status RegisterWebSearch(Registry& registry) {
  return RegisterWebSearch(registry, SearchEndpoints::FromEnvironment());
}

base::Status RegisterWebSearch(Registry& registry, SearchEndpoints endpoints) {
  return registry.Register(
      "web_search", [endpoints = std::move(endpoints)](
                        const base::Context& ctx, std::string_view arguments) -> base::Result<Result> {
        WebSearchArgs args;
        VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
        VYX_ASSIGN_OR_RETURN(std::string text, WebSearchCall(ctx, args.queries, endpoints));
        return TextResult(std::move(text));
      });
}

namespace search_internal {

// Tags are removed before entities are decoded, so an escaped "&lt;b&gt;" survives as the visible
// text "<b>". The scan moves past each replacement and decodes nothing twice: "&amp;lt;" becomes
// "&lt;", not "<". Entities outside the table are left as written.
std::string HtmlText(std::string_view html) {
  std::string text(html);
  RE2::GlobalReplace(&text, TagPattern(), "");
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},   {"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""}, {"&#x27;", "'"},
      {"&#39;", "'"},   {"&nbsp;", " "}, {"&#x2F;", "/"},
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, with] : kEntities) {
        if (std::string_view(text).substr(i, entity.size()) == entity) {
          out += with;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return base::TrimSpace(out);
}

// Gives an http or https address, or "" for a link that ParseResultPage should leave out. The
// input is raw attribute text, so its entities are decoded first; otherwise "&amp;" would spoil
// the parameter names in the query. A link that carries a uddg parameter is replaced by the
// address inside it.
std::string CleanResultURL(std::string_view raw) {
  std::string url = HtmlText(raw);
  // A link starting with "//" has no scheme and would fail the IsHttpURL check below.
  if (base::HasPrefix(url, "//")) url = "https:" + url;
  if (url.find("uddg=") != std::string::npos) {
    auto target = QueryParam(url, "uddg");
    if (target && !target->empty()) {
      if (auto unescaped = QueryUnescape(*target)) {
        // The target is shown to the model and may be rendered as a link: only web addresses.
        return IsHttpURL(*unescaped) ? *unescaped : std::string();
      }
    }
  }
  if (!IsHttpURL(url)) return "";
  if (url.find(kServiceAdScript) != std::string::npos) return "";
  return url;
}

// Reads the page twice, first for all the snippets and then for the links, and pairs the two by
// position.
std::vector<SearchHit> ParseResultPage(std::string_view page, PageKind kind) {
  PagePatterns patterns = PatternsFor(kind);
  std::vector<std::string> snippets;
  {
    // FindAndConsume moves input past each match, which is what ends the loop. The page itself is
    // not changed, so the second pass can start again from its beginning.
    re2::StringPiece input(page.data(), page.size());
    std::string snippet;
    while (RE2::FindAndConsume(&input, patterns.snippet, &snippet)) {
      snippets.push_back(snippet);
    }
  }
  std::vector<SearchHit> hits;
  re2::StringPiece input(page.data(), page.size());
  std::string href, title_html;
  // i also advances for links that are left out, so the rest keep their own snippets: if link 0 is
  // dropped, link 1 still takes snippets[1].
  for (size_t i = 0; RE2::FindAndConsume(&input, patterns.link, &href, &title_html); ++i) {
    std::string url = CleanResultURL(href);
    std::string title = HtmlText(title_html);
    if (url.empty() || title.empty()) continue;
    hits.push_back(SearchHit{std::move(title), std::move(url),
                             i < snippets.size() ? HtmlText(snippets[i]) : std::string()});
  }
  return hits;
}

// Prefers the abstract and falls back on the answer. Member names are matched without regard to
// ASCII case, and a null member counts as absent.
std::string ParseInstantAnswer(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc || !(doc->is_object() || doc->is_null())) return "";
  std::string abstract_text, answer;
  if (doc->is_object()) {
    for (const auto& [name, value] : doc->items()) {
      std::string lower = base::ToLowerAscii(name);
      std::string* field = lower == "abstracttext" ? &abstract_text
                           : lower == "answer"     ? &answer
                                                   : nullptr;
      if (field == nullptr || value.is_null()) continue;
      // A member of another type makes the whole record undecodable.
      if (!value.is_string()) return "";
      *field = value.get<std::string>();
    }
  }
  abstract_text = base::TrimSpace(abstract_text);
  if (!abstract_text.empty()) return abstract_text;
  answer = base::TrimSpace(answer);
  // An answer containing braces, double quotes or parentheses is discarded whole. The abstract is
  // not put to this test.
  if (!answer.empty() && answer.find_first_of("{}\"()") == std::string::npos) return answer;
  return "";
}

}  // namespace search_internal

}  // namespace vyx::tools
