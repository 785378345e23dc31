// The client of the vyx-wiki service: JSON-RPC 2.0 "tools/call" in one POST per call, and the three
// record tools the node uses. A Client may be used from any thread; each call ends when its
// context does. The token goes only into the Authorization header, never into an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/mutex.h"

namespace vyx::wikinode {

// Bytes of an answer that are read; the rest is cut (and then fails to parse). An answer whose
// Content-Length is larger is refused as soon as its headers are in.
inline constexpr size_t kMaxAnswerBytes = size_t(16) << 20;

// One record as the service gives it: {"id", "version", "title", "data"}.
using Record = base::Json;

struct Filter {
  std::string key;
  base::Json value;  // compared with op "is": a text, or a record's title as the service wrote it
};

// What FindRecord found: the first listed record (none for an empty list) and its version (0 when
// it is not a number).
struct Found {
  std::optional<Record> record;
  int64_t version = 0;
};

// The whole-request limit of each call.
inline constexpr std::chrono::milliseconds kRequestLimit{30000};

class Client {
 public:
  // url: every trailing "/" is removed. Whole requests are limited to request_limit. Each call goes
  // out on a connection of its own, so that a call the service took is never sent again by the
  // transport when the connection then breaks.
  Client(std::string_view url, std::string token, std::chrono::milliseconds request_limit = kRequestLimit);

  const std::string& Url() const { return url_; }

  // One tool call; the text of its result's text items. Errors: the transport's unchanged,
  // "vyx-wiki %d: %s" (status, first line of the body), "应答不是 JSON: %w", "vyx-wiki: %s" (the
  // error member's message), "vyx-wiki 没有返回结果", and for isError the first line of the text.
  base::Result<std::string> CallTool(const base::Context& ctx, const std::string& tool,
                                     const base::Json& arguments) const;

  // Where the records that cannot be read are told (once each); none: nowhere.
  void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

  // At most 50 records of the dataset from `offset` on; "filters" is sent only when there are any,
  // "offset" only when above 0. A title that would read with U+FFFD in place of half an emoji or a
  // bad byte is kept as the service wrote it (TitleOf reads it, TitleAsWritten gives it back). A
  // record that cannot be read (nested too deep, a raw control byte) is passed over and told; one
  // too long for the answer limit is found by asking for the page again record by record.
  base::Result<std::vector<Record>> RecordList(const base::Context& ctx, const std::string& dataset,
                                               const std::vector<Filter>& filters, int64_t offset = 0) const;
  // Every record of the listing, page after page, until a page is short or brings no record not
  // seen before (a service that does not page).
  base::Result<std::vector<Record>> RecordListAll(const base::Context& ctx, const std::string& dataset,
                                                  const std::vector<Filter>& filters) const;
  base::Result<Found> FindRecord(const base::Context& ctx, const std::string& dataset, const std::string& field,
                                 const std::string& value) const;
  base::Result<Record> RecordCreate(const base::Context& ctx, const std::string& dataset,
                                    const base::Json& fields) const;
  // "expected_version" is sent only when above 0.
  base::Result<Record> RecordUpdate(const base::Context& ctx, int64_t id, const base::Json& fields,
                                    int64_t expected_version) const;

 private:
  // One page: the records that could be read and how many the page held.
  struct Page {
    std::vector<Record> records;
    size_t listed = 0;
    std::vector<std::string> passed_over;  // the ids, as written, of those that could not be read
  };
  base::Result<Page> ListPage(const base::Context& ctx, const std::string& dataset, const std::vector<Filter>& filters,
                              int64_t offset) const;
  base::Result<Page> ListOnce(const base::Context& ctx, const std::string& dataset, const std::vector<Filter>& filters,
                              int64_t offset, int limit) const;
  void Skipped(const std::string& what) const;

  std::function<void(const std::string&)> log_;
  mutable base::Mutex told_mu_;
  mutable std::set<std::string> told_ VYX_GUARDED_BY(told_mu_);
  std::string url_;
  std::string token_;
  base::http::Client http_;
};

// The "record" object of a record tool's text. Errors: "应答解析失败: %w（%s）", "应答里没有记录: %s".
base::Result<Record> RecordOf(std::string_view text);

// Trimmed, cut before the first line feed, and past 300 code points cut to 300 with "…".
std::string FirstLine(std::string_view text);

// A whole number that 64 bits hold (an integer, or a number with nothing after its point); none for
// every other value, a number beyond those bits included.
std::optional<int64_t> WholeNumber(const base::Json& value);
// Field readers that tolerate any shape: the record's "id" (none when not a whole number), its
// "version" (0 when not a whole number), "title" and data[key] as text ("" when not a text).
std::optional<int64_t> IdOf(const Record& record);
int64_t VersionOf(const Record& record);
std::string TitleOf(const Record& record);
// The "title" as the service wrote it, for a filter that must match it exactly.
base::Json TitleAsWritten(const Record& record);
std::string DataText(const Record& record, const std::string& key);

}  // namespace vyx::wikinode
