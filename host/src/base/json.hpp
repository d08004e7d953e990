// JSON reading and writing shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrune::json {

using Value = nlohmann::json;

// The deepest nesting of arrays and objects accepted in any JSON we read. A
// value nested deeper would make every recursive walk over it (writing it
// back, copying, comparing) a stack overflow waiting for its input, so it is
// refused while parsing, before a value exists. A bare scalar has depth 0,
// `[]` depth 1.
constexpr std::size_t max_nesting_depth = 128;

// Parses one JSON text as nlohmann's parser does (a key given twice keeps its
// last value), refusing invalid UTF-8, trailing content and nesting deeper
// than `max_nesting_depth`. The failure is the parser's own text. Numbers
// keep their kind: integers up to the full signed and unsigned 64-bit range
// stay integers, anything with a fraction or exponent is a float.
Result<Value> parse(std::string_view text);

// As `parse`, and also refuses a key given twice in one object (the DOM
// would silently keep the last).
Result<Value> parse_strict(std::string_view text);

// In a text that `parse` accepted and whose value is an object: the member
// `key`'s value exactly as written when that value is a number (the last one
// when the key occurs twice, as `parse` keeps it); nullopt otherwise. A
// parsed number forgets how it was written ("1E2" becomes 100.0, "-0" 0,
// digits past 64 bits are rounded), so a reader that must echo a number
// unchanged takes its text from here.
std::optional<std::string_view> member_number_text(std::string_view text, std::string_view key);

// Compact form: keys in ascending byte order, no blanks. Invalid UTF-8 in a
// string is replaced rather than thrown on.
std::string dump(const Value& value);

// The value at the end of a path of object keys below `root`; nullptr when
// a step is missing or not an object.
const Value* member_at(const Value& root, std::initializer_list<std::string_view> keys);

// Typed member readers; nullopt when absent or of another type.
std::optional<std::string> get_string(const Value& object, std::string_view key);
std::optional<bool> get_bool(const Value& object, std::string_view key);
std::optional<std::uint64_t> get_u64(const Value& object, std::string_view key);
std::optional<std::int64_t> get_i64(const Value& object, std::string_view key);

// True for a JSON integer (signed or unsigned), false for floats and others.
bool is_integer(const Value& value);
// True for a JSON integer that is not below zero.
bool is_non_negative_integer(const Value& value);

}  // namespace kestrune::json
