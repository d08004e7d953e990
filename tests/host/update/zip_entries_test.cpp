// The entries of a Service update archive, read from the zip's central
// directory by our own code, and the check that none can land outside the
// extraction directory.
#include "update/zip_entries.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Writes a zip of `entries` ([name, is_link] pairs) with Python's zipfile;
// `zip64` writes each entry with 64-bit sizes.
fs::path make_zip(const fs::path& dir, const nlohmann::json& entries, bool zip64 = false) {
  // Each call in the same directory reuses this path, and Python's "w" mode truncates it, so the
  // zip64 pass replaces the archive that got trailing bytes in the pass before.
  const fs::path zip = dir / "archive.zip";
  // A zip entry keeps its Unix mode in the top 16 bits of external_attr, hence the shift: 0o120777
  // marks a symbolic link, 0o100644 a regular file.
  const char* script = R"(
import json, sys, zipfile
out, entries, zip64 = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3] == "1"
with zipfile.ZipFile(out, "w") as z:
    for name, link in entries:
        info = zipfile.ZipInfo(name)
        info.external_attr = (0o120777 if link else 0o100644) << 16
        if zip64:
            with z.open(info, "w", force_zip64=True) as f:
                f.write(b"x")
        else:
            z.writestr(info, "target" if link else "x")
)";
  const auto made = run_program({python(), "-c", script, zip.string(), entries.dump(), zip64 ? "1" : "0"});
  // ASSERT_EQ would need a function returning void, so a failed script is only recorded here, with
  // its stderr, and the caller still gets the path.
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return zip;
}

TEST(ZipEntries, reads_names_and_links_from_the_central_directory) {
  TempDir dir;
  for (const bool zip64 : {false, true}) {
    const fs::path zip = make_zip(dir.path(),
                              nlohmann::json::array({nlohmann::json::array({"App.app/Contents/Info.plist", false}),
                                                     nlohmann::json::array({"App.app/Current", true})}),
                              zip64);
    // Bytes after the archive, as some writers leave, do not hide it.
    if (!zip64) {
      // Append mode keeps the archive intact and moves its end record away from the end of the
      // file, so the reader has to search backwards for it.
      std::ofstream(zip, std::ios::app) << "trailing junk";
    }
    const auto entries = update::read_zip_entries(zip);
    // This stops the test before the dereferences below if reading failed.
    ASSERT_EQ(error_of(entries), "") << zip64;
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "App.app/Contents/Info.plist");
    EXPECT_FALSE((*entries)[0].link);
    EXPECT_EQ((*entries)[1].name, "App.app/Current");
    EXPECT_TRUE((*entries)[1].link);
  }
  // The text is longer than the 22 bytes of a minimal end record, so the length alone cannot
  // explain the refusal.
  write_file(dir / "garbage.zip", "not a zip at all, and long enough to hold an end record");
  EXPECT_EQ(error_of(update::read_zip_entries(dir / "garbage.zip")), "update archive is not a zip archive");
  EXPECT_FALSE(update::read_zip_entries(dir / "missing.zip"));
}

TEST(ZipEntries, refuses_entries_that_could_land_outside) {
  // Links are compared by whole path components: "link" does not cover "linked/x", but it does
  // cover "./link/x" and "Link" covers "link/x". In "a/../../x" the first ".." returns to the root
  // and the second leaves it. The NUL case passes a length of 3 because a plain literal would end
  // at "a".
  const struct {
    const char* what;
    std::vector<update::ZipEntry> entries;
    bool safe;
  } cases[] = {
      {"a bundle with a link to a sibling",
       {{"A.app/Contents/Versions/A/x", false}, {"A.app/Contents/Versions/Current", true}, {"./A.app/y", false}},
       true},
      {"a link beside a name it prefixes", {{"link", true}, {"linked/x", false}}, true},
      {"absolute", {{"/tmp/x", false}}, false},
      {"absolute with a backslash", {{"\\tmp\\x", false}}, false},
      {"a drive", {{"C:/x", false}}, false},
      {"parent", {{"a/../../x", false}}, false},
      {"parent behind a backslash", {{"a\\..\\..\\x", false}}, false},
      {"through a link", {{"link", true}, {"link/x", false}}, false},
      {"through a link with a dot", {{"link", true}, {"./link/x", false}}, false},
      {"through a link with inner dots and slashes", {{"a/./link", true}, {"a//link/./x", false}}, false},
      {"through a link listed after it", {{"link/x", false}, {"link", true}}, false},
      {"through a link of other case", {{"Link", true}, {"link/x", false}}, false},
      {"a NUL in a name", {{std::string("a\0b", 3), false}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::check_zip_entries(c.entries).has_value(), c.safe) << c.what;
  }
}

}  // namespace
