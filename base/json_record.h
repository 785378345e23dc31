// A JSON record from one field table. Each record names its fields once, in key order, each with
// the rule that says when it is written; one generic writer builds the record's OrderedJson from
// the table and one generic reader fills the record from it, so a new field is one line and the
// key order and rules are read off the table. Pure templates; any thread.
//
//   Always(key, &R::m)           always written (an unset optional as null)
//   OmitEmpty(key, &R::m)        left out when empty text, list or map, zero, false, an unset
//                                optional or a null JSON value
//   OrNull(key, &R::m)           an unset optional, or empty raw text, written as null
//   OrElse(key, &R::m, "json")   an unset optional, or empty raw text, written as that JSON text
//   Custom(key, put[, get])      written by put(record) (nullopt: left out), read by
//                                get(reader, key, &record); without get the key is not read
// Modifiers of a field:
//   .Raw()              a text member (or a list of them) holding JSON written as it stands; blank
//                       raw text counts as empty, and each blank element of a raw list is null
//   .Also(pred)         an OmitEmpty field written even when empty if pred(record) holds
//   .NullReadsEmpty()   a raw member reads a null as empty text
//   .WriteOnly()        written, never read
//
// The reader is any object with the reading methods of ors::Fields (Get, GetRaw, GetRawList,
// GetObject, GetRecord, GetList; a reader without GetRaw/GetRawList reads no raw field): absent keys
// leave a member as it is. Nested records are written
// with ToJson(value) and read by the reader's GetRecord/GetList, both found by argument-dependent
// lookup in the record's namespace.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace base {

// A parsed JSON value as an ordered node: object keys stay in their sorted order, invalid UTF-8
// becomes U+FFFD, a number kept as its text stays so. (Read back from the writer's text; a value
// deeper than any parsed one is converted as it is.)
inline OrderedJson OrderedValue(const Json& value) {
  auto ordered = ParseOrderedJson(WriteJson(value, JsonStyle{.escape_html = false}));
  return ordered ? *std::move(ordered) : OrderedJson(value);
}

// Raw JSON text as a node written as it stands; null when the text is blank.
inline OrderedJson RawOrNull(std::string_view raw) {
  if (TrimSpace(raw).empty()) return nullptr;
  return RawJson(raw);
}

enum class FieldRule { kAlways, kOmitEmpty, kOrElse };

template <typename R, typename M>
struct RecordField {
  std::string_view key;
  M R::*member;
  FieldRule rule = FieldRule::kAlways;
  std::string_view absent = "null";  // kOrElse: the JSON text written in place of an absent value
  bool raw = false;
  bool null_reads_empty = false;
  bool read = true;
  bool (*also)(const R&) = nullptr;

  constexpr RecordField Raw() const {
    RecordField f = *this;
    f.raw = true;
    return f;
  }
  constexpr RecordField Also(bool (*pred)(const R&)) const {
    RecordField f = *this;
    f.also = pred;
    return f;
  }
  constexpr RecordField NullReadsEmpty() const {
    RecordField f = *this;
    f.null_reads_empty = true;
    return f;
  }
  constexpr RecordField WriteOnly() const {
    RecordField f = *this;
    f.read = false;
    return f;
  }
};

template <typename R, typename Get>
struct RecordCustom {
  std::string_view key;
  std::optional<OrderedJson> (*put)(const R&);
  Get get;  // nullptr: not read
};

template <typename R, typename M>
constexpr RecordField<R, M> Always(std::string_view key, M R::*member) {
  return {key, member, FieldRule::kAlways};
}
template <typename R, typename M>
constexpr RecordField<R, M> OmitEmpty(std::string_view key, M R::*member) {
  return {key, member, FieldRule::kOmitEmpty};
}
template <typename R, typename M>
constexpr RecordField<R, M> OrNull(std::string_view key, M R::*member) {
  return {key, member, FieldRule::kOrElse};
}
template <typename R, typename M>
constexpr RecordField<R, M> OrElse(std::string_view key, M R::*member, std::string_view absent) {
  return {key, member, FieldRule::kOrElse, absent};
}
template <typename R, typename Get = std::nullptr_t>
constexpr RecordCustom<R, Get> Custom(std::string_view key, std::optional<OrderedJson> (*put)(const R&),
                                      Get get = nullptr) {
  return {key, put, get};
}

// The fields of one record, in key order.
template <typename... F>
constexpr std::tuple<F...> RecordTable(F... fields) {
  return {fields...};
}

namespace record_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptionalVector : std::false_type {};
template <typename T>
struct IsOptionalVector<std::optional<std::vector<T>>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V>
struct IsMap<std::map<K, V>> : std::true_type {};

template <typename M>
bool IsEmpty(const M& v, bool raw) {
  if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<M, std::string>) {
    return raw ? TrimSpace(v).empty() : v.empty();
  } else if constexpr (IsVector<M>::value || IsMap<M>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<M, Json>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
    return v.count() == 0;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else {
    return false;  // a nested record
  }
}

template <typename M>
OrderedJson Value(const M& v, bool raw) {
  if constexpr (IsOptional<M>::value) {
    return Value(*v, raw);
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (raw) return RawOrNull(v);
    return v;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    OrderedJson list = OrderedJson::array();
    for (const std::string& e : v) list.push_back(Value(e, raw));
    return list;
  } else if constexpr (IsVector<M>::value) {
    OrderedJson list = OrderedJson::array();
    for (const auto& e : v) list.push_back(ToJson(e));
    return list;
  } else if constexpr (IsMap<M>::value) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [k, e] : v) object[k] = e;  // std::map: sorted by bytes
    return object;
  } else if constexpr (std::is_same_v<M, Json>) {
    return OrderedValue(v);
  } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
    return static_cast<int64_t>(v.count());
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v;
  } else {
    return ToJson(v);
  }
}

template <typename R, typename M>
void Put(const RecordField<R, M>& f, const R& record, OrderedJson& j) {
  const M& v = record.*f.member;
  if (IsEmpty(v, f.raw)) {
    switch (f.rule) {
      case FieldRule::kAlways:
        break;
      case FieldRule::kOmitEmpty:
        if (f.also == nullptr || !f.also(record)) return;
        break;
      case FieldRule::kOrElse:
        j[std::string(f.key)] = f.absent == "null" ? OrderedJson(nullptr) : OrderedJson::parse(f.absent);
        return;
    }
    if constexpr (IsOptional<M>::value) {
      j[std::string(f.key)] = nullptr;
      return;
    }
  }
  j[std::string(f.key)] = Value(v, f.raw);
}

template <typename R, typename G>
void Put(const RecordCustom<R, G>& f, const R& record, OrderedJson& j) {
  if (auto v = f.put(record)) j[std::string(f.key)] = std::move(*v);
}

template <typename Reader, typename R, typename M>
Status Get(const Reader& reader, const RecordField<R, M>& f, R* record) {
  if (!f.read) return Ok();
  M* m = &(record->*f.member);
  if constexpr (std::is_same_v<M, std::string>) {
    if (!f.raw) return reader.Get(f.key, m);
    if constexpr (requires(const Reader& r) { r.GetRaw(f.key, m); }) {
      VYX_RETURN_IF_ERROR(reader.GetRaw(f.key, m));
      if (f.null_reads_empty && *m == "null") m->clear();
      return Ok();
    } else {
      return Errf("json: {}: this reader reads no raw JSON text", f.key);
    }
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    if (!f.raw) return reader.Get(f.key, m);
    if constexpr (requires(const Reader& r) { r.GetRawList(f.key, m); }) {
      return reader.GetRawList(f.key, m);
    } else {
      return Errf("json: {}: this reader reads no raw JSON text", f.key);
    }
  } else if constexpr (std::is_same_v<M, Json>) {
    return reader.GetObject(f.key, m);
  } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
    int64_t count = m->count();
    VYX_RETURN_IF_ERROR(reader.Get(f.key, &count));
    *m = std::chrono::nanoseconds(count);
    return Ok();
  } else if constexpr (requires(const Reader& r, M* p) { r.Get(std::string_view(), p); }) {
    return reader.Get(f.key, m);
  } else if constexpr (IsVector<M>::value) {
    return reader.GetList(f.key, m);
  } else if constexpr (IsOptionalVector<M>::value) {
    return reader.GetList(f.key, m);
  } else {
    return reader.GetRecord(f.key, m);
  }
}

template <typename Reader, typename R, typename G>
Status Get(const Reader& reader, const RecordCustom<R, G>& f, R* record) {
  if constexpr (std::is_same_v<G, std::nullptr_t>) {
    return Ok();
  } else {
    return f.get(reader, f.key, record);
  }
}

}  // namespace record_detail

// The record as JSON: its table's keys in order, each by its rule.
template <typename R, typename Table>
OrderedJson WriteRecord(const R& record, const Table& table) {
  OrderedJson j = OrderedJson::object();
  std::apply([&](const auto&... f) { (record_detail::Put(f, record, j), ...); }, table);
  return j;
}

// Reads every field of the table through reader, in key order; stops at the first error.
template <typename Reader, typename R, typename Table>
Status ReadRecord(const Reader& reader, const Table& table, R* record) {
  Status st = Ok();
  std::apply(
      [&](const auto&... f) { (void)((st = record_detail::Get(reader, f, record), st.has_value()) && ...); },
      table);
  return st;
}

}  // namespace base
