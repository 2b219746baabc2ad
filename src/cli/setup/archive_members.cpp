/*
 * Turns the bytes of a release archive into a list of named members, choosing the reader by the
 * first two bytes. A zip is walked through the central directory near its end; a gzip stream is
 * inflated whole and the result is read as tar blocks. Declared sizes are tested against the
 * buffer before member data is cut from it, and a failed test gives up the whole list instead of
 * returning part of it. The little-endian reads go through byte_at, so a field beyond the buffer
 * reads as zero. Member data is copied out, so the list does not depend on the input buffer.
 */
#include "cli/setup/archive_members.h"

#include <algorithm>
#include <string_view>

#include "base/deflate.h"
#include "base/utf8.h"
#include "remote/errors.h"
#include "remote/tar_field.h"

namespace qv::cli::setup {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Reads past the end of the buffer give zero.
std::uint8_t byte_at(Bytes bytes, std::uint64_t at) { return at < bytes.size() ? bytes[at] : 0; }
std::uint32_t le16(Bytes bytes, std::uint64_t at) {
  return static_cast<std::uint32_t>(byte_at(bytes, at)) | static_cast<std::uint32_t>(byte_at(bytes, at + 1)) << 8;
}
std::uint64_t le32(Bytes bytes, std::uint64_t at) {
  return static_cast<std::uint64_t>(le16(bytes, at)) | static_cast<std::uint64_t>(le16(bytes, at + 2)) << 16;
}

std::string text_of(Bytes bytes) {
  return utf8::repair(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The bytes from `at` up to the first zero byte within `width` of them.
std::string zero_ended_text(Bytes bytes, std::size_t at, std::size_t width) {
  // subspan needs at + width to lie inside the bytes. read_tar passes a full 512-byte header,
  // where the furthest field ends at 345 + 155 = 500. A field with no zero byte is taken at full
  // width, so a name of exactly 100 bytes is kept whole.
  Bytes field = bytes.subspan(at, width);
  const auto zero = std::find(field.begin(), field.end(), std::uint8_t{0});
  return text_of(field.first(static_cast<std::size_t>(zero - field.begin())));
}

DbError refusal(std::string text) { return remote::misuse_error(std::move(text)); }

DbError over_ceiling(const std::string& name, std::uint64_t size) {
  return refusal(name + " declares " + std::to_string(size) + " bytes, over the " + std::to_string(kMemberCeiling) +
                 "-byte ceiling this reader will hold");
}

DbError past_the_end(const std::string& name) { return refusal(name + " runs past the end of the archive"); }

constexpr std::size_t kBlock = 512;

Result<std::vector<ArchiveMember>> read_tar(Bytes tar) {
  std::vector<ArchiveMember> members;
  std::optional<std::string> long_name;
  std::size_t at = 0;
  // The size test comes first because tar.size() - kBlock would wrap round for a stream shorter
  // than one block. The second test keeps data_start within tar.size(), so the subtractions below
  // cannot wrap either.
  while (tar.size() >= kBlock && at <= tar.size() - kBlock) {
    const Bytes header = tar.subspan(at, kBlock);
    // A block of zeros marks the end of a tar stream; a stream that simply stops after its last
    // member is accepted too.
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; })) break;
    std::string name = long_name ? *long_name : zero_ended_text(header, 0, 100);
    const std::string prefix = zero_ended_text(header, 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
    QV_TRY(const std::uint64_t size, remote::tar_octal_field(header, 124, 12));
    // Unlike the size, a mode that does not parse is no error: the member is kept and counts as
    // not executable.
    const auto mode = remote::tar_octal_field(header, 100, 8);
    if (size > kMemberCeiling) return fail(over_ceiling(name, size));
    const std::size_t data_start = at + kBlock;
    if (size > tar.size() - data_start) return fail(past_the_end(name));
    const Bytes data = tar.subspan(data_start, size);
    const std::uint8_t type = header[156];
    if (type == 0 || type == '0') {
      members.push_back({std::move(name), std::vector<std::uint8_t>(data.begin(), data.end()),
                         mode.has_value() && (*mode & 0111) != 0});
      // A long name serves one member only; left set, it would also name the next file.
      long_name.reset();
    } else if (type == 'L') {
      // A GNU long-name record carries the name of the member after it as its data, ended by zero
      // bytes that must not stay in the name.
      std::string text = text_of(data);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      long_name = std::move(text);
    } else {
      long_name.reset();
    }
    // Data is stored in whole blocks: a size of 1000 gives (1000 + 511) / 512 * 512 = 1024, while
    // 0 and 512 stay as they are. When the padding of the last member is cut short, that member
    // has been kept already and the loop ends.
    const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    if (padded > tar.size() - data_start) break;
    at = data_start + padded;
  }
  return members;
}

// A header string of the gzip header (name, comment): the offset past its zero.
Result<std::size_t> past_zero(Bytes gz, std::size_t at) {
  for (std::size_t i = at; i < gz.size(); ++i) {
    if (gz[i] == 0) return i + 1;
  }
  return fail(refusal("a gzip header string never ends"));
}

Result<std::vector<ArchiveMember>> read_gzip(Bytes gz) {
  if (byte_at(gz, 2) != 8) return fail(refusal("this is not a gzip stream"));
  const std::uint8_t flags = byte_at(gz, 3);
  // The fixed gzip header takes 10 bytes. The optional parts follow in a set order, extra field,
  // name, comment and two-byte header checksum, so the flags must be tested in this order. An
  // extra field of 5 bytes moves the end to 12 + 5 = 17, its length taking bytes 10 and 11.
  std::size_t end = 10;
  if (flags & 0x04) end = 12 + le16(gz, 10);
  if (flags & 0x08) {
    QV_TRY(end, past_zero(gz, end));
  }
  if (flags & 0x10) {
    QV_TRY(end, past_zero(gz, end));
  }
  if (flags & 0x02) end += 2;
  // The last 8 bytes are the trailer, a checksum and then the length. Passing the test below means
  // at least 18 bytes, so gz.size() - 4 cannot wrap.
  const std::size_t body_end = gz.size() < 8 ? 0 : gz.size() - 8;
  if (body_end < end) return fail(refusal("this gzip stream is shorter than its own header"));
  // A tar stream of members at the ceiling is far larger than any runtime
  // archive; the trailer below still checks the length.
  QV_TRY(const std::vector<std::uint8_t> tar, deflate::inflate(gz.subspan(end, body_end - end), SIZE_MAX));
  const std::uint64_t trailer = le32(gz, gz.size() - 4);
  // The trailer holds the length modulo 2^32, so the inflated size is cut to 32 bits before the
  // comparison.
  if ((tar.size() & 0xFFFF'FFFFu) != trailer) {
    return fail(refusal("this gzip stream decompressed to " + std::to_string(tar.size()) + " bytes and its trailer says " +
                        std::to_string(trailer) + "; the download is truncated"));
  }
  return read_tar(tar);
}

bool signature_at(Bytes bytes, std::uint64_t at, std::uint8_t third, std::uint8_t fourth) {
  return byte_at(bytes, at) == 0x50 && byte_at(bytes, at + 1) == 0x4B && byte_at(bytes, at + 2) == third &&
         byte_at(bytes, at + 3) == fourth;
}

Result<std::vector<ArchiveMember>> read_zip(Bytes zip) {
  constexpr std::size_t kEndRecord = 22;
  std::optional<std::size_t> end_record;
  if (zip.size() >= kEndRecord) {
    const std::size_t highest = zip.size() - kEndRecord;
    // The end record is 22 bytes followed by a comment of at most 65535, so it can only start in
    // this window. The search runs backwards: for a 100-byte file `at` starts at 79, the first
    // position tried is 78 and the last is 0.
    const std::size_t lowest = highest > 65535 ? highest - 65535 : 0;
    for (std::size_t at = highest + 1; at-- > lowest;) {
      if (signature_at(zip, at, 0x05, 0x06)) {
        end_record = at;
        break;
      }
    }
  }
  if (!end_record) return fail(refusal("this is not a zip archive: it has no central directory"));
  const std::uint32_t entries = le16(zip, *end_record + 10);
  std::uint64_t entry = le32(zip, *end_record + 16);
  std::vector<ArchiveMember> members;
  for (std::uint32_t i = 0; i < entries; ++i) {
    if (!signature_at(zip, entry, 0x01, 0x02)) {
      return fail(refusal("a zip central directory entry is not where the archive said"));
    }
    const std::uint32_t method = le16(zip, entry + 10);
    const std::uint64_t compressed = le32(zip, entry + 20);
    const std::uint64_t uncompressed = le32(zip, entry + 24);
    const std::uint64_t name_length = le16(zip, entry + 28);
    const std::uint64_t extra_length = le16(zip, entry + 30);
    const std::uint64_t comment_length = le16(zip, entry + 32);
    // Byte 40 is the low byte of the Unix mode in the upper half of the external attributes. The
    // three execute bits fit in it: 0755 leaves 0xED, and 0xED & 0x49 is not zero, while 0644
    // leaves 0xA4, which gives zero.
    const std::uint8_t permissions = byte_at(zip, entry + 40);
    const std::uint64_t local = le32(zip, entry + 42);
    std::string name;
    if (entry + 46 + name_length <= zip.size()) name = text_of(zip.subspan(entry + 46, name_length));
    // Moves on before directories are skipped, so that `continue` cannot stay on the same entry.
    entry += 46 + name_length + extra_length + comment_length;
    if (!name.empty() && name.back() == '/') continue;
    if (uncompressed > kMemberCeiling) return fail(over_ceiling(name, uncompressed));
    if (compressed > kMemberCeiling) return fail(over_ceiling(name, compressed));
    if (!signature_at(zip, local, 0x03, 0x04)) return fail(refusal(name + "'s local header is not where the archive said"));
    // The local header has its own name and extra lengths, which may differ from the central ones,
    // so the start of the data is worked out from these.
    const std::uint64_t data_start = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
    if (data_start > zip.size() || compressed > zip.size() - data_start) return fail(past_the_end(name));
    const Bytes stored = zip.subspan(data_start, compressed);
    std::vector<std::uint8_t> data;
    if (method == 0) {
      data.assign(stored.begin(), stored.end());
    } else if (method == 8) {
      QV_TRY(data, deflate::inflate(stored, kMemberCeiling));
    } else {
      return fail(refusal(name + " is compressed with method " + std::to_string(method) +
                          ", and this reader knows only stored and deflated"));
    }
    // Covers stored members too, whose two declared sizes must therefore agree.
    if (data.size() != uncompressed) {
      return fail(refusal(name + " decompressed to " + std::to_string(data.size()) + " bytes and the archive said " +
                          std::to_string(uncompressed)));
    }
    members.push_back({std::move(name), std::move(data), (permissions & 0111) != 0});
  }
  return members;
}

}  // namespace

Result<std::vector<ArchiveMember>> read_archive_members(std::span<const std::uint8_t> archive) {
  const DbError neither = refusal("this file is neither a zip archive nor a gzip stream");
  if (archive.empty()) return fail(neither);
  if (archive[0] == 0x1F) {
    if (byte_at(archive, 1) != 0x8B) return fail(neither);
    return read_gzip(archive);
  }
  if (archive[0] == 0x50 && byte_at(archive, 1) == 0x4B) return read_zip(archive);
  return fail(neither);
}

}  // namespace qv::cli::setup
