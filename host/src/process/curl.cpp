/*
 * Turns a download request into a curl command that is not started yet, adding size and retry
 * options only on request.
 */
#include "process/curl.hpp"

#include <filesystem>

#include "platform/tool_paths.hpp"

namespace curl {

owned_command::Command get(const Get& request) {
  owned_command::Command command{std::filesystem::path(platform::tools::curl)};
  command.args({"--fail", "--location", "--silent", "--show-error", "--max-time", std::string(request.max_time_seconds)});
  if (request.max_bytes) command.args({"--max-filesize", std::to_string(*request.max_bytes)});
  // The same number limits one attempt and the time in which retries may start.
  if (request.retries != "0")
    command.args({"--retry", std::string(request.retries), "--retry-connrefused", "--retry-max-time",
                  std::string(request.max_time_seconds)});
  command.arg(request.url);
  return command;
}

}  // namespace curl
