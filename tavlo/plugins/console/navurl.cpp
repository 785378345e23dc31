#include "tavlo/plugins/console/navurl.h"

#include <cctype>
#include <string>

#include "base/text.h"

namespace tavlo::console {

namespace {

// The URL grammar's scheme: letters, then letters, digits, "+", "-" or ".", up to the first ":".
// nullopt when the text does not parse (a ":" first, a control character); "" when it has none.
std::optional<std::string> SchemeOf(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = text[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      return base::ToLowerAscii(text.substr(0, i));
    }
    return std::string();
  }
  return std::string();
}

std::string Normalise(std::string_view address) {
  std::string s = base::TrimSpace(address);
  if (base::HasSuffix(s, "/")) s.pop_back();
  if (base::HasPrefix(s, "https://")) s.erase(0, 8);
  if (base::HasPrefix(s, "http://")) s.erase(0, 7);
  size_t cut = s.find_first_of("#?");
  if (cut != std::string::npos) s.resize(cut);
  return s;
}

}  // namespace

base::Status CheckNavURL(std::string_view url) {
  std::optional<std::string> scheme = SchemeOf(base::TrimSpace(url));
  if (!scheme || scheme->empty()) {
    return base::Errf("非法 URL {}(需含协议,如 http://localhost:5173)", base::Quote(url));
  }
  // Web addresses only: a file, data or script address would let the agent read through the panel
  // what the file tools and the sandbox keep from it (the settings' keys, the desktop's tokens).
  if (*scheme == "http" || *scheme == "https") return base::Ok();
  return base::Errf("不支持的协议 {}(允许 http/https)", base::Quote(*scheme));
}

bool SameNavTarget(std::string_view current, std::string_view target) {
  std::string c = Normalise(current);
  std::string t = Normalise(target);
  return c == t || base::HasPrefix(c, t + "/");
}

}  // namespace tavlo::console
