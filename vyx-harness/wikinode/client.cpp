/*
 * Turns tool calls into JSON-RPC posts and the text of their answers into records. CallTool
 * carries the traffic: reads go from RecordListAll or RecordList through ListPage to ListOnce, and
 * the answers to RecordCreate and RecordUpdate go through RecordOf. A listed record that cannot be
 * read, or is too long for an answer, is counted and reported through Skipped instead of failing
 * the list, and the count keeps the offsets right. Calls share the told_ set under a mutex; log_
 * is read without it, so SetLog belongs before the client is used from several threads.
 */
#include "vyx-harness/wikinode/client.h"

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "vyx-harness/term/clip.h"

namespace vyx::wikinode {
namespace {

constexpr int kFirstLineRunes = 300;
// Sent as the page size and also the length below which RecordListAll takes a page for the last
// one, so both uses must keep the same number.
constexpr int kListLimit = 50;

// A title read with U+FFFD (half an emoji, a bad byte) may not be what the service holds: such a
// title is kept as the record's text wrote it, so that a filter by it finds the record's messages.
void KeepTitleAsWritten(Record& record, std::string_view raw) {
  if (TitleOf(record).find("\xEF\xBF\xBD") == std::string::npos) return;
  std::string_view title = base::RawJsonMember(raw, "title").value_or("");
  if (title.starts_with('"') && !base::JsonStringExact(title)) record["title"] = base::Json(base::RawJson(title));
}

// The texts of an answer's text items as the service wrote them: an escaped half of an emoji in
// the envelope stays that escape in the text (a service that writes its text with the half in it
// and escapes it in the envelope), where the parsed envelope reads it as U+FFFD; nullopt when the
// answer cannot be read so.
std::optional<std::string> TextsAsWritten(std::string_view body) {
  auto content = base::RawJsonMember(base::RawJsonMember(body, "result").value_or(""), "content");
  auto items = base::RawJsonElements(content.value_or(""));
  if (!items) return std::nullopt;
  std::string text;
  for (std::string_view item : *items) {
    if (base::RawJsonMember(item, "type") != "\"text\"") continue;
    auto literal = base::RawJsonMember(item, "text");
    if (!literal || !literal->starts_with('"')) continue;
    auto decoded = base::JsonStringAsJsonText(*literal);
    // One undecodable text gives up the whole reading, so the caller keeps its parsed text instead
    // of a part.
    if (!decoded) return std::nullopt;
    text += *decoded;
  }
  return text;
}

// An answer cut at kMaxAnswerBytes.
struct TooLong {};

base::http::ClientOptions HttpOptions(std::chrono::milliseconds request_limit) {
  base::http::ClientOptions o;
  o.overall_timeout = request_limit;
  o.reuse_connections = false;
  return o;
}

}  // namespace

std::string FirstLine(std::string_view text) {
  // Trimming comes first, so leading blank lines do not make the result empty: "\n\nbad\nmore"
  // gives "bad".
  std::string s = base::TrimSpace(text);
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return term::ClipRunes(s, kFirstLineRunes);
}

std::optional<int64_t> WholeNumber(const base::Json& value) {
  // Unsigned is tested first because is_number_integer is true for it as well, and reading 2^63 or
  // more as int64_t would turn it negative.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  double d = value.get<double>();
  // The bound lies a little under 2^63 (about 9.22e18), from which on the cast is undefined. So
  // 3.0 gives 3, while 3.5, infinity and 1e19 give none.
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<int64_t> IdOf(const Record& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("id");
  if (it == record.end()) return std::nullopt;
  return WholeNumber(*it);
}

// RecordUpdate leaves expected_version out for 0, so an update made with the 0 of an unreadable
// version goes out without that member.
int64_t VersionOf(const Record& record) {
  if (!record.is_object()) return 0;
  auto it = record.find("version");
  return it != record.end() ? WholeNumber(*it).value_or(0) : 0;
}

std::string TitleOf(const Record& record) {
  base::Json title = TitleAsWritten(record);
  if (title.is_string()) return title.get<std::string>();
  // Kept as written: read as any text is, U+FFFD where it cannot be read.
  auto raw = base::RawJsonText(title);
  auto text = raw ? base::ParseJson(*raw) : base::Result<base::Json>(base::Json());
  return text && text->is_string() ? text->get<std::string>() : "";
}

base::Json TitleAsWritten(const Record& record) {
  if (!record.is_object()) return "";
  auto it = record.find("title");
  if (it == record.end() || !(it->is_string() || base::RawJsonText(*it))) return "";
  return *it;
}

std::string DataText(const Record& record, const std::string& key) {
  if (!record.is_object()) return "";
  auto data = record.find("data");
  if (data == record.end() || !data->is_object()) return "";
  auto it = data->find(key);
  return it != data->end() && it->is_string() ? it->get<std::string>() : "";
}

Client::Client(std::string_view url, std::string token, std::chrono::milliseconds request_limit)
    : url_(url), token_(std::move(token)), http_(HttpOptions(request_limit)) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

base::Result<std::string> Client::CallTool(const base::Context& ctx, const std::string& tool,
                                           const base::Json& arguments) const {
  // The id can be fixed because one connection carries one request; the answer's id is not looked
  // at.
  base::Json body = {{"id", 1},
                     {"jsonrpc", "2.0"},
                     {"method", "tools/call"},
                     {"params", {{"arguments", arguments}, {"name", tool}}}};
  base::http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
  req.body = base::WriteJson(body);
  // An answer that announces more than the limit is refused at its headers: reading the limit's
  // 16 MB first, only to cut them, can take a slow link past the call's time limit.
  bool announced_too_long = false;
  auto resp = http_.DoCapped(ctx, req, kMaxAnswerBytes, [&](int status, const base::http::Headers& headers) {
    // An answer with another status is read up to the cap, since its first line goes into the
    // error. A missing length counts as 0 and leaves the limit to the cap while reading.
    announced_too_long = status == 200 && base::http::BodyLength(headers).value_or(0) > kMaxAnswerBytes;
    return !announced_too_long;
  });
  if (!resp) return base::Err(resp.error());
  // Tested before the length, so an overlong error page is reported by its status and does not
  // carry TooLong.
  if (resp->status != 200) return base::Errf("vyx-wiki {}: {}", resp->status, FirstLine(resp->body));
  if (resp->cut || announced_too_long) {
    // ListPage recognises this failure by the payload, not by the text, and then asks record by
    // record. The shift turns 16777216 bytes into 16.
    return base::Err(base::Error::Wrapped("应答不是 JSON", base::Error(fmt::format("超过 {} MB", kMaxAnswerBytes >> 20)))
                         .WithPayload(TooLong{}));
  }

  auto parsed = base::ParseJson(resp->body);
  if (!parsed) return base::Err(base::Error::Wrapped("应答不是 JSON", parsed.error()));
  if (!parsed->is_object() && !parsed->is_null()) {
    return base::Err(base::Error::Wrapped("应答不是 JSON", base::Error("not an object")));
  }
  const base::Json& out = *parsed;
  if (out.is_object()) {
    if (auto err = out.find("error"); err != out.end() && err->is_object()) {
      auto msg = err->find("message");
      return base::Errf("vyx-wiki: {}", msg != err->end() && msg->is_string() ? msg->get<std::string>() : "");
    }
  }
  auto result = out.is_object() ? out.find("result") : out.end();
  if (!out.is_object() || result == out.end() || !result->is_object()) return base::Errf("vyx-wiki 没有返回结果");
  std::string text;
  if (auto content = result->find("content"); content != result->end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      auto t = item.find("text");
      if (type != item.end() && *type == "text" && t != item.end() && t->is_string()) text += t->get<std::string>();
    }
  }
  // The replacement character is the sign that parsing may have lost something; without it the
  // second, raw reading of the body is spared.
  if (text.find("\xEF\xBF\xBD") != std::string::npos) {
    if (auto written = TextsAsWritten(resp->body)) text = std::move(*written);
  }
  // Judged after the text is gathered, since that text is the error message.
  if (auto is_error = result->find("isError"); is_error != result->end() && *is_error == true) {
    return base::Err(base::Error(FirstLine(text)));
  }
  return text;
}

void Client::Skipped(const std::string& what) const {
  // Without a log nothing is remembered, so a record met before SetLog can still be told
  // afterwards.
  if (!log_) return;
  {
    base::MutexLock lock(told_mu_);
    if (!told_.insert(what).second) return;
    if (told_.size() > 1000) told_ = {what};  // a flood of them costs no more than this
  }
  // Called outside the lock, so a slow log does not hold up other threads here.
  log_(what);
}

base::Result<Client::Page> Client::ListOnce(const base::Context& ctx, const std::string& dataset,
                                            const std::vector<Filter>& filters, int64_t offset, int limit) const {
  base::Json args = {{"dataset", dataset}, {"limit", limit}};
  if (offset > 0) args["offset"] = offset;
  if (!filters.empty()) {
    base::Json list = base::Json::array();
    for (const auto& f : filters) list.push_back({{"key", f.key}, {"op", "is"}, {"value", f.value}});
    args["filters"] = std::move(list);
  }
  VYX_ASSIGN_OR_RETURN(std::string text, CallTool(ctx, "record_list", args));
  // Record by record: one that cannot be read costs itself alone.
  const base::LooseObject answer = base::LooseMembers(text);
  auto fault = [&](base::Error why) { return base::Err(base::Error::Wrapped("record_list 应答解析失败", std::move(why))); };
  if (!answer.whole) {
    auto parsed = base::ParseJson(text);
    return fault(parsed ? base::Error("not an object") : parsed.error());
  }
  std::string_view raw = "null";
  for (const auto& m : answer.members) {
    if (m.key == "records") raw = m.raw;
  }
  Page page;
  if (raw == "null") return page;
  const base::LooseArray records = base::LooseElements(raw);
  if (!records.whole) return fault(base::Error("records is not a list"));
  for (std::string_view element : records.elements) {
    // Counted before parsing, since offsets count positions in the listing, unreadable records
    // included.
    ++page.listed;
    auto record = base::ParseJson(element);
    if (!record) {
      std::string_view id = "?";
      for (const auto& m : base::LooseMembers(element).members) {
        if (m.key == "id") id = m.raw.substr(0, 40);
      }
      Skipped(fmt::format("跳过无法读取的 {} 记录 #{}: {}", dataset, id, record.error().Message()));
      page.passed_over.emplace_back(id);
      continue;
    }
    KeepTitleAsWritten(*record, element);
    page.records.push_back(std::move(*record));
  }
  return page;
}

base::Result<Client::Page> Client::ListPage(const base::Context& ctx, const std::string& dataset,
                                            const std::vector<Filter>& filters, int64_t offset) const {
  auto page = ListOnce(ctx, dataset, filters, offset, kListLimit);
  if (page || page.error().As<TooLong>() == nullptr) return page;
  // One record too long for an answer would cost the whole page: the page again, one by one.
  Page out;
  // Up to 50 single calls: offset 100 asks for 100 to 149. An error other than TooLong drops what
  // was gathered.
  for (int64_t at = offset; at < offset + kListLimit; ++at) {
    auto one = ListOnce(ctx, dataset, filters, at, 1);
    if (!one && one.error().As<TooLong>() != nullptr) {
      // Counted though its id is unknown; otherwise a full page would look short and RecordListAll
      // would stop early.
      ++out.listed;
      Skipped(fmt::format("跳过 {} 的第 {} 条记录: 应答超过 {} MB", dataset, at + 1, kMaxAnswerBytes >> 20));
      continue;
    }
    if (!one) return one;
    if (one->listed == 0) break;
    out.listed += one->listed;
    for (auto& r : one->records) out.records.push_back(std::move(r));
    for (auto& id : one->passed_over) out.passed_over.push_back(std::move(id));
  }
  return out;
}

base::Result<std::vector<Record>> Client::RecordList(const base::Context& ctx, const std::string& dataset,
                                                     const std::vector<Filter>& filters, int64_t offset) const {
  VYX_ASSIGN_OR_RETURN(Page page, ListPage(ctx, dataset, filters, offset));
  // A member is not moved on return by itself. The listed count is lost here, so fewer than 50
  // records do not prove that the listing has ended.
  return std::move(page.records);
}

base::Result<std::vector<Record>> Client::RecordListAll(const base::Context& ctx, const std::string& dataset,
                                                        const std::vector<Filter>& filters) const {
  std::vector<Record> all;
  std::set<int64_t> seen;
  // Those passed over count as new by their id as written: a service that does not page brings
  // them again, and a page of them alone ends the listing then.
  std::set<std::string> passed_over;
  for (int64_t offset = 0;;) {
    VYX_ASSIGN_OR_RETURN(Page page, ListPage(ctx, dataset, filters, offset));
    // Advanced by listed, not by the records kept: 48 readable and 2 unreadable ones still make
    // 50.
    offset += int64_t(page.listed);
    bool fresh = false;
    // The insert stands left of || so that it runs for each id; placed after fresh, it would be
    // skipped once one was new.
    for (auto& id : page.passed_over) fresh = passed_over.insert(std::move(id)).second || fresh;
    for (auto& r : page.records) {
      auto id = IdOf(r);
      // Records without a whole-number id cannot be compared, so they are kept and count as new.
      if (id && !seen.insert(*id).second) continue;
      fresh = true;
      all.push_back(std::move(r));
    }
    // 120 records arrive as 50, 50 and 20, and the third page ends the loop; a service that sends
    // the same 50 identified records again ends it on the second.
    if (page.listed < size_t(kListLimit) || !fresh) return all;
  }
}

base::Result<Found> Client::FindRecord(const base::Context& ctx, const std::string& dataset,
                                       const std::string& field, const std::string& value) const {
  VYX_ASSIGN_OR_RETURN(auto records, RecordList(ctx, dataset, {{field, value}}));
  Found found;
  if (records.empty()) return found;
  // Read before the record is moved from.
  found.version = VersionOf(records.front());
  found.record = std::move(records.front());
  return found;
}

base::Result<Record> Client::RecordCreate(const base::Context& ctx, const std::string& dataset,
                                          const base::Json& fields) const {
  VYX_ASSIGN_OR_RETURN(std::string text, CallTool(ctx, "record_create", {{"data", fields}, {"dataset", dataset}}));
  return RecordOf(text);
}

base::Result<Record> Client::RecordUpdate(const base::Context& ctx, int64_t id, const base::Json& fields,
                                          int64_t expected_version) const {
  base::Json args = {{"data", fields}, {"record", id}};
  if (expected_version > 0) args["expected_version"] = expected_version;
  VYX_ASSIGN_OR_RETURN(std::string text, CallTool(ctx, "record_update", args));
  return RecordOf(text);
}

base::Result<Record> RecordOf(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) {
    return base::Err(base::Error::WithCause(
        fmt::format("应答解析失败: {}（{}）", parsed.error().Message(), FirstLine(text)), parsed.error()));
  }
  auto it = parsed->is_object() ? parsed->find("record") : parsed->end();
  if (!parsed->is_object() || it == parsed->end() || !it->is_object()) {
    return base::Errf("应答里没有记录: {}", FirstLine(text));
  }
  // The iterator refers into parsed, so without the move the record would be copied.
  return std::move(*it);
}

}  // namespace vyx::wikinode
