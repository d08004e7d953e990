// The entries of a Service update archive (a zip file), read from its central
// directory, and the check that extracting them can write nothing outside
// the directory they are extracted into, whatever the extraction tool does.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace update {

// One entry as the archive's central directory names it.
struct ZipEntry {
  std::string name;
  bool link = false;  // its Unix mode says symbolic link
};

// The entries in central-directory order; fails on a file that is no zip
// archive or whose directory is cut short.
kestrune::Result<std::vector<ZipEntry>> read_zip_entries(const std::filesystem::path& archive);

// Succeeds when no entry is absolute, none has a ".." component and none
// lies beneath an entry that is a link ("." components and repeated "/"
// read as the file system reads them); fails naming the first that does.
kestrune::Status check_zip_entries(const std::vector<ZipEntry>& entries);

}  // namespace update
