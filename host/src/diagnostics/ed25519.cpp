#include "diagnostics/ed25519.hpp"

#include <algorithm>
#include <vector>

#include "diagnostics/hash.hpp"

// Everything that touches the seed or a value derived from it (the secret
// scalar, the nonce r, S) runs without a branch or a memory index that
// depends on those values: choices are made with all-ones/all-zeros masks.

namespace diagnostics::ed25519 {
namespace {

__extension__ typedef unsigned __int128 u128;

// Hides a mask's value from the optimiser so that it cannot turn a masked
// select back into a branch.
inline std::uint64_t opaque(std::uint64_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// Field elements modulo p = 2^255 - 19 in five limbs of 51 bits, least
// significant first. Every operation returns limbs carried back to about
// 2^51, so any result may feed a product without overflowing 128 bits.
constexpr unsigned limb_bits = 51;
constexpr std::uint64_t limb_mask = (std::uint64_t{1} << limb_bits) - 1;
constexpr std::uint64_t fold_factor = 19;  // 2^255 = 19 (mod p)

struct Field {
  std::array<std::uint64_t, 5> v;

  static Field add(const Field& a, const Field& b);
  static Field sub(const Field& a, const Field& b);
  static Field mul(const Field& a, const Field& b);
  // b where mask is all ones, a where it is zero.
  static Field select(const Field& a, const Field& b, std::uint64_t mask);
  Field invert() const;
  // 32 little-endian bytes of the fully reduced value.
  Bytes32 to_bytes() const;
};

void carry(std::array<std::uint64_t, 5>& v) {
  for (std::size_t i = 0; i < 4; ++i) {
    v[i + 1] += v[i] >> limb_bits;
    v[i] &= limb_mask;
  }
  const std::uint64_t top = v[4] >> limb_bits;
  v[4] &= limb_mask;
  v[0] += top * fold_factor;
}

Field Field::add(const Field& a, const Field& b) {
  Field r;
  for (std::size_t i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r.v);
  return r;
}

// 4p in limbs: added to the minuend first so that no limb goes below zero
// for any subtrahend with limbs under 2^53.
constexpr std::array<std::uint64_t, 5> four_p = {0x1fffffffffffb4, 0x1ffffffffffffc, 0x1ffffffffffffc,
                                                 0x1ffffffffffffc, 0x1ffffffffffffc};

Field Field::sub(const Field& a, const Field& b) {
  Field r;
  for (std::size_t i = 0; i < 5; ++i) r.v[i] = a.v[i] + four_p[i] - b.v[i];
  carry(r.v);
  return r;
}

Field Field::mul(const Field& a, const Field& b) {
  const auto& [a0, a1, a2, a3, a4] = a.v;
  const auto& [b0, b1, b2, b3, b4] = b.v;
  // Partial products that land at 2^255 and above come back times 19.
  const std::uint64_t b1f = b1 * fold_factor, b2f = b2 * fold_factor, b3f = b3 * fold_factor,
                      b4f = b4 * fold_factor;
  auto m = [](std::uint64_t x, std::uint64_t y) { return static_cast<u128>(x) * y; };
  u128 r0 = m(a0, b0) + m(a1, b4f) + m(a2, b3f) + m(a3, b2f) + m(a4, b1f);
  u128 r1 = m(a0, b1) + m(a1, b0) + m(a2, b4f) + m(a3, b3f) + m(a4, b2f);
  u128 r2 = m(a0, b2) + m(a1, b1) + m(a2, b0) + m(a3, b4f) + m(a4, b3f);
  u128 r3 = m(a0, b3) + m(a1, b2) + m(a2, b1) + m(a3, b0) + m(a4, b4f);
  u128 r4 = m(a0, b4) + m(a1, b3) + m(a2, b2) + m(a3, b1) + m(a4, b0);
  r1 += static_cast<std::uint64_t>(r0 >> limb_bits);
  r2 += static_cast<std::uint64_t>(r1 >> limb_bits);
  r3 += static_cast<std::uint64_t>(r2 >> limb_bits);
  r4 += static_cast<std::uint64_t>(r3 >> limb_bits);
  Field r{{static_cast<std::uint64_t>(r0) & limb_mask, static_cast<std::uint64_t>(r1) & limb_mask,
           static_cast<std::uint64_t>(r2) & limb_mask, static_cast<std::uint64_t>(r3) & limb_mask,
           static_cast<std::uint64_t>(r4) & limb_mask}};
  r.v[0] += static_cast<std::uint64_t>(r4 >> limb_bits) * fold_factor;
  r.v[1] += r.v[0] >> limb_bits;
  r.v[0] &= limb_mask;
  return r;
}

Field Field::select(const Field& a, const Field& b, std::uint64_t mask) {
  Field r;
  for (std::size_t i = 0; i < 5; ++i) r.v[i] = a.v[i] ^ (mask & (a.v[i] ^ b.v[i]));
  return r;
}

Field square_times(Field a, int times) {
  for (int i = 0; i < times; ++i) a = Field::mul(a, a);
  return a;
}

// z^(p-2) by a fixed chain of 254 squarings and 11 multiplications.
Field Field::invert() const {
  const Field& z = *this;
  const Field z2 = mul(z, z);
  const Field z9 = mul(square_times(z2, 2), z);
  const Field z11 = mul(z9, z2);
  const Field z_5_0 = mul(mul(z11, z11), z9);                    // z^(2^5 - 1)
  const Field z_10_0 = mul(square_times(z_5_0, 5), z_5_0);       // z^(2^10 - 1)
  const Field z_20_0 = mul(square_times(z_10_0, 10), z_10_0);    // z^(2^20 - 1)
  const Field z_40_0 = mul(square_times(z_20_0, 20), z_20_0);    // z^(2^40 - 1)
  const Field z_50_0 = mul(square_times(z_40_0, 10), z_10_0);    // z^(2^50 - 1)
  const Field z_100_0 = mul(square_times(z_50_0, 50), z_50_0);   // z^(2^100 - 1)
  const Field z_200_0 = mul(square_times(z_100_0, 100), z_100_0);  // z^(2^200 - 1)
  const Field z_250_0 = mul(square_times(z_200_0, 50), z_50_0);  // z^(2^250 - 1)
  return mul(square_times(z_250_0, 5), z11);                     // z^(2^255 - 21)
}

Bytes32 Field::to_bytes() const {
  auto l = v;
  carry(l);
  carry(l);
  // The value is now below 2p with every limb at most 2^51 + 18. q is 1
  // exactly when value + 19 reaches 2^255, i.e. when the value is at least p.
  std::uint64_t q = (l[0] + fold_factor) >> limb_bits;
  for (std::size_t i = 1; i < 5; ++i) q = (l[i] + q) >> limb_bits;
  l[0] += fold_factor * q;
  for (std::size_t i = 0; i < 4; ++i) {
    l[i + 1] += l[i] >> limb_bits;
    l[i] &= limb_mask;
  }
  l[4] &= limb_mask;  // drops the 2^255 that stands for the subtracted p
  const std::array<std::uint64_t, 4> words = {
      l[0] | (l[1] << 51),
      (l[1] >> 13) | (l[2] << 38),
      (l[2] >> 26) | (l[3] << 25),
      (l[3] >> 39) | (l[4] << 12),
  };
  Bytes32 out;
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(words[i / 8] >> (8 * (i % 8)));
  return out;
}

constexpr Field field_one{{1, 0, 0, 0, 0}};
constexpr Field field_zero{{0, 0, 0, 0, 0}};

// 2·d, d = -121665/121666 the curve constant.
constexpr Field two_d{{0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};

// A point of the twisted Edwards curve -x^2 + y^2 = 1 + d·x^2·y^2 in extended
// homogeneous coordinates: x = X/Z, y = Y/Z, x·y = T/Z.
struct Point {
  Field x, y, z, t;

  // The unified addition; it also doubles (P = Q).
  static Point add(const Point& p, const Point& q);
  // b where mask is all ones, a where it is zero.
  static Point select(const Point& a, const Point& b, std::uint64_t mask);
  // y with the low bit of x in the top bit.
  Bytes32 encode() const;
};

Point Point::add(const Point& p, const Point& q) {
  const Field a = Field::mul(Field::sub(p.y, p.x), Field::sub(q.y, q.x));
  const Field b = Field::mul(Field::add(p.y, p.x), Field::add(q.y, q.x));
  const Field c = Field::mul(Field::mul(p.t, two_d), q.t);
  const Field zz = Field::mul(p.z, q.z);
  const Field d = Field::add(zz, zz);
  const Field e = Field::sub(b, a);
  const Field f = Field::sub(d, c);
  const Field g = Field::add(d, c);
  const Field h = Field::add(b, a);
  return {Field::mul(e, f), Field::mul(g, h), Field::mul(f, g), Field::mul(e, h)};
}

Point Point::select(const Point& a, const Point& b, std::uint64_t mask) {
  return {Field::select(a.x, b.x, mask), Field::select(a.y, b.y, mask), Field::select(a.z, b.z, mask),
          Field::select(a.t, b.t, mask)};
}

Bytes32 Point::encode() const {
  const Field z_inverse = z.invert();
  const Bytes32 x_bytes = Field::mul(x, z_inverse).to_bytes();
  Bytes32 out = Field::mul(y, z_inverse).to_bytes();
  out[31] = static_cast<std::uint8_t>(out[31] | ((x_bytes[0] & 1) << 7));
  return out;
}

constexpr Point neutral{field_zero, field_one, field_one, field_zero};

// The base point B: y = 4/5, x the even root.
constexpr Point base_point{
    {{0x62d608f25d51a, 0x412a4b4f6592a, 0x75b7171a4b31d, 0x1ff60527118fe, 0x216936d3cd6e5}},
    {{0x6666666666658, 0x4cccccccccccc, 0x1999999999999, 0x3333333333333, 0x6666666666666}},
    field_one,
    {{0x68ab3a5b7dda3, 0x00eea2a5eadbb, 0x2af8df483c27e, 0x332b375274732, 0x67875f0fd78b7}},
};

constexpr int scalar_bits = 256;
constexpr int reduce_input_bits = 512;

// The group order L = 2^252 + 27742317777372353535851937790883648493, in
// 64-bit words, least significant first.
constexpr std::array<std::uint64_t, 4> group_order = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};

std::uint64_t bit_at(std::span<const std::uint8_t> bytes, int index) {
  return (bytes[static_cast<std::size_t>(index / 8)] >> (index % 8)) & 1U;
}

// S = (r + k·a) mod L: byte-wise schoolbook product into 64 column sums (each
// below 2^22), carried from the lowest column up, then reduced.
Bytes32 multiply_add_mod_l(const Bytes32& k, const Bytes32& a, const Bytes32& r) {
  std::array<std::uint32_t, 64> column{};
  for (std::size_t i = 0; i < 32; ++i) {
    column[i] += r[i];
    for (std::size_t j = 0; j < 32; ++j) column[i + j] += std::uint32_t{k[i]} * a[j];
  }
  Bytes64 wide;
  for (std::size_t i = 0; i < 63; ++i) {
    column[i + 1] += column[i] >> 8;
    wide[i] = static_cast<std::uint8_t>(column[i]);
  }
  wide[63] = static_cast<std::uint8_t>(column[63]);
  return scalar_reduce(wide);
}

std::vector<std::uint8_t> concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Bytes32 base_multiply(const Bytes32& scalar) {
  Point q = neutral;
  for (int i = scalar_bits - 1; i >= 0; --i) {
    const Point doubled = Point::add(q, q);
    const Point added = Point::add(doubled, base_point);
    q = Point::select(doubled, added, opaque(0 - bit_at(scalar, i)));
  }
  return q.encode();
}

// Bit-serial long division. The remainder stays below L < 2^253, so doubling
// it and adding a bit fits in 256 bits; subtracting L is done every step and
// kept or dropped by a mask, not by a branch on the comparison.
Bytes32 scalar_reduce(const Bytes64& value) {
  std::array<std::uint64_t, 4> rem{};
  for (int i = reduce_input_bits - 1; i >= 0; --i) {
    for (std::size_t w = 3; w > 0; --w) rem[w] = (rem[w] << 1) | (rem[w - 1] >> 63);
    rem[0] = (rem[0] << 1) | bit_at(value, i);
    std::array<std::uint64_t, 4> diff;
    std::uint64_t borrow = 0;
    for (std::size_t w = 0; w < 4; ++w) {
      const u128 t = static_cast<u128>(rem[w]) - group_order[w] - borrow;
      diff[w] = static_cast<std::uint64_t>(t);
      borrow = static_cast<std::uint64_t>(t >> 64) & 1;
    }
    const std::uint64_t keep_diff = opaque(borrow - 1);  // all ones when rem >= L
    for (std::size_t w = 0; w < 4; ++w) rem[w] ^= keep_diff & (rem[w] ^ diff[w]);
  }
  Bytes32 out;
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(rem[i / 8] >> (8 * (i % 8)));
  return out;
}

Signature sign(const Bytes32& seed, std::span<const std::uint8_t> message) {
  const hash::Sha512Digest h = hash::sha512(seed);
  Bytes32 a;
  std::copy_n(h.begin(), 32, a.begin());
  a[0] &= 0xf8;
  a[31] &= 0x7f;
  a[31] |= 0x40;
  Signature sig;
  sig.public_key = base_multiply(a);
  const std::span<const std::uint8_t> prefix(h.data() + 32, 32);
  const Bytes32 r = scalar_reduce(hash::sha512(concat({prefix, message})));
  sig.r = base_multiply(r);
  const Bytes32 k = scalar_reduce(hash::sha512(concat({sig.r, sig.public_key, message})));
  sig.s = multiply_add_mod_l(k, a, r);
  return sig;
}

std::string signing_text(std::string_view path, std::string_view timestamp, std::string_view nonce,
                         std::string_view device_id, std::string_view credential_id,
                         std::span<const std::uint8_t> body) {
  const std::string body_digest = hash::hex(hash::sha256(body));
  std::string text;
  for (std::string_view line : {scheme_tag, std::string_view("POST"), path, timestamp, nonce, device_id, credential_id}) {
    text.append(line).push_back('\n');
  }
  text.append(body_digest);
  return text;
}

Signature sign_request(const Bytes32& seed, std::string_view path, std::string_view timestamp,
                       std::string_view nonce, std::string_view device_id, std::string_view credential_id,
                       std::span<const std::uint8_t> body) {
  const std::string text = signing_text(path, timestamp, nonce, device_id, credential_id, body);
  return sign(seed, bytes_of(text));
}

}  // namespace diagnostics::ed25519
