/*
 * Converts the Service update state to and from JSON and moves it between phases. Reading goes
 * through read_members, where a missing member keeps its default; a record reported by another
 * process takes the same path and is then passed through within_bounds. A finished check is folded
 * in by checked, and begin_apply and can_auto_apply_shell then decide from the phase and flags it
 * left behind. The name tables are tied by position to the enum and to the JSON member order, so a
 * change to one has to be made in the others too.
 */
#include "foundation/service_update_record.hpp"

#include <array>
#include <chrono>
#include <functional>

#include "base/clock.hpp"
#include "base/json_record.hpp"

namespace service_update {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Presence;
using kestrune::json::Value;

// phase_text indexes this with the enum's number and phase_from_json casts the found index back,
// so the order must match UpdatePhase: applying is 4, and entry 4 is "applying".
constexpr std::array<std::string_view, 6> phase_names = {"idle", "checking", "available",
                                                         "current", "applying", "failed"};

// The members in the order of the JSON form.
constexpr std::array<std::string_view, 13> member_names = {
    "phase",           "available",       "version", "commit",          "built_at",
    "current_version", "current_commit",  "checked_at", "error",        "can_self_update",
    "install_managed_by", "blocking_agent_upgrade", "coexisting"};

// Both branches are made a Value so that the conditional has one type. An absent text becomes
// null, while a present but empty one stays an empty string.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// What the daemon stores in the record: a release's or a bundle's version,
// a commit, a build time and the decimal seconds of a check. Longer texts
// only come from elsewhere, and the record rides in every status document.
constexpr std::size_t max_version_chars = 64;
constexpr std::size_t max_commit_chars = 64;
constexpr std::size_t max_time_chars = 64;
// Twenty digits are enough for the largest unsigned 64-bit number, 18446744073709551615.
constexpr std::size_t max_seconds_chars = 20;
constexpr std::string_view digits = "0123456789";
constexpr std::string_view hex_digits = "0123456789abcdefABCDEF";
constexpr std::string_view time_chars = "0123456789-:.+TZtz";

std::string out_of_bounds(std::string_view name, std::string_view expected) {
  return "invalid value for field `" + std::string(name) + "`: expected " + std::string(expected);
}

// Empty, or groups of digits joined by "."; no group empty.
bool is_version(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > max_version_chars) return false;
  for (;;) {
    // Each pass takes the text up to the next dot, or all of it when find gives npos. "1.20.3"
    // yields "1", "20" and "3" and passes; "1..2" yields an empty second group and fails.
    const auto dot = text.find('.');
    const std::string_view group = text.substr(0, dot);
    if (group.empty() || group.find_first_not_of(digits) != std::string_view::npos) return false;
    if (dot == std::string_view::npos) return true;
    // A trailing dot leaves an empty text here, so "1." fails on the next pass through the
    // empty-group test and not through the empty-text rule above the loop.
    text.remove_prefix(dot + 1);
  }
}

// Empty text passes, because find_first_not_of finds nothing in it. That lets a record with no
// known commit through.
bool only_of(std::string_view text, std::string_view allowed, std::size_t max_chars) {
  return text.size() <= max_chars && text.find_first_not_of(allowed) == std::string_view::npos;
}

// Checks the versions, commits and times in member order and stops at the first one out of bounds,
// so the error names a single member. Absent optional times are skipped.
kestrune::Status within_bounds(const ServiceUpdateSnapshot& s) {
  constexpr std::string_view version = "a version of dot-separated numbers of at most 64 characters";
  constexpr std::string_view commit = "a hexadecimal commit of at most 64 characters";
  constexpr std::string_view time = "a UTC time of at most 64 characters";
  constexpr std::string_view seconds = "decimal seconds of at most 20 digits";
  if (!is_version(s.version)) return fail(out_of_bounds("version", version));
  if (!only_of(s.commit, hex_digits, max_commit_chars)) return fail(out_of_bounds("commit", commit));
  if (s.built_at && !only_of(*s.built_at, time_chars, max_time_chars)) return fail(out_of_bounds("built_at", time));
  if (!is_version(s.current_version)) return fail(out_of_bounds("current_version", version));
  if (!only_of(s.current_commit, hex_digits, max_commit_chars)) return fail(out_of_bounds("current_commit", commit));
  if (s.checked_at && !only_of(*s.checked_at, digits, max_seconds_chars))
    return fail(out_of_bounds("checked_at", seconds));
  return {};
}

// Every member may be missing and keeps its default then, so an array may
// stop anywhere.
Status read_members(const kestrune::json::RecordReader& r, ServiceUpdateSnapshot& s) {
  constexpr Presence d = Presence::defaulted;
  auto phase = r.member("phase", d);
  if (!phase) return fail(phase.error());
  // A null pointer is the defaulted case: s.phase then keeps the value it came with. The phase is
  // read by hand because it needs the name lookup, which the plain flag and text readers do not
  // do.
  if (*phase != nullptr) {
    auto read = phase_from_json(**phase);
    if (!read) return fail(read.error());
    s.phase = *read;
  }
  // The braced list runs its reads from left to right, and all of them run before first_failure is
  // called. Members after a bad one may therefore already be written, so s must not be used when
  // this fails.
  return kestrune::json::first_failure({r.flag("available", d, s.available), r.text("version", d, s.version),
                             r.text("commit", d, s.commit), r.text("built_at", s.built_at),
                             r.text("current_version", d, s.current_version),
                             r.text("current_commit", d, s.current_commit), r.text("checked_at", s.checked_at),
                             r.text("error", s.error), r.flag("can_self_update", d, s.can_self_update),
                             r.text("install_managed_by", d, s.install_managed_by),
                             r.flag("blocking_agent_upgrade", d, s.blocking_agent_upgrade),
                             r.flag("coexisting", d, s.coexisting)});
}

}  // namespace

// The number is used as an index without a range check, so the argument must be one of the
// declared enumerators.
std::string_view phase_text(UpdatePhase phase) { return phase_names[static_cast<std::size_t>(phase)]; }

Result<UpdatePhase> phase_from_json(const Value& value) {
  auto index = kestrune::json::enum_of("phase", value, phase_names);
  if (!index) return fail(index.error());
  return static_cast<UpdatePhase>(*index);
}

// ordered_json keeps insertion order, so the pairs must follow member_names; the array form is
// read by that same order.
nlohmann::ordered_json ServiceUpdateSnapshot::to_json() const {
  return nlohmann::ordered_json{{"phase", phase_text(phase)},
               {"available", available},
               {"version", version},
               {"commit", commit},
               {"built_at", optional_text(built_at)},
               {"current_version", current_version},
               {"current_commit", current_commit},
               {"checked_at", optional_text(checked_at)},
               {"error", optional_text(error)},
               {"can_self_update", can_self_update},
               {"install_managed_by", install_managed_by},
               {"blocking_agent_upgrade", blocking_agent_upgrade},
               {"coexisting", coexisting}};
}

Result<ServiceUpdateSnapshot> ServiceUpdateSnapshot::from_json(const Value& value) {
  return kestrune::json::read_record<ServiceUpdateSnapshot>(value, member_names, 0, read_members);
}

// The types are checked first, because within_bounds works on the filled fields. A wrong type is
// therefore reported ahead of a member that is out of bounds.
Result<ServiceUpdateSnapshot> ServiceUpdateSnapshot::from_reported_json(const Value& value) {
  auto read = from_json(value);
  if (!read) return read;
  if (auto bounded = within_bounds(*read); !bounded) return fail(bounded.error());
  return read;
}

void ServiceUpdateSnapshot::checked(Result<ServiceUpdateSnapshot> outcome) {
  // The new snapshot brings its own phase, `checked_at` and `error`, so nothing of an earlier
  // failure survives a successful check.
  if (outcome) {
    *this = std::move(*outcome);
    return;
  }
  phase = UpdatePhase::failed;
  // The qualified name is needed: inside the class, plain checked_at is the data member and hides
  // the free function. The result is empty if the clock reads before the epoch.
  checked_at = service_update::checked_at();
  error = std::move(outcome.error());
}

Status ServiceUpdateSnapshot::begin_apply() {
  // The phase need not be available: a failed check keeps `available` and `can_self_update`, so an
  // update found earlier can still be applied from phase failed. The test comes before any write,
  // which leaves the record unchanged on refusal.
  if (!available || !can_self_update || phase == UpdatePhase::checking || phase == UpdatePhase::applying)
    return fail(std::string("no installable update available, or an update is already in progress"));
  phase = UpdatePhase::applying;
  error.reset();
  return {};
}

bool ServiceUpdateSnapshot::can_auto_apply_shell(bool auto_update_service, std::size_t live_agent_slots,
                                                 bool agent_upgrade_idle,
                                                 const std::optional<std::string>& last_auto_commit) const {
  // Stricter than begin_apply: the phase must be exactly available, so a failed update is not
  // retried automatically. Zero or one live slot passes, two do not. An empty commit is refused,
  // since it could not be told apart from the last automatic one.
  constexpr std::size_t max_live_slots = 2;
  return auto_update_service && available && can_self_update && phase == UpdatePhase::available &&
         agent_upgrade_idle && live_agent_slots < max_live_slots && !commit.empty() &&
         (!last_auto_commit || *last_auto_commit != commit);
}

std::optional<std::string> checked_at() {
  const auto since_epoch = kestrune::real_time().wall().time_since_epoch();
  // Tested before the cast to seconds, which truncates toward zero: half a second before the epoch
  // would otherwise come out as "0".
  if (since_epoch.count() < 0) return std::nullopt;
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace service_update
