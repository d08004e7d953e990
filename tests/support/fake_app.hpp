// A fake application bundle around the test program `fake_gui`.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Creates <dir>/<name>.app with Contents/Info.plist naming <name> as its
// CFBundleExecutable and a copy of the `fake_gui` test program as
// Contents/MacOS/<name>. Returns the bundle path.
std::filesystem::path make_fake_app(const std::filesystem::path& dir, const std::string& name);

// The property list text of a bundle whose CFBundleExecutable is `executable`.
std::string info_plist(const std::string& executable);

}  // namespace testsupport
