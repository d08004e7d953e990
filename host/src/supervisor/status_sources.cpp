/*
 * Turns a generation into a self-contained status source and later tells whether that source still
 * holds. Capturing copies the facts and, when there is a channel, takes its status connection with
 * the change counter and open or failed state of that moment. Refreshing reads only those two
 * again, and the currency check compares them with the live connection.
 */
#include "supervisor/status_sources.hpp"

#include "base/text.hpp"
#include "supervisor/generation.hpp"

namespace supervisor::status {
namespace {

using kestrune::json::Value;

constexpr std::string_view unknown_version = "unknown";
// A release tag that means "no tag".
constexpr std::string_view placeholder_tag = "---";

// The result points into the record, so it must not outlive it; null without a record.
const Value* member_path(const std::optional<Value>& record, std::initializer_list<std::string_view> keys) {
  return record ? kestrune::json::member_at(*record, keys) : nullptr;
}

ConnectionState state_of(const rpc::StatusConnection& connection) {
  return connection.connection().failed() ? ConnectionState::closed : ConnectionState::connected;
}

}  // namespace

std::string record_version(const std::optional<Value>& record) {
  const Value* commit = member_path(record, {"agent", "version", "commit"});
  return commit != nullptr && commit->is_string() ? commit->get<std::string>() : std::string(unknown_version);
}

// A tag of " v2 " gives "v2"; a missing or non-string tag, or "---" with spaces around it, gives
// an empty string.
std::string record_tag(const std::optional<Value>& record) {
  const Value* tag = member_path(record, {"agent", "version", "tag"});
  if (tag == nullptr || !tag->is_string()) return {};
  const std::string_view trimmed = kestrune::text::trim(tag->get_ref<const std::string&>());
  if (trimmed == placeholder_tag) return {};
  return std::string(trimmed);
}

GenerationSource GenerationSource::capture(const Generation& generation) {
  GenerationSource source;
  source.slot = generation.slot;
  source.version = record_version(generation.record);
  source.tag = record_tag(generation.record);
  source.exit_text = generation.exit_text;
  source.instance_id = generation.instance_id;
  source.identity = generation.recorded;
  if (generation.channel) {
    // The channel's identity replaces the recorded one set above, which stays when the channel has
    // none.
    if (generation.channel->identity()) source.identity = *generation.channel->identity();
    source.connection = generation.channel->status_connection();
    // The counter is read before the state, so a change between the two reads leaves an old
    // counter and the source counts as outdated.
    source.captured_revision = source.connection->connection().status_changes();
    source.state = state_of(*source.connection);
  }
  return source;
}

// Without a connection the state stays none, so refreshing and the currency check pass over this
// source.
GenerationSource GenerationSource::recorded(layout::Slot slot, process_identity::ProcessIdentity identity) {
  GenerationSource source;
  source.slot = slot;
  source.version = std::string(unknown_version);
  source.identity = std::move(identity);
  return source;
}

GenerationSource GenerationSource::refreshed() const {
  GenerationSource copy = *this;
  if (copy.state != ConnectionState::none && copy.connection) {
    copy.captured_revision = copy.connection->connection().status_changes();
    copy.state = state_of(*copy.connection);
  }
  return copy;
}

SnapshotSources SnapshotSources::refreshed() const {
  SnapshotSources copy;
  copy.current_slot = current_slot;
  copy.error = error;
  for (const GenerationSource& source : sources) copy.sources.push_back(source.refreshed());
  return copy;
}

bool SnapshotSources::is_current() const {
  for (const GenerationSource& source : sources) {
    // Nothing to compare here, so a set without connections is always current.
    if (source.state == ConnectionState::none || !source.connection) continue;
    const rpc::Connection& connection = source.connection->connection();
    if (connection.status_changes() != source.captured_revision) return false;
    // Checked besides the counter, so a source captured as connected is outdated once its
    // connection fails, even if the counter still matches.
    if (connection.failed() != (source.state == ConnectionState::closed)) return false;
  }
  return true;
}

}  // namespace supervisor::status
