#include "base/crypt/secret_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypt/kdf.h"

namespace qv {
namespace {

// The VmFlags of the mapping of this process that holds `address`, from
// /proc/self/smaps; none when no mapping holds it.
std::optional<std::vector<std::string>> vm_flags_at(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) {
      std::istringstream words(line.substr(8));
      std::vector<std::string> flags;
      for (std::string w; words >> w;) flags.push_back(w);
      return flags;
    }
  }
  return std::nullopt;
}

bool left_out_of_core_dumps(const void* address) {
  const std::optional<std::vector<std::string>> flags = vm_flags_at(address);
  return flags && std::ranges::find(*flags, "dd") != flags->end();
}

TEST(SecretMemory, KeysAndSecretsLiveOnPagesLeftOutOfCoreDumps) {
  // The test can see what it asserts: the program's own data is dumped.
  static std::uint8_t ordinary[64];
  ASSERT_TRUE(vm_flags_at(ordinary).has_value());
  EXPECT_FALSE(left_out_of_core_dumps(ordinary));

  std::array<std::uint8_t, crypt::kKeySize> bytes{};
  bytes.fill(0xA5);
  const crypt::SecretKey key(bytes);
  const crypt::SecretKey copy = key;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(left_out_of_core_dumps(key.bytes().data()));
  EXPECT_TRUE(left_out_of_core_dumps(copy.bytes().data()));
  EXPECT_NE(key.bytes().data(), copy.bytes().data());
  EXPECT_TRUE(std::ranges::equal(copy.bytes(), bytes));

  // A secret longer than a page, and its copy, on mappings of their own.
  const crypt::SecretBytes passphrase = crypt::SecretBytes::copy_of(std::vector<std::uint8_t>(10000, 'p'));
  const crypt::SecretBytes twin = passphrase;  // NOLINT(performance-unnecessary-copy-initialization)
  for (const crypt::SecretBytes* s : {&passphrase, &twin}) {
    ASSERT_EQ(s->size(), 10000u);
    EXPECT_TRUE(left_out_of_core_dumps(s->data()));
    EXPECT_TRUE(left_out_of_core_dumps(s->data() + 9999));
    EXPECT_TRUE(std::ranges::all_of(s->bytes(), [](std::uint8_t b) { return b == 'p'; }));
  }
  EXPECT_NE(passphrase.data(), twin.data());
}

TEST(SecretMemory, AFreedSlotIsZeroedAndAReleasedSecretEmpty) {
  std::array<std::uint8_t, crypt::kKeySize> bytes{};
  bytes.fill(0x5A);
  const std::uint8_t* slot = nullptr;
  {
    crypt::SecretKey key(bytes);
    crypt::SecretKey other;
    other = key;  // an assignment copies into the slot it has
    EXPECT_TRUE(std::ranges::equal(other.bytes(), bytes));
    slot = key.bytes().data();
  }
  // The page stays mapped for the next key; what the key held is gone.
  const volatile std::uint8_t* freed = slot;
  for (std::size_t i = 0; i < crypt::kKeySize; ++i) EXPECT_EQ(freed[i], 0) << i;
  // A new key takes a zeroed slot.
  const crypt::SecretKey fresh;
  EXPECT_TRUE(std::ranges::all_of(fresh.bytes(), [](std::uint8_t b) { return b == 0; }));

  crypt::SecretBytes secret = crypt::SecretBytes::copy_of(bytes);
  crypt::SecretBytes moved = std::move(secret);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret holds nothing
  EXPECT_TRUE(std::ranges::equal(moved.bytes(), bytes));
  moved.release();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_TRUE(crypt::SecretBytes(0).empty());
}

}  // namespace
}  // namespace qv
