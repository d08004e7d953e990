/*
 * Checks a scan of TOML text that refuses nesting beyond a fixed bound and names the line where it
 * happens. Small helpers build long dotted keys and runs of brackets; one test feeds texts that go
 * too deep, the other feeds texts that sit exactly at the bound or hold many dots and brackets
 * that do not nest.
 */
#include "base/toml_bounds.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace {

using kestrune::toml_bounds::check;
using kestrune::toml_bounds::max_nesting;

// `n` components of `part` joined by `separator`.
std::string repeat(std::string_view part, std::size_t n, std::string_view separator) {
  // Separators go only between parts, so n of 0 gives an empty string and n of 1 the bare part.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += part;
  }
  return out;
}

// Each component is one level: dotted(3) is "a.a.a", three levels deep.
std::string dotted(std::size_t n) { return repeat("a", n, "."); }

TEST(TomlBounds, refuses_every_way_of_nesting_past_the_bound) {
  const std::size_t deep = 60'000;
  // In the combined cases 100 header levels and 40 key levels make 140, over 128; with the arrays
  // it is 100, one for x and 40 more, 141.
  const std::string cases[] = {
      "[" + dotted(deep) + "]\n",
      dotted(deep) + " = 1\n",
      "[[" + dotted(deep) + "]]\n",
      "x = " + repeat("{a = ", deep, "") + "1" + repeat("}", deep, "") + "\n",
      "x = " + repeat("[", deep, "") + repeat("]", deep, "") + "\n",
      "x = {" + dotted(deep) + " = 1}\n",
      "x = [{" + dotted(deep) + " = 1}]\n",
      // Each part within the bound, together past it: a header's level carries
      // into the keys below it, and a key's into its inline value.
      "[" + dotted(100) + "]\nok = 1\n" + dotted(40) + " = 1\n",
      dotted(100) + " = {" + dotted(40) + " = 1}\n",
      "[" + dotted(100) + "]\nx = " + repeat("[", 40, "") + repeat("]", 40, "") + "\n",
  };
  for (const std::string& text : cases) {
    const auto checked = check(text);
    ASSERT_FALSE(checked.has_value()) << text.substr(0, 80);
    // Only the start is compared, because the line differs from case to case.
    EXPECT_TRUE(checked.error().starts_with("keys, tables or arrays nested deeper than 128 levels at line "))
        << checked.error();
  }
  EXPECT_EQ(testsupport::error_of(check("a = 1\n\n[" + dotted(200) + "]\n")),
            "keys, tables or arrays nested deeper than 128 levels at line 3");
}

TEST(TomlBounds, accepts_nesting_up_to_the_bound_and_dots_that_are_no_keys) {
  // A key takes a level itself: x with max_nesting - 1 arrays, or b under a header of that depth,
  // lands exactly on the bound. The last case puts a full-depth key after a long array, so levels
  // left over from the array would push it past.
  const std::string cases[] = {
      "[" + dotted(max_nesting) + "]\n",
      dotted(max_nesting) + " = 1\n",
      "[" + dotted(max_nesting - 1) + "]\nb = 1\n",
      "x = " + repeat("[", max_nesting - 1, "") + repeat("]", max_nesting - 1, "") + "\n",
      // Dots in values, strings, quoted keys and comments are no components.
      "x = [" + repeat("1.5", 1'000, ", ") + "]\n",
      "x = \"" + dotted(1'000) + "\"\n",
      "\"" + dotted(1'000) + "\" = 1\n",
      "[\"" + dotted(1'000) + "\"]\n",
      "x = '" + dotted(1'000) + "'\n",
      "x = \"\"\"\n" + dotted(1'000) + "\n[[[[\"\"\"\n",
      "x = '''\n" + dotted(1'000) + " ''\"'''\n",
      "x = \"\\\"" + repeat("[", 1'000, "") + "\"\n",
      "# " + dotted(1'000) + " [[[[ {{{{\n",
      "t = 1979-05-27T07:32:00.999999Z\n" + repeat("x" + dotted(max_nesting - 1).substr(1) + " = 1.5", 50, "\n"),
      // A multi-line array's lines are values, not keys.
      "x = [\n" + repeat("  1.25,", 500, "\n") + "\n]\n" + dotted(max_nesting) + " = 1\n",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(testsupport::error_of(check(text)), "") << text.substr(0, 80);
  }
}

}  // namespace
