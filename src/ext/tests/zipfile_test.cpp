// zipfile through the test host over the operating system's files: archives
// written here pass unzip -t and Python's zipfile and read back; zip's
// archives read here; rollbacks, unreadable and damaged files, and the
// partial file of a failed write.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ext/testing/test_host.h"
#include "ext/vtab/zipfile.h"
#include "vfs/os.h"

namespace qv::ext::testing {
namespace {

namespace fs = std::filesystem;

// Exercises zip archives as tables, with real files in a scratch directory that Dir removes when
// the test ends. Archive binds one path to a table in its own host: put() inserts a member,
// names() scans the current members, and the host's commit writes the archive to disk. Opening a
// second Archive on the same path therefore shows what was really published, apart from the first
// one's pending changes. Rows hold name, mode, mtime, size, stored bytes, data and compression
// method, in that order. The checks by other readers need unzip, zip and python3 on the machine.
struct Dir {
  fs::path path;
  Dir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char templ[] = "/tmp/qv_zipfile_XXXXXX";
    path = mkdtemp(templ);
  }
  ~Dir() { fs::remove_all(path); }
  std::string file(std::string_view name) const { return (path / name).string(); }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Zero means the shell command ran and succeeded; its output is discarded, so a failing check
// shows only the status.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

struct Archive {
  TestHost host;
  vtab::ZipFileModule module{OsVfs::create()};
  vtab::VirtualTable* table = nullptr;
  explicit Archive(const std::string& path) {
    // The path is passed as a quoted SQL string, the form a module argument has in a CREATE
    // VIRTUAL TABLE statement.
    auto made = host.create(module, "z", {"'" + path + "'"});
    EXPECT_TRUE(made);
    table = *made;
  }
  Result<std::optional<std::int64_t>> put(std::string_view name, std::string_view data, std::int64_t mtime = 0,
                                          std::int64_t mode = 0100644) {
    // Size and stored bytes are left null because they follow from the data, and the row stops
    // before the method column. The default mode 0100644 is a regular file with rw-r--r--
    // permissions.
    std::vector<Value> row{*Value::owned_text(name), Value::integer(mode), Value::integer(mtime), Value::null(),
                           Value::null(), *Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))};
    return host.write(*table, vtab::RowInsert{Value::null(), row});
  }
  std::vector<std::string> names() {
    auto rows = host.scan(*table, {});
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::vector<std::string> out;
    // Each name is copied into a string, since the views point into rows, which ends with this
    // function.
    for (const auto& r : rows->rows) out.emplace_back(r[0].bytes().view());
    return out;
  }
};

TEST(ZipFile, WrittenArchivesPassOtherReadersAndReadBack) {
  Dir dir;
  const std::string path = dir.file("a.zip");
  // A long run of one byte compresses well, so this member takes the deflate path while the short
  // ones can stay stored.
  const std::string repetitive(4000, 'q');
  {
    Archive a(path);
    ASSERT_TRUE(a.put("empty.txt", "", 0));
    ASSERT_TRUE(a.put("dir/long.txt", repetitive, 1700000001, 0100600));
    ASSERT_TRUE(a.put("short", "xy", 86400 * 365 * 20 + 3));
    ASSERT_TRUE(a.put("short", "replaced", 0));  // the same name: replaced and moved to the end
    ASSERT_TRUE(a.host.commit());
  }
  // unzip -t unpacks each member and compares its checksum, which tests the written headers and
  // data independently of the reader here.
  EXPECT_EQ(run("unzip -t " + path), 0);
  EXPECT_EQ(run("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                "assert z.testzip() is None; assert z.read('short')==b'replaced'; "
                "assert z.read('dir/long.txt')==b'q'*4000\" " + path),
            0);
  // A new host and table read the file from disk, so nothing held by the writer can make these
  // checks pass.
  Archive b(path);
  auto rows = b.host.scan(*b.table, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 3u);
  const auto& empty = rows->rows[0];
  EXPECT_EQ(empty[0].bytes().view(), "empty.txt");
  // DOS timestamps in a zip begin in 1980, so the mtime 0 given above comes back as the earliest
  // time they can hold.
  EXPECT_EQ(empty[2].as_integer(), 315532800);  // 1980-01-01
  EXPECT_EQ(empty[6].as_integer(), 0);
  const auto& long_row = rows->rows[1];
  EXPECT_EQ(long_row[1].as_integer(), 0100600);
  EXPECT_EQ(long_row[2].as_integer(), 1700000000);  // two-second resolution
  EXPECT_EQ(long_row[3].as_integer(), 4000);
  // Method 8 is deflate and 0, as for the empty member, is stored.
  EXPECT_EQ(long_row[6].as_integer(), 8);
  EXPECT_EQ(long_row[5].bytes().view(), repetitive);
  // Column 4 holds the bytes as they lie in the archive, so for a deflated member its length
  // differs from the 4000 bytes of data.
  EXPECT_NE(long_row[4].bytes().size(), 4000u);
  EXPECT_EQ(rows->rows[2][0].bytes().view(), "short");
  EXPECT_EQ(rows->rows[2][5].bytes().view(), "replaced");
  EXPECT_FALSE(fs::exists(path + ".partial"));
}

TEST(ZipFile, ArchivesOfZipReadHere) {
  Dir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before zip reads it.
  std::ofstream(dir.file("one.txt")) << std::string(3000, 'a') << "tail";
  std::ofstream(dir.file("two.txt")) << "2";
  const std::string path = dir.file("z.zip");
  // Changing directory first makes zip record bare member names, which the checks below compare.
  ASSERT_EQ(run("cd " + dir.path.string() + " && zip -q -X z.zip one.txt two.txt"), 0);
  TestHost host;
  vtab::ZipFileModule module(OsVfs::create());
  auto table = host.eponymous(module);
  ASSERT_TRUE(table);
  auto rows = call_function(host, **table, {*Value::owned_text(path)});
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0][0].bytes().view(), "one.txt");
  EXPECT_EQ(rows->rows[0][5].bytes().view(), std::string(3000, 'a') + "tail");
  EXPECT_EQ(rows->rows[1][5].bytes().view(), "2");
  // Only the file type bits are compared, since the permission bits depend on the umask of the
  // process running the test.
  EXPECT_EQ(rows->rows[0][1].as_integer() & 0170000, 0100000);
  // No path, a missing file, a file too short to be an archive.
  EXPECT_TRUE(call_function(host, **table, {Value::null()})->rows.empty());
  auto missing = call_function(host, **table, {*Value::owned_text(dir.file("missing.zip"))});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "zipfile: cannot open file: " + dir.file("missing.zip"));
  std::ofstream(dir.file("ten")) << "0123456789";
  // Ten bytes cannot hold even the 22-byte end record that closes a zip archive.
  auto tiny = call_function(host, **table, {*Value::owned_text(dir.file("ten"))});
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().detail(), "zipfile: this is not a zip archive");
  EXPECT_TRUE(module.direct_only());
}

TEST(ZipFile, RollbackRestoresTheMembersAndDeletesByPosition) {
  Dir dir;
  const std::string path = dir.file("r.zip");
  Archive a(path);  // the file does not exist yet: a new archive
  ASSERT_TRUE(a.put("a", "1"));
  ASSERT_TRUE(a.put("b", "2"));
  ASSERT_TRUE(a.put("c", "3"));
  ASSERT_TRUE(a.host.commit());
  // A rolled-back delete never reaches the archive at the next commit.
  ASSERT_TRUE(a.host.write(*a.table, vtab::RowDelete{*Value::owned_text("a")}));
  // The pending delete is visible to scans of this table before any commit.
  EXPECT_EQ(a.names(), (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(a.host.rollback());
  EXPECT_EQ(a.names(), (std::vector<std::string>{"a", "b", "c"}));
  // The insert forces the next commit to write the archive again; had the delete survived the
  // rollback, "a" would be absent from the file read below.
  ASSERT_TRUE(a.put("d", "4"));
  ASSERT_TRUE(a.host.commit());
  EXPECT_EQ(Archive(path).names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Deletes by position keep the later positions until the next sync.
  ASSERT_TRUE(a.host.write(*a.table, vtab::RowDelete{Value::integer(0)}));
  // The members were a, b, c, d at 0 to 3. Position 2 still means c after 0 is deleted, leaving b
  // at 1 and d at 3; with renumbering, d would have gone instead.
  ASSERT_TRUE(a.host.write(*a.table, vtab::RowDelete{Value::integer(2)}));
  auto rows = a.host.scan(*a.table, {});
  EXPECT_EQ(rows->rowids, (std::vector<std::int64_t>{1, 3}));
  // An update drops the member at its old position.
  std::vector<Value> renamed{*Value::owned_text("e"), Value::null(), Value::null(), Value::null(), Value::null(),
                             *Value::owned_text("5")};
  // Rowid 1 is b. The update removes it and adds e at the end, so the order becomes d, e and not
  // e, d.
  ASSERT_TRUE(a.host.write(*a.table, vtab::RowUpdate{Value::integer(1), Value::integer(1), renamed}));
  EXPECT_EQ(a.names(), (std::vector<std::string>{"d", "e"}));
  ASSERT_TRUE(a.host.commit());
  EXPECT_EQ(Archive(path).names(), (std::vector<std::string>{"d", "e"}));
  // An integer in the name column does not count as a name, so the insert is refused.
  auto bad = a.host.write(*a.table, vtab::RowInsert{Value::null(), {Value::integer(1)}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "zipfile: a member needs a name");
}

TEST(ZipFile, DamagedAndUnwritableArchivesAreNeverReplaced) {
  Dir dir;
  const std::string damaged = dir.file("damaged.zip");
  std::ofstream(damaged) << std::string(100, 'x');
  {
    Archive a(damaged);
    // The refusal comes at the insert, before anything is pending, so the commit below succeeds
    // and leaves the file's bytes alone.
    auto refused = a.put("new", "data");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "zipfile: this is not a zip archive");
    ASSERT_TRUE(a.host.commit());
  }
  EXPECT_EQ(slurp(damaged), std::string(100, 'x'));
  // A path that is a directory cannot be read: refused, not replaced.
  fs::create_directory(dir.file("adir"));
  Archive d(dir.file("adir"));
  EXPECT_FALSE(d.put("x", "y"));
  // A write that cannot publish its archive removes the partial file.
  const std::string blocked = dir.file("blocked") + "/inner.zip";
  Archive b(dir.file("sub.zip"));
  ASSERT_TRUE(b.put("x", "y"));
  // The directory is made after the insert on purpose: made earlier, it would be refused at the
  // insert like adir, and the commit would not get as far as the rename.
  fs::create_directory(dir.file("sub.zip"));  // now the rename target is a directory
  std::ofstream(dir.file("sub.zip") + "/keep") << "k";
  auto failed = b.host.commit();
  ASSERT_FALSE(failed);
  // Only the beginning of the message is matched, because the system's reason follows it.
  EXPECT_NE(failed.error().detail().find("zipfile: cannot publish " + dir.file("sub.zip") + ": "), std::string::npos)
      << failed.error().detail();
  EXPECT_FALSE(fs::exists(dir.file("sub.zip") + ".partial"));
  (void)blocked;
}

TEST(ZipFile, ArchiveReaderSurvivesDamage) {
  // Truncations and flipped bytes of a real archive read as members or as
  // the not-a-zip error, never beyond the bytes.
  std::vector<zipfile::ZipMember> members;
  for (int i = 0; i < 5; ++i) {
    zipfile::ZipMember m;
    m.name = "m" + std::to_string(i);
    // Lengths and fill bytes differ per member, so a mix-up of offsets shows: member 3 is thirteen
    // times 'd'.
    m.stored.assign(10 + i, static_cast<std::uint8_t>('a' + i));
    m.size = static_cast<std::int64_t>(m.stored.size());
    m.mode = 0100644;
    members.push_back(m);
  }
  auto bytes = zipfile::write_archive(members);
  ASSERT_TRUE(bytes);
  auto back = zipfile::read_archive(*bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 5u);
  EXPECT_EQ((*back)[3].stored, members[3].stored);
  // Each position is used twice, as the length of a truncated prefix and as the one byte to
  // damage. The results are discarded because either outcome is acceptable; a crash or a sanitizer
  // report is what fails this loop.
  for (std::size_t cut = 0; cut < bytes->size(); ++cut) {
    (void)zipfile::read_archive(ByteSpan(bytes->data(), cut));
    // A new copy each round keeps the damage to a single byte, whose eight bits are all inverted.
    ByteVec flipped = *bytes;
    flipped[cut] ^= 0xFF;
    (void)zipfile::read_archive(flipped);
  }
  // Unix time 0 lies before the DOS range, so the round trip gives the start of 1980 and not 0.
  EXPECT_EQ(zipfile::unix_of_dos(zipfile::dos_of_unix(0).first, zipfile::dos_of_unix(0).second), 315532800);
}

}  // namespace
}  // namespace qv::ext::testing
