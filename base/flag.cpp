/*
 * Keeps the flags in a map sorted by name, each with its usage, the text of its default and a
 * heap-allocated value whose type is the active member of a variant. Bool, String and Int fill an
 * entry and return the raw pointer; Parse later writes into the same allocation, so the caller
 * reads the result there. Parse walks the words with a single index, and what lies from that index
 * on becomes Args(). Flags have to be defined before Parse, which reports unknown names as errors,
 * the help names aside.
 */
#include "base/flag.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace base {
namespace {

// Writes out only on a match, so a rejected text leaves the flag's value as it was.
bool ParseBoolText(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// "" when the text is a decimal integer that fits (stored in out), else why not.
std::string ParseIntText(const std::string& s, int* out) {
  // Counts the sign, so "-" alone is turned down just like the empty text.
  size_t digits = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (s.size() == digits) return "parse error";
  for (size_t k = digits; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return "parse error";
  }
  // strtoll sets errno on overflow but never clears it, hence the reset. 99999999999 fits a long
  // long and is caught by the int bounds instead.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return "value out of range";
  *out = static_cast<int>(v);
  return "";
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

bool* FlagSet::Bool(const std::string& name, bool value, std::string usage) {
  // Defining a name again replaces the entry's value, which ends the life of the pointer returned
  // the first time.
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.default_text = value ? "true" : "false";
  auto p = std::make_unique<bool>(value);
  bool* raw = p.get();
  f.value = std::move(p);
  return raw;
}

std::string* FlagSet::String(const std::string& name, std::string value, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.default_text = value;
  auto p = std::make_unique<std::string>(std::move(value));
  std::string* raw = p.get();
  f.value = std::move(p);
  return raw;
}

int* FlagSet::Int(const std::string& name, int value, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  // A zero default is kept as empty text, which Usage takes as nothing to show.
  f.default_text = value != 0 ? std::to_string(value) : "";
  auto p = std::make_unique<int>(value);
  int* raw = p.get();
  f.value = std::move(p);
  return raw;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Reads i at the time of the failure: a syntax error leaves the offending word in Args(), while
  // the later failures come after the increment and leave it out.
  auto fail = [&](std::string message) {
    args_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
    return ParseResult{Outcome::kError, std::move(message)};
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "-a=b=c" gives the name "a" and the value "b=c".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup fails, so a set can define its own h or help.
      if (name == "help" || name == "h") {
        args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return {Outcome::kHelp, ""};
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (auto* b = std::get_if<std::unique_ptr<bool>>(&f.value)) {
      if (has_value) {
        if (!ParseBoolText(value, b->get())) {
          return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
        }
      } else {
        **b = true;
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next word is taken whatever it looks like, even one that starts with "-".
      value = args[i++];
    }
    if (auto* n = std::get_if<std::unique_ptr<int>>(&f.value)) {
      if (std::string why = ParseIntText(value, n->get()); !why.empty()) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, why));
      }
      continue;
    }
    *std::get<std::unique_ptr<std::string>>(f.value) = value;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {Outcome::kOk, ""};
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  ParseResult r = Parse(args);
  if (r.outcome == Outcome::kOk) return;
  std::string out;
  if (r.outcome == Outcome::kError) out = r.message + "\n";
  out += Usage();
  // std::_Exit does not flush stdio buffers, so output still pending would be lost without this.
  std::fflush(stdout);
  (void)!::write(2, out.data(), out.size());
  std::_Exit(r.outcome == Outcome::kHelp ? 0 : 2);
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    bool is_text = std::holds_alternative<std::unique_ptr<std::string>>(f.value);
    bool is_int = std::holds_alternative<std::unique_ptr<int>>(f.value);
    // The type word counts towards the width: "  -y" is 4 characters and keeps its usage on the
    // line, "  -n int" is 8 and moves it to the next.
    if (is_text) line += " string";
    if (is_int) line += " int";
    // One-letter flags keep their text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(f.usage, "\n", "\n    \t");
    if (is_text && !f.default_text.empty()) line += fmt::format(" (default {})", Quote(f.default_text));
    if (is_int && !f.default_text.empty()) line += fmt::format(" (default {})", f.default_text);
    out += line + "\n";
  }
  return out;
}

}  // namespace base
