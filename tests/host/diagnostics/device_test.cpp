// The device identity in force, the realm rule, the private-file rule and
// the consent file.
#include "diagnostics/device.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "diagnostics/hash.hpp"
#include "foundation/build_settings.hpp"
#include "support/diagnostic_service.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::make_dir;
using testsupport::write_mode;

// A uid other than the test's own, for the ownership checks. Giving a file to another user needs
// root or CAP_CHOWN on Linux, so the tests that use it cannot run as an ordinary user.
constexpr uid_t other_user = 4242;

// The text form of a key made of `n` equal bytes, so a test chooses the decoded length directly.
std::string key_text(std::size_t n, std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(n, fill);
  return diagnostics::encode_base64(bytes);
}

// A record the loader is expected to accept; tests break one field of it at a time. The keys are
// plain filler, 32 bytes of 7 and 64 bytes of 9, so they are no matching pair, and loading must
// not depend on one.
json device_json(const std::string& origin, const std::string& credential = "cred-1") {
  return json{{"schema_version", 1},        {"cloud_origin", origin}, {"account_id", "acct_1"},
              {"device_id", "dev-1"},       {"credential_id", credential}, {"key_algorithm", "ed25519"},
              {"public_key", key_text(32, 7)}, {"private_key", key_text(64, 9)}};
}

// The realm name is "custom-" and the first six digest bytes in hex. The hash covers the exact
// text, so the caller must pass the origin already normalised: lower case, no default port, no
// trailing slash.
std::string custom_realm(const std::string& normalised_origin) {
  const auto digest = diagnostics::hash::sha256(normalised_origin);
  return "custom-" + diagnostics::hash::hex(std::span(digest).first(6));
}

// Turns a missing device into "(none)", so a failed comparison prints a readable value instead of
// dereferencing an empty optional.
std::string credential_of(const std::optional<diagnostics::Device>& device) {
  return device ? device->credential_id : "(none)";
}

std::string prod_origin() { return "https://app." + std::string(build_settings::global_domain); }

// Each test gets its own data root with an empty identity directory and no cloud URL from the
// environment, which puts it in the prod realm. A test that needs another realm sets the variable
// again in its own scope.
class Device : public ::testing::Test {
 protected:
  void SetUp() override { make_dir(identity()); }
  fs::path identity() const { return root_ / "identity"; }
  // Also called on a directory that already holds a record, which it replaces; tests use this to
  // swap identities midway.
  void put(const fs::path& dir, const json& device) const {
    make_dir(dir);
    write_mode(dir / "device.json", device.dump());
  }
  testsupport::TempDir root_;
  testsupport::ScopedEnv cloud_{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", std::nullopt};
};

TEST(Realm, classifies_cloud_base_urls) {
  const std::string custom = custom_realm("https://cloud.example.org");
  const std::string plain_http = custom_realm("http://cloud.example.org");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "prod"},
      {"  auto \t", "prod"},
      {"AUTO", "prod"},
      {prod_origin(), "prod"},
      {"https://cloud.example.org", custom},
      {"HTTPS://Cloud.Example.ORG:443/", custom},
      {"https://cloud.example.org:8443", custom_realm("https://cloud.example.org:8443")},
      {"http://cloud.example.org:80", plain_http},
      {"http://cloud.example.org", plain_http},
      {"https://user@cloud.example.org", "dev"},
      {"https://cloud.example.org/path", "dev"},
      {"https://cloud.example.org?q", "dev"},
      {"ftp://cloud.example.org", "dev"},
      {"cloud.example.org", "dev"},
      {"https://", "dev"},
      {std::string(build_settings::dev_web_origin), "dev"},
      {std::string(build_settings::dev_web_origin) + ":443/", "dev"},
  };
  // Keeps the table meaningful: the same host over http and https must land in different realms,
  // so the scheme has to be part of what is hashed.
  EXPECT_NE(custom, plain_http);
  for (const auto& [url, realm] : cases) EXPECT_EQ(diagnostics::classify_realm(url), realm) << url;
}

TEST_F(Device, private_directory_rule_refuses_loose_foreign_and_linked_directories) {
  put(identity(), device_json("https://dev.example.org"));
  testsupport::ScopedEnv dev{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", "https://dev.example.org/path"};  // realm "dev"
  ASSERT_TRUE(diagnostics::device(root_.path()).has_value());

  ::chmod(identity().c_str(), 0755);
  EXPECT_FALSE(diagnostics::device(root_.path()).has_value());
  ::chmod(identity().c_str(), 0700);

  // The mode is 0700 again, so the owner is the only fault left. A process with the rights to do
  // this could usually still read the directory, so the refusal has to come from an explicit owner
  // check.
  ASSERT_EQ(::chown(identity().c_str(), other_user, other_user), 0);
  EXPECT_FALSE(diagnostics::device(root_.path()).has_value());
  ASSERT_EQ(::chown(identity().c_str(), ::geteuid(), ::getegid()), 0);

  // Renaming keeps owner and mode, so the real directory still passes when loaded directly, and
  // the link at the expected path is the only reason for the refusals below.
  fs::rename(identity(), root_ / "real");
  fs::create_directory_symlink(root_ / "real", identity());
  EXPECT_TRUE(diagnostics::load_device_from_dir(root_ / "real").has_value());
  EXPECT_FALSE(diagnostics::device(root_.path()).has_value());
  EXPECT_FALSE(diagnostics::verify_private_dir(identity()));
}

TEST_F(Device, private_file_rule_refuses_links_wrong_types_modes_owners_and_large_files) {
  const fs::path file = root_ / "file";
  write_mode(file, "x");
  EXPECT_TRUE(diagnostics::read_private_file(file).has_value());

  fs::create_symlink(file, root_ / "link");
  EXPECT_FALSE(diagnostics::read_private_file(root_ / "link").has_value());

  ::chmod(file.c_str(), 0644);
  EXPECT_FALSE(diagnostics::read_private_file(file).has_value());
  ::chmod(file.c_str(), 0600);

  ASSERT_EQ(::chown(file.c_str(), other_user, other_user), 0);
  EXPECT_FALSE(diagnostics::read_private_file(file).has_value());

  // A directory or a FIFO where the file should be.
  make_dir(root_ / "dir", 0600);
  // Mode 0600 satisfies the mode rule, which leaves the file type as the reason for refusal.
  EXPECT_FALSE(diagnostics::read_private_file(root_ / "dir").has_value());
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader without a guard
  // would hang here rather than fail.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(diagnostics::read_private_file(root_ / "fifo").has_value());

  // The file was last given to another user, yet the next check expects it to be readable: this
  // relies on `write_mode` leaving a file that the caller owns.
  write_mode(file, std::string(diagnostics::max_private_file_bytes, ' '));
  EXPECT_EQ(diagnostics::read_private_file(file).value_or("").size(), diagnostics::max_private_file_bytes);
  write_mode(file, std::string(diagnostics::max_private_file_bytes + 1, ' '));
  EXPECT_FALSE(diagnostics::read_private_file(file).has_value());
}

TEST_F(Device, a_device_file_of_8192_bytes_is_read_and_one_more_byte_is_not) {
  testsupport::ScopedEnv dev{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", "https://dev.example.org/x"};
  std::string text = device_json("https://dev.example.org").dump();
  // Trailing spaces are valid JSON whitespace, so the record stays parseable at exactly the cap,
  // and after one more space only the size can cause the refusal. The subtraction is unsigned and
  // needs a record shorter than the cap.
  text += std::string(diagnostics::max_private_file_bytes - text.size(), ' ');
  write_mode(identity() / "device.json", text);
  EXPECT_TRUE(diagnostics::device(root_.path()).has_value());
  write_mode(identity() / "device.json", text + " ");
  EXPECT_FALSE(diagnostics::device(root_.path()).has_value());
}

TEST_F(Device, refuses_identities_that_break_a_field_rule) {
  // One wrong value per row. An http origin is refused here, although `classify_realm` gives such
  // a URL a custom realm.
  const std::vector<std::pair<std::string, json>> changes = {
      {"schema_version", 2},
      {"schema_version", "1"},
      {"key_algorithm", "Ed25519"},
      {"account_id", std::string(129, 'a')},
      {"device_id", "dev.1"},
      {"credential_id", ""},
      {"cloud_origin", "http://dev.example.org"},
      {"cloud_origin", "https://dev.example.org/path"},
      {"cloud_origin", "https://"},
      {"public_key", key_text(32, 7) + "A"},
      // 64 bytes leave two spare bits in the last character; "B" sets one.
      {"private_key", key_text(64, 9).substr(0, 85) + "B"},
  };
  put(identity(), device_json("https://dev.example.org"));
  ASSERT_TRUE(diagnostics::load_device_from_dir(identity()).has_value());
  // The accepting side of the length limit: 128 characters pass where the table's 129 fail. An
  // unknown field does no harm.
  json longest = device_json("https://dev.example.org");
  longest["account_id"] = std::string(128, 'a');
  longest["extra"] = "ignored";
  put(identity(), longest);
  EXPECT_TRUE(diagnostics::load_device_from_dir(identity()).has_value());
  for (const auto& [key, value] : changes) {
    // Starts from a fresh record each time, so faults do not add up and each refusal belongs to
    // its own row.
    json broken = device_json("https://dev.example.org");
    broken[key] = value;
    put(identity(), broken);
    EXPECT_FALSE(diagnostics::load_device_from_dir(identity()).has_value()) << key << " " << value;
  }
  json missing = device_json("https://dev.example.org");
  missing.erase("credential_id");
  put(identity(), missing);
  EXPECT_FALSE(diagnostics::load_device_from_dir(identity()).has_value());
  write_mode(identity() / "device.json", R"({"schema_version":1,"schema_version":1})");
  EXPECT_FALSE(diagnostics::load_device_from_dir(identity()).has_value());
}

TEST_F(Device, chooses_the_realm_identity_and_falls_back_only_within_the_realm) {
  const fs::path realms = identity() / "realms";
  make_dir(realms);
  // Production: the realm's own identity unless it names another cloud.
  put(realms / "prod", device_json(prod_origin(), "prod-own"));
  // No top-level device.json exists yet, so this can only come from the realm's own directory.
  EXPECT_EQ(credential_of(diagnostics::device(root_.path())), "prod-own");
  // With nothing to fall back on, an identity for another cloud yields no device; once the
  // top-level one is written, the wrong one does not block it.
  put(realms / "prod", device_json("https://elsewhere.example.org", "prod-wrong"));
  EXPECT_FALSE(diagnostics::device(root_.path()).has_value());
  put(identity(), device_json(prod_origin(), "fallback"));
  EXPECT_EQ(credential_of(diagnostics::device(root_.path())), "fallback");

  // A custom realm without its own identity: the fallback only when its
  // origin classifies to the same realm.
  testsupport::ScopedEnv custom{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", "https://Cloud.Example.org:443/"};
  // The top-level identity still names the production cloud, so it must not serve this realm.
  EXPECT_FALSE(diagnostics::device(root_.path()).has_value());
  put(identity(), device_json("https://cloud.example.org", "custom-fallback"));
  EXPECT_EQ(credential_of(diagnostics::device(root_.path())), "custom-fallback");
  put(realms / custom_realm("https://cloud.example.org"), device_json("https://cloud.example.org", "custom-own"));
  EXPECT_EQ(credential_of(diagnostics::device(root_.path())), "custom-own");
  // A realms directory that is not private is passed over.
  ::chmod(realms.c_str(), 0750);
  // Mode 0750 lets the group in, so "custom-own" is ignored although its file is unchanged, and
  // the top-level identity written earlier is used again.
  EXPECT_EQ(credential_of(diagnostics::device(root_.path())), "custom-fallback");
}

TEST_F(Device, consent_needs_every_key_true_flags_and_the_same_device) {
  put(identity(), device_json("https://dev.example.org"));
  const auto device = diagnostics::load_device_from_dir(identity());
  ASSERT_TRUE(device.has_value());
  // The account and device ids repeat those in `device_json`; consent counts only for that pair.
  const json consent{{"schema_version", 1},
                     {"account_id", "acct_1"},
                     {"device_id", "dev-1"},
                     {"privacy_prompt_completed", true},
                     {"diagnostics_enabled", true}};
  const fs::path file = root_ / "diagnostics-policy.json";
  // No policy file exists yet, and that means no consent.
  EXPECT_FALSE(diagnostics::allowed(root_.path(), *device));
  write_mode(file, consent.dump());
  EXPECT_TRUE(diagnostics::allowed(root_.path(), *device));

  const std::vector<std::pair<std::string, json>> changes = {{"privacy_prompt_completed", false},
                                                             {"diagnostics_enabled", false},
                                                             {"device_id", "dev-2"},
                                                             {"account_id", "ACCT_1"},
                                                             {"schema_version", 0}};
  // Each change starts from the full consent. The "ACCT_1" row shows that ids are compared with
  // case.
  for (const auto& [key, value] : changes) {
    json changed = consent;
    changed[key] = value;
    write_mode(file, changed.dump());
    EXPECT_FALSE(diagnostics::allowed(root_.path(), *device)) << key;
  }
  for (const auto& [key, value] : consent.items()) {
    // Erases from a copy, because the loop is iterating over `consent` itself.
    json missing = consent;
    missing.erase(key);
    write_mode(file, missing.dump());
    EXPECT_FALSE(diagnostics::allowed(root_.path(), *device)) << key;
  }
  // The content is the consent accepted above, so only the group-readable mode can cause the
  // refusal.
  write_mode(file, consent.dump(), 0640);
  EXPECT_FALSE(diagnostics::allowed(root_.path(), *device));
}

}  // namespace
