// The built-in methods of strings and arrays, reached only in the call form value.name(args).
// None changes its receiver: push and concat give new arrays.
#include <cmath>

#include "base/unicode.h"
#include "base/utf8.h"
#include "vyx-harness/js/interp.h"

namespace vyx::js {

namespace {

using Args = const std::vector<Value>&;
using R = base::Result<Value>;

std::string ArgStr(Args a, size_t i, std::string_view def) {
  if (i < a.size() && !a[i].IsUndefined()) return ToString(a[i]);
  return std::string(def);
}
int64_t ArgNum(Args a, size_t i) {
  if (i < a.size() && a[i].IsNumber()) return TruncInt(a[i].AsNumber());
  return 0;
}
int64_t ClampIdx(int64_t i, int64_t len) {
  if (i < 0) i += len;
  return std::clamp<int64_t>(i, 0, len);
}
// Start and end of a slice over `len` items.
std::pair<int64_t, int64_t> SliceRange(Args a, int64_t len) {
  int64_t start = ClampIdx(ArgNum(a, 0), len);
  int64_t end = len;
  if (a.size() > 1 && !a[1].IsUndefined()) end = ClampIdx(TruncInt(ToNumber(a[1])), len);
  return {start, end};
}

base::Result<std::shared_ptr<const Fn>> WantFn(Args a, const char* label) {
  if (a.empty() || !a[0].IsFunction()) return base::Err(RtErr("{} expects a function", label));
  return a[0].FnPtr();
}

base::Status CapCheck(size_t bytes, const char* what) {
  if (bytes > kStringCap) return base::Err(RtErr("{} result exceeds {}-byte cap", what, kStringCap));
  return base::Ok();
}

// Calls the callback for each element until `visit` says stop; visit gets (index, result).
template <typename F>
base::Status EachCallback(Interp& in, const Value& recv, const Value& fn, F visit) {
  const Array& items = recv.AsArray();
  for (size_t i = 0; i < items.size(); ++i) {
    VYX_ASSIGN_OR_RETURN(Value r, in.CallValue(fn, {items[i], Value::Number(i), recv}));
    if (!visit(i, r)) break;
  }
  return base::Ok();
}

// ---- array methods ----

R ArrMap(Interp& in, const Value& recv, Args a) {
  VYX_RETURN_IF_ERROR(WantFn(a, ".map"));
  Array out;
  out.reserve(recv.AsArray().size());
  VYX_RETURN_IF_ERROR(EachCallback(in, recv, a[0], [&](size_t, Value& r) {
    out.push_back(std::move(r));
    return true;
  }));
  return Value::MakeArray(std::move(out));
}
R ArrFilter(Interp& in, const Value& recv, Args a) {
  VYX_RETURN_IF_ERROR(WantFn(a, ".filter"));
  Array out;
  VYX_RETURN_IF_ERROR(EachCallback(in, recv, a[0], [&](size_t i, Value& r) {
    if (Truthy(r)) out.push_back(recv.AsArray()[i]);
    return true;
  }));
  return Value::MakeArray(std::move(out));
}
R ArrForEach(Interp& in, const Value& recv, Args a) {
  VYX_RETURN_IF_ERROR(WantFn(a, ".forEach"));
  VYX_RETURN_IF_ERROR(EachCallback(in, recv, a[0], [](size_t, Value&) { return true; }));
  return Value();
}
R ArrSome(Interp& in, const Value& recv, Args a) {
  VYX_RETURN_IF_ERROR(WantFn(a, ".some"));
  bool found = false;
  VYX_RETURN_IF_ERROR(EachCallback(in, recv, a[0], [&](size_t, Value& r) {
    found = Truthy(r);
    return !found;
  }));
  return Value::Bool(found);
}
R ArrEvery(Interp& in, const Value& recv, Args a) {
  VYX_RETURN_IF_ERROR(WantFn(a, ".every"));
  bool all = true;
  VYX_RETURN_IF_ERROR(EachCallback(in, recv, a[0], [&](size_t, Value& r) {
    all = Truthy(r);
    return all;
  }));
  return Value::Bool(all);
}
R ArrFind(Interp& in, const Value& recv, Args a) {
  VYX_RETURN_IF_ERROR(WantFn(a, ".find"));
  Value found;
  VYX_RETURN_IF_ERROR(EachCallback(in, recv, a[0], [&](size_t i, Value& r) {
    if (!Truthy(r)) return true;
    found = recv.AsArray()[i];
    return false;
  }));
  return found;
}
R ArrJoin(Interp&, const Value& recv, Args a) {
  std::string sep = ArgStr(a, 0, ",");
  std::string out;
  const Array& items = recv.AsArray();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    if (!items[i].IsUndefined()) out += ToString(items[i]);
    VYX_RETURN_IF_ERROR(CapCheck(out.size(), "join"));
  }
  return Value::String(std::move(out));
}
R ArrSlice(Interp&, const Value& recv, Args a) {
  const Array& items = recv.AsArray();
  auto [start, end] = SliceRange(a, static_cast<int64_t>(items.size()));
  if (end <= start) return Value::MakeArray({});
  return Value::MakeArray(Array(items.begin() + start, items.begin() + end));
}
R ArrIndexOf(Interp&, const Value& recv, Args a) {
  Value want = Arg(a, 0);
  const Array& items = recv.AsArray();
  for (size_t i = 0; i < items.size(); ++i) {
    if (StrictEq(items[i], want)) return Value::Number(static_cast<double>(i));
  }
  return Value::Number(-1);
}
R ArrIncludes(Interp& in, const Value& recv, Args a) {
  VYX_ASSIGN_OR_RETURN(Value i, ArrIndexOf(in, recv, a));
  return Value::Bool(i.AsNumber() >= 0);
}
R ArrPush(Interp&, const Value& recv, Args a) {
  VYX_RETURN_IF_ERROR(ArrayCapCheck(recv.AsArray().size() + a.size()));
  Array out;
  out.reserve(recv.AsArray().size() + a.size());
  out = recv.AsArray();
  out.insert(out.end(), a.begin(), a.end());
  return Value::MakeArray(std::move(out));
}
R ArrConcat(Interp&, const Value& recv, Args a) {
  size_t total = recv.AsArray().size();
  for (const Value& v : a) total += v.IsArray() ? v.AsArray().size() : 1;
  VYX_RETURN_IF_ERROR(ArrayCapCheck(total));
  Array out = recv.AsArray();
  for (const Value& v : a) {
    if (v.IsArray()) {
      out.insert(out.end(), v.AsArray().begin(), v.AsArray().end());
    } else {
      out.push_back(v);
    }
  }
  return Value::MakeArray(std::move(out));
}

// ---- string methods ----

std::string MapCase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    if (d.rune == base::utf8::kReplacement && d.size == 1) {
      out += s[0];  // not UTF-8: kept as it is
    } else {
      base::utf8::AppendRune(out, upper ? base::ToUpperRune(d.rune) : base::ToLowerRune(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// Some characters take more bytes in the other case ("ȿ" and "Ȿ").
R StrUpper(Interp&, const Value& recv, Args) {
  std::string out = MapCase(recv.AsString(), true);
  VYX_RETURN_IF_ERROR(CapCheck(out.size(), "toUpperCase"));
  return Value::String(std::move(out));
}
R StrLower(Interp&, const Value& recv, Args) {
  std::string out = MapCase(recv.AsString(), false);
  VYX_RETURN_IF_ERROR(CapCheck(out.size(), "toLowerCase"));
  return Value::String(std::move(out));
}
R StrTrim(Interp&, const Value& recv, Args) { return Value::String(TrimSpaceU(recv.AsString())); }
R StrIncludes(Interp&, const Value& recv, Args a) {
  return Value::Bool(recv.AsString().find(ArgStr(a, 0, "")) != std::string::npos);
}
R StrStartsWith(Interp&, const Value& recv, Args a) {
  return Value::Bool(std::string_view(recv.AsString()).starts_with(ArgStr(a, 0, "")));
}
R StrEndsWith(Interp&, const Value& recv, Args a) {
  return Value::Bool(std::string_view(recv.AsString()).ends_with(ArgStr(a, 0, "")));
}
R StrIndexOf(Interp&, const Value& recv, Args a) {
  size_t p = recv.AsString().find(ArgStr(a, 0, ""));
  return Value::Number(p == std::string::npos ? -1 : static_cast<double>(p));
}
R StrSlice(Interp&, const Value& recv, Args a) {
  const StrData& s = recv.Str();
  if (s.IsAscii()) {
    auto [start, end] = SliceRange(a, static_cast<int64_t>(s.s.size()));
    if (end <= start) return Value::String("");
    return Value::String(s.s.substr(start, end - start));
  }
  std::vector<std::string> runes = SplitRunes(s.s);
  auto [start, end] = SliceRange(a, static_cast<int64_t>(runes.size()));
  std::string out;
  for (int64_t i = start; i < end; ++i) out += runes[i];
  return Value::String(std::move(out));
}
R StrSplit(Interp&, const Value& recv, Args a) {
  const std::string& s = recv.AsString();
  std::string sep = ArgStr(a, 0, ",");
  Array out;
  if (sep.empty()) {
    for (std::string& c : SplitRunes(s)) out.push_back(Value::String(std::move(c)));
    return Value::MakeArray(std::move(out));
  }
  size_t from = 0;
  for (;;) {
    size_t p = s.find(sep, from);
    if (p == std::string::npos) break;
    out.push_back(Value::String(s.substr(from, p - from)));
    from = p + sep.size();
  }
  out.push_back(Value::String(s.substr(from)));
  return Value::MakeArray(std::move(out));
}
R StrReplace(Interp&, const Value& recv, Args a) {
  const std::string& s = recv.AsString();
  std::string pat = ArgStr(a, 0, ""), rep = ArgStr(a, 1, "");
  size_t p = s.find(pat);
  if (p == std::string::npos) return recv;
  VYX_RETURN_IF_ERROR(CapCheck(s.size() - pat.size() + rep.size(), "replace"));
  return Value::String(s.substr(0, p) + rep + s.substr(p + pat.size()));
}
R StrReplaceAll(Interp&, const Value& recv, Args a) {
  const std::string& s = recv.AsString();
  std::string pat = ArgStr(a, 0, ""), rep = ArgStr(a, 1, "");
  std::string out;
  if (pat.empty()) {
    std::vector<std::string> runes = SplitRunes(s);
    VYX_RETURN_IF_ERROR(CapCheck(s.size() + (runes.size() + 1) * rep.size(), "replaceAll"));
    out += rep;
    for (const std::string& r : runes) {
      out += r;
      out += rep;
    }
    return Value::String(std::move(out));
  }
  size_t from = 0;
  for (;;) {
    size_t p = s.find(pat, from);
    if (p == std::string::npos) break;
    out.append(s, from, p - from);
    out += rep;
    from = p + pat.size();
    VYX_RETURN_IF_ERROR(CapCheck(out.size(), "replaceAll"));
  }
  out.append(s, from);
  VYX_RETURN_IF_ERROR(CapCheck(out.size(), "replaceAll"));
  return Value::String(std::move(out));
}
R StrPadEnd(Interp&, const Value& recv, Args a) {
  int64_t target = ArgNum(a, 0);
  std::string fill = ArgStr(a, 1, " ");
  std::string s = recv.AsString();
  int64_t len = static_cast<int64_t>(RuneLen(recv.Str()));
  if (len >= target || fill.empty()) return recv;
  int64_t fill_runes = static_cast<int64_t>(base::utf8::RuneCount(fill));
  uint64_t copies = static_cast<uint64_t>((target - len + fill_runes - 1) / fill_runes);
  if (copies > kStringCap || s.size() + copies * fill.size() > kStringCap) {
    return base::Err(RtErr("padEnd result exceeds {}-byte cap", kStringCap));
  }
  s.reserve(s.size() + copies * fill.size());
  for (uint64_t i = 0; i < copies; ++i) s += fill;
  return Value::String(std::move(s));
}
R StrRepeat(Interp&, const Value& recv, Args a) {
  int64_t n = ArgNum(a, 0);
  if (n < 0) return base::Err(RtErr("repeat count must be >= 0"));
  const std::string& s = recv.AsString();
  if (n > 0 && s.size() > kStringCap / static_cast<uint64_t>(n)) {
    return base::Err(RtErr("repeat result exceeds {}-byte cap", kStringCap));
  }
  std::string out;
  out.reserve(s.size() * n);
  for (int64_t i = 0; i < n; ++i) out += s;
  return Value::String(std::move(out));
}
R StrToString(Interp&, const Value& recv, Args) { return recv; }

struct Entry {
  std::string_view name;
  Method m;
};

constexpr Entry kArrayMethods[] = {
    {"map", ArrMap},         {"filter", ArrFilter},   {"forEach", ArrForEach},
    {"some", ArrSome},       {"every", ArrEvery},     {"find", ArrFind},
    {"join", ArrJoin},       {"slice", ArrSlice},     {"indexOf", ArrIndexOf},
    {"includes", ArrIncludes}, {"push", ArrPush},     {"concat", ArrConcat},
};
constexpr Entry kStringMethods[] = {
    {"toUpperCase", StrUpper},   {"toLowerCase", StrLower}, {"trim", StrTrim},
    {"includes", StrIncludes},   {"startsWith", StrStartsWith}, {"endsWith", StrEndsWith},
    {"indexOf", StrIndexOf},     {"slice", StrSlice},       {"split", StrSplit},
    {"replace", StrReplace},     {"replaceAll", StrReplaceAll}, {"padEnd", StrPadEnd},
    {"repeat", StrRepeat},       {"toString", StrToString},
};

}  // namespace

Method MethodOf(const Value& recv, std::string_view name) {
  if (recv.IsString()) {
    for (const Entry& e : kStringMethods) {
      if (e.name == name) return e.m;
    }
  } else if (recv.IsArray()) {
    for (const Entry& e : kArrayMethods) {
      if (e.name == name) return e.m;
    }
  }
  return nullptr;
}

}  // namespace vyx::js
