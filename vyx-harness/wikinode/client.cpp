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
constexpr int kListLimit = 50;

// A title read with U+FFFD (half an emoji, a bad byte) may not be what the service holds: such a
// title is kept as the listing's text wrote it, so that a filter by it finds the record's messages.
void KeepTitlesAsWritten(std::vector<Record>& records, std::string_view text) {
  std::optional<std::vector<std::string_view>> raw;  // the records as written, read when needed
  for (size_t i = 0; i < records.size(); ++i) {
    if (TitleOf(records[i]).find("\xEF\xBF\xBD") == std::string::npos) continue;
    if (!raw) {
      raw = base::RawJsonElements(base::RawJsonMember(text, "records").value_or("")).value_or(std::vector<std::string_view>{});
    }
    if (i >= raw->size()) return;
    std::string_view title = base::RawJsonMember((*raw)[i], "title").value_or("");
    if (title.starts_with('"') && !base::JsonStringExact(title)) records[i]["title"] = base::Json(base::RawJson(title));
  }
}

base::http::ClientOptions HttpOptions(std::chrono::milliseconds request_limit) {
  base::http::ClientOptions o;
  o.overall_timeout = request_limit;
  o.reuse_connections = false;
  return o;
}

}  // namespace

std::string FirstLine(std::string_view text) {
  std::string s = base::TrimSpace(text);
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return term::ClipRunes(s, kFirstLineRunes);
}

std::optional<int64_t> WholeNumber(const base::Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  double d = value.get<double>();
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<int64_t> IdOf(const Record& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("id");
  if (it == record.end()) return std::nullopt;
  return WholeNumber(*it);
}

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
  base::Json body = {{"id", 1},
                     {"jsonrpc", "2.0"},
                     {"method", "tools/call"},
                     {"params", {{"arguments", arguments}, {"name", tool}}}};
  base::http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
  req.body = base::WriteJson(body);
  // A longer answer is cut at the cap and then fails to parse.
  auto resp = http_.DoCapped(ctx, req, kMaxAnswerBytes);
  if (!resp) return base::Err(resp.error());
  if (resp->status != 200) return base::Errf("vyx-wiki {}: {}", resp->status, FirstLine(resp->body));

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
  if (auto is_error = result->find("isError"); is_error != result->end() && *is_error == true) {
    return base::Err(base::Error(FirstLine(text)));
  }
  return text;
}

base::Result<std::vector<Record>> Client::RecordList(const base::Context& ctx, const std::string& dataset,
                                                     const std::vector<Filter>& filters, int64_t offset) const {
  base::Json args = {{"dataset", dataset}, {"limit", kListLimit}};
  if (offset > 0) args["offset"] = offset;
  if (!filters.empty()) {
    base::Json list = base::Json::array();
    for (const auto& f : filters) list.push_back({{"key", f.key}, {"op", "is"}, {"value", f.value}});
    args["filters"] = std::move(list);
  }
  VYX_ASSIGN_OR_RETURN(std::string text, CallTool(ctx, "record_list", args));
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Err(base::Error::Wrapped("record_list 应答解析失败", parsed.error()));
  std::vector<Record> records;
  if (!parsed->is_object()) {
    return base::Err(base::Error::Wrapped("record_list 应答解析失败", base::Error("not an object")));
  }
  auto it = parsed->find("records");
  if (it == parsed->end() || it->is_null()) return records;
  if (!it->is_array()) {
    return base::Err(base::Error::Wrapped("record_list 应答解析失败", base::Error("records is not a list")));
  }
  for (auto& r : *it) records.push_back(std::move(r));
  KeepTitlesAsWritten(records, text);
  return records;
}

base::Result<std::vector<Record>> Client::RecordListAll(const base::Context& ctx, const std::string& dataset,
                                                        const std::vector<Filter>& filters) const {
  std::vector<Record> all;
  std::set<int64_t> seen;
  for (int64_t offset = 0;;) {
    VYX_ASSIGN_OR_RETURN(auto page, RecordList(ctx, dataset, filters, offset));
    offset += int64_t(page.size());
    bool fresh = false;
    for (auto& r : page) {
      auto id = IdOf(r);
      if (id && !seen.insert(*id).second) continue;
      fresh = true;
      all.push_back(std::move(r));
    }
    if (page.size() < size_t(kListLimit) || !fresh) return all;
  }
}

base::Result<Found> Client::FindRecord(const base::Context& ctx, const std::string& dataset,
                                       const std::string& field, const std::string& value) const {
  VYX_ASSIGN_OR_RETURN(auto records, RecordList(ctx, dataset, {{field, value}}));
  Found found;
  if (records.empty()) return found;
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
  return std::move(*it);
}

}  // namespace vyx::wikinode
