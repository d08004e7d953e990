// The update source check against an independent judge: each address is
// also given to Node's URL parser (a browser-grade implementation), with
// the textual rules written again in JavaScript, and both verdicts must
// agree.
#include "update_base.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using settings_writer::invalid_update_base_text;
using settings_writer::validate_update_base;

// Reads a JSON array of addresses and prints a JSON array of verdicts.
constexpr const char* oracle_script = R"JS(
const inputs = JSON.parse(process.argv[1]);
const verdicts = inputs.map((text) => {
  if (text === '') return true;
  if (!text.startsWith('https://') && !text.startsWith('http://')) return false;
  const authority = text.slice(text.indexOf('//') + 2).split('/')[0];
  if (authority === '' || authority.includes('@')) return false;
  if (text.includes('\\')) return false;
  if (/[\p{White_Space}\p{Cc}]/u.test(text)) return false;
  let url;
  try { url = new URL(text); } catch { return false; }
  // The serialised form keeps a query or fragment, even an empty one.
  return url.host !== '' && !url.href.includes('?') && !url.href.includes('#');
});
process.stdout.write(JSON.stringify(verdicts));
)JS";

// Sends all addresses to one Node process as a single JSON argument and returns the verdicts in
// the same order. With -e there is no script path, so the argument is process.argv[1].
std::vector<bool> oracle_verdicts(const std::vector<std::string>& inputs) {
  const auto run = testsupport::run_program({"node", "-e", oracle_script, nlohmann::json(inputs).dump()});
  // ASSERT_EQ needs a function returning void, so a failed run is only recorded here. If the
  // output is then not valid JSON, parse throws and the test ends there.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return nlohmann::json::parse(run.out).get<std::vector<bool>>();
}

// Addresses that plain rules and the browsers' parser both have a say on.
const std::vector<std::string> agreed_cases = {
    // accepted shapes
    "", "https://download.example.com", "http://download.example.com/", "https://download.example.com/service/x",
    "https://EXAMPLE.com/Path", "https://example.com:8443/base", "http://example.com:/", "https://example.com:00080",
    "http://a..b/", "https://example.com./", "http://localhost", "http://127.0.0.1:8080/x", "http://[::1]:9/",
    "http://[2001:db8::1]/", "http://[::ffff:192.168.0.1]/", "http://[1:2:3:4:5:6:7:8]/", "http://0x7f.1/",
    "http://017.0.0.1/", "http://4294967295/", "http://1.2.3/", "https://ex%41mple.com/", "https://a/%zz",
    "https://example.com/ü/路径", "https://example.com/a%20b",
    // scheme, credentials, query, fragment
    "HTTPS://example.com", "Http://example.com", "ftp://example.com", "https:/example.com", "https:example.com",
    "https://", "https:///example.com", "https://user@example.com", "https://user:pw@example.com/",
    "https://example.com/a@b", "https://example.com?", "https://example.com/?a=1", "https://example.com/#",
    "https://example.com#top", "https://example.com/a?b#c",
    // characters
    "https://example.com ", " https://example.com", "https://exa mple.com", "https://example.com/a b",
    "https://example.com/\t", "https://example.com/\u00a0", "https://example.com\\path", "https://example.com/\x7f",
    // hosts and ports
    "https://:443", "https://example.com:99999", "https://example.com:65535", "https://example.com:65536",
    "https://example.com:8a", "https://example.com:1:2", "http://1.2.3.256/", "http://999999999999/",
    "http://1.2.3.4.5/", "http://0x100.0.0.0/", "http://08/", "http://0x/", "http://1.2.3.09/", "http://[::1/",
    "http://[::1]x/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[1::2::3]/", "http://[::1.2.3]/",
    "http://[::1.2.3.04]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[:1]/", "http://[1:]/", "http://[g::1]/",
    "https://exa%20mple.com/", "https://exa%25mple.com/", "https://exa%zzmple.com/", "https://exa<mple.com/",
    "https://exa^mple.com/", "https://exa|mple.com/", "https://%2e/", "https://./", "https://a%2fb/",
    "https://example.com%3A80/",
};

TEST(ValidateUpdateBase, agrees_with_the_browsers_parser) {
  const std::vector<bool> expected = oracle_verdicts(agreed_cases);
  // Verdicts are matched to addresses by index, so a differing length has to stop the test before
  // the loop.
  ASSERT_EQ(expected.size(), agreed_cases.size());
  for (std::size_t i = 0; i < agreed_cases.size(); ++i) {
    const auto verdict = validate_update_base(agreed_cases[i]);
    // Printing the address as JSON makes tabs and other control characters visible in the failure
    // message.
    EXPECT_EQ(verdict.has_value(), expected[i]) << "address: " << nlohmann::json(agreed_cases[i]).dump();
    if (!verdict) {
      // Whatever rule an address breaks, the caller gets the same fixed text.
      EXPECT_EQ(verdict.error(), invalid_update_base_text);
    }
  }
}

// International host names need a mapping table this check does not carry;
// it refuses them although a browser would accept them.
TEST(ValidateUpdateBase, refuses_international_hosts_a_browser_accepts) {
  // The same host in three spellings: raw UTF-8, its Punycode form and percent-encoded UTF-8.
  // Refusing only the raw letters would let the other two through.
  const std::vector<std::string> international = {"https://bücher.example/", "https://xn--bcher-kva.example/",
                                                  "https://b%C3%BCcher.example/"};
  const std::vector<bool> browser = oracle_verdicts(international);
  for (std::size_t i = 0; i < international.size(); ++i) {
    // Confirms that the parser really accepts the address. Without this, a case that both sides
    // refuse would pass unnoticed and no longer show the intended difference.
    EXPECT_TRUE(browser[i]) << international[i];
    EXPECT_EQ(testsupport::error_of(validate_update_base(international[i])), invalid_update_base_text)
        << international[i];
  }
}

TEST(ValidateUpdateBase, refuses_text_that_is_not_utf8) {
  // The byte 0xff never occurs in valid UTF-8. This case stays out of the shared list because
  // dump() throws on such text by default, so it could not be handed to the oracle.
  EXPECT_EQ(testsupport::error_of(validate_update_base("https://example.com/\xff")), invalid_update_base_text);
}

}  // namespace
