#include "upgrade/release.hpp"

#include "foundation/build_settings.hpp"

namespace agent_update {

std::string_view platform_name() { return build_settings::agent_platform; }

std::string archive_filename(std::string_view platform, std::string_view commit) {
  std::string name = "kestrune-agent_";
  name.append(platform).append("_").append(commit).append(".tar.gz");
  return name;
}

upgrade_status::PendingAgentRelease pending_release(const Release& release) {
  // Releases built without a tag carry "---" in its place.
  const bool untagged = release.tag.empty() || release.tag == "---";
  return {.version = untagged ? release.commit : release.tag, .commit = release.commit, .built_at = release.built_at};
}

}  // namespace agent_update
