// The desktop application's own notices: what it writes on standard error
// also lands in logs/desktop.log in the data root, where the user finds the
// service's logs, since a program started from the Dock or at login has no
// terminal to show standard error.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/service_log.hpp"

namespace notice_log {

// logs/desktop.log in the data root.
std::filesystem::path path(const std::filesystem::path& data_root);

// Writes the message and a line feed to standard error, and appends it as
// one record (the service log's form) to the application's log. The log is
// private (0600), never reached through a link, and kept below 1 MiB by
// moving a full file to desktop.log.1. Never fails: a log that cannot be
// written loses the record.
void notice(const std::filesystem::path& data_root, service_log::Level level, std::string_view category,
            std::string_view message) noexcept;

// The prefix and the text as one line on standard error only, written at
// once so lines of different threads never interleave.
void print_line(std::string_view prefix, std::string_view text = {}) noexcept;

}  // namespace notice_log
