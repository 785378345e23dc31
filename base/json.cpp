#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.rune == utf8::kReplacement && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON but line terminators in JavaScript.
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no spelling for them
    return;
  }
  char buf[64];
  double abs = std::fabs(f);
  bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  if (exp_form && text.size() >= 4 && text[text.size() - 4] == 'e' &&
      text[text.size() - 3] == '-' && text[text.size() - 2] == '0') {
    // "1e-07" reads "1e-7".
    out.append(text.substr(0, text.size() - 2));
    out.push_back(text.back());
    return;
  }
  out.append(text);
}

template <typename J>
class Writer {
 public:
  Writer(std::string& out, const JsonStyle& style) : out_(out), style_(style) {}

  void Value(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(v.template get<int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(v.template get<uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        AppendDouble(out_, v.template get<double>());
        break;
      case nlohmann::json::value_t::string:
        AppendQuoted(out_, v.template get_ref<const std::string&>(), style_.escape_html);
        break;
      case nlohmann::json::value_t::binary: {
        // Not produced by the parser; written as its byte values.
        out_.push_back('[');
        bool first = true;
        for (auto byte : v.get_binary()) {
          if (!first) out_.push_back(',');
          first = false;
          out_ += std::to_string(byte);
        }
        out_.push_back(']');
        break;
      }
      case nlohmann::json::value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          break;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          Value(item, depth + 1);
        }
        Newline(depth);
        out_.push_back(']');
        break;
      }
      case nlohmann::json::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          break;
        }
        out_.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          AppendQuoted(out_, it.key(), style_.escape_html);
          out_.push_back(':');
          if (style_.indent >= 0) out_.push_back(' ');
          Value(it.value(), depth + 1);
        }
        Newline(depth);
        out_.push_back('}');
        break;
      }
    }
  }

 private:
  void Newline(int depth) {
    if (style_.indent < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * style_.indent, ' ');
  }

  std::string& out_;
  const JsonStyle& style_;
};

template <typename J>
std::string Write(const J& value, const JsonStyle& style) {
  std::string out;
  Writer<J>(out, style).Value(value, 0);
  if (style.trailing_newline) out.push_back('\n');
  return out;
}

template <typename J>
Result<J> Parse(std::string_view text) {
  // Invalid bytes read as U+FFFD rather than failing the whole document.
  std::string sanitized;
  if (!utf8::Valid(text)) {
    sanitized = utf8::Sanitize(text);
    text = sanitized;
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (size_t cut = what.find("] "); cut != std::string_view::npos) what.remove_prefix(cut + 2);
    // The parser quotes the text it last read, which may be a key or token from the document;
    // the position is enough to find the fault.
    if (size_t cut = what.find("; last read: "); cut != std::string_view::npos) {
      what = what.substr(0, cut);
    }
    return Errf("invalid JSON: {}", what);
  }
}

}  // namespace

std::string WriteJson(const OrderedJson& value, const JsonStyle& style) { return Write(value, style); }
std::string WriteJson(const Json& value, const JsonStyle& style) { return Write(value, style); }

std::string JsonQuote(std::string_view text, bool escape_html) {
  std::string out;
  AppendQuoted(out, text, escape_html);
  return out;
}

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

}  // namespace base
