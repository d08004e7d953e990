/*
 * Tests the digests, the hex writer and the unpadded URL-safe Base64 codec, using fixed vectors
 * first and then OpenSSL over many lengths. The decoder takes its output size as a template
 * argument and returns an optional, so refusal is tested as an empty result. Its tests work
 * together to show a one-to-one mapping: valid arrays survive a round trip, foreign characters and
 * wrong lengths are refused, and so is a second spelling of the same bytes.
 */
#include "diagnostics/hash.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "oracle.hpp"

using diagnostics::decode_base64;
using diagnostics::encode_base64;
namespace hash = diagnostics::hash;
using testbytes::bytes;

namespace {

// A character's position is its six-bit value, so A is 0, - is 62 and _ is 63. The decoder tests
// use it as their independent source of expected values.
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string hex_of(std::span<const std::uint8_t> b) { return hash::hex(b); }

}  // namespace

TEST(Sha2, matches_the_standard_test_vectors) {
  struct Case {
    std::string input;
    const char* sha256;
    const char* sha512;
  };
  // The 56-byte input leaves too little room for SHA-256 padding in its 64-byte block, since 56 +
  // 1 + 8 = 65, and so forces a second block. The 112-byte input does the same for SHA-512, as 112
  // + 1 + 16 = 129 exceeds 128. The million-byte input runs the block loop many times.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_of(hash::sha256(c.input)), c.sha256) << "length " << c.input.size();
    EXPECT_EQ(hex_of(hash::sha512(c.input)), c.sha512) << "length " << c.input.size();
  }
}

// Every length from 0 to 300 crosses both digests' padding boundaries
// (55/56/63/64 and 111/112/127/128 bytes) and spans up to three blocks.
TEST(Sha2, agrees_with_openssl_for_every_length_up_to_300) {
  std::mt19937_64 rng(0x5eed'0101);
  for (std::size_t n = 0; n <= 300; ++n) {
    const auto data = testbytes::random_bytes(rng, n);
    const auto ours256 = hash::sha256(data);
    const auto ours512 = hash::sha512(data);
    EXPECT_EQ(std::vector(ours256.begin(), ours256.end()), oracle::sha256(data)) << "length " << n;
    EXPECT_EQ(std::vector(ours512.begin(), ours512.end()), oracle::sha512(data)) << "length " << n;
  }
}

TEST(Sha2, agrees_with_openssl_on_a_full_size_report_body) {
  std::mt19937_64 rng(0x5eed'0102);
  // 16384 bytes are exactly 256 SHA-256 blocks or 128 SHA-512 blocks, so the data ends on a block
  // boundary and the padding takes a whole block of its own.
  const auto data = testbytes::random_bytes(rng, 16'384);
  const auto ours256 = hash::sha256(data);
  const auto ours512 = hash::sha512(data);
  EXPECT_EQ(std::vector(ours256.begin(), ours256.end()), oracle::sha256(data));
  EXPECT_EQ(std::vector(ours512.begin(), ours512.end()), oracle::sha512(data));
}

TEST(Hex, writes_two_lower_case_digits_per_byte) {
  EXPECT_EQ(hash::hex(bytes("")), "");
  // 0x00 and 0x0f show that a leading zero digit is kept; dropping it would make the text
  // ambiguous.
  EXPECT_EQ(hash::hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST(Base64Encode, matches_rfc4648_vectors_in_the_url_alphabet_without_padding) {
  struct Case {
    std::vector<std::uint8_t> input;
    const char* text;
  };
  const Case cases[] = {
      {bytes(""), ""},           {bytes("f"), "Zg"},          {bytes("fo"), "Zm8"},
      {bytes("foo"), "Zm9v"},    {bytes("foob"), "Zm9vYg"},   {bytes("fooba"), "Zm9vYmE"},
      {bytes("foobar"), "Zm9vYmFy"},
      // The two characters where the URL alphabet differs from the standard one.
      {{0xfb, 0xff, 0xbf}, "-_-_"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_base64(c.input), c.text);
}

TEST(Base64Encode, agrees_with_openssl_for_every_length_up_to_300) {
  std::mt19937_64 rng(0x5eed'0103);
  for (std::size_t n = 0; n <= 300; ++n) {
    const auto data = testbytes::random_bytes(rng, n);
    const std::string text = encode_base64(data);
    EXPECT_EQ(text, oracle::base64url(data)) << "length " << n;
    // This is 4n/3 rounded up, the length without padding: 1 byte gives 2 characters, 2 bytes give
    // 3 and 3 bytes give 4.
    EXPECT_EQ(text.size(), (4 * n + 2) / 3) << "length " << n;
  }
}

TEST(Base64Encode, nonce_and_signature_sizes_give_32_and_86_characters) {
  // 24 bytes are eight full groups of three, giving 32 characters with nothing left over. 64 bytes
  // are 21 groups and one extra byte, giving 84 + 2 = 86, where padded Base64 would add two equals
  // signs.
  const std::vector<std::uint8_t> nonce(24, 0xff), signature(64, 0xff);
  EXPECT_EQ(encode_base64(nonce).size(), 32u);
  EXPECT_EQ(encode_base64(signature).size(), 86u);
  EXPECT_EQ(encode_base64(signature).find('='), std::string::npos);
}

TEST(Base64Decode, round_trips_32_and_64_bytes) {
  std::mt19937_64 rng(0x5eed'0104);
  for (int round = 0; round < 200; ++round) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 64> secret{};
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : secret) b = static_cast<std::uint8_t>(rng());
    if (round < 2) {  // the extremes first
      key.fill(round == 0 ? 0x00 : 0xff);
      secret.fill(round == 0 ? 0x00 : 0xff);
    }
    // Comparing the optional with the array also fails when the decoder refuses the text, so no
    // separate has_value check is needed.
    EXPECT_EQ(decode_base64<32>(encode_base64(key)), key);
    EXPECT_EQ(decode_base64<64>(encode_base64(secret)), secret);
  }
}

TEST(Base64Decode, refuses_wrong_lengths_and_characters_outside_the_alphabet) {
  const std::string a43(43, 'A'), a86(86, 'A');
  // These two controls show that a run of A of the right length is accepted. The refusals below
  // can then be put down to the length or the one odd character, not to the filler.
  ASSERT_TRUE(decode_base64<32>(a43).has_value());
  ASSERT_TRUE(decode_base64<64>(a86).has_value());
  struct Case {
    std::string text;
    bool long_form;
  };
  // long_form selects the 64-byte decoder, otherwise the 32-byte one is used. The 43 and 86
  // character texts appear with the other decoder to show that the length must match the requested
  // size. Most bad-character texts keep the correct total length, so the length check cannot hide
  // a missing character check. The NUL is added as a char because a string literal would end there
  // and add nothing.
  const Case cases[] = {
      {"", false},
      {std::string(42, 'A'), false},
      {std::string(44, 'A'), false},
      {a86, false},
      {a43, true},
      {std::string(85, 'A'), true},
      {std::string(87, 'A'), true},
      {std::string(42, 'A') + "=", false},   // padding
      {"+" + std::string(42, 'A'), false},   // standard alphabet
      {std::string(20, 'A') + "/" + std::string(22, 'A'), false},
      {std::string(20, 'A') + " " + std::string(22, 'A'), false},
      {std::string(20, 'A') + '\0' + std::string(22, 'A'), false},
      {std::string(41, 'A') + "==", false},
      {std::string(85, 'A') + "=", true},
      {std::string(40, 'A') + "+" + std::string(45, 'A'), true},
  };
  for (const Case& c : cases) {
    if (c.long_form) {
      EXPECT_FALSE(decode_base64<64>(c.text).has_value()) << '"' << c.text << '"';
    } else {
      EXPECT_FALSE(decode_base64<32>(c.text).has_value()) << '"' << c.text << '"';
    }
  }
}

// Each of the 256 byte values in a position that carries only whole-byte
// bits: exactly the 64 alphabet characters are accepted, each to its value.
TEST(Base64Decode, accepts_exactly_the_alphabet_with_its_values) {
  for (int c = 0; c < 256; ++c) {
    std::string text(43, 'A');
    // The first character supplies the top six bits of byte 0, and the A after it supplies zeros
    // for the low two. An accepted character therefore gives its position times four: B gives 4
    // and _ gives 252.
    text[0] = static_cast<char>(c);
    const auto decoded = decode_base64<32>(text);
    // The view excludes the literal's terminating NUL, so byte 0 is not found and counts as
    // outside the alphabet.
    const auto position = alphabet.find(static_cast<char>(c));
    if (position == std::string_view::npos) {
      EXPECT_FALSE(decoded.has_value()) << "byte " << c;
    } else {
      ASSERT_TRUE(decoded.has_value()) << "byte " << c;
      EXPECT_EQ((*decoded)[0], position << 2) << "byte " << c;
    }
  }
}

// The last character holds leftover bits: 2 after 43 characters, 4 after 86.
// A text is accepted only when they are zero, i.e. only when it is the one
// text that encoding its bytes gives back.
TEST(Base64Decode, refuses_non_zero_leftover_bits_so_each_byte_array_has_one_text) {
  for (char last : alphabet) {
    const unsigned value = static_cast<unsigned>(alphabet.find(last));
    std::string short_text(42, 'A');
    short_text += last;
    std::string long_text(85, 'A');
    long_text += last;

    const auto short_decoded = decode_base64<32>(short_text);
    // 43 characters carry 258 bits for 256 bits of data, so the value of the last one must be a
    // multiple of 4. That admits 16 characters, beginning with A, E and I.
    EXPECT_EQ(short_decoded.has_value(), (value & 0x3) == 0) << short_text;
    if (short_decoded) {
      EXPECT_EQ(encode_base64(*short_decoded), short_text);
    }

    const auto long_decoded = decode_base64<64>(long_text);
    // 86 characters carry 516 bits for 512, so here the value must be a multiple of 16, which
    // leaves only A, Q, g and w.
    EXPECT_EQ(long_decoded.has_value(), (value & 0xf) == 0) << long_text;
    if (long_decoded) {
      EXPECT_EQ(encode_base64(*long_decoded), long_text);
    }
  }
  // The named case: canonical form ends in "A", the same bytes with "B" refused.
  const auto zero_key = encode_base64(std::array<std::uint8_t, 32>{});
  EXPECT_EQ(zero_key.back(), 'A');
  // B has the value 1, which sets only a leftover bit. A decoder that ignored those bits would
  // return the same key for two different texts.
  EXPECT_FALSE(decode_base64<32>(zero_key.substr(0, 42) + "B").has_value());
}
