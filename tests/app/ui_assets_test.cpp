// The page embedded into the desktop application: the bytes are the page's
// files, and the policy pins exactly the embedded scripts.
#include "ui_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads the whole file in binary mode, so line endings arrive untranslated and the comparison with
// the embedded bytes is exact. A file that cannot be opened yields an empty string rather than an
// error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The policy source OpenSSL computes for the bytes: an independent oracle.
std::string openssl_hash_source(std::span<const unsigned char> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL. For the 32 byte SHA-256 digest that is 4 * 11 + 1 = 45 bytes. The returned
  // count, 44, leaves the NUL out, so it must bound the string.
  std::vector<unsigned char> text(4 * ((length + 2) / 3) + 1);
  const int written = EVP_EncodeBlock(text.data(), digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written)) + "'";
}

std::string as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(UiAssets, embeds_every_file_of_the_page_as_laid_out_in_the_build) {
  const std::vector<std::string> names{"index.html",         "styles.css",    "service-mark.svg", "i18n.js", "usage.js",
                                       "model-providers.js", "bind-guide.js", "app.js"};
  // The count catches an embedded file that the list does not name; the loop below catches a
  // listed one that is absent.
  ASSERT_EQ(ui_assets::embedded().size(), names.size());
  for (const auto& name : names) {
    const auto asset = ui_assets::find(name);
    ASSERT_TRUE(asset.has_value()) << name;
    EXPECT_EQ(as_text(asset->bytes), read_file(std::filesystem::path(KESTRUNE_BUILD_DIR) / "ui" / name)) << name;
  }
  EXPECT_FALSE(ui_assets::find("missing.js").has_value());
}

TEST(UiAssets, the_binding_guide_carries_the_build_domains) {
  const std::string guide = as_text(ui_assets::find("bind-guide.js")->bytes);
  // A leftover placeholder prefix would mean the build embedded the template without filling it
  // in.
  EXPECT_EQ(guide.find("@KESTRUNE_"), std::string::npos);
}

TEST(UiAssets, policy_pins_each_embedded_script_by_its_sha256) {
  const std::string policy = ui_assets::content_security_policy();
  std::string expected = "script-src 'self'";
  for (auto name : ui_assets::scripts) expected += " " + openssl_hash_source(ui_assets::find(name)->bytes);
  // The hashes must follow the order of ui_assets::scripts, and the closing semicolon proves that
  // no further source comes after the last one.
  EXPECT_NE(policy.find(expected + ";"), std::string::npos) << policy;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(policy.rfind("default-src 'self'; ", 0), 0u) << policy;
  EXPECT_NE(policy.find("; style-src 'self' 'unsafe-inline'; img-src 'self'; connect-src 'self'"), std::string::npos) << policy;
}

TEST(UiAssets, hash_source_matches_openssl_for_edge_lengths) {
  // The inputs run from empty through one to three bytes up to 1000, which is longer than one 64
  // byte SHA-256 block.
  for (const std::string& text : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string(1000, 'x')}) {
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_EQ(ui_assets::script_hash_source(bytes), openssl_hash_source(bytes)) << text.size();
  }
}

TEST(UiAssets, bridge_sources_join_the_connect_list) {
  // The connect list has to be the last directive, since extra sources are expected at the very
  // end of the policy.
  EXPECT_TRUE(ui_assets::content_security_policy("ipc:").ends_with("connect-src 'self' ipc:"));
}

TEST(UiAssets, content_types_follow_the_suffix) {
  EXPECT_EQ(ui_assets::content_type("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ui_assets::content_type("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ui_assets::content_type("styles.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ui_assets::content_type("service-mark.svg"), "image/svg+xml");
  // A name without a suffix falls back to the generic binary type.
  EXPECT_EQ(ui_assets::content_type("blob"), "application/octet-stream");
}

}  // namespace
