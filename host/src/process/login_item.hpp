// The login item: a per-user LaunchAgent property list that starts the
// desktop application in the menu bar when the user logs in, its launchd
// registration and its state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace login_item {

// What the login item looks like from outside.
struct ItemStatus {
  enum class Kind { plist_missing, loaded, failed };
  Kind kind = Kind::plist_missing;
  std::string detail;  // the failure text when failed, else empty
};

// The login item launchd label, or the data root's failure text.
kestrune::Result<std::string> label();

// HOME/Library/LaunchAgents/<label>.plist.
kestrune::Result<std::filesystem::path> plist_path();

// "&", "<", ">" and the double quote as XML entities; nothing else changes.
std::string xml_escape(std::string_view text);

// The program path as display text followed by the arguments unchanged.
std::vector<std::string> expected_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// The property list text; refuses a program path, argument or data root
// holding NUL, carriage return or line feed.
kestrune::Result<std::string> render_plist(std::string_view label, const std::filesystem::path& program,
                                           const std::vector<std::string>& args);

// The ProgramArguments of a property list found by text search, or nullopt
// when a marker is missing.
std::optional<std::vector<std::string>> current_program_arguments(std::string_view plist_text);

// A failing tool's standard error as one short detail text.
std::string trimmed_stderr(std::string_view stderr_bytes);

// The user id as `id -u` prints it.
kestrune::Result<std::string> user_id();

// Missing, loaded in the user's launchd domain, or failed with a detail.
ItemStatus status();

// Registers the property list in the user's launchd domain.
kestrune::Status bootstrap(const std::filesystem::path& plist);

// Removes the registration; succeeds whatever launchd answers.
kestrune::Status bootout();

// Writes the property list for this program and registers it.
kestrune::Status install(const std::filesystem::path& program, const std::vector<std::string>& args);

// Removes the registration and the property list; a missing file is fine.
kestrune::Status uninstall();

// Rewrites an existing property list whose program arguments differ and
// registers it unless it is loaded; true when it rewrote the file.
kestrune::Result<bool> migrate(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace login_item
