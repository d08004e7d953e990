// Strict reading of a record that a peer wrote as JSON: given as an object
// (keys in any order, unknown keys skipped) or as an array of its values in
// member order, with each member required, optional or defaulted, and exact
// types: whole numbers only, in range, strings and booleans as themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace kestrune::json {

// What a missing member means.
enum class Presence : std::uint8_t {
  required,   // a failure naming the member
  optional,   // absent; `null` reads as absent too
  defaulted,  // the record's default; `null` is a wrong type
};

// The members of one record. Member names and the array form's positions
// come from one list in record order.
class RecordReader {
 public:
  // `value` must be an object or an array of at most `names.size()` values
  // and at least `min_array` of them (the members past `min_array` may be
  // left out of the array form). `names` must outlive the reader.
  static Result<RecordReader> open(const Value& value, std::span<const std::string_view> names,
                                   std::size_t min_array);

  // The member's value, or nullptr when it is missing or (for an optional
  // member) null; a missing required member is a failure.
  Result<const Value*> member(std::string_view name, Presence presence) const;

  // Typed members. A missing defaulted or optional member leaves `into`
  // untouched (optional ones are reset).
  Status text(std::string_view name, Presence presence, std::string& into) const;
  Status text(std::string_view name, std::optional<std::string>& into) const;
  Status flag(std::string_view name, Presence presence, bool& into) const;
  Status u32(std::string_view name, Presence presence, std::uint32_t& into) const;
  Status u32(std::string_view name, std::optional<std::uint32_t>& into) const;
  Status u64(std::string_view name, Presence presence, std::uint64_t& into) const;
  Status u64(std::string_view name, std::optional<std::uint64_t>& into) const;

 private:
  RecordReader(const Value& value, std::span<const std::string_view> names) : value_(value), names_(names) {}
  const Value& value_;
  std::span<const std::string_view> names_;
};

// A member's text value; a failure names the member.
Result<std::string> text_of(std::string_view name, const Value& value);
// A whole JSON number within [0, max]; a fraction, an exponent, a sign or a
// larger value is a failure naming the member.
Result<std::uint64_t> unsigned_of(std::string_view name, const Value& value, std::uint64_t max);
// An enumeration value: its name as a string, or an object whose one key is
// the name and whose value is null. Returns the index of the name in
// `names`; any other name is a failure listing them.
Result<std::size_t> enum_of(std::string_view name, const Value& value, std::span<const std::string_view> names);

// Reads an array of records with `read`, naming the failing element
// ("{name}[{index}]: {error}").
template <class T, class Read>
Status array_of(std::string_view name, const Value* value, std::vector<T>& into, Read read) {
  if (value == nullptr) return {};
  if (!value->is_array()) return fail("invalid type for field `" + std::string(name) + "`: expected an array");
  std::vector<T> items;
  items.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    Result<T> item = read((*value)[i]);
    if (!item) return fail(failure(std::string(name) + "[" + std::to_string(i) + "]", item.error()));
    items.push_back(std::move(*item));
  }
  into = std::move(items);
  return {};
}

// One record: opens `value` over `names` and lets `fill` read its members
// into a default record; the first failure ends the read.
template <class Record, class Fill>
Result<Record> read_record(const Value& value, std::span<const std::string_view> names, std::size_t min_array,
                           Fill fill) {
  auto reader = RecordReader::open(value, names, min_array);
  if (!reader) return fail(reader.error());
  Record record{};
  if (Status read = fill(*reader, record); !read) return fail(read.error());
  return record;
}

// The first failure among reads already made, in the order given.
inline Status first_failure(std::initializer_list<Status> reads) {
  for (const Status& read : reads)
    if (!read) return read;
  return {};
}

// A JSON text read as one record: parsed refusing a key given twice (the
// DOM would keep only the last), then read by `Record::from_json`.
template <class Record>
Result<Record> read_record_text(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return fail(value.error());
  return Record::from_json(*value);
}

}  // namespace kestrune::json
