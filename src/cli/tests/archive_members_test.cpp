// Release archives read in memory: hand-made tar, gzip and zip streams for
// each rule, and archives written by GNU tar and Info-ZIP against what
// Python's tarfile and zipfile read from them, and npm's package tarball.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "base/deflate.h"
#include "base/hash.h"
#include "cli/setup/archive_members.h"
#include "cli/setup/install_runtime.h"
#include "cli/tests/temp_dir.h"
#include "remote/tar_field.h"

namespace qv::cli::setup {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds tar, gzip and zip archives byte by byte, or has tar, zip and npm write them, and checks
// what read_archive_members makes of each. add_entry appends the blocks of tar_header with their
// data and gzip_of wraps the result; zip_of lays out local entries, central directory and end
// record. Tests then claim a wrong size or change a byte, and failure_of returns the refusal's
// text for comparison. For the archivers' own files, our_lines and python_lines reduce both
// readings to text lines that are compared in archive order.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which does not look into the unnamed
// namespace, so it has to stand outside it. A failed comparison then shows names and sizes instead
// of whole contents.
void PrintTo(const ArchiveMember& m, std::ostream* out) {
  *out << m.name << " (" << m.data.size() << " bytes" << (m.executable ? ", executable)" : ")");
}

namespace {

std::string error_text(const DbError& error) {
  return error.detail().empty() ? std::string(error.message()) : std::string(error.detail());
}

// The reader's failure text, or "" when it read the archive.
std::string failure_of(const Bytes& archive) {
  auto members = read_archive_members(archive);
  if (members) return "";
  // Each refusal has to carry Misuse. The check is not fatal, so the text is still returned for
  // the caller to compare.
  EXPECT_EQ(members.error().code(), PrimaryCode::Misuse) << error_text(members.error());
  return error_text(members.error());
}

// One 512-byte tar header; the checksum is left out, as the reader never checks it.
Bytes tar_header(std::string_view name, std::uint64_t size, char type = '0', std::string_view mode = "0000644",
                 std::string_view prefix = "") {
  // Fields that are not written stay NUL. The name has to fit its 100 bytes, because the mode is
  // written right behind it at offset 100 and nothing here cuts a longer name.
  Bytes header(512, 0);
  std::copy(name.begin(), name.end(), header.begin());
  std::copy(mode.begin(), mode.end(), header.begin() + 100);
  char size_text[16];
  // Eleven octal digits, so 11 becomes 00000000013. The ceiling plus one, 1073741825, is
  // 10000000001 in octal and just fills the field; the NUL after the digits is already in the
  // zeroed header.
  std::snprintf(size_text, sizeof size_text, "%011llo", static_cast<unsigned long long>(size));
  std::copy(size_text, size_text + 11, header.begin() + 124);
  header[156] = static_cast<std::uint8_t>(type);
  std::copy(prefix.begin(), prefix.end(), header.begin() + 345);
  return header;
}

void add_entry(Bytes& tar, Bytes header, std::string_view data) {
  tar.insert(tar.end(), header.begin(), header.end());
  tar.insert(tar.end(), data.begin(), data.end());
  // Pads to whole blocks: a 512-byte header and 3 bytes of data make 515, and (515 + 511) / 512 *
  // 512 is 1024. Without data the size is a multiple already and stays as it is.
  tar.resize((tar.size() + 511) / 512 * 512, 0);
}

// A gzip member around the bytes: header flags and extra fields as given, then
// the trailer with a CRC of zero and the length (or `trailer_size`).
Bytes gzip_of(const Bytes& body, std::uint8_t flags = 0, const Bytes& header_extra = {},
              std::optional<std::uint32_t> trailer_size = std::nullopt) {
  // The ten fixed bytes of a gzip header: the magic, method 8 for deflate, the flags, the time,
  // the extra flags and the system. The fields that the flags announce have to follow directly,
  // before the deflated data.
  Bytes out = {0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 3};
  out.insert(out.end(), header_extra.begin(), header_extra.end());
  const Bytes deflated = deflate::deflate(body);
  out.insert(out.end(), deflated.begin(), deflated.end());
  const std::uint32_t size = trailer_size.value_or(static_cast<std::uint32_t>(body.size()));
  for (int i = 0; i < 4; ++i) out.push_back(0xAB);  // the CRC-32 is never checked
  // The length goes out low byte first, so 10 is written as 0A 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  return out;
}

// One entry as zip_of writes it. `stored` holds the bytes just as they lie in the archive, already
// deflated when the method is 8, while `uncompressed` is merely the size claimed for them, so a
// test can make the two disagree.
struct ZipEntry {
  std::string name;
  Bytes stored;
  std::uint16_t method = 0;
  std::uint32_t uncompressed = 0;
  // The low byte of the Unix mode: 0644 is 0x1A4, which leaves 0xA4. The bit cut off is part of
  // the 0x81 that zip_of writes after it.
  std::uint8_t mode_low = 0644 & 0xFF;
};

// Writes the low 16 bits, low byte first, so 0x031E becomes 1E 03. Higher bits are dropped, which
// limits names, entry counts and comments to 65535.
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  // The low half goes first, so 0x04034B50 comes out as 50 4B 03 04, the letters PK and two bytes
  // for the kind of record.
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The first loop writes the local headers with their names and data and notes where each one
// starts; the second needs those offsets for the central directory. The end record and its comment
// close the archive.
Bytes zip_of(const std::vector<ZipEntry>& entries, std::size_t comment_length = 0) {
  Bytes out;
  std::vector<std::uint32_t> offsets;
  for (const ZipEntry& e : entries) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    put32(out, 0x04034B50);
    // These 22 bytes are the local header's version, flags, method, time, checksum and sizes, all
    // left zero. The archives read correctly only because the reader takes method and sizes from
    // the central directory.
    for (int i = 0; i < 11; ++i) put16(out, 0);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.stored.begin(), e.stored.end());
  }
  const auto directory = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    put32(out, 0x02014B50);
    // The high byte 3 says the entry was made on Unix, which is what lets the external attributes
    // below carry a Unix mode.
    put16(out, 0x031E);
    put16(out, 20);
    put16(out, 0);
    put16(out, e.method);
    put32(out, 0);
    // The checksum is zero whatever the data, so an archive made here is readable only by a reader
    // that does not compare it.
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(e.stored.size()));
    put32(out, e.uncompressed);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // The external attributes take four bytes, with the Unix mode in the upper two: 0xA4 and then
    // 0x81 give 0x81A4, a regular file with mode 0644.
    out.push_back(0);
    out.push_back(0);
    out.push_back(e.mode_low);
    out.push_back(0x81);
    put32(out, offsets[i]);
    out.insert(out.end(), e.name.begin(), e.name.end());
  }
  // Has to be taken before the end record is appended, so that it covers only the central entries,
  // 46 bytes and the name for each.
  const auto directory_size = static_cast<std::uint32_t>(out.size() - directory);
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, directory_size);
  put32(out, directory);
  put16(out, static_cast<std::uint32_t>(comment_length));
  // A comment made of the letter c cannot contain a record signature, so a search back from the
  // end finds nothing before the real end record.
  out.resize(out.size() + comment_length, 'c');
  return out;
}

// An uncompressed entry whose claimed size is its true one, for cases where the sizes are not what
// is being tested.
ZipEntry stored(std::string name, std::string_view data, std::uint8_t mode_low = 0644 & 0xFF) {
  return {std::move(name), bytes_of(data), 0, static_cast<std::uint32_t>(data.size()), mode_low};
}

TEST(TarOctalField, ReadsPaddedFieldsAndRefusesEverythingElse) {
  struct Case {
    std::string field;
    std::optional<std::uint64_t> value;
    std::string failure;
  };
  // Fields holding NULs are built with an explicit length, since a plain literal would end at the
  // first one. 0000644 is 6 * 64 + 4 * 8 + 4 = 420. The last two cases stand on both sides of the
  // 64-bit limit: a 2 with 21 zeros is 2^64 and refused, a 1 with 21 sevens is one less and
  // accepted.
  const std::vector<Case> cases = {
      {std::string("0000644 \0", 9), 420, ""},
      {std::string("00000001750\0", 12), 1000, ""},
      {std::string(12, '\0'), 0, ""},
      {"  +17  ", 15, ""},
      {"9", std::nullopt, "a tar header field reads \"9\", which is not octal"},
      {"-1", std::nullopt, "a tar header field reads \"-1\", which is not octal"},
      {"+", std::nullopt, "a tar header field reads \"+\", which is not octal"},
      {"\x80\x01", std::nullopt, "a tar header field reads \"\xEF\xBF\xBD\\u{1}\", which is not octal"},
      {"2000000000000000000000", std::nullopt, "a tar header field reads \"2000000000000000000000\", which is not octal"},
      {"1777777777777777777777", UINT64_MAX, ""},
  };
  for (const Case& c : cases) {
    Bytes header(512, 0);
    std::copy(c.field.begin(), c.field.end(), header.begin() + 124);
    // The field is exactly as long as the case's text, so the zero bytes behind it take no part in
    // the result.
    auto value = remote::tar_octal_field(header, 124, c.field.size());
    if (c.value) {
      ASSERT_TRUE(value) << c.field;
      EXPECT_EQ(*value, *c.value) << c.field;
    } else {
      ASSERT_FALSE(value) << c.field;
      EXPECT_EQ(value.error().code(), PrimaryCode::Misuse);
      EXPECT_EQ(value.error().message(), c.failure);
    }
  }
  // A field reaching past the header is empty.
  const Bytes short_header = bytes_of("777");
  // Eight bytes are asked of a three-byte header. The answer is 0, not the 511 that the digits 777
  // would give.
  EXPECT_EQ(remote::tar_octal_field(short_header, 0, 8).value(), 0u);
}

// An L entry names the entry after it, so "long/name" replaces the cut "long/na" once its closing
// NULs are gone. The second one is spent on the directory that follows it, and "own" keeps its own
// name. A type of NUL counts as a file just like '0', a prefix is joined with a slash, and a mode
// that is not octal makes the member not executable instead of failing the archive.
TEST(ArchiveMembers, TarRulesInsideGzip) {
  Bytes tar;
  add_entry(tar, tar_header("dir/", 0, '5', "0000755"), "");
  add_entry(tar, tar_header("././@LongLink", 11, 'L'), std::string("long/name\0\0", 11));
  add_entry(tar, tar_header("long/na", 3, '0', "0000755"), "abc");
  add_entry(tar, tar_header("././@LongLink", 7, 'L'), "dropped");
  add_entry(tar, tar_header("sub/", 0, '5'), "");
  add_entry(tar, tar_header("own", 2, '\0', "0000644"), "xy");
  add_entry(tar, tar_header("lib.so", 0, '2'), "");  // a link: left out
  add_entry(tar, tar_header("file.h", 4, '0', "0000640", "include/onnxruntime"), "head");
  add_entry(tar, tar_header("odd", 1, '0', "rwxr-xr-x"), "z");
  const std::vector<ArchiveMember> want = {
      {"long/name", bytes_of("abc"), true},
      {"own", bytes_of("xy"), false},
      {"include/onnxruntime/file.h", bytes_of("head"), false},
      {"odd", bytes_of("z"), false},
  };
  // Ended by a zero block, and without one (fewer than 512 bytes left).
  Bytes ended = tar;
  ended.resize(ended.size() + 1024, 0);
  Bytes trailing = tar;
  // Filled with 7 and not with zero, so the tail cannot pass for the start of an end block.
  trailing.resize(trailing.size() + 100, 7);
  for (const Bytes& stream : {ended, trailing, tar}) {
    auto members = read_archive_members(gzip_of(stream));
    ASSERT_TRUE(members) << error_text(members.error());
    EXPECT_EQ(*members, want);
  }
  // Header fields: extra, name and comment strings, header CRC.
  Bytes extra = {3, 0, 'a', 'b', 'c', 'n', 'a', 'm', 'e', 0, 'c', 'o', 0, 0x12, 0x34};
  // The flags add up to 0x1E and the fields follow in the order gzip fixes: a length of 3 with a,
  // b and c, then "name" and "co", each ended by NUL, then two checksum bytes. Miscounting one of
  // them would start the inflating at the wrong byte.
  auto members = read_archive_members(gzip_of(tar, 0x04 | 0x08 | 0x10 | 0x02, extra));
  ASSERT_TRUE(members) << error_text(members.error());
  EXPECT_EQ(*members, want);
  // A tar stream shorter than one block has no members.
  EXPECT_TRUE(read_archive_members(gzip_of(bytes_of("short"))).value().empty());
}

// Whole texts are compared, so a change to the reader's wording has to be made here too. Some
// cases break two rules and thereby fix which one is reported first.
TEST(ArchiveMembers, EveryFailureText) {
  Bytes big_tar;
  // No data follows the header, so the entry also runs past the end. The expected text shows that
  // the ceiling is checked first, from the declared size alone.
  add_entry(big_tar, tar_header("huge", kMemberCeiling + 1), "");
  Bytes cut_tar;
  // Declares 2000 bytes, but its 13 bytes of data are padded to a single block of 512, which
  // leaves the archive 1488 bytes short.
  add_entry(cut_tar, tar_header("cut", 2000), "only a little");
  Bytes bad_size;
  Bytes header = tar_header("bad", 0);
  // Turns the size 00000000000 into 90000000000, the text that the failure quotes.
  header[124] = '9';
  add_entry(bad_size, header, "");
  const Bytes deflated_abc = deflate::deflate(bytes_of("abcdef"));
  struct Case {
    std::string what;
    Bytes archive;
    std::string failure;
  };
  // The unended gzip name sits in a stream that is also too short for its 8-byte trailer, so the
  // name has to be scanned before the length is checked. The short case has a full ten-byte header
  // with only three bytes after it.
  const std::vector<Case> cases = {
      {"empty", {}, "this file is neither a zip archive nor a gzip stream"},
      {"0x1F alone", {0x1F, 0x00}, "this file is neither a zip archive nor a gzip stream"},
      {"text", bytes_of("hello"), "this file is neither a zip archive nor a gzip stream"},
      {"gzip method", {0x1F, 0x8B, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "this is not a gzip stream"},
      {"gzip name", {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 0, 'a', 'b'}, "a gzip header string never ends"},
      {"gzip short", {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}, "this gzip stream is shorter than its own header"},
      {"gzip trailer", gzip_of(bytes_of("0123456789"), 0, {}, 9),
       "this gzip stream decompressed to 10 bytes and its trailer says 9; the download is truncated"},
      {"tar ceiling", gzip_of(big_tar),
       "huge declares 1073741825 bytes, over the 1073741824-byte ceiling this reader will hold"},
      {"tar cut", gzip_of(cut_tar), "cut runs past the end of the archive"},
      {"tar size", gzip_of(bad_size), "a tar header field reads \"90000000000\", which is not octal"},
      {"zip short", bytes_of("PK"), "this is not a zip archive: it has no central directory"},
      {"zip bzip2", zip_of({{"b.bin", bytes_of("BZh9"), 12, 4}}),
       "b.bin is compressed with method 12, and this reader knows only stored and deflated"},
      {"zip stored sizes", zip_of({{"s.bin", bytes_of("abc"), 0, 5}}),
       "s.bin decompressed to 3 bytes and the archive said 5"},
      {"zip deflated sizes", zip_of({{"d.bin", deflated_abc, 8, 4}}),
       "d.bin decompressed to 6 bytes and the archive said 4"},
      {"zip ceiling", zip_of({{"z.bin", {}, 0, static_cast<std::uint32_t>(kMemberCeiling + 1)}}),
       "z.bin declares 1073741825 bytes, over the 1073741824-byte ceiling this reader will hold"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.archive), c.failure) << c.what;

  // Offsets that point elsewhere.
  Bytes moved = zip_of({stored("a.txt", "abc")});
  const std::size_t end_record = moved.size() - 22;
  // Byte 16 of the 22-byte end record is the low byte of the directory's offset. It goes from 30 +
  // 5 + 3 = 38 to 39, where no central signature starts.
  moved[end_record + 16] += 1;
  EXPECT_EQ(failure_of(moved), "a zip central directory entry is not where the archive said");
  Bytes local = zip_of({stored("a.txt", "abc")});
  // Spoils the signature of the local header only. The central entry is intact, so the member's
  // name is known and appears in the failure.
  local[2] = 9;
  EXPECT_EQ(failure_of(local), "a.txt's local header is not where the archive said");
  Bytes cut = zip_of({{"p.bin", bytes_of("ab"), 0, 2}});
  // The central entry claims more stored bytes than the file holds.
  const std::size_t central = cut.size() - 22 - (46 + 5);
  // Bytes 20 and 24 of a central entry begin its stored and its uncompressed size. Both become
  // 255, so the sizes still agree with each other and it is the bounds check that refuses the
  // member.
  cut[central + 20] = 0xFF;
  cut[central + 24] = 0xFF;
  EXPECT_EQ(failure_of(cut), "p.bin runs past the end of the archive");
}

// A name ending in a slash is a directory and is left out even when data comes with it. The byte
// 0xFF is not valid UTF-8, so U+FFFD takes its place in the member's name.
TEST(ArchiveMembers, ZipEntriesCommentsAndDirectories) {
  const Bytes deflated = deflate::deflate(bytes_of("deflated body deflated body"));
  const std::vector<ZipEntry> entries = {
      stored("dir/", "declared data"),
      stored("bin/tool", "#!", 0755 & 0xFF),
      {"lib/x.txt", deflated, 8, 27},
      stored("\xFF.bin", "q"),
  };
  const std::vector<ArchiveMember> want = {
      {"bin/tool", bytes_of("#!"), true},
      {"lib/x.txt", bytes_of("deflated body deflated body"), false},
      {"\xEF\xBF\xBD.bin", bytes_of("q"), false},
  };
  // 65535 is the longest comment that the 16-bit length can state, which puts the end record at
  // most 22 + 65535 = 65557 bytes before the end of the archive.
  for (const std::size_t comment : {std::size_t{0}, std::size_t{100}, std::size_t{65535}}) {
    auto members = read_archive_members(zip_of(entries, comment));
    ASSERT_TRUE(members) << comment << ": " << error_text(members.error());
    EXPECT_EQ(*members, want) << comment;
  }
  // An end record placed one byte further from the end is not searched for.
  Bytes far = zip_of(entries, 65535);
  // The end record now starts 65558 bytes before the end, one more than the longest comment
  // allows.
  far.push_back('c');
  EXPECT_EQ(failure_of(far), "this is not a zip archive: it has no central directory");
  // An end record with no entries before it is an empty archive, not a failure.
  EXPECT_TRUE(read_archive_members(zip_of({})).value().empty());
}

// ---- archives written by the archivers themselves ------------------------

std::filesystem::path source_dir() {
  const std::filesystem::path file(__FILE__);
  if (file.is_absolute()) return file.parent_path();
  // __FILE__ is relative when the compiler was given a relative path. It is then resolved against
  // the directory above the program's own: a program /w/build/t and src/cli/tests/x.cpp give
  // /w/src/cli/tests. The test program therefore has to lie one directory below the source root.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
  return (program.parent_path().parent_path() / file).lexically_normal().parent_path();
}

// Gives what the command writes to standard output. The pipe is read to its end before pclose, so
// the command is not cut off while it still writes.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // Zero means that the command ended normally with status 0. Anything else marks the test as
  // failed, yet the output is still returned.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the bytes as they are, without skipping white space. A file that cannot be opened gives
  // no bytes, which the archive reader refuses as neither zip nor gzip.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each line is the name, the SHA-256 of the contents in hex and 1 or 0 for executable, separated
// by tabs. list_archive.py has to print the same form in the same order, as the lines are compared
// as text and by position.
std::vector<std::string> our_lines(const std::vector<ArchiveMember>& members) {
  std::vector<std::string> lines;
  for (const ArchiveMember& m : members) {
    lines.push_back(m.name + "\t" + hash::sha256_hex(m.data) + "\t" + (m.executable ? "1" : "0"));
  }
  return lines;
}

std::vector<std::string> python_lines(const std::string& archive) {
  const std::string text = run("/usr/bin/python3 " + (source_dir() / "list_archive.py").string() + " '" + archive + "'");
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // When the last line has no newline, `end` is npos and the count is larger than what is left,
    // so substr takes the rest. A closing newline does not produce an empty line.
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// A small release tree, made anew for each test, with five regular files and one symbolic link.
// The member counts that the tests expect follow from it, so adding a file here changes them.
class WrittenArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path tree = dir.path / "onnxruntime-linux-x64-9.9.9";
    std::filesystem::create_directories(tree / "lib");
    std::filesystem::create_directories(tree / "include");
    // The long file's path has 27 + 1 + 7 + 1 + 60 + 1 + 82 = 179 characters, too many for the 100
    // of a tar name field. It still fits ustar when split at the last slash, with 96 in the prefix
    // and 82 in the name.
    long_dir = std::string(60, 'd');
    long_file = std::string(80, 'f') + ".h";
    std::filesystem::create_directories(tree / "include" / long_dir);
    std::string binary;
    // 70000 bytes are more than deflate's window of 32768 and more than the 65535 that one
    // uncompressed deflate block can hold. The product reaches 554322081 at most, within the range
    // of int.
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) ^ (i >> 3)));
    dir.write("onnxruntime-linux-x64-9.9.9/lib/libonnxruntime.so.9.9.9", binary);
    ::chmod(dir.file("onnxruntime-linux-x64-9.9.9/lib/libonnxruntime.so.9.9.9").c_str(), 0755);
    dir.write("onnxruntime-linux-x64-9.9.9/lib/libonnxruntime_providers_shared.so", binary.substr(0, 1234));
    std::filesystem::create_symlink("libonnxruntime.so.9.9.9", tree / "lib" / "libonnxruntime.so");
    dir.write("onnxruntime-linux-x64-9.9.9/include/onnxruntime_c_api.h", std::string(5000, 'h'));
    dir.write("onnxruntime-linux-x64-9.9.9/include/" + long_dir + "/" + long_file, "long");
    // A member of zero bytes still has to be listed, and it counts among the five.
    dir.write("onnxruntime-linux-x64-9.9.9/empty", "");
  }

  // Writes an archive of the tree with the shell command and compares the
  // two readings; gives the lines of ours that differ from Python's.
  std::vector<std::string> differences(const std::string& name, const std::string& command, std::size_t files) {
    const std::string archive = dir.file(name);
    // The command has to end where the archive's name belongs, because that name and the tree are
    // appended to it. Changing to the temporary directory first keeps the member names relative.
    run("cd '" + dir.path.string() + "' && " + command + " '" + archive + "' onnxruntime-linux-x64-9.9.9 2>&1");
    auto members = read_archive_members(read_file(archive));
    EXPECT_TRUE(members) << name << ": " << error_text(members.error());
    // The check above does not stop the helper, so it returns a line that makes the caller's own
    // expectation fail as well.
    if (!members) return {"unread"};
    const std::vector<std::string> ours = our_lines(*members);
    const std::vector<std::string> theirs = python_lines(archive);
    EXPECT_EQ(ours.size(), theirs.size()) << name;
    EXPECT_EQ(ours.size(), files) << name;
    std::vector<std::string> differing;
    // Walks only the length that both lists share; a difference in count has been recorded just
    // above.
    for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
      if (ours[i] != theirs[i]) differing.push_back(ours[i]);
    }
    return differing;
  }

  testing::TempDir dir;
  std::string long_dir, long_file;
};

TEST_F(WrittenArchives, GnuTarAndInfoZipReadAsPythonReadsThem) {
  // Tar leaves the link out; zip keeps it as a file holding its target.
  EXPECT_EQ(differences("gnu.tgz", "tar --format=gnu -czf", 5), std::vector<std::string>{});
  EXPECT_EQ(differences("ustar.tgz", "tar --format=ustar -czf", 5), std::vector<std::string>{});
  // With -y zip stores the link itself instead of following it, which makes the sixth member. The
  // runs with -0 and -9 cover members left uncompressed and members compressed hardest.
  EXPECT_EQ(differences("deflated.zip", "zip -qry", 6), std::vector<std::string>{});
  EXPECT_EQ(differences("stored.zip", "zip -qry0", 6), std::vector<std::string>{});
  EXPECT_EQ(differences("best.zip", "zip -qry -9", 6), std::vector<std::string>{});
}

TEST_F(WrittenArchives, PaxNamesAreTheUstarFields) {
  // Long names live in pax headers, which this reader skips: that member takes
  // the name its ustar header holds (GNU tar cuts it), everything else agrees.
  const std::vector<std::string> differing = differences("pax.tgz", "tar --format=pax -czf", 5);
  ASSERT_EQ(differing.size(), 1u);
  // The one differing line has to belong to the long-named file, whose contents are "long". Its
  // hash and executable flag must be right, so that the name is the only thing left to differ.
  EXPECT_NE(differing[0].find("\t" + hash::sha256_hex(bytes_of("long")) + "\t0"), std::string::npos) << differing[0];
}

TEST_F(WrittenArchives, BzipMembersAndLongCommentsOfInfoZip) {
  const std::string bzip = dir.file("bzip.zip");
  run("cd '" + dir.path.string() + "' && zip -qry -Z bzip2 '" + bzip + "' onnxruntime-linux-x64-9.9.9");
  // The failure begins with the name of a member, which depends on the order in which zip walks
  // the tree, so only the text after the name is searched for.
  EXPECT_NE(failure_of(read_file(bzip)).find(" is compressed with method 12, and this reader knows only stored and deflated"),
            std::string::npos);
  const std::string commented = dir.file("comment.zip");
  run("cd '" + dir.path.string() + "' && zip -qry '" + commented + "' onnxruntime-linux-x64-9.9.9");
  // Python's zipfile writes the comment on closing. At 65535 bytes it moves the end record of a
  // real archive as far from the end as the format allows.
  run("/usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('" + commented +
      "', 'a'); z.comment = b'k' * 65535; z.close()\"");
  auto members = read_archive_members(read_file(commented));
  ASSERT_TRUE(members) << error_text(members.error());
  EXPECT_EQ(our_lines(*members), python_lines(commented));
}

TEST(NpmTarball, ReadAsPythonReadsItWithEveryPlatformsLibraries) {
  // A package laid out as onnxruntime-node is, packed by npm itself (offline,
  // its cache in the test's directory).
  testing::TempDir dir;
  const std::filesystem::path bin = dir.path / "pkg" / "bin" / "napi-v6";
  for (const char* platform : {"linux/x64", "darwin/arm64", "win32/x64"}) std::filesystem::create_directories(bin / platform);
  dir.write("pkg/package.json", R"({"name": "onnxruntime-node", "version": "9.9.9", "main": "dist/index.js"})");
  std::filesystem::create_directories(dir.path / "pkg" / "dist");
  dir.write("pkg/dist/index.js", "module.exports = {};\n");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"linux/x64/libonnxruntime.so.1", std::string(70000, 'l')},
      {"linux/x64/libonnxruntime_providers_shared.so", "providers"},
      {"linux/x64/onnxruntime_binding.node", "binding"},
      {"darwin/arm64/libonnxruntime.1.22.0.dylib", std::string(3000, 'd')},
      {"win32/x64/onnxruntime.dll", "windows"},
      {"win32/x64/DirectML.dll", "directml"},
  };
  for (const auto& [name, body] : files) dir.write("pkg/bin/napi-v6/" + name, body);
  ::chmod((bin / "linux/x64/libonnxruntime.so.1").c_str(), 0755);
  // npm's output is thrown away, but run still fails the test when npm exits with an error.
  run("cd '" + (dir.path / "pkg").string() + "' && npm pack --offline --silent --cache '" + dir.file("npm-cache") +
      "' --pack-destination '" + dir.path.string() + "' >/dev/null 2>&1");
  // npm forms this name from the name and version in package.json, so the three have to change
  // together.
  const std::string tarball = dir.file("onnxruntime-node-9.9.9.tgz");
  ASSERT_TRUE(std::filesystem::exists(tarball));

  auto members = read_archive_members(read_file(tarball));
  ASSERT_TRUE(members) << error_text(members.error());
  EXPECT_EQ(our_lines(*members), python_lines(tarball));
  // The two members beyond the libraries are package.json and dist/index.js.
  ASSERT_EQ(members->size(), files.size() + 2);
  for (const ArchiveMember& m : *members) EXPECT_TRUE(m.name.starts_with("package/")) << m.name;

  // What installation takes, in archive order: each platform's main library
  // under the one name, the provider library, nothing else. npm orders the
  // files by extension, so darwin's library, the last main one, would win.
  std::vector<std::pair<std::string, std::string>> taken;
  for (const ArchiveMember& m : *members) {
    // A member without a destination is not installed. That drops the two package files, the .node
    // binding and DirectML.dll, and leaves four of the eight.
    if (auto destination = runtime_member_destination(m.name)) taken.emplace_back(m.name, *destination);
  }
  const std::string main(kRuntimeLibraryName);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"package/bin/napi-v6/linux/x64/libonnxruntime.so.1", main},
      {"package/bin/napi-v6/win32/x64/onnxruntime.dll", main},
      {"package/bin/napi-v6/darwin/arm64/libonnxruntime.1.22.0.dylib", main},
      {"package/bin/napi-v6/linux/x64/libonnxruntime_providers_shared.so", "libonnxruntime_providers_shared.so"},
  };
  EXPECT_EQ(taken, expected);
}

}  // namespace
}  // namespace qv::cli::setup
