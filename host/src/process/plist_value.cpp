#include "process/plist_value.hpp"

#include "base/text.hpp"
#include "platform/tool_paths.hpp"
#include "process/owned_command.hpp"

namespace update {

kestrune::Result<std::string> plist_value(const std::filesystem::path& plist, std::string_view key) {
  owned_command::Command command{std::filesystem::path(platform::tools::plist_buddy)};
  command.arg("-c").arg("Print :" + std::string(key)).arg(plist.string());
  // A short local tool: run to its end, as the platform's own tools are.
  auto output = command.output();
  if (!output) return kestrune::fail(kestrune::failure("failed to read bundle metadata", output.error()));
  if (!output->status.success()) return kestrune::fail("update archive is missing " + std::string(key));
  return std::string(kestrune::text::trim(kestrune::text::utf8_lossy(output->out)));
}

}  // namespace update
