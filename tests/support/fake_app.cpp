/*
 * Builds a minimal application bundle on disk, its property list naming the same file that the
 * program is copied to.
 */
#include "support/fake_app.hpp"

#include "support/test_support.hpp"

namespace testsupport {

std::string info_plist(const std::string& executable) {
  // `executable` goes into the XML unescaped, so it must not contain `&` or `<`.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" + executable + "</string>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>com.kestrune.example.desktop</string>\n"
         "</dict>\n</plist>\n";
}

std::filesystem::path make_fake_app(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path bundle = dir / (name + ".app");
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  write_file(bundle / "Contents" / "Info.plist", info_plist(name));
  // Overwriting lets the same bundle be made twice in one directory; without it the second copy
  // would throw.
  std::filesystem::copy_file(test_program("fake_gui"), bundle / "Contents" / "MacOS" / name,
                             std::filesystem::copy_options::overwrite_existing);
  return bundle;
}

}  // namespace testsupport
