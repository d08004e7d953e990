// The desktop application's own log of its notices.
#include "notice_log.hpp"

#include <sys/stat.h>

#include "base/json.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using service_log::Level;

// Reads the log as one JSON value per line, in file order, so the index in the result is the order
// in which the notices were written. The newline that ends the last record adds no empty entry,
// because getline yields nothing after it.
std::vector<kestrune::json::Value> records(const fs::path& file) {
  std::vector<kestrune::json::Value> out;
  std::istringstream lines(testsupport::read_file(file));
  for (std::string line; std::getline(lines, line);) out.push_back(kestrune::json::Value::parse(line));
  return out;
}

TEST(NoticeLog, a_notice_goes_to_standard_error_and_to_a_private_log_under_logs) {
  testsupport::TempDir root;
  testing::internal::CaptureStderr();
  // The tab separates the two outputs: standard error shows the text as given, while the record
  // below holds "first line" with a space in its place.
  notice_log::notice(root.path(), Level::warn, "launch", "first\tline");
  notice_log::notice(root.path(), Level::error, "quit", "second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "first\tline\nsecond\n");

  const fs::path file = root / "logs" / "desktop.log";
  EXPECT_EQ(notice_log::path(root.path()), file);
  const auto written = records(file);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["level"], "warn");
  EXPECT_EQ(written[0]["source"], "launch");
  EXPECT_EQ(written[0]["message"], "first line");
  EXPECT_TRUE(written[0]["time"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(written[1]["level"], "error");
  EXPECT_EQ(written[1]["message"], "second");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits along with the nine permission bits, so anything
  // beyond owner read and write fails the comparison.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(NoticeLog, a_link_in_the_logs_place_is_never_written_through) {
  testsupport::TempDir root;
  fs::create_directories(root / "logs");
  testsupport::write_file(root / "elsewhere", "keep");
  // The target exists and has known content, so a write that followed the link would change
  // "keep".
  fs::create_symlink(root / "elsewhere", root / "logs" / "desktop.log");
  testing::internal::CaptureStderr();
  notice_log::notice(root.path(), Level::warn, "launch", "notice");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "notice\n");
  EXPECT_EQ(testsupport::read_file(root / "elsewhere"), "keep");
}

TEST(NoticeLog, a_full_log_moves_aside_and_a_new_one_starts) {
  testsupport::TempDir root;
  fs::create_directories(root / "logs");
  const fs::path file = root / "logs" / "desktop.log";
  // 1,048,566 letters and a newline make 1,048,567 bytes, nine short of 1 MiB. A JSON record with
  // a level, source, message and time is longer than nine bytes, so the next notice would cross
  // that size.
  testsupport::write_file(file, std::string(1024 * 1024 - 10, 'x') + "\n");
  ::chmod(file.c_str(), 0600);
  testing::internal::CaptureStderr();
  notice_log::notice(root.path(), Level::warn, "launch", "after the cap");
  (void)testing::internal::GetCapturedStderr();
  // The old file keeps its exact size, 1,048,576 - 9, which shows that it was moved before the new
  // record was written and that nothing was appended to it.
  EXPECT_EQ(fs::file_size(root / "logs" / "desktop.log.1"), 1024u * 1024u - 9u);
  const auto written = records(file);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["message"], "after the cap");
}

}  // namespace
