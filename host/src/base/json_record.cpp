/*
 * Reads the members of a record given as a JSON object or a positional array, and turns mismatches
 * into failure texts. Opening a reader checks the outer shape, member() finds a value in either
 * form and settles what absence and null mean, and the typed readers check the type and store the
 * result. Absence travels separately from failure, first as a null pointer and then as an empty
 * optional. A failed typed read leaves its target untouched.
 */
#include "base/json_record.hpp"

#include <limits>

namespace kestrune::json {
namespace {

std::string wrong_type(std::string_view name, std::string_view expected) {
  return "invalid type for field `" + std::string(name) + "`: expected " + std::string(expected);
}

std::string quoted_list(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += ", ";
    text += "`" + std::string(names[i]) + "`";
  }
  return text;
}

// Only selects the wording of the range failure in unsigned_of.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The member as a whole number that fits `Int`; nullopt when it is missing
// (or, for an optional member, null).
template <class Int>
Result<std::optional<Int>> unsigned_member(const RecordReader& reader, std::string_view name, Presence presence) {
  auto value = reader.member(name, presence);
  if (!value) return fail(value.error());
  // A null pointer means absent. A JSON null in a defaulted or required member arrives as a real
  // pointer instead and fails the type check below.
  if (*value == nullptr) return std::optional<Int>();
  // Bounding by the maximum of `Int` keeps the later cast from cutting bits off: 4294967296 is
  // refused for a 32-bit member, not stored as 0.
  auto number = unsigned_of(name, **value, std::numeric_limits<Int>::max());
  if (!number) return fail(number.error());
  return std::optional<Int>(static_cast<Int>(*number));
}

// The member as text; nullopt when it is missing (or, for an optional
// member, null).
Result<std::optional<std::string>> text_member(const RecordReader& reader, std::string_view name, Presence presence) {
  auto value = reader.member(name, presence);
  if (!value) return fail(value.error());
  if (*value == nullptr) return std::optional<std::string>();
  auto text = text_of(name, **value);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Stores a present value; a missing one leaves the default in place.
template <class T>
Status keep(Result<std::optional<T>> read, T& into) {
  if (!read) return fail(read.error());
  if (*read) into = std::move(**read);
  return {};
}

// Stores the value or its absence.
template <class T>
Status keep(Result<std::optional<T>> read, std::optional<T>& into) {
  if (!read) return fail(read.error());
  // Assigned even when empty, so a value left in `into` from before is cleared.
  into = std::move(*read);
  return {};
}

}  // namespace

Result<RecordReader> RecordReader::open(const Value& value, std::span<const std::string_view> names,
                                        std::size_t min_array) {
  // The length limits apply to arrays only; an object may have extra or missing keys, which matter
  // only when a member is looked up.
  if (value.is_object()) return RecordReader(value, names);
  if (!value.is_array()) return fail(std::string("invalid type: expected an object or an array"));
  // With three names and a `min_array` of 2, arrays of two or three values pass.
  if (value.size() > names.size())
    return fail("invalid length " + std::to_string(value.size()) + ", expected at most " +
                std::to_string(names.size()) + " values");
  if (value.size() < min_array)
    return fail("invalid length " + std::to_string(value.size()) + ", expected at least " +
                std::to_string(min_array) + " values");
  return RecordReader(value, names);
}

// The pointer returned refers into the value the reader was opened on, which has to outlive both
// the reader and the pointer.
Result<const Value*> RecordReader::member(std::string_view name, Presence presence) const {
  const Value* found = nullptr;
  if (value_.is_object()) {
    auto it = value_.find(name);
    if (it != value_.end()) found = &*it;
  } else {
    // An array shorter than the name list leaves its last members missing: with names a, b, c the
    // array `[1,2]` has no c, which is then handled like an absent key.
    for (std::size_t i = 0; i < names_.size() && i < value_.size(); ++i)
      if (names_[i] == name) found = &value_[i];
  }
  if (found == nullptr) {
    if (presence == Presence::required) return fail("missing field `" + std::string(name) + "`");
    return nullptr;
  }
  // Only optional members treat null as absence; for the others it is passed on as a value, so the
  // typed readers refuse it.
  if (presence == Presence::optional && found->is_null()) return nullptr;
  return found;
}

Status RecordReader::text(std::string_view name, Presence presence, std::string& into) const {
  return keep(text_member(*this, name, presence), into);
}

Status RecordReader::text(std::string_view name, std::optional<std::string>& into) const {
  return keep(text_member(*this, name, Presence::optional), into);
}

Status RecordReader::flag(std::string_view name, Presence presence, bool& into) const {
  auto value = member(name, presence);
  if (!value) return fail(value.error());
  // Absent without failure, so the caller's default stays.
  if (*value == nullptr) return {};
  if (!(*value)->is_boolean()) return fail(wrong_type(name, "a boolean"));
  into = (*value)->get<bool>();
  return {};
}

Status RecordReader::u32(std::string_view name, Presence presence, std::uint32_t& into) const {
  return keep(unsigned_member<std::uint32_t>(*this, name, presence), into);
}
Status RecordReader::u32(std::string_view name, std::optional<std::uint32_t>& into) const {
  return keep(unsigned_member<std::uint32_t>(*this, name, Presence::optional), into);
}
Status RecordReader::u64(std::string_view name, Presence presence, std::uint64_t& into) const {
  return keep(unsigned_member<std::uint64_t>(*this, name, presence), into);
}
Status RecordReader::u64(std::string_view name, std::optional<std::uint64_t>& into) const {
  return keep(unsigned_member<std::uint64_t>(*this, name, Presence::optional), into);
}

Result<std::string> text_of(std::string_view name, const Value& value) {
  if (!value.is_string()) return fail(wrong_type(name, "a string"));
  return value.get<std::string>();
}

Result<std::uint64_t> unsigned_of(std::string_view name, const Value& value, std::uint64_t max) {
  // nlohmann keeps a number written with a fraction or an exponent, and one
  // beyond 64 bits, as a float: none of them is a whole number here.
  if (!value.is_number_integer()) return fail(wrong_type(name, "an unsigned integer"));
  auto out_of_range = [&](const std::string& number) {
    return fail("invalid value for field `" + std::string(name) + "`: " + number + " is out of range for " +
                (max == u32_max ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer"));
  };
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > max) return out_of_range(std::to_string(number));
    return number;
  }
  const auto number = value.get<std::int64_t>();
  // The sign is tested before the cast, because -1 would turn into 18446744073709551615 and pass
  // when `max` is the 64-bit maximum.
  if (number < 0 || static_cast<std::uint64_t>(number) > max) return out_of_range(std::to_string(number));
  return static_cast<std::uint64_t>(number);
}

Result<std::size_t> enum_of(std::string_view name, const Value& value, std::span<const std::string_view> names) {
  const std::string* variant = nullptr;
  // Accepts `"name"` and `{"name":null}` alike. The size test comes before begin() is
  // dereferenced, so an empty object falls through to the type failure. `variant` points at the
  // string inside `value`, so nothing is copied.
  if (value.is_string()) {
    variant = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    variant = &value.begin().key();
  } else {
    return fail(wrong_type(name, "a variant name"));
  }
  // The match is exact and case-sensitive, and a name listed twice gives its first index.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *variant) return i;
  return fail("unknown variant `" + *variant + "` for field `" + std::string(name) + "`, expected one of " +
              quoted_list(names));
}

}  // namespace kestrune::json
