// Reading a record of the Responses interface from JSON text, member by member: unknown keys are
// ignored, an absent key or null leaves a field as it is (an optional stays empty), a value of
// another kind is an error naming the key, and values that a record keeps raw are taken exactly as
// written. A repeated key counts with its last value. Used by the readers of ors and server.
// A Fields refers into the text it was parsed from, which must outlive it. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"

namespace vyx::ors {

class Fields {
 public:
  // The members of an object (null has none). Fails for text that is not JSON ("invalid JSON: ...")
  // or not an object ("cannot unmarshal KIND into RECORD").
  static base::Result<Fields> Parse(std::string_view text, std::string_view record);

  // The value of key as written, or nullopt when absent.
  std::optional<std::string_view> Raw(std::string_view key) const;

  base::Status Get(std::string_view key, std::string* out) const;
  base::Status Get(std::string_view key, bool* out) const;
  base::Status Get(std::string_view key, int64_t* out) const;  // integers only
  base::Status Get(std::string_view key, int* out) const;
  base::Status Get(std::string_view key, double* out) const;
  base::Status Get(std::string_view key, std::optional<std::string>* out) const;
  base::Status Get(std::string_view key, std::optional<bool>* out) const;
  base::Status Get(std::string_view key, std::optional<int64_t>* out) const;
  base::Status Get(std::string_view key, std::optional<double>* out) const;
  base::Status Get(std::string_view key, std::vector<std::string>* out) const;
  base::Status Get(std::string_view key, std::optional<std::map<std::string, std::string>>* out) const;
  // A JSON object (sorted keys); null or absent leaves it as it is.
  base::Status GetObject(std::string_view key, base::Json* out) const;
  // Any value kept as written, null included; absent leaves it as it is.
  base::Status GetRaw(std::string_view key, std::string* out) const;
  // A list whose elements are kept as written; absent or null leaves it as it is.
  base::Status GetRawList(std::string_view key, std::vector<std::string>* out) const;

  // A nested record or list of records, each read by FromJson(std::string_view, T*) found by
  // argument-dependent lookup.
  template <typename T>
  base::Status GetRecord(std::string_view key, std::optional<T>* out) const;
  template <typename T>
  base::Status GetRecord(std::string_view key, T* out) const;
  template <typename T>
  base::Status GetList(std::string_view key, std::vector<T>* out) const;
  // An optional list: absent or null stays nullopt, [] is an empty list.
  template <typename T>
  base::Status GetList(std::string_view key, std::optional<std::vector<T>>* out) const;

 private:
  // The parsed value of key; nullopt when absent or null.
  base::Result<std::optional<base::Json>> Value(std::string_view key) const;
  base::Error KindError(std::string_view key, const base::Json& got, std::string_view want) const;

  std::map<std::string, std::string_view, std::less<>> members_;
};

template <typename T>
base::Status Fields::GetRecord(std::string_view key, std::optional<T>* out) const {
  auto raw = Raw(key);
  if (!raw || *raw == "null") return base::Ok();
  T record{};
  VYX_RETURN_IF_ERROR(FromJson(*raw, &record));
  *out = std::move(record);
  return base::Ok();
}

template <typename T>
base::Status Fields::GetRecord(std::string_view key, T* out) const {
  std::optional<T> record;
  VYX_RETURN_IF_ERROR(GetRecord(key, &record));
  if (record) *out = std::move(*record);
  return base::Ok();
}

template <typename T>
base::Status Fields::GetList(std::string_view key, std::optional<std::vector<T>>* out) const {
  auto raw = Raw(key);
  if (!raw) return base::Ok();
  VYX_ASSIGN_OR_RETURN(auto elements, base::RawJsonElements(*raw, "field \"" + std::string(key) + "\""));
  if (*raw == "null") return base::Ok();
  std::vector<T> items;
  items.reserve(elements.size());
  for (std::string_view element : elements) {
    T item{};
    VYX_RETURN_IF_ERROR(FromJson(element, &item));
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return base::Ok();
}

template <typename T>
base::Status Fields::GetList(std::string_view key, std::vector<T>* out) const {
  std::optional<std::vector<T>> items;
  VYX_RETURN_IF_ERROR(GetList(key, &items));
  if (items) *out = std::move(*items);
  return base::Ok();
}

// Reads a record from JSON text by its field table (base/json_record.h); record names it in errors.
template <typename R, typename Table>
base::Status ReadFields(std::string_view text, std::string_view record, const Table& table, R* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, record));
  return base::ReadRecord(f, table, out);
}

}  // namespace vyx::ors
