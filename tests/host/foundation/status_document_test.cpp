// Reading the daemon's status document and the two update records as the
// desktop application does: required, optional and defaulted members, the
// array form, the enumeration forms, exact number types and duplicate keys.
#include <string>

#include "base/json_record.hpp"
#include "foundation/status_document.hpp"
#include "support/test_support.hpp"

namespace {

using kestrune::json::Value;
using kestrune::json::read_record_text;
using service_update::ServiceUpdateSnapshot;
using supervisor::GenerationSnapshot;
using supervisor::HostSnapshot;
using upgrade_status::AgentUpgradeSnapshot;

// The smallest document: every required member, nothing else.
Value minimal_document() {
  // The providers list may be empty but has to be there; generations is left out because it has a
  // default.
  return Value{{"service", "running"}, {"binding", "bound"}, {"account_scope", "personal"},
               {"cloud", "connected"}, {"providers", Value::array()}};
}

// The label is left out on purpose: it is a defaulted member, and another test checks that it
// reads as empty.
Value provider() { return Value{{"name", "opencode"}, {"status", "ready"}, {"available", true}, {"detail", "ok"}}; }

// Holds only what a generation needs in object form. It is returned by value, so a test can spoil
// its copy without touching the others.
Value generation() {
  return Value{{"slot", "a"}, {"version", "7e57a6e47"}, {"state", "current"}, {"providers", Value::array({provider()})}};
}

// A document with every member set, written by the daemon's own writer.
HostSnapshot full_document() {
  HostSnapshot s;
  s.service = "running";
  // The largest unsigned 32-bit value, which a signed 32-bit reading would turn negative.
  s.service_pid = 4294967295u;
  s.instance_id = "i-1";
  s.binding = "bound";
  s.account_scope = "team";
  s.cloud = "connected";
  s.providers = {{"claude", "Claude", "ready", true, "ok"}};
  s.error = "e";
  GenerationSnapshot g;
  g.slot = "b";
  g.version = "v";
  g.tag = "t";
  g.pid = 7;
  // The largest unsigned 64-bit value. Passing through a double would round it, so it comes back
  // equal only if it stays an integer all the way.
  g.uptime_seconds = 18446744073709551615u;
  g.state = "standby";
  g.own_sessions = 1;
  g.external_sessions = 2;
  g.activity_error = "slow";
  g.network_tx_bytes = 3;
  g.network_rx_bytes = 4;
  g.providers = s.providers;
  g.error = "boom";
  // The second generation leaves its optional members unset, so one document carries both the
  // filled and the empty form through the writer and reader.
  GenerationSnapshot bare;
  bare.slot = "a";
  bare.version = "w";
  bare.state = "current";
  s.generations = {g, bare};
  s.service_update.phase = service_update::UpdatePhase::applying;
  s.service_update.available = true;
  s.service_update.version = "2.4.0";
  s.service_update.built_at = "2030";
  s.service_update.checked_at = "now";
  s.service_update.error = "x";
  s.service_update.can_self_update = true;
  s.service_update.coexisting = true;
  s.agent_upgrade.phase = upgrade_status::Phase::force_applying;
  s.agent_upgrade.blocking_reason = upgrade_status::BlockingReason::detach_retry_backoff;
  s.agent_upgrade.coexisting_since = "then";
  // The upper limit again, for a counter in a nested record; one more is refused in a later test.
  s.agent_upgrade.detach_retry_count = 4294967295u;
  s.agent_upgrade.next_retry_seconds = 9;
  s.agent_upgrade.last_detach_error = "busy";
  s.agent_upgrade.pending_target = upgrade_status::PendingAgentRelease{"1.2.3", "abc", "2030"};
  s.agent_upgrade.manual_force_required = true;
  s.agent_upgrade.affected_sessions = 3;
  s.agent_upgrade.error = "late";
  s.network_traffic = supervisor::NetworkTrafficSnapshot{1, 2, 3, 4};
  return s;
}

// Reduces a refusal to its text, so that a case is a single comparison of strings.
std::string error_of_document(const Value& value) { return testsupport::error_of(HostSnapshot::from_json(value)); }

TEST(StatusDocumentRead, reads_back_what_the_daemon_writes) {
  const HostSnapshot full = full_document();
  EXPECT_EQ(HostSnapshot::from_json(full.to_json()), full);
  // The same trip through text, which also covers how numbers are printed and parsed and the check
  // for duplicate keys.
  EXPECT_EQ(read_record_text<HostSnapshot>(kestrune::json::dump(full.to_json())), full);
  // An empty snapshot must come back too: its required members have to be written even when they
  // are empty, or reading would call them missing.
  EXPECT_EQ(HostSnapshot::from_json(HostSnapshot{}.to_json()), HostSnapshot{});
}

TEST(StatusDocumentRead, missing_trailing_members_take_their_defaults) {
  auto read = HostSnapshot::from_json(minimal_document());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->generations.empty());
  EXPECT_EQ(read->service_update, ServiceUpdateSnapshot{});
  EXPECT_EQ(read->service_update.phase, service_update::UpdatePhase::idle);
  EXPECT_EQ(read->agent_upgrade, AgentUpgradeSnapshot{});
  EXPECT_EQ(read->agent_upgrade.blocking_reason, upgrade_status::BlockingReason::none);
  EXPECT_FALSE(read->network_traffic.has_value());
  EXPECT_FALSE(read->service_pid.has_value());
  EXPECT_FALSE(read->error.has_value());

  // For optional members null means the same as a missing key, so the result must equal the one
  // read without them.
  Value nulls = minimal_document();
  nulls["service_pid"] = nullptr;
  nulls["network_traffic"] = nullptr;
  nulls["error"] = nullptr;
  EXPECT_EQ(HostSnapshot::from_json(nulls), read);
}

TEST(StatusDocumentRead, unknown_keys_are_skipped_at_every_level) {
  // Unknown keys go into the document, a generation, a provider, the update record and the traffic
  // record, with values of several types including null. This lets an older application read a
  // newer daemon's document.
  Value doc = minimal_document();
  doc["from_a_newer_daemon"] = Value{{"anything", Value::array({1, "x"})}};
  Value g = generation();
  g["extra"] = nullptr;
  g["providers"][0]["extra"] = 5;
  doc["generations"] = Value::array({g});
  doc["service_update"] = Value{{"extra", true}};
  doc["network_traffic"] = Value{{"tx_bytes", 1}, {"rx_bytes", 2}, {"tx_rate_bytes_per_sec", 3},
                                 {"rx_rate_bytes_per_sec", 4}, {"extra", "x"}};
  auto read = HostSnapshot::from_json(doc);
  ASSERT_TRUE(read.has_value()) << read.error();
  // An assertion, because the lines after it index the first generation.
  ASSERT_EQ(read->generations.size(), 1u);
  // Neither the tag nor the provider's label is in the document; as defaulted texts they read as
  // empty.
  EXPECT_EQ(read->generations[0].tag, "");
  EXPECT_EQ(read->generations[0].providers[0].label, "");
  EXPECT_EQ(read->network_traffic, (supervisor::NetworkTrafficSnapshot{1, 2, 3, 4}));
}

// Each case changes one member of a valid document and names the failure.
TEST(StatusDocumentRead, refusals_name_the_member) {
  struct Case {
    const char* what;
    // The lambdas capture nothing and so convert to plain function pointers. Each call builds a
    // new document, which keeps one case's change out of the next.
    Value (*make)();
    std::string error;
  };
  const Case cases[] = {
      {"no providers, although generations may be missing",
       [] {
         Value d = minimal_document();
         d.erase("providers");
         return d;
       },
       "missing field `providers`"},
      {"negative service_pid",
       [] {
         Value d = minimal_document();
         // An integer of the wrong sign is a range error that quotes the value, not a type error.
         d["service_pid"] = -1;
         return d;
       },
       "invalid value for field `service_pid`: -1 is out of range for an unsigned 32-bit integer"},
      {"service_pid above 32 bits",
       [] {
         Value d = minimal_document();
         // 4294967296 is 2^32, one more than the largest value that full_document writes and reads
         // back.
         d["service_pid"] = 4294967296u;
         return d;
       },
       "invalid value for field `service_pid`: 4294967296 is out of range for an unsigned 32-bit integer"},
      {"service_pid with a fraction",
       [] {
         Value d = minimal_document();
         // 1.0 is a whole number but is held as a float, so it is refused by type before its value
         // counts.
         d["service_pid"] = 1.0;
         return d;
       },
       "invalid type for field `service_pid`: expected an unsigned integer"},
      {"binding of the wrong type",
       [] {
         Value d = minimal_document();
         d["binding"] = 1;
         return d;
       },
       "invalid type for field `binding`: expected a string"},
      {"generation tag null: the default is for a missing key only",
       [] {
         Value d = minimal_document();
         // The broken generation comes second, after a good one, so that the index in the message
         // is shown to be counted and not just 0.
         Value g = generation();
         g["tag"] = nullptr;
         d["generations"] = Value::array({generation(), g});
         return d;
       },
       "generations[1]: invalid type for field `tag`: expected a string"},
      {"provider without available",
       [] {
         Value d = minimal_document();
         Value p = provider();
         p.erase("available");
         d["providers"] = Value::array({p});
         return d;
       },
       "providers[0]: missing field `available`"},
      {"generations null",
       [] {
         Value d = minimal_document();
         // A missing list reads as empty, but null is not taken for a missing one.
         d["generations"] = nullptr;
         return d;
       },
       "invalid type for field `generations`: expected an array"},
      {"an agent upgrade record without phase",
       [] {
         Value d = minimal_document();
         // An empty object is enough to fail here, since the record is optional as a whole but its
         // phase is not. The member's name leads the message.
         d["agent_upgrade"] = Value::object();
         return d;
       },
       "agent_upgrade: missing field `phase`"},
      {"traffic missing a counter",
       [] {
         Value d = minimal_document();
         d["network_traffic"] = Value{{"tx_bytes", 1}, {"rx_bytes", 2}, {"tx_rate_bytes_per_sec", 3}};
         return d;
       },
       "network_traffic: missing field `rx_rate_bytes_per_sec`"},
      {"uptime beyond 64 bits reads as a float",
       [] {
         Value d = minimal_document();
         Value g = generation();
         // 2^64 is too large for any C++ integer literal here, so it is parsed from text. The
         // parser falls back to a float for it, which is why the error speaks of the type and not
         // of the range.
         g["uptime_seconds"] = Value::parse("18446744073709551616");
         d["generations"] = Value::array({g});
         return d;
       },
       "generations[0]: invalid type for field `uptime_seconds`: expected an unsigned integer"},
      {"not a record", [] { return Value("running"); }, "invalid type: expected an object or an array"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of_document(c.make()), c.error) << c.what;
}

TEST(StatusDocumentRead, a_key_given_twice_is_refused_by_name_at_any_depth) {
  // These cases start from text because a parsed object holds each key once, so the repetition
  // would be gone by then. The message gives the key alone, without the path to it, even for the
  // nested record.
  EXPECT_EQ(testsupport::error_of(read_record_text<HostSnapshot>(
                R"({"service":"a","service":"b","binding":"","account_scope":"","cloud":"","providers":[]})")),
            "duplicate key \"service\"");
  EXPECT_EQ(testsupport::error_of(read_record_text<HostSnapshot>(
                R"({"service":"a","binding":"","account_scope":"","cloud":"","providers":[],)"
                R"("service_update":{"phase":"idle","phase":"failed"}})")),
            "duplicate key \"phase\"");
  // The repetition counts even when the first value is null, which would otherwise read as not
  // set.
  EXPECT_EQ(testsupport::error_of(read_record_text<ServiceUpdateSnapshot>(R"({"error":null,"error":"x"})")),
            "duplicate key \"error\"");
}

TEST(StatusDocumentRead, array_forms) {
  // The document may stop after `error`; a generation needs all thirteen.
  const Value eight = Value::array({"running", nullptr, "i", "bound", "", "c", Value::array(), nullptr});
  // Eight values end at `error`: service, pid, instance, binding, scope, cloud, providers, error.
  // Everything after them takes its default.
  auto read = HostSnapshot::from_json(eight);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->instance_id, "i");
  EXPECT_EQ(read->agent_upgrade, AgentUpgradeSnapshot{});

  // Dropping the last value leaves seven, one too few.
  Value seven = eight;
  seven.erase(7);
  EXPECT_EQ(error_of_document(seven), "invalid length 7, expected at least 8 values");
  Value thirteen = eight;
  // Five more values make thirteen, one above the limit of twelve. The length is what gets
  // reported, although null would be wrong for some of those members.
  for (int i = 0; i < 5; ++i) thirteen.push_back(nullptr);
  EXPECT_EQ(error_of_document(thirteen), "invalid length 13, expected at most 12 values");

  // All thirteen values in order, with the provider in array form as well, so that arrays are read
  // inside arrays.
  const Value generation_array =
      Value::array({"a", "v", "t", 1, 2, "current", 3, 4, nullptr, 5, 6, Value::array({Value::array({"n", "l", "s", false, "d"})}), nullptr});
  Value with_generation = eight;
  // Generations is the ninth value, index 8, directly after the eight that are required.
  with_generation.push_back(Value::array({generation_array}));
  read = HostSnapshot::from_json(with_generation);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->generations[0].pid, 1u);
  EXPECT_EQ(read->generations[0].providers[0], (supervisor::ProviderFact{"n", "l", "s", false, "d"}));
  Value short_generation = generation_array;
  // Removes the final null. Even an optional last member has to be present in a generation's
  // array.
  short_generation.erase(12);
  with_generation[8] = Value::array({short_generation});
  EXPECT_EQ(error_of_document(with_generation), "generations[0]: invalid length 12, expected at least 13 values");

  // A Service update record may stop anywhere; an Agent upgrade record may not.
  auto update = ServiceUpdateSnapshot::from_json(Value::array({"checking", true}));
  ASSERT_THAT(update, testsupport::Succeeded());
  EXPECT_EQ(update->phase, service_update::UpdatePhase::checking);
  EXPECT_TRUE(update->available);
  // Only phase and available were given; the version after them falls back to its default.
  EXPECT_EQ(update->version, "");
  AgentUpgradeSnapshot upgrade;
  // Apart from this target the expected record is a default one, so the array below must spell out
  // the defaults in their places.
  upgrade.pending_target = upgrade_status::PendingAgentRelease{"1", "c", "b"};
  const Value upgrade_array = Value::array({"idle", "none", nullptr, 0, nullptr, nullptr, Value::array({"1", "c", "b"}),
                                            false, nullptr, nullptr});
  EXPECT_EQ(AgentUpgradeSnapshot::from_json(upgrade_array), upgrade);
  Value short_upgrade = upgrade_array;
  // Nine of the ten values remain, and the missing one is only an optional null, yet the record is
  // refused.
  short_upgrade.erase(9);
  EXPECT_FALSE(AgentUpgradeSnapshot::from_json(short_upgrade).has_value());
}

TEST(StatusDocumentRead, enumerations_by_name_or_as_a_unit_variant_object) {
  // Starts from a default record as the writer gives it, so all other members are valid and only
  // the phase can cause a failure.
  const auto phase_of = [](const Value& phase) {
    Value record = AgentUpgradeSnapshot{}.to_json();
    record["phase"] = phase;
    return AgentUpgradeSnapshot::from_json(record);
  };
  ASSERT_TRUE(phase_of("force_applying").has_value());
  // An object with the variant name as its single key and null as its value means the same as the
  // bare name.
  EXPECT_EQ(phase_of("force_applying"), phase_of(Value{{"force_applying", nullptr}}));
  EXPECT_EQ(phase_of("force_applying")->phase, upgrade_status::Phase::force_applying);
  // Names are matched with their exact case. A string that matches none gets the list of valid
  // names, unlike a value of the wrong shape.
  EXPECT_EQ(testsupport::error_of(phase_of("Force_Applying")),
            "unknown variant `Force_Applying` for field `phase`, expected one of `idle`, `preparing`, `coexisting`, "
            "`detaching`, `finishing`, `force_applying`, `failed`");
  // The last two come close to the object form: one carries a value other than null, the other has
  // two keys, so neither names a single plain variant.
  for (const Value& wrong : {Value(3), Value(nullptr), Value::array({"idle"}), Value(true),
                             Value{{"idle", 1}}, Value{{"idle", nullptr}, {"failed", nullptr}}})
    EXPECT_EQ(testsupport::error_of(phase_of(wrong)), "invalid type for field `phase`: expected a variant name")
        << wrong;

  EXPECT_EQ(ServiceUpdateSnapshot::from_json(Value{{"phase", {{"applying", nullptr}}}})->phase,
            service_update::UpdatePhase::applying);
  // The object form is tried on a second enumeration of the same record, so it is not special to
  // the phase.
  Value reason = AgentUpgradeSnapshot{}.to_json();
  reason["blocking_reason"] = Value{{"old_sessions_active", nullptr}};
  EXPECT_EQ(AgentUpgradeSnapshot::from_json(reason)->blocking_reason,
            upgrade_status::BlockingReason::old_sessions_active);
}

TEST(StatusDocumentRead, update_records_defaults_versus_required) {
  // Every member of this record has a default, so an empty object is a complete one; the agent
  // upgrade record needs at least its phase.
  EXPECT_EQ(ServiceUpdateSnapshot::from_json(Value::object()), ServiceUpdateSnapshot{});
  EXPECT_EQ(testsupport::error_of(AgentUpgradeSnapshot::from_json(Value::object())), "missing field `phase`");
  // A defaulted text may be missing but not null; an optional one may be null.
  EXPECT_EQ(testsupport::error_of(ServiceUpdateSnapshot::from_json(Value{{"version", nullptr}})),
            "invalid type for field `version`: expected a string");
  EXPECT_TRUE(ServiceUpdateSnapshot::from_json(Value{{"built_at", nullptr}}).has_value());
  Value upgrade = AgentUpgradeSnapshot{}.to_json();
  // One above the largest count that full_document carries through.
  upgrade["detach_retry_count"] = 4294967296u;
  EXPECT_EQ(testsupport::error_of(AgentUpgradeSnapshot::from_json(upgrade)),
            "invalid value for field `detach_retry_count`: 4294967296 is out of range for an unsigned 32-bit integer");
  // Starts again from a valid record; otherwise the count spoiled above could be the failure
  // reported.
  upgrade = AgentUpgradeSnapshot{}.to_json();
  // The target may be absent as a whole, but once given it must be complete. The error is prefixed
  // with the member that holds it.
  upgrade["pending_target"] = Value{{"version", "1"}, {"commit", "c"}};
  EXPECT_EQ(testsupport::error_of(AgentUpgradeSnapshot::from_json(upgrade)),
            "pending_target: missing field `built_at`");
}

}  // namespace
