// Fixtures that cost many outside-tool runs to make (certificate chains,
// sealed bundles, packed releases), made once per build tree and shared by
// every test process: ctest runs each test case as a process of its own, so
// a cache inside one process would never be hit.
//
// An entry is a directory under <build tree>/test-cache. It appears whole or
// not at all: its maker fills a private directory, which is then renamed
// into place; of two processes that make one entry at once, the one that
// loses the race throws its copy away. Entries are read-only: a test copies
// (never links) what it may change. An entry unused for an hour whose key
// has been made again from other inputs is removed; the whole cache may be
// removed whenever no test runs.
#pragma once

#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

namespace testsupport {

// The entry for `what` made from `inputs`, made by `make` (which fills the
// empty directory it is given) when there is none yet. `what` names the
// fixture and every argument it is made with; `inputs` fingerprints what it
// is made from (see input_fingerprint), so that a changed input never meets
// a stale entry. The source file of the caller joins the inputs: a changed
// maker makes a new entry too. Throws what `make` throws.
std::filesystem::path cached(const std::string& what, const std::string& inputs,
                             const std::function<void(const std::filesystem::path&)>& make,
                             std::source_location caller = std::source_location::current());

// The same in the cache at `root` instead of the build tree's.
std::filesystem::path cached_in(const std::filesystem::path& root, const std::string& what, const std::string& inputs,
                                const std::function<void(const std::filesystem::path&)>& make,
                                std::source_location caller = std::source_location::current());

// The size and modification time of each file, without reading it; throws
// when one is missing.
std::string input_fingerprint(const std::vector<std::filesystem::path>& files);

// The same for the shared libraries of the build tree (none where the layers
// are linked into the programs): a program of the build runs them.
std::string build_libraries_fingerprint();

}  // namespace testsupport
