// The Math namespace.
#include <cmath>

#include "vyx-harness/js/interp.h"

namespace vyx::js {

namespace {

using R = base::Result<Value>;

// f is captured by value, since the native function outlives this call.
Value Unary(const char* name, double (*f)(double)) {
  return NativeFn(name, [f](Interp&, const std::vector<Value>& a) -> R {
    if (a.empty()) return base::Err(RtErr("Math expects a number argument"));
    return Value::Number(f(ToNumber(a[0])));
  });
}

Value Binary(const char* name, bool max) {
  return NativeFn(name, [max](Interp&, const std::vector<Value>& a) -> R {
    if (a.size() < 2) return base::Err(RtErr("Math expects two number arguments"));
    double x = ToNumber(a[0]), y = ToNumber(a[1]);
    // A comparison with NaN is false, so without this Math.max(NaN, 1) would give 1 but
    // Math.max(1, NaN) NaN.
    if (std::isnan(x) || std::isnan(y)) return Value::Number(std::nan(""));
    // 0 and -0 compare equal, so the sign bits decide: max is -0 only when both are, min when
    // either is. Thus Math.min(0, -0) gives -0.
    if (x == 0 && y == 0) {
      bool neg = max ? (std::signbit(x) && std::signbit(y)) : (std::signbit(x) || std::signbit(y));
      return Value::Number(neg ? -0.0 : 0.0);
    }
    return Value::Number(max ? (x > y ? x : y) : (x < y ? x : y));
  });
}

}  // namespace

// PI is a plain number; the functions are built anew each time their name is read. The lambdas
// capture nothing and so convert to the plain function pointer that Unary takes.
base::Result<Value> MathMember(const std::string& name) {
  if (name == "PI") return Value::Number(3.141592653589793);
  if (name == "abs") return Unary("Math.abs", [](double d) { return std::fabs(d); });
  if (name == "ceil") return Unary("Math.ceil", [](double d) { return std::ceil(d); });
  if (name == "floor") return Unary("Math.floor", [](double d) { return std::floor(d); });
  if (name == "round") return Unary("Math.round", [](double d) { return std::round(d); });
  if (name == "sqrt") return Unary("Math.sqrt", [](double d) { return std::sqrt(d); });
  if (name == "max") return Binary("Math.max", true);
  if (name == "min") return Binary("Math.min", false);
  return base::Err(RtErr("Math.{} is not supported", name));
}

}  // namespace vyx::js
