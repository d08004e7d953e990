// Where the outside tools are. Fixed at build time, never taken from the
// environment: the environment must not choose which program runs.
#pragma once

#include <string_view>

namespace platform::tools {

#ifdef KESTRUNE_STANDIN_DIR
// The compiler joins adjacent string literals, so `name` must be a literal and the directory macro
// a quoted string; a variable would not compile. This build-time macro is separate from the
// environment variable of the same name that platform_linux.cpp reads at run time.
#define KESTRUNE_STANDIN(name) KESTRUNE_STANDIN_DIR "/" name
#else
// With no directory set by the build, KESTRUNE_STANDIN("open") becomes
// "/usr/libexec/kestrune/standins/open".
#define KESTRUNE_STANDIN(name) "/usr/libexec/kestrune/standins/" name
#endif

#if defined(__APPLE__)
inline constexpr std::string_view launchctl = "/bin/launchctl";
inline constexpr std::string_view open = "/usr/bin/open";
inline constexpr std::string_view plist_buddy = "/usr/libexec/PlistBuddy";
inline constexpr std::string_view spctl = "/usr/sbin/spctl";
inline constexpr std::string_view lsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
inline constexpr std::string_view codesign = "codesign";
inline constexpr std::string_view ditto = "ditto";
inline constexpr std::string_view lipo = "lipo";
inline constexpr std::string_view sw_vers = "sw_vers";
#else
inline constexpr std::string_view launchctl = KESTRUNE_STANDIN("launchctl");
inline constexpr std::string_view open = KESTRUNE_STANDIN("open");
inline constexpr std::string_view plist_buddy = KESTRUNE_STANDIN("PlistBuddy");
inline constexpr std::string_view spctl = KESTRUNE_STANDIN("spctl");
inline constexpr std::string_view lsregister = KESTRUNE_STANDIN("lsregister");
inline constexpr std::string_view codesign = KESTRUNE_STANDIN("codesign");
inline constexpr std::string_view ditto = KESTRUNE_STANDIN("ditto");
inline constexpr std::string_view lipo = KESTRUNE_STANDIN("lipo");
inline constexpr std::string_view sw_vers = KESTRUNE_STANDIN("sw_vers");
#endif

// Tools both systems have.
inline constexpr std::string_view curl = "/usr/bin/curl";
inline constexpr std::string_view shasum = "/usr/bin/shasum";
inline constexpr std::string_view touch = "/usr/bin/touch";
inline constexpr std::string_view ps = "ps";
inline constexpr std::string_view tar = "tar";
inline constexpr std::string_view sqlite3 = "sqlite3";
inline constexpr std::string_view date = "date";
inline constexpr std::string_view id = "id";

#undef KESTRUNE_STANDIN

}  // namespace platform::tools
