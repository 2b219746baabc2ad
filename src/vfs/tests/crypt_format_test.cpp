/*
 * Pins the on-disk format of encrypted files and the parsing of keys, without going through a file
 * system. The tests follow the layers of the format: a key text becomes a raw key or a passphrase,
 * a header slot wraps the data key, the newer of two slots is chosen, and units are sealed with a
 * trailer that ties them to their file and index. Offsets and sizes are written out as numbers, so
 * a change to the format shows up here as a failure.
 */
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "vfs/crypt/header.h"
#include "vfs/crypt/key.h"
#include "vfs/crypt/unit.h"

namespace qv {
namespace {

using crypt::Header;

// 64 hex digits in mixed case, for 32 bytes. The first byte is 0x00 and the last 0xFF, which the
// raw cases below check to see that both ends were decoded.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

TEST(EncryptionKey, ParsesRawKeysAndPassphrases) {
  // Only x or X followed by exactly 64 quoted hex digits is a raw key, with surrounding whitespace
  // allowed. A near miss is no error: the text quietly becomes a passphrase.
  struct Case {
    std::string text;
    bool raw;
  } cases[] = {
      {"x'" + kHex + "'", true},
      {"  \n\tX'" + kHex + "'\r\n ", true},
      {"\xC2\xA0x'" + kHex + "'\xE3\x80\x80", true},  // U+00A0 and U+3000 around it
      {"x'" + kHex.substr(1) + "'", false},          // 63 digits
      {"x'" + kHex + "0'", false},                   // 65 digits
      {"x'" + kHex.substr(0, 63) + "g'", false},
      {"x'" + kHex.substr(0, 31) + " " + kHex.substr(32) + "'", false},
      {"y'" + kHex + "'", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EncryptionKey k = EncryptionKey::parse(c.text);
    EXPECT_EQ(k.kind() == EncryptionKey::Kind::Raw, c.raw) << c.text;
    if (c.raw) {
      ASSERT_EQ(k.secret().size(), 32u);
      EXPECT_EQ(k.secret()[0], 0x00);
      EXPECT_EQ(k.secret()[31], 0xFF);
      EXPECT_EQ(k.debug(), "EncryptionKey(raw)");
    } else {
      EXPECT_EQ(std::string(k.secret().begin(), k.secret().end()), c.text);  // the whole text, untrimmed
      EXPECT_EQ(k.iterations(), 600000u);
    }
  }
  EXPECT_EQ(EncryptionKey::parse("x'" + kHex + "'"), EncryptionKey::parse("X'" + kHex + "'"));
  EXPECT_FALSE(EncryptionKey::parse(" words") == EncryptionKey::parse("words"));
  // A count of zero is raised to one, so a derivation runs at least one iteration.
  EXPECT_EQ(EncryptionKey::passphrase_with_iterations("p", 0).iterations(), 1u);
  EncryptionKey secret = EncryptionKey::passphrase("hunter2");
  // The debug text shows the kind and the iteration count but never the words.
  EXPECT_EQ(secret.debug(), "EncryptionKey(passphrase, 600000 iterations)");
  EncryptionKey copy = secret;
  EXPECT_EQ(copy, secret);
  // Each holds its secret at the start of a mapping of its own (secret
  // memory, out of core dumps), never on the heap.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_NE(copy.secret().data(), secret.secret().data());
  for (const EncryptionKey* k : {&secret, &copy}) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(k->secret().data()) % page, 0u);
  EncryptionKey moved = std::move(copy);
  EXPECT_EQ(moved, secret);
  EXPECT_TRUE(copy.secret().empty());  // NOLINT(bugprone-use-after-move): the secret went with the move
}

// The salt and the two ids get different fill bytes, so a codec that swapped two of them would
// fail the equality check. NewestSlot also relies on the generation being 7 here.
Header sample_header() {
  Header h;
  h.key_kind = 1;
  h.iterations = 7;
  h.layout_code = 1;
  h.unit_payload = 4032;
  h.salt.fill(1);
  h.key_id.fill(2);
  h.file_id.fill(3);
  h.generation = 7;
  return h;
}

TEST(CryptHeader, EncodeDecodeAndWrap) {
  Header h = sample_header();
  crypt::SecretKey kek, data_key;
  kek.bytes_mut()[0] = 9;
  data_key.bytes_mut().data()[5] = 42;
  crypt::Nonce24 nonce{};
  nonce[0] = 1;
  // Wrapping stores the encrypted data key in the header, so it has to come before encode().
  h.wrap(kek.bytes(), data_key.bytes(), nonce);
  auto slot = h.encode();
  EXPECT_EQ(std::memcmp(slot.data(), "QVDCRYPT", 8), 0);
  // A plain header leaves everything from byte 192 on zero; a log file later puts its sync mark
  // there.
  for (std::size_t i = 192; i < slot.size(); ++i) ASSERT_EQ(slot[i], 0);
  auto back = Header::decode(slot);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  auto key = back->unwrap_key(kek.bytes());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes()[5], 42);
  crypt::SecretKey other;
  EXPECT_FALSE(back->unwrap_key(other.bytes()));

  // Any flipped bit of bytes 0..159 breaks the checksum.
  for (std::size_t byte : {0u, 9u, 40u, 100u, 159u}) {
    auto bad = slot;
    bad[byte] ^= 0x10;
    EXPECT_FALSE(Header::decode(bad)) << byte;
  }
  // Associated data: a changed field with a fresh checksum no longer unwraps.
  Header changed = *back;
  changed.iterations = 8;
  // encode() computes a new checksum, so decoding succeeds and it is the unwrapping that notices
  // the changed iteration count. The checksum catches damage; the authenticated wrap catches
  // deliberate edits.
  EXPECT_FALSE(Header::decode(changed.encode())->unwrap_key(kek.bytes()));
  Header v2 = h;
  v2.version = 2;
  EXPECT_FALSE(Header::decode(v2.encode()));
  EXPECT_FALSE(Header::decode(ByteSpan(slot.data(), 159)));
}

TEST(CryptHeader, NewestSlot) {
  Header a = sample_header(), b = sample_header();
  ByteVec file(8192, 0);
  // The two slots lie 4096 bytes apart, and put() replaces one without touching the other.
  auto put = [&](int slot, const Header& h) {
    auto s = h.encode();
    std::copy(s.begin(), s.end(), file.begin() + slot * 4096);
  };
  put(0, a);
  // A file that holds only its first slot is still readable.
  EXPECT_EQ(Header::newest(ByteSpan(file).first(4096))->slot, 0);
  EXPECT_EQ(Header::newest(file)->slot, 0);
  put(1, b);
  EXPECT_EQ(Header::newest(file)->slot, 0);  // equal generations: slot 0
  b.generation = 8;
  put(1, b);
  EXPECT_EQ(Header::newest(file)->slot, 1);
  // With slot 0 broken the intact slot 1 is used; once both are broken there is no header at all.
  file[3] ^= 1;
  EXPECT_EQ(Header::newest(file)->slot, 1);
  file[4096 + 3] ^= 1;
  EXPECT_FALSE(Header::newest(file));
  EXPECT_FALSE(Header::newest(ByteSpan(file).first(4095)));

  const std::uint8_t zeros[8] = {}, magic3x[4] = {'Q', 'V', 'D', 'X'};
  // Zeros, an empty file and a cut-off magic all count as a possible header, because a header
  // being written can look like that. One byte that differs from the magic settles the matter.
  EXPECT_TRUE(crypt::header::starts_like_a_header(zeros));
  EXPECT_TRUE(crypt::header::starts_like_a_header({}));
  EXPECT_TRUE(crypt::header::starts_like_a_header(ByteSpan(crypt::kMagic, 3)));
  EXPECT_FALSE(crypt::header::starts_like_a_header(magic3x));
}

TEST(CryptUnits, LayoutsAndTrailer) {
  // Code 1 takes a range of page sizes as well as 4032, code 2 is tied to 4032, and code 3 is
  // unknown.
  struct Case {
    std::uint32_t code, payload;
    bool known;
  } cases[] = {{1, 4032, true}, {1, 512, true},   {1, 65536, true}, {1, 8192, true}, {1, 4097, false},
               {1, 256, false}, {1, 131072, false}, {2, 4032, true}, {2, 8192, false}, {3, 4032, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(crypt::UnitLayout::from_header(c.code, c.payload).has_value(), c.known) << c.code << " " << c.payload;
  }
  // The footprint is payload plus a 64-byte trailer, rounded up to a multiple of 512: 8192 + 64 =
  // 8256 becomes 8704, while 4032 + 64 is exactly 4096.
  EXPECT_EQ(crypt::UnitLayout::single(8192).footprint_size(), 8704u);
  EXPECT_EQ(crypt::UnitLayout::single(4032).footprint_size(), 4096u);
  EXPECT_EQ(crypt::UnitLayout::double_copy().debug(), "Double");

  crypt::Trailer t;
  t.nonce.fill(5);
  t.tag.fill(6);
  t.generation = 77;
  t.length = 99;
  auto enc = t.encode();
  // 30 bytes hold the 24-byte nonce and 6 of the 16 tag bytes. A field that is not wholly there
  // decodes as zero instead of in part.
  auto short_t = crypt::Trailer::decode(ByteSpan(enc.data(), 30));
  EXPECT_EQ(short_t.nonce, t.nonce);
  EXPECT_EQ(short_t.tag[0], 0);
  EXPECT_EQ(short_t.generation, 0u);
  auto full = crypt::Trailer::decode(enc);
  EXPECT_EQ(full.generation, 77u);
  EXPECT_EQ(full.length, 99u);
}

TEST(CryptUnits, SealOpenAndTampering) {
  crypt::SecretKey key;
  key.bytes_mut()[1] = 3;
  crypt::Id16 file{}, other_file{};
  other_file[0] = 1;
  constexpr std::uint32_t P = 512;
  ByteVec sealed(P + 64, 0);
  for (std::uint32_t i = 0; i < P; ++i) sealed[i] = static_cast<std::uint8_t>(i);
  crypt::Nonce24 nonce{};
  // seal() encrypts the payload in place and returns the trailer, which the caller must store
  // right behind it. The unit is number 4 and has 100 bytes in use.
  auto trailer = crypt::unit::seal(key.bytes(), file, 4, 2, 100, nonce, MutByteSpan(sealed).first(P));
  std::copy(trailer.begin(), trailer.end(), sealed.begin() + P);

  using K = crypt::unit::Opened::Kind;
  // The bytes are taken by value because opening decrypts in place; each case therefore starts
  // from an unspoiled unit.
  auto open = [&](ByteVec bytes, const crypt::Id16& id, std::uint64_t index) {
    return crypt::unit::open(key.bytes(), id, index, P, bytes).kind;
  };
  {
    ByteVec copy = sealed;
    auto o = crypt::unit::open(key.bytes(), file, 4, P, copy);
    ASSERT_EQ(o.kind, K::Plain);
    EXPECT_EQ(o.trailer.length, 100u);
    // All 512 bytes are sealed, not just the 100 in use, so byte 200 comes back too.
    EXPECT_EQ(copy[200], 200);
  }
  EXPECT_EQ(open(sealed, file, 5), K::Failed);        // moved to another index
  EXPECT_EQ(open(sealed, other_file, 4), K::Failed);  // moved into another file
  ByteVec gen = sealed;
  gen[P + 40] ^= 1;  // generation
  EXPECT_EQ(open(gen, file, 4), K::Failed);
  ByteVec len = sealed;
  bytes::store_le(len.data() + P + 48, 4, P + 1);  // length beyond P
  EXPECT_EQ(open(len, file, 4), K::Failed);
  // Only a unit that is zero throughout counts as never written, even when it is cut short. A
  // single nonzero payload byte makes it a failure, so wiping the trailer can't pass a unit off as
  // a hole.
  EXPECT_EQ(open(ByteVec(P + 64, 0), file, 4), K::Unwritten);
  ByteVec body(P + 64, 0);
  body[0] = 1;  // payload without a trailer
  EXPECT_EQ(open(body, file, 4), K::Failed);
  EXPECT_EQ(open(ByteVec(10, 0), file, 4), K::Unwritten);
}

}  // namespace
}  // namespace qv
