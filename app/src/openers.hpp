// Handing the user over to the cloud web application in the browser and to
// the privacy panes of System Settings, through the system's "open" tool.
// The address to open may come from the page, so only an https origin of
// the cloud in force and three fixed panes can ever be opened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "process/command.hpp"

namespace openers {

// "https://" and the lower-cased host (with its port) of the text; path,
// query and fragment dropped, the www. and api. hosts of the built-in
// domains turned into their official web hosts.
kestrune::Result<std::string> normalize_https_origin(std::string_view text);

// The origin to open for a requested address (none or blank: the current
// origin): an official web origin, a production-cloud origin or the current
// one; anything else is refused.
kestrune::Result<std::string> resolve_cloud_web_url(const std::optional<std::string>& requested,
                                                    std::string_view current_origin);

// The "open" command for one address, with the environment the user's own
// programs would get.
owned_command::Command open_command(const std::string& address);

// Opens the resolved origin in the browser and returns it; does not wait
// for the browser.
kestrune::Result<std::string> open_cloud_web(const std::optional<std::string>& requested,
                                             const std::filesystem::path& data_root);

// Opens the privacy pane "files", "full_disk" or "privacy" of System Settings.
kestrune::Status open_permission_pane(std::string_view pane);

}  // namespace openers
