// Throughput of the engine's own SHA-256, PBKDF2 and XChaCha20-Poly1305 over
// 8 KiB pages, with OpenSSL's SHA-256, PBKDF2 and ChaCha20-Poly1305 measured
// in the same run for reference.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/crypt/aead.h"
#include "base/crypt/kdf.h"
#include "base/hash.h"

namespace {

constexpr std::size_t kPage = 8192;

std::vector<std::uint8_t> filled(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}();
const std::array<std::uint8_t, 24> kXNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const std::array<std::uint8_t, 12> kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::array<std::uint8_t, 36> kAd{};

void BM_Sha256_Own(benchmark::State& state) {
  const auto data = filled(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::hash::sha256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256_Own)->Arg(64)->Arg(kPage)->Arg(1 << 20);

void BM_Sha256_OpenSsl(benchmark::State& state) {
  const auto data = filled(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 32> out;
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256_OpenSsl)->Arg(64)->Arg(kPage)->Arg(1 << 20);

constexpr int kPbkdf2Iterations = 10000;
const std::array<std::uint8_t, 16> kSalt{};

void BM_Pbkdf2_Own(benchmark::State& state) {
  const std::uint8_t pw[] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  std::array<std::uint8_t, 32> out;
  for (auto _ : state) {
    qv::crypt::kdf::pbkdf2_sha256(pw, kSalt, kPbkdf2Iterations, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["iterations/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPbkdf2Iterations, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pbkdf2_Own);

void BM_Pbkdf2_OpenSsl(benchmark::State& state) {
  const char pw[] = "password";
  std::array<std::uint8_t, 32> out;
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(pw, 8, kSalt.data(), static_cast<int>(kSalt.size()), kPbkdf2Iterations, EVP_sha256(), 32,
                      out.data());
    benchmark::DoNotOptimize(out);
  }
  state.counters["iterations/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPbkdf2Iterations, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pbkdf2_OpenSsl);

void BM_XChaChaPoly_Seal_Own(benchmark::State& state) {
  auto page = filled(kPage);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::crypt::aead::seal(kKey, kXNonce, kAd, page));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPage);
}
BENCHMARK(BM_XChaChaPoly_Seal_Own);

void BM_XChaChaPoly_Open_Own(benchmark::State& state) {
  const auto plain = filled(kPage);
  auto sealed = plain;
  const auto tag = qv::crypt::aead::seal(kKey, kXNonce, kAd, sealed);
  auto page = sealed;
  for (auto _ : state) {
    page = sealed;
    if (!qv::crypt::aead::open(kKey, kXNonce, kAd, page, tag)) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPage);
}
BENCHMARK(BM_XChaChaPoly_Open_Own);

// OpenSSL's ChaCha20-Poly1305 (12-byte nonce; no HChaCha20 step) in place.
bool openssl_aead(bool encrypt, std::vector<std::uint8_t>& page, std::array<std::uint8_t, 16>& tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), kNonce.data(), encrypt ? 1 : 0) == 1;
  if (!encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1;
  ok = ok && EVP_CipherUpdate(ctx, nullptr, &len, kAd.data(), static_cast<int>(kAd.size())) == 1;
  ok = ok && EVP_CipherUpdate(ctx, page.data(), &len, page.data(), static_cast<int>(page.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, page.data() + len, &len) == 1;
  if (encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void BM_ChaChaPoly_Seal_OpenSsl(benchmark::State& state) {
  auto page = filled(kPage);
  std::array<std::uint8_t, 16> tag;
  for (auto _ : state) {
    if (!openssl_aead(true, page, tag)) state.SkipWithError("seal failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPage);
}
BENCHMARK(BM_ChaChaPoly_Seal_OpenSsl);

void BM_ChaChaPoly_Open_OpenSsl(benchmark::State& state) {
  auto sealed = filled(kPage);
  std::array<std::uint8_t, 16> tag;
  openssl_aead(true, sealed, tag);
  auto page = sealed;
  for (auto _ : state) {
    page = sealed;
    if (!openssl_aead(false, page, tag)) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPage);
}
BENCHMARK(BM_ChaChaPoly_Open_OpenSsl);

}  // namespace
