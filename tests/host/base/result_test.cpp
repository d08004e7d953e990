// The matcher that shows a failed Result's text in a failed assertion.
#include "base/result.hpp"

#include "support/test_support.hpp"

namespace {

using kestrune::Result;
using kestrune::Status;
using testsupport::Succeeded;

TEST(ResultMatcher, passes_a_value_and_names_the_failure_text_of_an_error) {
  EXPECT_THAT(Result<int>(7), Succeeded());
  EXPECT_THAT(Status(), Succeeded());

  ::testing::StringMatchResultListener listener;
  // Running the matcher by hand turns its mismatch into a plain false, so this test can pass while
  // the listener collects the explanation.
  EXPECT_FALSE(::testing::ExplainMatchResult(Succeeded(), Result<int>(kestrune::fail("settings: bad key")), &listener));
  EXPECT_EQ(listener.str(), "failed: settings: bad key");
  // A Status carries no value, but its failure must be a mismatch too.
  EXPECT_FALSE(::testing::ExplainMatchResult(Succeeded(), Status(kestrune::fail("write: disk full")), &listener));
}

}  // namespace
