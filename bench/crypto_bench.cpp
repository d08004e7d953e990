// Our own SHA-256, SHA-512 and Ed25519 signer beside OpenSSL on the same
// machine. Digests run over 16 KiB, the size of the largest report body;
// signatures over the signing text of one request.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "diagnostics/ed25519.hpp"
#include "diagnostics/hash.hpp"

namespace {

// Each pair of bodies works on identical bytes, from input() for the digests and request_text()
// for the signatures, prepared before the loop so that their making is not timed. Digests are
// reported as bytes per second and signatures as items per second. Initialising `registered` hands
// the three pairs to register_rounds before main runs, with its default wall-clock timing.
constexpr std::size_t input_bytes = 16 * 1024;

std::vector<std::uint8_t> input() {
  std::vector<std::uint8_t> data(input_bytes);
  // A repeatable pattern, cut to one byte: index 0 gives 7, 1 gives 138, and 2 gives 269, stored
  // as 13.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return data;
}

// Both signers use this same seed, and its 32 bytes are the length OpenSSL requires for a raw
// Ed25519 private key.
constexpr diagnostics::ed25519::Bytes32 seed = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60,
};

std::string request_text() {
  // The parentheses matter: they make 2,000 bytes of 'x', where braces would ask for a list of two
  // elements.
  const std::vector<std::uint8_t> body(2'000, 'x');
  return diagnostics::ed25519::signing_text("/api/v1/diagnostics/snapshot", "1700000000",
                                            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX", "device-0001", "credential-0001",
                                            body);
}

void sha256_ours(benchmark::State& state) {
  const auto data = input();
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::hash::sha256(data));
  // Set after the loop, when the iteration count is final; 10 iterations would give 163,840 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void sha512_ours(benchmark::State& state) {
  const auto data = input();
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::hash::sha512(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The buffer has room for OpenSSL's largest digest, so one body serves both algorithms.
void digest_openssl(benchmark::State& state, const EVP_MD* md) {
  const auto data = input();
  std::array<unsigned char, EVP_MAX_MD_SIZE> out;
  for (auto _ : state) {
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void sha256_openssl(benchmark::State& state) { digest_openssl(state, EVP_sha256()); }
void sha512_openssl(benchmark::State& state) { digest_openssl(state, EVP_sha512()); }

void ed25519_sign_ours(benchmark::State& state) {
  const std::string text = request_text();
  // A view of the bytes of `text`, not a copy, so `text` must outlive the loop.
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto _ : state) benchmark::DoNotOptimize(diagnostics::ed25519::sign(seed, message));
  state.SetItemsProcessed(state.iterations());
}

// Ours derives the key from the seed on every signature, so OpenSSL sets
// its key up inside the loop too.
void ed25519_sign_openssl(benchmark::State& state) {
  const std::string text = request_text();
  std::array<unsigned char, 64> signature;
  for (auto _ : state) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // OpenSSL reads this as the buffer's capacity and writes back the signature's length, so it is
    // set again on every pass.
    std::size_t size = signature.size();
    // The null checks come first, so neither call receives a missing key or context. The digest
    // argument stays null because Ed25519 does its own hashing and accepts no other choice.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1) {
      state.SkipWithError("OpenSSL refused to sign");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(signature);
  }
  state.SetItemsProcessed(state.iterations());
}

const int registered = [] {
  // At least 0.3 s per run: six bodies over rounds 0 to 3 make 24 runs, so about 7 s in all at the
  // least.
  const auto timed = [](benchmark::internal::Benchmark* b) { b->MinTime(0.3); };
  bench::register_rounds("sha256_16KiB", {{"ours", sha256_ours}, {"openssl", sha256_openssl}}, timed);
  bench::register_rounds("sha512_16KiB", {{"ours", sha512_ours}, {"openssl", sha512_openssl}}, timed);
  bench::register_rounds("ed25519_sign", {{"ours", ed25519_sign_ours}, {"openssl", ed25519_sign_openssl}}, timed);
  return 0;
}();

}  // namespace
