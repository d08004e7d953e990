// A bound on how deeply a TOML text nests, checked on the text itself.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.hpp"

namespace kestrune::toml_bounds {

// The deepest nesting accepted in any TOML we read: every component of a
// dotted key or table header, every inline table and every array counts one
// level. A TOML reader builds one table per key component and walks them
// recursively, so a header such as `[a.a.a…]` with tens of thousands of
// components overflows its stack; such a text is refused before it is
// parsed, as JSON is refused past its depth.
constexpr std::size_t max_nesting = 128;

// Succeeds when no key, table header, inline table or array of `text` nests
// deeper than `max_nesting`; otherwise a description naming the line. Syntax
// errors are left to the TOML reader.
Status check(std::string_view text);

}  // namespace kestrune::toml_bounds
