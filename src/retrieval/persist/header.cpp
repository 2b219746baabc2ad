/*
 * Writes and checks the header that opens each index file: 8 bytes of magic, a 4-byte
 * little-endian version and 1 byte for the section kind. Both read_header forms feed the same
 * check through a small read function, so files and memory follow the same rules.
 */
#include "retrieval/persist/header.h"

#include <cstring>
#include <string>

#include "retrieval/error.h"

namespace qv::retrieval::persist {

namespace {

constexpr char kMagic[] = "QUORVANX";
constexpr char kOldMagic[] = "TAVRINIX";

// Accepts either magic, while write_header writes only kMagic. p must have 8 readable bytes.
bool known_magic(const std::uint8_t* p) {
  return std::memcmp(p, kMagic, 8) == 0 || std::memcmp(p, kOldMagic, 8) == 0;
}

// The checks in order over a source of bytes: `take(n, out)` reads or fails
// with the end-of-data error.
template <class Take>
Result<void> check(Take take, SectionKind expected) {
  std::uint8_t magic[8];
  if (auto r = take(8, magic); !r) return fail(wrap("reading the file header", r.error()));
  if (!known_magic(magic)) return fail(error("not an quorvandel index file"));
  std::uint8_t v[4];
  QV_TRY_VOID(take(4, v));
  const auto version = static_cast<std::uint32_t>(bytes::load_le(v, 4));
  // Only the exact version passes, older or newer, and it is tested before the kind is read.
  if (version != kFormatVersion) {
    return fail(error("index was written by format version " + std::to_string(version) + ", this build reads version " +
                      std::to_string(kFormatVersion)));
  }
  std::uint8_t kind;
  QV_TRY_VOID(take(1, &kind));
  if (kind != static_cast<std::uint8_t>(expected)) return fail(error("index file holds the wrong section"));
  return {};
}

}  // namespace

Result<void> write_header(FileWriter& out, SectionKind kind) {
  std::vector<std::uint8_t> h;
  write_header(h, kind);
  return out.write(h);
}

void write_header(std::vector<std::uint8_t>& out, SectionKind kind) {
  // The fixed 8 leaves out the array's closing null byte.
  out.insert(out.end(), kMagic, kMagic + 8);
  std::uint8_t v[4];
  bytes::store_le(v, 4, kFormatVersion);
  out.insert(out.end(), v, v + 4);
  out.push_back(static_cast<std::uint8_t>(kind));
}

Result<void> read_header(FileReader& in, SectionKind expected) {
  return check([&](std::size_t n, std::uint8_t* out) { return in.read(out, n); }, expected);
}

Result<void> read_header(std::span<const std::uint8_t> bytes, SectionKind expected) {
  std::size_t at = 0;
  return check(
      [&](std::size_t n, std::uint8_t* out) -> Result<void> {
        // at never exceeds the size, so the subtraction cannot wrap; over a whole header it moves
        // from 0 to 8, 12 and 13.
        if (bytes.size() - at < n) return fail(end_of_data("failed to fill whole buffer"));
        std::memcpy(out, bytes.data() + at, n);
        at += n;
        return {};
      },
      expected);
}

// Tests the size first, so a short span gives false without being read. The section kind, the 13th
// byte, is not looked at.
bool has_known_magic_and_version(std::span<const std::uint8_t> first12) {
  if (first12.size() < 12 || !known_magic(first12.data())) return false;
  return bytes::load_le(first12.data() + 8, 4) == kFormatVersion;
}

}  // namespace qv::retrieval::persist
