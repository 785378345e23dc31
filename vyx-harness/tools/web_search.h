// Web search without an account: the built-in tool `web_search` asks a public search service for
// an instant answer and for result links with snippets, for one to four queries, and merges the
// hits of all queries without repeating a URL.
//
// The service is reached at three endpoints (instant answers, the lite and the html result page).
// Their addresses default to the public service; VYX_SEARCH_BASE (a base URL such as
// "http://127.0.0.1:8080") moves all three to "<base>/", "<base>/lite/" and "<base>/html/".
// Every function here is stateless and safe to call from several threads at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vyx::tools {

class Registry;

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;  // may be empty
};

struct SearchEndpoints {
  std::string answer_url;  // GET with ?q=...&format=json&no_html=1&skip_disambig=1
  std::string lite_url;    // POST form q=...
  std::string html_url;    // POST form q=...
  // How long one call may take in all, whatever the number of queries and requests: a service
  // that trickles its answers would otherwise hold a call for 12 requests of 30 s each.
  std::chrono::milliseconds call_limit = std::chrono::seconds(60);

  // The public service, or the addresses under VYX_SEARCH_BASE when that is set.
  static SearchEndpoints FromEnvironment();
  // The three endpoints under one base URL (a trailing slash is ignored).
  static SearchEndpoints Under(std::string_view base);
};

struct SearchOutcome {
  std::string answer;  // "" when no query found one
  std::vector<SearchHit> hits;
};

// Searches the first four queries in order, skipping blank ones. Keeps the first instant answer
// found and every hit whose trimmed URL was not seen before. Network and page failures only mean
// "nothing found"; the search fails only when nothing at all was found. Requests run one after
// another, each limited to 30 s and all together to endpoints.call_limit (what was found by then
// is kept), and end at once when ctx is done.
base::Result<SearchOutcome> WebSearch(const base::Context& ctx, const std::vector<std::string>& queries,
                                      const SearchEndpoints& endpoints);

// The handler body of `web_search`: checks the query count, searches and formats the text for the
// model (the answer line, then up to 12 numbered sources as Markdown links with clipped snippets).
base::Result<std::string> WebSearchCall(const base::Context& ctx,
                                        const std::vector<std::string>& queries,
                                        const SearchEndpoints& endpoints);

// Arguments of one `web_search` call.
struct WebSearchArgs {
  std::vector<std::string> queries;
};
base::Status FromJson(const base::Json& json, WebSearchArgs* out);

// Registers the built-in tool `web_search`, searching at the endpoints given, by default those of
// SearchEndpoints::FromEnvironment() as read now.
base::Status RegisterWebSearch(Registry& registry);
base::Status RegisterWebSearch(Registry& registry, SearchEndpoints endpoints);

// Pieces of the search, exposed for tests.
namespace search_internal {

// Tags removed, the common entities decoded in one pass, white space trimmed.
std::string HtmlText(std::string_view html);
// The target of a result link: redirects through the service unwrapped, "//" links made https,
// anything that is not an http(s) address (or is the service's ad script) gives "".
std::string CleanResultURL(std::string_view raw);

enum class PageKind { kLite, kHtml };
// The hits of one result page. Links and snippets are paired by position among all link matches.
std::vector<SearchHit> ParseResultPage(std::string_view page, PageKind kind);
// The instant answer of an answer-endpoint body, or "".
std::string ParseInstantAnswer(std::string_view body);

}  // namespace search_internal

}  // namespace vyx::tools
