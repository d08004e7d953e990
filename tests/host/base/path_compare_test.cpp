// Paths compared by their components: "." and repeated or trailing
// separators make no difference; whether the root does depends on the
// question.
#include "base/path_compare.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using kestrune::path_at_or_below;
using kestrune::path_components;
using kestrune::same_path_components;

TEST(PathCompare, components_leave_out_dots_empty_parts_and_the_root) {
  EXPECT_EQ(path_components("/a/./b//c/"), (std::vector<std::string>{"a", "b", "c"}));
  // The root is no component, so a relative and an absolute path with the same parts give equal
  // lists.
  EXPECT_EQ(path_components("a/b"), path_components("/a/b"));
  EXPECT_TRUE(path_at_or_below("/tmp/./x/y", "/tmp/"));
  EXPECT_TRUE(path_at_or_below("/tmp", "/tmp/."));
  // Whole components are compared: the text starts with "/tmp", but "tmpx" is not "tmp".
  EXPECT_FALSE(path_at_or_below("/tmpx/y", "/tmp"));
  EXPECT_FALSE(path_at_or_below("/", "/tmp"));
}

// Here the root matters: "/" and the empty path both lack components, yet they must differ.
TEST(PathCompare, same_components_count_the_root) {
  struct Case {
    std::filesystem::path a, b;
    bool same;
  };
  const Case cases[] = {
      {"/Applications", "/Applications/", true},
      {"/Applications", "//Applications/./", true},
      {"/home/u/./.kestrune", "/home/u/.kestrune", true},
      {"Applications", "/Applications", false},
      {"home/u/.kestrune", "/home/u/.kestrune", false},
      {"/Applications", "/Applications/x", false},
      {"/", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " ~ " << c.b;
    // Asked both ways round, since a comparison that ended with the shorter path would accept
    // "/Applications" against "/Applications/x" in one order.
    EXPECT_EQ(same_path_components(c.b, c.a), c.same) << c.b << " ~ " << c.a;
  }
}

}  // namespace
