// The built-in methods of strings and arrays, reached only in the call form value.name(args).
// None changes its receiver: push and concat give new arrays. What they build is claimed on the
// run's memory budget as it grows, and what they copy or scan counts as work (build.h).
#include <cmath>

#include "base/unicode.h"
#include "base/utf8.h"
#include "vyx-harness/js/build.h"
#include "vyx-harness/js/interp.h"

namespace vyx::js {

namespace {

using Args = const std::vector<Value>&;
using R = base::Result<Value>;

std::string ArgStr(Args a, size_t i, std::string_view def) {
  if (i < a.size() && !a[i].IsUndefined()) return ToString(a[i]);
  return std::string(def);
}
// A missing argument and one that is not a number both give 0, so slice() starts at the front.
int64_t ArgNum(Args a, size_t i) {
  if (i < a.size() && a[i].IsNumber()) return TruncInt(a[i].AsNumber());
  return 0;
}
// A negative index counts from the end, then the result is held within 0 and len: for len 5, -2
// gives 3, -9 gives 0 and 8 gives 5.
int64_t ClampIdx(int64_t i, int64_t len) {
  if (i < 0) i += len;
  return std::clamp<int64_t>(i, 0, len);
}
// Start and end of a slice over `len` items.
std::pair<int64_t, int64_t> SliceRange(Args a, int64_t len) {
  int64_t start = ClampIdx(ArgNum(a, 0), len);
  int64_t end = len;
  // The range may come out reversed, as for slice(3, 1); both slice methods test end <= start
  // before they subtract.
  if (a.size() > 1 && !a[1].IsUndefined()) end = ClampIdx(TruncInt(ToNumber(a[1])), len);
  return {start, end};
}

// The callback methods use this only as a check and drop the pointer. It runs before the walk, so
// a missing callback is an error for an empty array too.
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
    // The script function gets element, index and array. An error from it returns here, so visit
    // sees only calls that succeeded.
    VYX_ASSIGN_OR_RETURN(Value r, in.CallValue(fn, {items[i], Value::Number(i), recv}));
    if (!visit(i, r)) break;
  }
  return base::Ok();
}

// ---- array methods ----

R ArrMap(Interp& in, const Value& recv, Args a) {
  VYX_RETURN_IF_ERROR(WantFn(a, ".map"));
  ItemsBuilder out;
  VYX_RETURN_IF_ERROR(out.Reserve(recv.AsArray().size()));
  // visit can only answer with a bool, and a stop still counts as Ok, so a failed push is kept
  // here, ends the walk and is returned after it. Without that second check map would return a
  // shortened array as a success.
  base::Status pushed = base::Ok();
  VYX_RETURN_IF_ERROR(EachCallback(in, recv, a[0], [&](size_t, Value& r) {
    pushed = out.Push(std::move(r));
    return pushed.has_value();
  }));
  VYX_RETURN_IF_ERROR(pushed);
  return std::move(out).Take();
}
R ArrFilter(Interp& in, const Value& recv, Args a) {
  VYX_RETURN_IF_ERROR(WantFn(a, ".filter"));
  ItemsBuilder out;
  base::Status pushed = base::Ok();
  VYX_RETURN_IF_ERROR(EachCallback(in, recv, a[0], [&](size_t i, Value& r) {
    if (Truthy(r)) pushed = out.Push(recv.AsArray()[i]);
    return pushed.has_value();
  }));
  VYX_RETURN_IF_ERROR(pushed);
  return std::move(out).Take();
}
R ArrForEach(Interp& in, const Value& recv, Args a) {
  VYX_RETURN_IF_ERROR(WantFn(a, ".forEach"));
  VYX_RETURN_IF_ERROR(EachCallback(in, recv, a[0], [](size_t, Value&) { return true; }));
  return Value();
}
R ArrSome(Interp& in, const Value& recv, Args a) {
  VYX_RETURN_IF_ERROR(WantFn(a, ".some"));
  // The starting value is the answer for an empty array: false here, true in every. The walk stops
  // at the first deciding result, so [1, 4, 6].some(x => x > 3) calls back twice.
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
  TextBuilder out;
  const Array& items = recv.AsArray();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) VYX_RETURN_IF_ERROR(out.Append(sep));
    // An undefined element adds no text but keeps its separator: [1, undefined, 2].join("-") gives
    // "1--2".
    if (!items[i].IsUndefined()) VYX_RETURN_IF_ERROR(out.Append(ToString(items[i])));
    VYX_RETURN_IF_ERROR(CapCheck(out.size(), "join"));
  }
  return std::move(out).Take();
}
// A new array of items[start, end).
R CopyItems(const Array& items, size_t start, size_t end) {
  ItemsBuilder out;
  // end must not be below start: the unsigned difference would wrap to a huge reservation.
  VYX_RETURN_IF_ERROR(out.Reserve(end - start));
  for (size_t i = start; i < end; ++i) VYX_RETURN_IF_ERROR(out.Push(items[i]));
  return std::move(out).Take();
}
R ArrSlice(Interp&, const Value& recv, Args a) {
  const Array& items = recv.AsArray();
  auto [start, end] = SliceRange(a, static_cast<int64_t>(items.size()));
  if (end <= start) return Value::MakeArray({});
  return CopyItems(items, start, end);
}
R ArrIndexOf(Interp&, const Value& recv, Args a) {
  Value want = Arg(a, 0);
  const Array& items = recv.AsArray();
  for (size_t i = 0; i < items.size(); ++i) {
    if (StrictEq(items[i], want)) {
      Interp::Spend(static_cast<int64_t>(i * sizeof(Value)));
      return Value::Number(static_cast<double>(i));
    }
  }
  Interp::Spend(static_cast<int64_t>(items.size() * sizeof(Value)));
  return Value::Number(-1);
}
R ArrIncludes(Interp& in, const Value& recv, Args a) {
  VYX_ASSIGN_OR_RETURN(Value i, ArrIndexOf(in, recv, a));
  return Value::Bool(i.AsNumber() >= 0);
}
R ArrPush(Interp&, const Value& recv, Args a) {
  ItemsBuilder out;
  // Each call copies the whole receiver, so building an array of n elements by single pushes
  // copies about n * n / 2.
  VYX_RETURN_IF_ERROR(out.Reserve(recv.AsArray().size() + a.size()));
  for (const Value& v : recv.AsArray()) VYX_RETURN_IF_ERROR(out.Push(v));
  for (const Value& v : a) VYX_RETURN_IF_ERROR(out.Push(v));
  return std::move(out).Take();
}
R ArrConcat(Interp&, const Value& recv, Args a) {
  size_t total = recv.AsArray().size();
  // Array arguments are flattened by one level, and this count must agree with the loop below:
  // [1].concat([2, [3]], 4) counts 1 + 2 + 1 and gives [1, 2, [3], 4].
  for (const Value& v : a) total += v.IsArray() ? v.AsArray().size() : 1;
  ItemsBuilder out;
  VYX_RETURN_IF_ERROR(out.Reserve(total));
  for (const Value& v : recv.AsArray()) VYX_RETURN_IF_ERROR(out.Push(v));
  for (const Value& v : a) {
    if (!v.IsArray()) {
      VYX_RETURN_IF_ERROR(out.Push(v));
      continue;
    }
    for (const Value& e : v.AsArray()) VYX_RETURN_IF_ERROR(out.Push(e));
  }
  return std::move(out).Take();
}

// ---- string methods ----

// Some characters take more bytes in the other case ("ȿ" and "Ȿ"): the text's own length is
// claimed before it is built, any more when the value is made.
R MapCase(std::string_view s, bool upper, const char* what) {
  MemClaim claim;
  VYX_RETURN_IF_ERROR(claim.Add(static_cast<int64_t>(s.size())));
  Interp::Spend(static_cast<int64_t>(s.size()));
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    // A real U+FFFD in the text takes three bytes, so size 1 marks a byte that failed to decode.
    // Without the size test the genuine character would lose its last two bytes.
    if (d.rune == base::utf8::kReplacement && d.size == 1) {
      out += s[0];  // not UTF-8: kept as it is
    } else {
      base::utf8::AppendRune(out, upper ? base::ToUpperRune(d.rune) : base::ToLowerRune(d.rune));
    }
    s.remove_prefix(d.size);
  }
  VYX_RETURN_IF_ERROR(CapCheck(out.size(), what));
  return Value::String(std::move(out), std::move(claim));
}

R StrUpper(Interp&, const Value& recv, Args) { return MapCase(recv.AsString(), true, "toUpperCase"); }
R StrLower(Interp&, const Value& recv, Args) { return MapCase(recv.AsString(), false, "toLowerCase"); }
R StrTrim(Interp&, const Value& recv, Args) { return Value::String(TrimSpaceU(recv.AsString())); }
// The first byte offset of text at or after `from` (npos when there is none), counted as work.
size_t Find(const std::string& s, std::string_view text, size_t from = 0) {
  size_t p = s.find(text, from);
  // Charges from the start of the search to the end of the match, or to the end of the text
  // without one: "," in "ab,c" costs 3. Repeated calls that each go on from the last match thus
  // add up to about one pass over the text.
  Interp::Spend(static_cast<int64_t>((p == std::string::npos ? s.size() : p + text.size()) - std::min(from, s.size())));
  return p;
}

R StrIncludes(Interp&, const Value& recv, Args a) {
  return Value::Bool(Find(recv.AsString(), ArgStr(a, 0, "")) != std::string::npos);
}
R StrStartsWith(Interp&, const Value& recv, Args a) {
  std::string prefix = ArgStr(a, 0, "");
  Interp::Spend(static_cast<int64_t>(prefix.size()));
  return Value::Bool(std::string_view(recv.AsString()).starts_with(prefix));
}
R StrEndsWith(Interp&, const Value& recv, Args a) {
  std::string suffix = ArgStr(a, 0, "");
  Interp::Spend(static_cast<int64_t>(suffix.size()));
  return Value::Bool(std::string_view(recv.AsString()).ends_with(suffix));
}
R StrIndexOf(Interp&, const Value& recv, Args a) {
  size_t p = Find(recv.AsString(), ArgStr(a, 0, ""));
  return Value::Number(p == std::string::npos ? -1 : static_cast<double>(p));
}
// A new string of the bytes s[from, to).
R Substring(std::string_view s, size_t from, size_t to) {
  TextBuilder out;
  VYX_RETURN_IF_ERROR(out.Append(s.substr(from, to - from)));
  return std::move(out).Take();
}
R StrSlice(Interp&, const Value& recv, Args a) {
  const StrData& s = recv.Str();
  if (s.IsAscii()) {
    auto [start, end] = SliceRange(a, static_cast<int64_t>(s.s.size()));
    if (end <= start) return Value::String("");
    return Substring(s.s, start, end);
  }
  auto [start, end] = SliceRange(a, static_cast<int64_t>(RuneLen(s)));
  if (end <= start) return Value::String("");
  // The byte offsets of characters start and end.
  std::string_view rest = s.s;
  size_t from = 0, to = 0;
  // Adds up the byte sizes of the characters before start and before end. For "héllo".slice(1, 3)
  // the sizes 1, 2, 1 give from = 1 and to = 4, the bytes of "él". end is at most the character
  // count, so rest does not run out early.
  for (int64_t i = 0; i < end; ++i) {
    size_t n = base::utf8::DecodeRune(rest).size;
    rest.remove_prefix(n);
    if (i < start) from += n;
    to += n;
  }
  Interp::Spend(static_cast<int64_t>(to));
  // An invalid byte reads as U+FFFD, as in every other character-wise operation.
  TextBuilder out;
  // TakeRune advances part, which is what ends the loop. The result can be longer than to - from,
  // as U+FFFD takes three bytes in place of one.
  for (std::string_view part = std::string_view(s.s).substr(from, to - from); !part.empty();) {
    VYX_RETURN_IF_ERROR(out.Append(TakeRune(part)));
  }
  return std::move(out).Take();
}
R StrSplit(Interp&, const Value& recv, Args a) {
  const std::string& s = recv.AsString();
  std::string sep = ArgStr(a, 0, ",");
  ItemsBuilder out;
  // An empty separator splits into characters. It needs its own path: Find would match it at from
  // each time and from would not advance, so the loop below would not end.
  if (sep.empty()) {
    for (std::string_view rest = s; !rest.empty();) VYX_RETURN_IF_ERROR(out.Push(Value::String(TakeRune(rest))));
    return std::move(out).Take();
  }
  size_t from = 0;
  for (;;) {
    size_t p = Find(s, sep, from);
    if (p == std::string::npos) break;
    VYX_ASSIGN_OR_RETURN(Value piece, Substring(s, from, p));
    VYX_RETURN_IF_ERROR(out.Push(std::move(piece)));
    from = p + sep.size();
  }
  // What follows the last separator is always a piece, even when empty: "a,b," split at "," gives
  // "a", "b" and "", and a text without the separator gives itself alone.
  VYX_ASSIGN_OR_RETURN(Value last, Substring(s, from, s.size()));
  VYX_RETURN_IF_ERROR(out.Push(std::move(last)));
  return std::move(out).Take();
}
R StrReplace(Interp&, const Value& recv, Args a) {
  const std::string& s = recv.AsString();
  std::string pat = ArgStr(a, 0, ""), rep = ArgStr(a, 1, "");
  size_t p = Find(s, pat);
  if (p == std::string::npos) return recv;
  // The match proves that pat fits in s, so the subtraction cannot wrap: "abcabc" with "b" to "XY"
  // needs 6 - 1 + 2 = 7 bytes. An empty pattern matches at 0 and puts rep in front.
  VYX_RETURN_IF_ERROR(CapCheck(s.size() - pat.size() + rep.size(), "replace"));
  TextBuilder out;
  VYX_RETURN_IF_ERROR(out.Reserve(s.size() - pat.size() + rep.size()));
  VYX_RETURN_IF_ERROR(out.Append(std::string_view(s).substr(0, p)));
  VYX_RETURN_IF_ERROR(out.Append(rep));
  VYX_RETURN_IF_ERROR(out.Append(std::string_view(s).substr(p + pat.size())));
  return std::move(out).Take();
}
R StrReplaceAll(Interp&, const Value& recv, Args a) {
  const std::string& s = recv.AsString();
  std::string pat = ArgStr(a, 0, ""), rep = ArgStr(a, 1, "");
  TextBuilder out;
  // An empty pattern puts rep before every character and after the last, so "ab" with "-" becomes
  // "-a-b-". As in split, the search loop would never move on with it.
  if (pat.empty()) {
    VYX_RETURN_IF_ERROR(out.Append(rep));
    for (std::string_view rest = s; !rest.empty();) {
      VYX_RETURN_IF_ERROR(out.Append(TakeRune(rest)));
      VYX_RETURN_IF_ERROR(out.Append(rep));
      VYX_RETURN_IF_ERROR(CapCheck(out.size(), "replaceAll"));
    }
    return std::move(out).Take();
  }
  size_t from = 0;
  for (;;) {
    size_t p = Find(s, pat, from);
    if (p == std::string::npos) break;
    VYX_RETURN_IF_ERROR(out.Append(std::string_view(s).substr(from, p - from)));
    VYX_RETURN_IF_ERROR(out.Append(rep));
    // Only s is searched, never the text put in, so a replacement may contain the pattern: "aa"
    // with "a" to "aa" gives "aaaa" after two matches.
    from = p + pat.size();
    VYX_RETURN_IF_ERROR(CapCheck(out.size(), "replaceAll"));
  }
  VYX_RETURN_IF_ERROR(out.Append(std::string_view(s).substr(from)));
  VYX_RETURN_IF_ERROR(CapCheck(out.size(), "replaceAll"));
  return std::move(out).Take();
}
R StrPadEnd(Interp&, const Value& recv, Args a) {
  int64_t target = ArgNum(a, 0);
  std::string fill = ArgStr(a, 1, " ");
  const std::string& s = recv.AsString();
  int64_t len = static_cast<int64_t>(RuneLen(recv.Str()));
  // An empty fill cannot lengthen anything and would make fill_runes, the divisor below, 0.
  if (len >= target || fill.empty()) return recv;
  int64_t fill_runes = static_cast<int64_t>(base::utf8::RuneCount(fill));
  uint64_t copies = static_cast<uint64_t>((target - len + fill_runes - 1) / fill_runes);
  // copies is bounded on its own first, which keeps a huge target from wrapping the product in the
  // second test.
  if (copies > kStringCap || s.size() + copies * fill.size() > kStringCap) {
    return base::Err(RtErr("padEnd result exceeds {}-byte cap", kStringCap));
  }
  TextBuilder out;
  VYX_RETURN_IF_ERROR(out.Reserve(s.size() + copies * fill.size()));
  VYX_RETURN_IF_ERROR(out.Append(s));
  for (uint64_t i = 0; i < copies; ++i) VYX_RETURN_IF_ERROR(out.Append(fill));
  return std::move(out).Take();
}
R StrRepeat(Interp&, const Value& recv, Args a) {
  int64_t n = ArgNum(a, 0);
  if (n < 0) return base::Err(RtErr("repeat count must be >= 0"));
  const std::string& s = recv.AsString();
  // Divides rather than multiplies, as s.size() * n could wrap; n > 0 guards the division. If the
  // cap were 100, n = 3 would let 33 bytes through (99) and refuse 34 (102).
  if (n > 0 && s.size() > kStringCap / static_cast<uint64_t>(n)) {
    return base::Err(RtErr("repeat result exceeds {}-byte cap", kStringCap));
  }
  TextBuilder out;
  if (s.empty()) return std::move(out).Take();  // any count of nothing, at once
  VYX_RETURN_IF_ERROR(out.Reserve(s.size() * n));
  for (int64_t i = 0; i < n; ++i) VYX_RETURN_IF_ERROR(out.Append(s));
  return std::move(out).Take();
}
R StrToString(Interp&, const Value& recv, Args) { return recv; }

// Ties a script-visible name to the function behind it. A new method needs an entry in the table
// of its receiver's type, or MethodOf will not find it.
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

// The receiver's type picks the table, so slice or includes leads to a different function for
// strings and arrays, and those functions may call AsString or AsArray without a check. nullptr
// means an unknown name or a receiver of another type; the caller must test for it.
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
