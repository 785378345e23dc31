// The desktop's bound methods: the page calls a service's method with its arguments as a JSON list
// in the order of the C++ parameters, and gets its result as JSON. Bind makes such a method from a
// C++ function: each argument is read by its parameter's type and the result is written by its
// type, so a service's table names its methods and nothing more. A call runs on the thread the
// platform calls it on, like the function bound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tavlo/platform/application.h"

namespace tavlo::desktop {

// Argument i (from 0) as a text; a missing argument or another type is the error.
base::Result<std::string> TextArg(const base::Json& args, size_t i);
// Argument i as a whole number (signed 64-bit).
base::Result<int64_t> IntArg(const base::Json& args, size_t i);
// Argument i as a flag.
base::Result<bool> BoolArg(const base::Json& args, size_t i);
// Argument i as a JSON object.
base::Result<base::Json> ObjectArg(const base::Json& args, size_t i);

namespace bind_internal {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<base::Result<T>> : std::true_type {};

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::true_type {};

template <typename T>
concept WritesItself = requires(const T& v) {
  { v.ToJson() } -> std::convertible_to<base::OrderedJson>;
};

// The parameter types of a function, a function pointer, a lambda or a member function.
template <typename F>
struct Params : Params<decltype(&F::operator())> {};
template <typename R, typename... P>
struct Params<R (*)(P...)> {
  using Types = std::tuple<std::decay_t<P>...>;
};
template <typename C, typename R, typename... P>
struct Params<R (C::*)(P...)> : Params<R (*)(P...)> {};
template <typename C, typename R, typename... P>
struct Params<R (C::*)(P...) const> : Params<R (*)(P...)> {};

// The argument for a parameter of type T: a text, a whole number, a flag or a JSON object.
template <typename T>
base::Result<T> Arg(const base::Json& args, size_t i) {
  if constexpr (std::is_same_v<T, std::string>) {
    return TextArg(args, i);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return IntArg(args, i);
  } else if constexpr (std::is_same_v<T, bool>) {
    return BoolArg(args, i);
  } else {
    static_assert(std::is_same_v<T, base::Json>, "a bound method takes std::string, int64_t, bool or base::Json (an object)");
    return ObjectArg(args, i);
  }
}

// The JSON of a value: itself for JSON, texts, numbers and flags; a list of the items' JSON; a
// record by its own writer (a ToJson member, else the ToJson function beside the record).
template <typename T>
base::OrderedJson Encode(const T& value) {
  if constexpr (std::is_same_v<T, base::OrderedJson>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return base::OrderedJson(value);
  } else if constexpr (IsList<T>::value) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& item : value) list.push_back(Encode(item));
    return list;
  } else if constexpr (WritesItself<T>) {
    return value.ToJson();
  } else {
    return ToJson(value);
  }
}

// The answer of a call's result: null for a success without a value, a failure as it is.
template <typename R>
base::Result<base::OrderedJson> Answer(R&& result) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, base::Status>) {
    if (!result) return base::Err(result.error());
    return base::OrderedJson();
  } else if constexpr (IsResult<T>::value) {
    if (!result) return base::Err(result.error());
    return Encode(*result);
  } else {
    return Encode(result);
  }
}

// Reads every argument, then calls fn with them; the first argument that cannot be read is the
// failure.
template <typename Fn, typename... P, size_t... I>
base::Result<base::OrderedJson> Call(const Fn& fn, const base::Json& args, std::tuple<P...>*, std::index_sequence<I...>) {
  (void)args;  // a method without parameters reads none
  std::tuple<base::Result<P>...> read{Arg<P>(args, I)...};
  std::optional<base::Error> bad;
  ((bad || std::get<I>(read) ? void() : void(bad = std::get<I>(read).error())), ...);
  if (bad) return base::Err(*bad);
  if constexpr (std::is_void_v<std::invoke_result_t<const Fn&, P...>>) {
    fn(std::move(*std::get<I>(read))...);
    return base::OrderedJson();
  } else {
    return Answer(fn(std::move(*std::get<I>(read))...));
  }
}

template <typename Types, typename Fn>
platform::MethodFn Make(Fn fn) {
  return [fn = std::move(fn)](const base::Json& args) {
    return Call(fn, args, static_cast<Types*>(nullptr), std::make_index_sequence<std::tuple_size_v<Types>>());
  };
}

}  // namespace bind_internal

// The method name bound to fn (a lambda or a function):
//   Bind("KillTerm", [this](const std::string& id) { return KillTerm(id); })
// Parameters: std::string (a text), int64_t (a whole number), bool (a flag), base::Json (an
// object). Results: void and base::Status answer null; base::Result<T> answers T or fails; T is
// written as itself (texts, numbers, flags, JSON), as a list (std::vector), or by the record's
// ToJson.
template <typename F>
platform::Method Bind(std::string name, F fn) {
  using Types = typename bind_internal::Params<F>::Types;
  return {std::move(name), bind_internal::Make<Types>(std::move(fn))};
}

// The method name bound to a member function of object (a pointer, a shared pointer, or a value
// the method keeps a copy of): Bind("StartTerm", this, &TerminalManager::StartTerm).
template <typename Object, typename Member>
  requires std::is_member_function_pointer_v<Member>
platform::Method Bind(std::string name, Object object, Member member) {
  using Types = typename bind_internal::Params<Member>::Types;
  auto call = [object = std::move(object), member](auto&&... args) { return std::invoke(member, object, std::forward<decltype(args)>(args)...); };
  return {std::move(name), bind_internal::Make<Types>(std::move(call))};
}

}  // namespace tavlo::desktop
