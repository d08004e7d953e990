/*
 * Computes SHA-256 and SHA-512 through one template, prints bytes as hex, and converts between
 * bytes and unpadded base64url. The digests differ only in a traits type that supplies word width,
 * block size, rounds, constants and rotations; digest feeds blocks to compress and then writes the
 * state out big-endian. The encoder and decoder share one length formula and build on range_mask,
 * which turns a range test into a mask. No state survives between calls.
 */
#include "diagnostics/hash.hpp"

#include <algorithm>
#include <bit>

namespace diagnostics {

namespace hash {
namespace {

// One description per digest; the compression and the padding are shared.
struct Sha256Traits {
  using Word = std::uint32_t;
  static constexpr std::size_t block_bytes = 64;
  static constexpr std::size_t length_bytes = 8;  // message length in bits, big-endian
  static constexpr std::size_t rounds = 64;
  static constexpr std::array<Word, 8> initial = {
      0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  };
  static constexpr std::array<Word, rounds> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  };
  static Word big_sigma0(Word x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
  static Word big_sigma1(Word x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
  // The small sigmas end in a plain shift, not a rotation, and serve only the message schedule;
  // the big ones act on the working variables in each round.
  static Word small_sigma0(Word x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
  static Word small_sigma1(Word x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
};

struct Sha512Traits {
  using Word = std::uint64_t;
  static constexpr std::size_t block_bytes = 128;
  // Twice the SHA-256 field, so digest fills it from two 64-bit halves, and a tail of more than
  // 111 bytes needs a second block.
  static constexpr std::size_t length_bytes = 16;
  static constexpr std::size_t rounds = 80;
  static constexpr std::array<Word, 8> initial = {
      0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
      0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
  };
  static constexpr std::array<Word, rounds> k = {
      0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
      0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
      0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
      0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
      0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
      0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
      0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
      0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
      0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
      0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
      0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
      0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
      0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
      0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
      0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
      0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
      0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
      0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
      0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
      0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
  };
  static Word big_sigma0(Word x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
  static Word big_sigma1(Word x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
  static Word small_sigma0(Word x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
  static Word small_sigma1(Word x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }
};

template <class T>
typename T::Word load_big_endian(const std::uint8_t* p) {
  typename T::Word w = 0;
  // Shifting byte by byte gives the same word on any host byte order and needs no alignment of p:
  // 61 62 63 80 loads as 0x61626380.
  for (std::size_t i = 0; i < sizeof(w); ++i) w = static_cast<typename T::Word>((w << 8) | p[i]);
  return w;
}

// Mixes one block into state; block must point to T::block_bytes readable bytes. The additions
// rely on unsigned words wrapping modulo 2^32 or 2^64.
template <class T>
void compress(std::array<typename T::Word, 8>& state, const std::uint8_t* block) {
  using Word = typename T::Word;
  std::array<Word, T::rounds> w;
  for (std::size_t t = 0; t < 16; ++t) w[t] = load_big_endian<T>(block + t * sizeof(Word));
  // Each new word reads earlier ones, so the schedule must be filled in ascending order: w[16]
  // needs w[14], w[9], w[1] and w[0].
  for (std::size_t t = 16; t < T::rounds; ++t) {
    w[t] = T::small_sigma1(w[t - 2]) + w[t - 7] + T::small_sigma0(w[t - 15]) + w[t - 16];
  }
  // The binding copies the array, so state keeps its old value through the rounds and can be added
  // back afterwards.
  auto [a, b, c, d, e, f, g, h] = state;
  for (std::size_t t = 0; t < T::rounds; ++t) {
    // Takes the bit of f where e has a one and the bit of g where it has a zero.
    const Word choose = (e & f) ^ (~e & g);
    const Word majority = (a & b) ^ (a & c) ^ (b & c);
    const Word t1 = h + T::big_sigma1(e) + choose + T::k[t] + w[t];
    const Word t2 = T::big_sigma0(a) + majority;
    // The variables move down from h to a so that each one is read before it is overwritten; t1
    // and t2 must already be computed, since they use the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the old state chains this block to those before it and keeps the rounds from simply
  // being run backwards.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

// Whole blocks are compressed straight from the input; only the tail is
// copied into a working buffer, where the padding (0x80, zero bytes, the
// length in bits, big-endian) is appended.
template <class T>
std::array<std::uint8_t, 8 * sizeof(typename T::Word)> digest(std::span<const std::uint8_t> data) {
  using Word = typename T::Word;
  std::array<Word, 8> state = T::initial;
  // Integer division rounds down to full blocks: 200 bytes in 64-byte blocks give 192 here and a
  // rest of 8.
  const std::size_t whole = data.size() / T::block_bytes * T::block_bytes;
  for (std::size_t offset = 0; offset < whole; offset += T::block_bytes) compress<T>(state, data.data() + offset);

  // Zero-initialised, so the zero padding is already in place; rest is below block_bytes, so the
  // tail and the 0x80 always fit.
  std::array<std::uint8_t, 2 * T::block_bytes> tail{};
  const std::size_t rest = data.size() - whole;
  std::copy_n(data.data() + whole, rest, tail.data());
  tail[rest] = 0x80;
  // The marker and the length must fit behind the tail. For SHA-256 a rest of 55 fills one block
  // exactly (55 + 1 + 8 = 64), while 56 takes two.
  const std::size_t tail_bytes = rest + 1 + T::length_bytes <= T::block_bytes ? T::block_bytes : 2 * T::block_bytes;
  // The length field is wider than size_t: its high bytes hold whatever the
  // shift by three carries out, and zeros above that.
  const std::uint64_t bits_low = static_cast<std::uint64_t>(data.size()) << 3;
  const std::uint64_t bits_high = static_cast<std::uint64_t>(data.size()) >> 61;
  for (std::size_t i = 0; i < 8; ++i) {
    // Filled from the last byte backwards: a 3-byte message has 24 bits, so the final byte is 0x18
    // and the others are zero.
    tail[tail_bytes - 1 - i] = static_cast<std::uint8_t>(bits_low >> (8 * i));
    // The high half lies directly before the low one and exists only in the 16-byte field; with 8
    // length bytes this write would overwrite padding or message bytes.
    if (T::length_bytes > 8) tail[tail_bytes - 9 - i] = static_cast<std::uint8_t>(bits_high >> (8 * i));
  }
  for (std::size_t offset = 0; offset < tail_bytes; offset += T::block_bytes) compress<T>(state, tail.data() + offset);

  std::array<std::uint8_t, 8 * sizeof(Word)> out;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < sizeof(Word); ++j) {
      // The most significant byte of each word goes first, mirroring load_big_endian.
      out[i * sizeof(Word) + j] = static_cast<std::uint8_t>(state[i] >> (8 * (sizeof(Word) - 1 - j)));
    }
  }
  return out;
}

// A view, not a copy: it is valid only as long as the text's storage, which is enough for a digest
// computed within the call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) { return digest<Sha256Traits>(data); }
Sha256Digest sha256(std::string_view data) { return sha256(bytes_of(data)); }
Sha512Digest sha512(std::span<const std::uint8_t> data) { return digest<Sha512Traits>(data); }
Sha512Digest sha512(std::string_view data) { return sha512(bytes_of(data)); }

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    // The high nibble goes first: 0xa5 becomes "a5".
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0f]);
  }
  return text;
}

}  // namespace hash

namespace {

// The codec may carry a private key, so characters are mapped by arithmetic
// on masks rather than by a lookup table or a branch on their value.

// All ones when lo <= c <= hi, else zero. c, lo and hi are below 256, so a
// subtraction that goes below zero sets bit 31.
constexpr std::uint32_t range_mask(std::uint32_t c, std::uint32_t lo, std::uint32_t hi) {
  // With the range 'A' to 'Z', 'C' gives 2 and 23, bit 31 stays clear, and 0 - 1 wraps to all
  // ones. '@' gives 64 - 65, which sets bit 31, and 1 - 1 is zero.
  return (((c - lo) | (hi - c)) >> 31) - 1;
}

// The base64url character of a 6-bit value.
constexpr char encode_sextet(std::uint32_t v) {
  // The five ranges are disjoint and cover 0 to 63, so exactly one term survives; terms that
  // wrapped below zero are masked away. For example, 27 becomes 27 - 26 + 'a', which is 'b'.
  const std::uint32_t c = (range_mask(v, 0, 25) & (v + 'A')) | (range_mask(v, 26, 51) & (v - 26 + 'a')) |
                          (range_mask(v, 52, 61) & (v - 52 + '0')) | (range_mask(v, 62, 62) & '-') |
                          (range_mask(v, 63, 63) & '_');
  return static_cast<char>(c);
}

// The 6-bit value of a base64url character; `invalid` collects all ones when
// the character is outside the alphabet.
constexpr std::uint32_t decode_sextet(char ch, std::uint32_t& invalid) {
  // Without the unsigned cast, a byte of 0x80 or more could sign-extend beyond 255 and break the
  // precondition of range_mask.
  const std::uint32_t c = static_cast<unsigned char>(ch);
  const std::uint32_t upper = range_mask(c, 'A', 'Z');
  const std::uint32_t lower = range_mask(c, 'a', 'z');
  const std::uint32_t digit = range_mask(c, '0', '9');
  const std::uint32_t dash = range_mask(c, '-', '-');
  const std::uint32_t underscore = range_mask(c, '_', '_');
  // OR only adds bits, so a valid character later in the text cannot clear the mark left by a bad
  // one.
  invalid |= ~(upper | lower | digit | dash | underscore);
  // Reverses encode_sextet: 'b' gives 98 - 97 + 26 = 27. A character outside the alphabet gives 0,
  // so the value alone does not reveal the error.
  return ((upper & (c - 'A')) | (lower & (c - 'a' + 26)) | (digit & (c - '0' + 52)) | (dash & 62U) |
          (underscore & 63U)) &
         0x3f;
}

// Rounds 4n/3 up: 32 bytes give 130 / 3 = 43 characters, 64 give 258 / 3 = 86.
constexpr std::size_t encoded_length(std::size_t bytes) { return (4 * bytes + 2) / 3; }

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(encoded_length(bytes.size()));
  std::uint32_t bits = 0;
  unsigned pending = 0;  // bits held in `bits`, most significant first
  for (std::uint8_t b : bytes) {
    // Bits already written drift upwards and fall off the top; only the low pending bits, at most
    // 12, still matter.
    bits = (bits << 8) | b;
    pending += 8;
    // After successive bytes 2, 4 and then 0 bits remain, so every third byte yields two
    // characters.
    while (pending >= 6) {
      pending -= 6;
      text.push_back(encode_sextet((bits >> pending) & 0x3f));
    }
  }
  // A last group of 2 or 4 bits is filled with zero bits on the right.
  if (pending > 0) text.push_back(encode_sextet((bits << (6 - pending)) & 0x3f));
  return text;
}

template <std::size_t N>
  requires(N == 32 || N == 64)
std::optional<std::array<std::uint8_t, N>> decode_base64(std::string_view text) {
  // The exact length also bounds the writes below: 43 characters carry 258 bits, which make 32
  // bytes and 2 leftover bits, so written never passes N.
  if (text.size() != encoded_length(N)) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::uint32_t invalid = 0;
  std::uint32_t bits = 0;
  unsigned pending = 0;
  std::size_t written = 0;
  // The loop does not stop at a bad character; the verdict falls after the last one, so the
  // running time does not show where the text went wrong.
  for (char ch : text) {
    bits = (bits << 6) | decode_sextet(ch, invalid);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      // At most one byte is complete per character, and the cast drops the older bits above it.
      out[written++] = static_cast<std::uint8_t>(bits >> pending);
    }
  }
  // Every leftover bit must be zero (2 of them after 43 characters, 4 after
  // 86), or a second text would decode to the same bytes.
  invalid |= bits & ((1U << pending) - 1);
  if (invalid != 0) return std::nullopt;
  return out;
}

// The template body is visible only in this source file, so other files link against these two
// instantiations; a further size needs a line here and a wider requires clause.
template std::optional<std::array<std::uint8_t, 32>> decode_base64<32>(std::string_view);
template std::optional<std::array<std::uint8_t, 64>> decode_base64<64>(std::string_view);

}  // namespace diagnostics
