/*
 * Checks key derivation, signing and the underlying scalar and point arithmetic against published
 * vectors and against OpenSSL, which the oracle functions call. Signatures are compared byte for
 * byte, which works because the same seed and message must give the same result. The request tests
 * first pin the exact text that is signed and then show that a change to one of its fields changes
 * the signature. The last two tests go below signing, to multiplication of the base point and
 * reduction modulo the group order, where values next to the order are the likeliest to go wrong.
 */
#include "diagnostics/ed25519.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "diagnostics/hash.hpp"
#include "oracle.hpp"

namespace ed = diagnostics::ed25519;
using testbytes::array_from_hex;
using testbytes::bytes;
using testbytes::from_hex;

namespace {

std::string hex(std::span<const std::uint8_t> b) { return diagnostics::hash::hex(b); }

// Puts r before s, the 64-byte layout that the expected signatures and the OpenSSL verifier use.
// Swapping the halves would make each comparison fail even with a correct signature.
std::vector<std::uint8_t> joined(const ed::Signature& sig) {
  std::vector<std::uint8_t> out(sig.r.begin(), sig.r.end());
  out.insert(out.end(), sig.s.begin(), sig.s.end());
  return out;
}

// The group order L, little-endian.
const ed::Bytes64 group_order_le = [] {
  // The hex is written with the most significant byte first, so it is reversed before the copy. It
  // fills only the low 32 bytes and the upper 32 stay zero, so the same constant serves as a
  // 64-byte input to scalar_reduce and, cut to its first half, as a scalar for base_multiply.
  auto be = from_hex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
  std::reverse(be.begin(), be.end());
  ed::Bytes64 out{};
  std::copy(be.begin(), be.end(), out.begin());
  return out;
}();

}  // namespace

TEST(Ed25519, signs_the_rfc8032_test_vectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  // The messages are 0, 1, 2 and 64 bytes long. The empty one shows that signing needs no message
  // bytes at all.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
       "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const Case& c : cases) {
    const auto sig = ed::sign(array_from_hex<32>(c.seed), from_hex(c.message));
    EXPECT_EQ(hex(sig.public_key), c.public_key) << c.seed;
    EXPECT_EQ(hex(joined(sig)), c.signature) << c.seed;
  }
}

// Ed25519 is deterministic, so OpenSSL must derive the same key and produce
// the very same signature, and it must accept ours.
TEST(Ed25519, agrees_with_openssl_on_random_keys_and_messages) {
  // A fixed seed makes each run use the same keys and messages, so a round number in a failure is
  // enough to reproduce it.
  std::mt19937_64 rng(0x5eed'0201);
  constexpr int rounds = 100;
  for (int round = 0; round < rounds; ++round) {
    ed::Bytes32 seed;
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    // Rounds 0 to 9 use their own number as the length, which covers the shortest messages
    // including the empty one. After that, rounds divisible by ten draw from 0 to 16384 bytes and
    // the others from 0 to 399, so long messages are covered without slowing each round.
    const std::size_t length = round < 10 ? static_cast<std::size_t>(round) : rng() % (round % 10 == 0 ? 16'385 : 400);
    const auto message = testbytes::random_bytes(rng, length);

    const auto sig = ed::sign(seed, message);
    const auto signature = joined(sig);
    EXPECT_EQ(std::vector(sig.public_key.begin(), sig.public_key.end()), oracle::ed25519_public_key(seed))
        << "round " << round;
    EXPECT_EQ(signature, oracle::ed25519_sign(seed, message)) << "round " << round;
    // Equality with OpenSSL's signature is checked first; verification additionally shows that
    // key, message and signature fit together as a set.
    EXPECT_TRUE(oracle::ed25519_verify(sig.public_key, message, signature)) << "round " << round;
  }
}

TEST(Ed25519, builds_the_exact_eight_line_signing_text_and_signs_it) {
  const auto seed = array_from_hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX";  // 24 bytes 0..23
  struct Case {
    std::string body;
    std::string text;
  };
  // The last line of the text is the SHA-256 of the body in hex, not the body itself. An empty
  // body still gets a digest line, so the text has the same eight lines in both cases.
  const Case cases[] = {
      {"",
       "KESTRUNE-SERVICE-DIAG-V1\nPOST\n/api/v1/diagnostics/snapshot\n1700000000\n"
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX\nd\nc\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "KESTRUNE-SERVICE-DIAG-V1\nPOST\n/api/v1/diagnostics/snapshot\n1700000000\n"
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX\nd\nc\n"
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    const auto body = bytes(c.body);
    const std::string text = ed::signing_text("/api/v1/diagnostics/snapshot", "1700000000", nonce, "d", "c", body);
    EXPECT_EQ(text, c.text);
    // Seven newlines separate eight lines, and none follows the digest. A trailing newline would
    // change the signed bytes, and a verifier that builds the text without it would refuse the
    // request.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);

    const auto sig = ed::sign_request(seed, "/api/v1/diagnostics/snapshot", "1700000000", nonce, "d", "c", body);
    EXPECT_EQ(hex(sig.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Verifies against the literal expected text and not the one built above, so it fails if
    // sign_request signs anything other than these exact bytes.
    EXPECT_TRUE(oracle::ed25519_verify(sig.public_key, bytes(c.text), joined(sig))) << "body \"" << c.body << '"';
  }
}

TEST(Ed25519, every_signed_field_changes_the_signature_and_equal_inputs_repeat_it) {
  const auto seed = array_from_hex<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  struct Inputs {
    std::string path = "/api/v1/diagnostics/snapshot";
    std::string timestamp = "1700000000";
    std::string nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX";
    std::string device_id = "dev-1";
    std::string credential_id = "cred-1";
    std::string body = R"({"report":1})";
  };
  auto sign = [&](const Inputs& in) {
    return joined(ed::sign_request(seed, in.path, in.timestamp, in.nonce, in.device_id, in.credential_id,
                                   bytes(in.body)));
  };
  const Inputs base;
  const auto reference = sign(base);
  // Signing uses no randomness, so a repeat must match. Without this check the inequalities below
  // would prove nothing, as a signature that varied by itself would pass them too.
  EXPECT_EQ(sign(base), reference);

  // Each entry alters one field and leaves the others alone. The lambdas capture nothing, which is
  // what lets them convert to plain function pointers.
  const std::pair<const char*, void (*)(Inputs&)> changes[] = {
      {"path", [](Inputs& in) { in.path = "/api/v1/diagnostics/beacon"; }},
      {"timestamp", [](Inputs& in) { in.timestamp = "1700000001"; }},
      {"nonce", [](Inputs& in) { in.nonce[0] = 'B'; }},
      {"device_id", [](Inputs& in) { in.device_id = "dev-2"; }},
      {"credential_id", [](Inputs& in) { in.credential_id = "cred-2"; }},
      {"body", [](Inputs& in) { in.body = R"({"report":2})"; }},
  };
  for (const auto& [field, change] : changes) {
    // Starts from a fresh copy each time, so changes do not pile up and a failure points at the
    // one named field.
    Inputs inputs = base;
    change(inputs);
    EXPECT_NE(sign(inputs), reference) << field;
  }
}

TEST(Ed25519, base_multiply_of_edge_scalars) {
  // Points are encoded as little-endian y with the sign of x in the top bit. The neutral point has
  // y = 1, hence the leading 01; the base point has y = 4/5.
  const std::string neutral = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string base = "5866666666666666666666666666666666666666666666666666666666666666";
  ed::Bytes32 zero{}, one{}, order{}, order_plus_one{};
  one[0] = 1;
  std::copy_n(group_order_le.begin(), 32, order.begin());
  order_plus_one = order;
  // The lowest byte of L is 0xed, so adding one gives 0xee and no carry into the next byte is
  // needed.
  order_plus_one[0] = static_cast<std::uint8_t>(order_plus_one[0] + 1);
  EXPECT_EQ(hex(ed::base_multiply(zero)), neutral);
  EXPECT_EQ(hex(ed::base_multiply(one)), base);
  EXPECT_EQ(hex(ed::base_multiply(order)), neutral);  // B has order L
  EXPECT_EQ(hex(ed::base_multiply(order_plus_one)), base);
}

TEST(Ed25519, scalar_reduce_agrees_with_openssl_big_numbers) {
  std::vector<ed::Bytes64> values;
  ed::Bytes64 v{};
  values.push_back(v);  // 0
  values.push_back(group_order_le);  // L
  v = group_order_le;
  // 0xed becomes 0xec without a borrow. L - 1 is the largest value that reduction must leave
  // unchanged, while L itself must become zero.
  v[0] = static_cast<std::uint8_t>(v[0] - 1);  // L - 1
  values.push_back(v);
  v.fill(0xff);  // 2^512 - 1
  values.push_back(v);
  v.fill(0);
  v[63] = 0x80;  // 2^511
  values.push_back(v);
  std::mt19937_64 rng(0x5eed'0202);
  for (int i = 0; i < 200; ++i) {
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    values.push_back(v);
  }
  for (const auto& value : values) {
    const auto ours = ed::scalar_reduce(value);
    EXPECT_EQ(std::vector(ours.begin(), ours.end()), oracle::mod_group_order(value)) << hex(value);
  }
}
