// The copies a command writes and the log segments the database moves on to
// hold the database's rows: they keep the database's own permission bits
// whatever the umask.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fixture.h"

namespace qv::front::testing {
namespace {

// Only the permission bits come back: the mask drops the file type and the set-id bits. A failed
// stat gives 0, which neither case expects, so a copy that was not written fails the comparison.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(FileModes, CopiesKeepTheDatabasesBitsUnderEveryUmask) {
  struct Case {
    mode_t umask;
    mode_t database;
  };
  // The two cases err in opposite directions. A file created with the usual 0666 would come out as
  // 0644 under umask 022, wider than the database's 0600, and as 0600 under 077, narrower than
  // 0640.
  for (const Case c : {Case{022, 0600}, Case{077, 0640}}) {
    SCOPED_TRACE(c.umask);
    ScratchDir dir;
    // The umask belongs to the whole process and is inherited by the programs started below, so it
    // is set before the first of them runs.
    const mode_t saved = ::umask(c.umask);
    const std::string db = dir.file("m.qv");
    ASSERT_EQ(run_quorvandel({"--db", db, "batch", "CREATE TABLE t(a); INSERT INTO t VALUES('row')"}, dir).status, 0);
    ::chmod(db.c_str(), c.database);
    // Enough rows that the log moves on to segments made after the chmod.
    const std::string rows = "INSERT INTO t SELECT randomblob(1000) FROM generate_series(1, 20000)";
    ASSERT_EQ(run_quorvandel({"--db", db, "batch", rows}, dir).status, 0);
    EXPECT_EQ(run_quorvandel({"--db", db, "backup", dir.file("backup.qv")}, dir).status, 0);
    EXPECT_EQ(run_quorvandel({"--db", db, "exec", "VACUUM INTO '" + dir.file("vacuumed.qv") + "'"}, dir).status, 0);
    Launch encrypt = quorvandel({"--db", db, "encrypt", dir.file("encrypted.qv")}, dir);
    encrypt.env["QUORVANDEL_KEY"] = "a passphrase for the copy";
    const Finished encrypted = run(encrypt);
    EXPECT_EQ(encrypted.status, 0) << encrypted.err;
    // This copy is made from encrypted.qv and not from m.qv, so the bits have to survive two
    // copies in a row.
    Launch decrypt = quorvandel({"--db", dir.file("encrypted.qv"), "decrypt", dir.file("decrypted.qv")}, dir);
    decrypt.env["QUORVANDEL_KEY"] = "a passphrase for the copy";
    const Finished decrypted = run(decrypt);
    EXPECT_EQ(decrypted.status, 0) << decrypted.err;
    ::umask(saved);
    for (const char* copy : {"backup.qv", "vacuumed.qv", "encrypted.qv", "decrypted.qv"})
      EXPECT_EQ(mode_of(dir.file(copy)), c.database) << copy;
    int segments = 0;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir.path()))
      if (const std::string name = entry.path().filename().string(); name.starts_with("m.qv-wal.")) {
        ++segments;
        EXPECT_EQ(mode_of(entry.path().string()), c.database) << name;
      }
    // Without this the loop would pass when no name matched the prefix.
    EXPECT_GT(segments, 0);
  }
}

}  // namespace
}  // namespace qv::front::testing
