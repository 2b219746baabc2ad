// SQL statements from the input run through prepare and step on a small
// database, with the k-th write of the file system failing: every statement
// gives rows or an error whose message renders, never a crash; after the
// failure the file reopens or refuses with an error.
//
// Input: the first byte picks k (0: no write fails), the second byte the
// page size class; the rest is SQL, split into statements at ';'.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/connect.h"
#include "vfs/testing/fault_vfs.h"

namespace {

using namespace qv;

void check(bool ok) {
  if (!ok) std::abort();
}

const DbPath kPath = DbPath::from("fuzz.tvb");

constexpr std::string_view kSchema =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c REAL);"
    "CREATE TABLE u(x TEXT PRIMARY KEY, y) WITHOUT ROWID;"
    "CREATE TABLE p(id INTEGER PRIMARY KEY AUTOINCREMENT, t_a REFERENCES t(a) ON DELETE CASCADE);"
    "CREATE VIEW v AS SELECT a, b FROM t;"
    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO p(t_a) VALUES(new.a); END;"
    "INSERT INTO t VALUES(1, 'one', 1.5), (2, 'two', NULL), (3, 'three', 3);"
    "INSERT INTO u VALUES('k', 1), ('l', x'00ff');";

void run_statement(connect::Connection& c, std::string_view sql) {
  auto statement = c.prepare(sql);
  if (!statement) {
    check(!std::string(statement.error().message()).empty());
    return;
  }
  for (int row = 0; row < 1000; ++row) {
    Result<bool> more = statement->step();
    if (!more) {
      check(!std::string(more.error().message()).empty());
      return;
    }
    if (!*more) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  // A recursive CTE without a bound runs until memory ends, as in SQLite.
  std::string lowered(reinterpret_cast<const char*>(data), size);
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lowered.find("recursive") != std::string::npos) return 0;
  auto vfs = qv::testing::FaultVfs::create();
  engine::OpenOptions options;
  options.page_size = data[1] % 2 ? 16384 : 8192;
  options.frames = 64;
  options.fold_after_bytes = 64 << 10;
  {
    auto db = connect::Database::open_on(vfs, kPath, options);
    check(static_cast<bool>(db));
    connect::Connection c = db->connect();
    check(static_cast<bool>(c.execute_batch(kSchema)));
    if (data[0] != 0) vfs->fail_write_after(data[0]);
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    std::size_t start = 0;
    for (int statements = 0; statements < 64 && start < text.size(); ++statements) {
      std::size_t end = text.find(';', start);
      if (end == std::string_view::npos) end = text.size();
      run_statement(c, text.substr(start, end - start));
      start = end + 1;
    }
  }
  // What the failure left: the file opens and reads, or refuses with an error.
  vfs->clear_faults();
  auto again = connect::Database::open_on(vfs, kPath, options);
  if (!again) {
    check(!std::string(again.error().message()).empty());
    return 0;
  }
  connect::Connection c = again->connect();
  for (std::string_view sql : {"SELECT count(*), sum(c) FROM t", "SELECT * FROM u", "SELECT * FROM p"})
    run_statement(c, sql);
  return 0;
}
