// JSON reading and writing shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrune::json {

using Value = nlohmann::json;

// Parses one JSON text. Refuses a key given twice in one object (the DOM
// would silently keep the last), invalid UTF-8 and trailing content. Numbers
// keep their kind: integers up to the full signed and unsigned 64-bit range
// stay integers, anything with a fraction or exponent is a float.
Result<Value> parse_strict(std::string_view text);

// Compact form: keys in ascending byte order, no blanks. Invalid UTF-8 in a
// string is replaced rather than thrown on.
std::string dump(const Value& value);

// Typed member readers; nullopt when absent or of another type.
std::optional<std::string> get_string(const Value& object, std::string_view key);
std::optional<bool> get_bool(const Value& object, std::string_view key);
std::optional<std::uint64_t> get_u64(const Value& object, std::string_view key);
std::optional<std::int64_t> get_i64(const Value& object, std::string_view key);

// True for a JSON integer (signed or unsigned), false for floats and others.
bool is_integer(const Value& value);

}  // namespace kestrune::json
