// The global built-ins: the namespaces JSON, Math and console and the functions Number, String,
// Boolean, isNaN, parseInt, parseFloat, Array, isArray, Object and Error.
#include <cmath>
#include <limits>

#include "vyx-harness/js/interp.h"

namespace vyx::js {

// Wraps C++ callables as script function values and declares the global names of an interpreter.
// NativeFn puts a name and a HostFn into a fresh Fn and sets neither node nor env on it, so
// Interp::Invoke must test native before it touches the node. InstallGlobals declares the names in
// the scope that Global() returns. ConsoleLog is not called there: Interp::GetMember calls it when
// a script reads console.log, so each read makes a new function value.
Value NativeFn(std::string name, HostFn fn) {
  auto f = std::make_shared<Fn>();
  f->native = std::make_unique<const Fn::Native>(std::move(name), std::move(fn));
  return Value::Function(std::move(f));
}

Value ConsoleLog() {
  return NativeFn("console.log", [](Interp& in, const std::vector<Value>& args) {
    // Without a sink the arguments are not even turned into text.
    if (!in.LogOut) return base::Result<Value>(Value());
    std::string line;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) line += ' ';
      line += ToString(args[i]);
    }
    if (auto shown = in.ClipPrint(std::move(line))) in.LogOut(*shown);
    return base::Result<Value>(Value());
  });
}

namespace {

// Reads decimal digits after an optional sign and stops at the first other character: "12px" gives
// 12 and "0x1F" gives 0. With no digit at all the result is undefined, not NaN.
base::Result<Value> ParseIntFn(Interp&, const std::vector<Value>& args) {
  if (args.empty()) return base::Err(RtErr("parseInt expects a string"));
  std::string s = TrimSpaceU(ToString(args[0]));
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  // Accumulate as a negative number so that the most negative value fits; clamp on overflow.
  int64_t acc = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With acc at
    // -922337203685477580, d = 8 still fits and gives the minimum exactly, while d = 9 makes the
    // bound -922337203685477579 and sets overflow.
    if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) {
      overflow = true;
    } else {
      acc = acc * 10 - d;
    }
  }
  if (i == start) return Value();
  int64_t v;
  if (overflow) {
    v = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  } else if (neg) {
    v = acc;
  } else {
    // The minimum has no positive counterpart in int64_t, so "9223372036854775808" is clamped here
    // instead of negated.
    v = acc == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -acc;
  }
  return Value::Number(static_cast<double>(v));
}

base::Result<Value> ParseFloatFn(Interp&, const std::vector<Value>& args) {
  if (args.empty()) return base::Err(RtErr("parseFloat expects a string"));
  std::optional<double> d =
      ParseNumber(TrimSpaceU(ToString(args[0])), NumberGrammar{.underscores = true, .nan_word = true});
  // Text that is no number gives undefined, as in ParseIntFn.
  if (!d) return Value();
  return Value::Number(*d);
}

}  // namespace

void InstallGlobals(Interp& in) {
  const EnvPtr& g = in.Global();
  g->Declare("JSON", Value::Ns(Namespace::kJSON));
  g->Declare("Math", Value::Ns(Namespace::kMath));
  g->Declare("console", Value::Ns(Namespace::kConsole));
  using Args = const std::vector<Value>&;
  using R = base::Result<Value>;
  g->Declare("Number", NativeFn("", [](Interp&, Args a) -> R {
               return Value::Number(a.empty() ? 0 : ToNumber(a[0]));
             }));
  g->Declare("String", NativeFn("", [](Interp&, Args a) -> R {
               std::string text = a.empty() ? "" : ToString(a[0]);
               // Text past the cap is an error; it is not cut short.
               if (text.size() > kStringCap) return base::Err(RtErr("String result exceeds {}-byte cap", kStringCap));
               return Value::String(std::move(text));
             }));
  g->Declare("Boolean", NativeFn("", [](Interp&, Args a) -> R {
               return Value::Bool(!a.empty() && Truthy(a[0]));
             }));
  g->Declare("isNaN", NativeFn("", [](Interp&, Args a) -> R {
               return Value::Bool(!a.empty() && std::isnan(ToNumber(a[0])));
             }));
  g->Declare("parseInt", NativeFn("", ParseIntFn));
  g->Declare("parseFloat", NativeFn("", ParseFloatFn));
  // The arguments become the items, whatever their number: Array(3) is [3], not three empty
  // places.
  g->Declare("Array", NativeFn("", [](Interp&, Args a) -> R { return Value::MakeArray(a); }));
  g->Declare("isArray", NativeFn("", [](Interp&, Args a) -> R {
               return Value::Bool(!a.empty() && a[0].IsArray());
             }));
  g->Declare("Object",
             NativeFn("", [](Interp&, Args) -> R { return Value::MakeObject(Object{}); }));
  g->Declare("Error", NativeFn("", [](Interp&, Args a) -> R {
               Value msg = Value::String(a.empty() ? "error" : ToString(a[0]));
               Object o;
               o.emplace("message", msg);
               // toString holds the text itself, not a function.
               o.emplace("toString", msg);
               return Value::MakeObject(std::move(o));
             }));
}

}  // namespace vyx::js
