// The shell update helper's outputs: the outcome line and the result file,
// and which command lines it takes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "foundation/layout.hpp"
#include "support/test_support.hpp"
#include "update/shell_update_helper.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using kestrune::json::Value;

kestrune::Result<service_update::AgentIdentities> no_agents(const fs::path&) {
  return service_update::AgentIdentities{};
}

TEST(ShellUpdateHelper, outcome_line_is_one_compact_object_with_result_or_error) {
  const Value result = {{"version", "2.3.5"}, {"gui_handoff", "no_gui"}, {"previous_version", "2.3.4"}};
  EXPECT_EQ(service_update::outcome_line(result),
            R"({"result":{"gui_handoff":"no_gui","previous_version":"2.3.4","version":"2.3.5"}})");
  EXPECT_EQ(service_update::outcome_line(kestrune::fail("bad \"archive\"")), R"({"error":"bad \"archive\""})");
}

TEST(ShellUpdateHelper, only_the_apply_flag_as_first_argument_runs_the_helper) {
  const std::vector<std::vector<std::string>> others = {
      {"kestrune-desktop-hostd"},
      {"kestrune-desktop-hostd", "--version", "--apply-service-update"},
      {"kestrune-desktop-hostd", "--apply-service-update=1"},
  };
  for (const auto& args : others) EXPECT_FALSE(service_update::run_if_requested(args, &no_agents)) << args.size();
}

TEST(ShellUpdateHelper, result_file_is_written_only_directly_in_run) {
  TempDir root;
  const fs::path run = layout::run_dir(root.path());
  struct Case {
    fs::path file;
    bool written;
  };
  const Case cases[] = {
      {run / "result.json", true},
      {run / "." / "dot.json", true},
      {run / "sub" / "result.json", false},
      {root / "result.json", false},
      {run / ".." / "run-sibling.json", false},
  };
  for (const Case& c : cases) {
    ScopedEnv named(std::string(service_update::result_file_variable), c.file.string());
    fs::create_directories(run / "sub");
    service_update::write_result_file(root.path(), R"({"error":"x"})");
    EXPECT_EQ(fs::exists(c.file), c.written) << c.file;
    if (!c.written) continue;
    EXPECT_EQ(read_file(c.file), R"({"error":"x"})");
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Nothing but the results: no temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(run)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dot.json", "result.json", "sub"}));
}

}  // namespace
