// Throughput of the engine's own SHA-256, PBKDF2, SHA3-256 and
// XChaCha20-Poly1305 over 8 KiB pages and longer inputs, with OpenSSL's
// SHA-256, PBKDF2, SHA3-256 and ChaCha20-Poly1305 and libsodium's
// XChaCha20-Poly1305 measured in the same run for reference. The SideBySide
// benchmarks time ours and the reference alternately and record
// speed_ratio = the reference's time / ours (1.0 is parity, above is faster).
// The Kernel benchmarks run each of our code paths the processor has.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/cpu.h"
#include "base/crypt/aead.h"
#include "base/crypt/chacha.h"
#include "base/crypt/kdf.h"
#include "base/crypt/poly1305.h"
#include "base/hash.h"
#include "base/sha3.h"

namespace {

constexpr std::size_t kPage = 8192;

// Gives the same bytes on every call, so both sides of a comparison work on equal input. The sum
// is cut to 8 bits: indexes 0 to 3 give 7, 138, 13 (269 - 256) and 144. Since 131 is odd, a run of
// 256 bytes holds every byte value once.
std::vector<std::uint8_t> filled(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return v;
}

// The lambda runs once during static initialisation and fills the key with 1 to 32, so the array
// can be const.
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}();
const std::array<std::uint8_t, 24> kXNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const std::array<std::uint8_t, 12> kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Associated data is covered by the tag but not encrypted, so its 36 bytes add to the
// authentication work and not to the reported page bytes.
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
    // EVP_Digest does setup, hashing and finish in one call, so the setup cost is part of the time
    // and weighs most at 64 bytes.
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256_OpenSsl)->Arg(64)->Arg(kPage)->Arg(1 << 20);

// One pass of a benchmark loop runs this many PBKDF2 rounds. The counters multiply by it, so 50
// passes report 500,000 rounds divided by the elapsed time.
constexpr int kPbkdf2Iterations = 10000;
const std::array<std::uint8_t, 16> kSalt{};

void BM_Pbkdf2_Own(benchmark::State& state) {
  // Eight characters with no terminating zero. The OpenSSL run uses a string literal, which has
  // one, and passes the length 8 to leave it out, so both derive from the same password.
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
    // The 32 bytes asked for are exactly one SHA-256 output, so PBKDF2 runs its chain of rounds
    // once. A longer output would repeat the whole chain for a second block, and the rounds
    // counter would no longer fit.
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
    // Sealing works in place, so from the second pass on the input is the previous pass's
    // ciphertext. The length stays at 8 KiB, and that is what sets the amount of work.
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
    // Opening overwrites the page with plaintext, so the ciphertext must be put back before the
    // next pass or the tag would no longer match. This 8 KiB copy is inside the timed loop; the
    // OpenSSL run makes the same copy. The sizes are equal, so the assignment reuses the page's
    // storage.
    page = sealed;
    if (!qv::crypt::aead::open(kKey, kXNonce, kAd, page, tag)) state.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPage);
}
BENCHMARK(BM_XChaChaPoly_Open_Own);

// OpenSSL's ChaCha20-Poly1305 (12-byte nonce; no HChaCha20 step) in place.
bool openssl_aead(bool encrypt, std::vector<std::uint8_t>& page, std::array<std::uint8_t, 16>& tag) {
  // A context is made and freed on each call, so that cost is part of the OpenSSL figures. After a
  // failed step the chained ok skips the later ones, yet control still reaches the free at the
  // end.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), kNonce.data(), encrypt ? 1 : 0) == 1;
  // When decrypting, the expected tag has to be set before the final step, because that step does
  // the comparison.
  if (!encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1;
  // A null output pointer marks this input as associated data. It must go in before the page
  // bytes.
  ok = ok && EVP_CipherUpdate(ctx, nullptr, &len, kAd.data(), static_cast<int>(kAd.size())) == 1;
  ok = ok && EVP_CipherUpdate(ctx, page.data(), &len, page.data(), static_cast<int>(page.size())) == 1;
  // The page has already been written in full and len equals its size, so the output pointer
  // stands at the end and nothing is added. On decryption this call returns failure if the tag
  // does not match.
  ok = ok && EVP_CipherFinal_ex(ctx, page.data() + len, &len) == 1;
  // The tag exists only once the final step has run, so it is read last.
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

// ---- side by side, with the ratio ----

using Clock = std::chrono::steady_clock;

// Runs ours and theirs alternately, each enough times per iteration that the
// clock's cost does not count, and records both rates and their ratio.
template <class Ours, class Theirs>
void side_by_side(benchmark::State& state, std::size_t bytes, Ours ours, Theirs theirs) {
  // Aims at 64 KiB per side and pass: 64-byte inputs repeat 1024 times, 8192-byte inputs 8 times,
  // and 300000 bytes divides to 0, which is raised to 1. The byte count is a divisor and must not
  // be zero.
  const std::size_t reps = std::max<std::size_t>(1, (64u << 10) / bytes);
  double ours_s = 0, theirs_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < reps; ++i) ours();
    // This reading ends our interval and starts the reference's, so three clock readings cover
    // both. Switching sides within a pass lets slow drifts in processor speed fall on both alike.
    const auto t1 = Clock::now();
    for (std::size_t i = 0; i < reps; ++i) theirs();
    const auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    theirs_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // Bytes handled by one side over the whole run. With 8192 bytes, 8 repeats and 100 passes that
  // is 52,428,800; in 0.05 s it reports about 1049 MB/s, a megabyte being 1e6 bytes.
  const double total = static_cast<double>(bytes * reps) * static_cast<double>(state.iterations());
  state.counters["ours_MB/s"] = ours_s > 0 ? total / ours_s / 1e6 : 0;
  state.counters["theirs_MB/s"] = theirs_s > 0 ? total / theirs_s / 1e6 : 0;
  // Both sides did the same number of calls, so the times divide directly: 0.06 s for theirs
  // against 0.05 s for ours gives 1.2. A zero time reports 0 instead of dividing by it.
  state.counters["speed_ratio"] = ours_s > 0 ? theirs_s / ours_s : 0;
}

// SHA-256 against OpenSSL's; arguments: input bytes.
void BM_SideBySide_Sha256_vs_OpenSsl(benchmark::State& state) {
  const auto data = filled(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 32> out;
  unsigned int len = 0;
  side_by_side(
      state, data.size(), [&] { benchmark::DoNotOptimize(qv::hash::sha256(data)); },
      [&] {
        EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(out);
      });
  // The number is the enum value of the kernel picked for this process, the same numbering
  // BM_Kernel_Sha256 takes as its argument.
  state.SetLabel("kernel " + std::to_string(static_cast<int>(qv::hash::sha256_chosen_kernel())));
}
// 300000 is not a multiple of the 64-byte block: it leaves 4687 full blocks and 32 bytes, so the
// partial-block path runs too.
BENCHMARK(BM_SideBySide_Sha256_vs_OpenSsl)->Arg(64)->Arg(kPage)->Arg(300000);

// SHA3-256 against OpenSSL's.
void BM_SideBySide_Sha3_256_vs_OpenSsl(benchmark::State& state) {
  const auto data = filled(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 32> out;
  unsigned int len = 0;
  side_by_side(
      state, data.size(), [&] { benchmark::DoNotOptimize(qv::sha3::sha3_256(data)); },
      [&] {
        EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha3_256(), nullptr);
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_SideBySide_Sha3_256_vs_OpenSsl)->Arg(kPage)->Arg(300000);

// XChaCha20-Poly1305 against libsodium's, sealing (arg 0) or opening (arg 1)
// an 8 KiB page with 36 bytes of associated data, as the encrypting file
// system does.
void BM_SideBySide_XChaChaPoly_vs_Libsodium(benchmark::State& state) {
  // libsodium has to be initialised before use. A repeated call returns 1, which is not an error,
  // so only a negative result stops the run.
  if (sodium_init() < 0) return state.SkipWithError("libsodium did not start");
  const bool open = state.range(0) != 0;
  const auto plain = filled(kPage);
  auto page = plain;
  std::vector<std::uint8_t> theirs_out(kPage);
  std::array<std::uint8_t, 16> tag;
  auto sealed = plain;
  // One ciphertext and tag, made by our seal before timing starts, are what both sides open.
  const auto sealed_tag = qv::crypt::aead::seal(kKey, kXNonce, kAd, sealed);
  side_by_side(
      state, kPage,
      [&] {
        if (open) {
          // Both sides open in place and both restore the ciphertext first, so the copy adds the
          // same work to each and draws the ratio slightly towards 1.
          page = sealed;
          benchmark::DoNotOptimize(qv::crypt::aead::open(kKey, kXNonce, kAd, page, sealed_tag));
        } else {
          benchmark::DoNotOptimize(qv::crypt::aead::seal(kKey, kXNonce, kAd, page));
        }
        benchmark::ClobberMemory();
      },
      [&] {
        if (open) {
          page = sealed;
          benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
              page.data(), nullptr, page.data(), kPage, sealed_tag.data(), kAd.data(), kAd.size(), kXNonce.data(),
              kKey.data()));
        } else {
          // The detached form writes the tag to its own buffer and the ciphertext over the page.
          // The null arguments are the optional tag length and the secret nonce, which this
          // construction does not use.
          crypto_aead_xchacha20poly1305_ietf_encrypt_detached(page.data(), tag.data(), nullptr, page.data(), kPage,
                                                              kAd.data(), kAd.size(), nullptr, kXNonce.data(),
                                                              kKey.data());
        }
        benchmark::ClobberMemory();
      });
  state.SetLabel(std::string(open ? "open" : "seal") + ", chacha kernel " +
                 std::to_string(static_cast<int>(qv::crypt::chacha::chosen_kernel())));
}
BENCHMARK(BM_SideBySide_XChaChaPoly_vs_Libsodium)->Arg(0)->Arg(1);

// Poly1305 against libsodium's.
void BM_SideBySide_Poly1305_vs_Libsodium(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("libsodium did not start");
  const auto data = filled(kPage);
  std::array<std::uint8_t, 16> out;
  side_by_side(
      state, kPage, [&] { benchmark::DoNotOptimize(qv::crypt::poly1305::tag(kKey, data)); },
      [&] {
        crypto_onetimeauth_poly1305(out.data(), data.data(), data.size(), kKey.data());
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_SideBySide_Poly1305_vs_Libsodium);

// ---- each of our code paths ----

// SHA-256 compression of 8 KiB through kernel arg 0 (0 portable, 1 AVX2 schedule with BMI2 rounds, 2 SHA extensions).
void BM_Kernel_Sha256(benchmark::State& state) {
  const auto kernel = static_cast<qv::hash::Sha256Kernel>(state.range(0));
  // The check must come before the kernel runs: executing instructions the processor lacks would
  // end the whole process, while skipping loses only this argument.
  if (!qv::hash::sha256_kernel_available(kernel)) return state.SkipWithError("not on this processor");
  const auto data = filled(kPage);
  qv::hash::Sha256Words words = qv::hash::kSha256Initial;
  for (auto _ : state) {
    // The state is not reset between passes, so each call goes on from the last result. 8192 / 64
    // gives 128 blocks, with no padding or final block, so this times compression alone.
    qv::hash::sha256_compress_blocks_with(kernel, words, data.data(), kPage / 64);
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPage);
}
BENCHMARK(BM_Kernel_Sha256)->Arg(0)->Arg(1)->Arg(2);

// The ChaCha20 stream over 8 KiB through kernel arg 0 (0 portable, 1 AVX2, 2 AVX-512).
void BM_Kernel_ChaCha20(benchmark::State& state) {
  const auto kernel = static_cast<qv::crypt::chacha::Kernel>(state.range(0));
  if (!qv::crypt::chacha::kernel_available(kernel)) return state.SkipWithError("not on this processor");
  auto page = filled(kPage);
  for (auto _ : state) {
    // The block counter starts at 1, as it does for the message in ChaCha20-Poly1305, where block
    // 0 yields the Poly1305 key. The same keystream is applied each time, so every second call
    // restores the original page.
    qv::crypt::chacha::apply_with(kernel, kKey, 1, kNonce, page);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPage);
}
BENCHMARK(BM_Kernel_ChaCha20)->Arg(0)->Arg(1)->Arg(2);

// Keccak-f[1600] through kernel arg 0 (0 portable, 1 BMI), as bytes of SHA3-256 rate.
void BM_Kernel_Keccak(benchmark::State& state) {
  const auto kernel = static_cast<qv::sha3::KeccakKernel>(state.range(0));
  if (!qv::sha3::keccak_kernel_available(kernel)) return state.SkipWithError("not on this processor");
  std::array<std::uint64_t, 25> lanes{};
  for (auto _ : state) {
    qv::sha3::keccak_f1600_with(kernel, lanes);
    benchmark::DoNotOptimize(lanes);
  }
  // One pass is one permutation of 25 lanes of 8 bytes, 200 bytes in all. SHA3-256 keeps 64 of
  // them as capacity and absorbs 136, so the rate compares with hashing throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 136);
}
BENCHMARK(BM_Kernel_Keccak)->Arg(0)->Arg(1);

}  // namespace
