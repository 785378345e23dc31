/*
 * Turns a Content, which is a size plus a read callback, into an HTTP answer. ServeContent settles
 * the content type, then weighs the conditional headers, then the Range header, returning early
 * with 412, 304 or 416; otherwise it installs a callback that streams the chosen bytes after it
 * has returned. FileContent and StaticContent build such sources from a descriptor or from memory.
 * The steps share nothing but the request, the response and the Content, so their order in
 * ServeContent decides which answer wins.
 */
#include "base/http_file.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/sniff.h"
#include "base/text.h"

namespace base::http {

namespace {

using WallClock = std::chrono::system_clock;
constexpr size_t kChunk = size_t(64) << 10;

// Start and length, not the header's inclusive bounds: "bytes=0-99" becomes {0, 100}.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// ParseRange writes *out for kOne alone; ServeContent answers kNoOverlap and kInvalid alike with
// 416.
enum class RangeOutcome { kWhole, kOne, kNoOverlap, kInvalid };

// Parses a Range header against the size; several satisfiable ranges answer whole.
RangeOutcome ParseRange(std::string_view header, uint64_t size, ByteRange* out) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeOutcome::kInvalid;
  std::vector<ByteRange> ranges;
  bool any_overlap_failure = false;
  for (const std::string& part : Split(header.substr(kUnit.size()), ",")) {
    std::string spec = TrimSpace(part);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return RangeOutcome::kInvalid;
    std::string first = TrimSpace(spec.substr(0, dash)), last = TrimSpace(spec.substr(dash + 1));
    auto number = [](const std::string& text, uint64_t* value) {
      // Nineteen digits stay below 2^64 (about 1.8e19), so stoull cannot overflow and throw on a
      // long number.
      if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
      *value = std::stoull(text);
      return true;
    };
    ByteRange r;
    if (first.empty()) {  // the last n bytes
      uint64_t n = 0;
      if (!number(last, &n)) return RangeOutcome::kInvalid;
      if (n == 0) {
        any_overlap_failure = true;
        continue;
      }
      // Asking for more than there is gives everything: "bytes=-500" of 100 bytes is {0, 100}.
      n = std::min(n, size);
      r = {size - n, n};
    } else {
      uint64_t a = 0;
      if (!number(first, &a)) return RangeOutcome::kInvalid;
      // This also catches size 0, so the size - 1 below cannot wrap around.
      if (a >= size) {
        any_overlap_failure = true;
        continue;
      }
      uint64_t b = size - 1;
      if (!last.empty()) {
        // The bounds are compared as sent, before the end is cut to the size: "5-2" is invalid,
        // while "900-2000" of 1000 bytes gives b = 999 and {900, 100}.
        if (!number(last, &b) || b < a) return RangeOutcome::kInvalid;
        b = std::min(b, size - 1);
      }
      r = {a, b - a + 1};
    }
    ranges.push_back(r);
  }
  if (ranges.empty()) return any_overlap_failure ? RangeOutcome::kNoOverlap : RangeOutcome::kInvalid;
  // Ranges beyond the end were dropped above and do not count: "bytes=0-9,5000-" of 100 bytes is
  // still one range.
  if (ranges.size() > 1) return RangeOutcome::kWhole;
  *out = ranges.front();
  return RangeOutcome::kOne;
}

// Times compare in whole seconds, as the headers carry them.
WallClock::time_point Seconds(WallClock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

// With an empty etag NoneMatchHolds skips the tag comparison, which leaves "*" as the one thing
// that can match.
bool EtagListHasStar(std::string_view header) { return NoneMatchHolds(header, ""); }

enum class Precondition { kPass, kNotModified, kFailed };

// The conditional headers; these answers carry no entity tags, so only "*" matches one.
Precondition CheckPreconditions(const ServerRequest& req, const Content& content) {
  bool get_or_head = req.method == "GET" || req.method == "HEAD";
  // Each date header is the else branch of its tag header, so a tag header that is present makes
  // the date ignored, even when the tag check decides nothing.
  if (std::string im = req.Header("If-Match"); !im.empty()) {
    if (!EtagListHasStar(im)) return Precondition::kFailed;
  } else if (std::string ius = req.Header("If-Unmodified-Since"); !ius.empty() && content.modified) {
    auto t = ParseHttpDate(ius);
    if (t && Seconds(*content.modified) > *t) return Precondition::kFailed;
  }
  if (std::string inm = req.Header("If-None-Match"); !inm.empty()) {
    if (EtagListHasStar(inm)) return get_or_head ? Precondition::kNotModified : Precondition::kFailed;
  } else if (std::string ims = req.Header("If-Modified-Since"); !ims.empty() && get_or_head && content.modified) {
    auto t = ParseHttpDate(ims);
    // Equality counts as unchanged. A file changed at 10:00:00.7 is sent as 10:00:00; without
    // rounding down, the client's echo of that date would look older than the file and never give
    // 304.
    if (t && Seconds(*content.modified) <= *t) return Precondition::kNotModified;
  }
  return Precondition::kPass;
}

// Whether a Range header still counts after If-Range (dates only: there are no entity tags).
bool RangeStillApplies(const ServerRequest& req, const Content& content) {
  std::string ir = req.Header("If-Range");
  if (ir.empty()) return true;
  auto t = ParseHttpDate(ir);
  // The date must be equal, not merely as new. Text that is no date, such as an entity tag, fails
  // to parse, so the Range is dropped and the whole content is sent.
  return t && content.modified && Seconds(*content.modified) == *t;
}

// Replaces rather than adds: fields of that name in any letter case go first, so exactly one
// remains.
void SetHeader(ServerResponse& res, std::string_view name, std::string value) {
  auto same = [&](const auto& h) {
    return h.first.size() == name.size() && ToLowerAscii(h.first) == ToLowerAscii(name);
  };
  res.headers.erase(std::remove_if(res.headers.begin(), res.headers.end(), same), res.headers.end());
  res.headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

bool NoneMatchHolds(std::string_view if_none_match, std::string_view etag) {
  auto strong = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
  for (const std::string& part : Split(if_none_match, ",")) {
    std::string tag = TrimSpace(part);
    if (tag == "*" || (!etag.empty() && strong(tag) == strong(etag))) return true;
  }
  return false;
}

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  // The directory part is cut off first, so the dot in "v1.2/README" is not taken for an
  // extension.
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = ToLowerAscii(base.substr(dot));
  static const std::pair<const char*, const char*> kTable[] = {
      {".css", "text/css; charset=utf-8"},   {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},  {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},              {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},                {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"}, {".pdf", "application/pdf"},
      {".png", "image/png"},                 {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
      {".webp", "image/webp"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, type] : kTable) {
    if (ext == e) return type;
  }
  return "";
}

// Fractions of a second are lost here, which is why comparisons round too. The day and month names
// follow the C locale settings, so they are English as long as the process keeps the default
// locale.
std::string HttpDate(WallClock::time_point t) {
  time_t secs = WallClock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<WallClock::time_point> ParseHttpDate(std::string_view text) {
  std::string s(text);
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must be used up; trailing characters make it no date.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return WallClock::from_time_t(timegm(&tm));
}

Content FileContent(UniqueFd fd, const struct stat& st) {
  Content c;
  c.size = static_cast<uint64_t>(st.st_size);
  c.modified = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // std::function needs a callable that can be copied, so the descriptor sits behind a shared_ptr:
  // copies of the callback share it, and it is released with the last one.
  auto shared = std::make_shared<UniqueFd>(std::move(fd));
  c.read = [shared](uint64_t offset, size_t length, std::string* out) {
    size_t at = out->size();
    out->resize(at + length);
    size_t done = 0;
    while (done < length) {
      // pread may return less than asked, so the loop goes on from what it has. It takes its own
      // offset and does not depend on the descriptor's file position.
      ssize_t n = pread(shared->get(), out->data() + at + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out->resize(at + done);
        return false;  // an error, or the file shrank
      }
      done += static_cast<size_t>(n);
    }
    return true;
  };
  return c;
}

// The callback keeps only the view, not a copy of the bytes. Near the end it appends fewer than
// `length` bytes and still returns true, so callers must check the size they got.
Content StaticContent(std::string_view data) {
  Content c;
  c.size = data.size();
  c.read = [data](uint64_t offset, size_t length, std::string* out) {
    if (offset > data.size()) return false;
    out->append(data.substr(static_cast<size_t>(offset), length));
    return true;
  };
  return c;
}

void ServeContent(const ServerRequest& req, ServerResponse& res, std::string_view name, Content content) {
  if (HeaderValue(res.headers, "Content-Type").empty()) {
    std::string type = TypeByExtension(name);
    if (type.empty()) {
      std::string head;
      (void)content.read(0, static_cast<size_t>(std::min<uint64_t>(content.size, kSniffLength)), &head);
      type = SniffContentType(head);
    }
    SetHeader(res, "Content-Type", type);
  }
  // A modification time at or before the epoch is treated as unknown and not announced.
  if (content.modified && content.modified->time_since_epoch().count() > 0) {
    SetHeader(res, "Last-Modified", HttpDate(*content.modified));
  }
  // Comes before the Range header is looked at, so 412 or 304 wins over 206 and 416.
  switch (CheckPreconditions(req, content)) {
    case Precondition::kFailed:
      res.status = 412;
      res.body.clear();
      return;
    case Precondition::kNotModified:
      res.status = 304;
      res.body.clear();
      res.content_type.clear();
      res.headers.erase(std::remove_if(res.headers.begin(), res.headers.end(),
                                       [](const auto& h) { return ToLowerAscii(h.first) == "content-type"; }),
                        res.headers.end());
      return;
    case Precondition::kPass:
      break;
  }
  SetHeader(res, "Accept-Ranges", "bytes");
  ByteRange range{0, content.size};
  std::string range_header = req.Header("Range");
  if (!range_header.empty() && RangeStillApplies(req, content)) {
    switch (ParseRange(range_header, content.size, &range)) {
      case RangeOutcome::kInvalid:
      case RangeOutcome::kNoOverlap:
        SetHeader(res, "Content-Range", fmt::format("bytes */{}", content.size));
        res.status = 416;
        res.body = "invalid range: failed to overlap\n";
        res.content_type = "text/plain; charset=utf-8";
        SetHeader(res, "Content-Type", res.content_type);
        return;
      case RangeOutcome::kOne:
        res.status = 206;
        SetHeader(res, "Content-Range",
                  fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, content.size));
        break;
      case RangeOutcome::kWhole:
        range = {0, content.size};
        break;
    }
  }
  res.body.clear();
  res.stream_length = range.length;
  // Runs after ServeContent has returned, so it owns the read callback and a copy of the range and
  // refers to neither req nor res.
  res.event_stream = [read = std::move(content.read), range](EventStream& out) {
    std::string chunk;
    // 150000 bytes go out as 65536, 65536 and 18928; one chunk at a time is held in memory.
    for (uint64_t done = 0; done < range.length;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, range.length - done));
      chunk.clear();
      if (!read(range.start + done, n, &chunk) || chunk.size() != n) return;  // ends short: cut
      if (!out.Write(chunk)) return;
      done += n;
    }
  };
}

}  // namespace base::http
