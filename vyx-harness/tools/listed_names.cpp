#include "vyx-harness/tools/listed_names.h"

#include <sys/stat.h>

#include <optional>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/utf8.h"

namespace vyx::tools {
namespace {

// The bytes the escapes of text stand for, when it holds at least one and the result is not UTF-8
// (so the text is one that ShownName wrote, not a name that merely holds a backslash).
std::optional<std::string> Unescape(std::string_view text) {
  if (text.find("\\x") == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      if (auto byte = base::HexDecode(text.substr(i + 2, 2))) {
        out += *byte;
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  if (base::utf8::Valid(out)) return std::nullopt;
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string ShownName(std::string_view name) {
  if (base::utf8::Valid(name)) return std::string(name);
  std::string out;
  out.reserve(name.size() + 8);
  while (!name.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(name);
    if (d.rune == base::utf8::kReplacement && d.size == 1) {
      out += "\\x" + base::HexEncode(name.substr(0, 1));
    } else {
      out.append(name.substr(0, static_cast<size_t>(d.size)));
    }
    name.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

std::string UnescapedPath(const std::string& path) {
  std::optional<std::string> raw = Unescape(path);
  if (!raw || Exists(path)) return path;
  if (Exists(*raw) || Exists(base::DirName(*raw))) return *raw;
  return path;
}

}  // namespace vyx::tools
