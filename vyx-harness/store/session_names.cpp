#include "vyx-harness/store/session_names.h"

#include <algorithm>
#include <ctime>

#include "base/text.h"

namespace vyx::store {

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly "YYYYMMDD-hhmmss" with every field in range.
std::optional<std::tm> ParseStampFields(std::string_view s) {
  if (s.size() != 15 || s[8] != '-' || !AllDigits(s.substr(0, 8)) || !AllDigits(s.substr(9))) {
    return std::nullopt;
  }
  int year = Number(s.substr(0, 4));
  int month = Number(s.substr(4, 2));
  int day = Number(s.substr(6, 2));
  int hour = Number(s.substr(9, 2));
  int minute = Number(s.substr(11, 2));
  int second = Number(s.substr(13, 2));
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return tm;
}

// The stamp as a local time; nothing for a time the clock cannot hold (its nanoseconds end in the
// year 2262, and a name may spell any year up to 9999).
std::optional<TimePoint> ParseStamp(std::string_view s) {
  std::optional<std::tm> tm = ParseStampFields(s);
  if (!tm) return std::nullopt;
  std::time_t t = std::mktime(&*tm);
  using Seconds = std::chrono::seconds;
  const auto limit = std::chrono::duration_cast<Seconds>(TimePoint::duration::max()).count();
  if (t == -1 || t >= limit || t <= -limit) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// Where a name stands in the listing: names that carry a time first, newest time first and, within
// one second, the greatest "-N" suffix first (the plain name counts as 1); then the other names in
// descending byte order.
struct NameOrder {
  bool timed = false;
  std::string stamp;  // "YYYYMMDD-hhmmss", which sorts like the time it spells
  int suffix = 0;
};

NameOrder OrderOf(std::string_view name) {
  std::string_view rest = name;
  if (base::HasPrefix(rest, "session-")) rest.remove_prefix(8);
  if (base::HasSuffix(rest, ".json")) rest.remove_suffix(5);
  if (ParseStampFields(rest)) return {true, std::string(rest), 1};
  size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || !ParseStampFields(rest.substr(0, dash))) return {};
  std::string_view digits = rest.substr(dash + 1);
  int suffix = AllDigits(digits) && digits.size() < 9 ? Number(digits) : 0;
  return {true, std::string(rest.substr(0, dash)), suffix};
}

}  // namespace

std::string Stamp(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::optional<TimePoint> WhenOf(std::string_view name) {
  NameOrder order = OrderOf(name);
  if (!order.timed) return std::nullopt;
  return ParseStamp(order.stamp);
}

bool Newer(const std::string& a, const std::string& b) {
  NameOrder x = OrderOf(a), y = OrderOf(b);
  if (x.timed != y.timed) return x.timed;
  if (x.timed && x.stamp != y.stamp) return x.stamp > y.stamp;
  if (x.timed && x.suffix != y.suffix) return x.suffix > y.suffix;
  return a > b;
}

}  // namespace vyx::store
