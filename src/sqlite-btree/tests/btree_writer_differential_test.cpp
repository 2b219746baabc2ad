// The B-tree writer against a model and SQLite: random row inserts,
// replacements and deletes on a table with a two-column NOCASE/DESC index
// and a blob index, applied here in batches and committed; after each batch
// SQLite's integrity check says "ok" (which also checks that every index
// entry is where SQLite's own comparison looks for it) and SQLite reads the
// rows the model holds. Pages of 512, 4096 and 65536 bytes, reserved bytes,
// both auto-vacuum modes, UTF-8 and both UTF-16 orders, files begun by SQLite
// and by this code. QV_WRITER_ROUNDS raises the number of batches.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "base/testing/row_compare.h"
#include "base/testing/sqlite_oracle.h"
#include "sqlite-btree/mutate.h"
#include "sqlite-btree/pager.h"
#include "sqlite-btree/schema_rows.h"
#include "sqlite-btree/testing/test_support.h"
#include "sqlite-btree/trees.h"
#include "value/record.h"
#include "vfs/os.h"

namespace qv::sqlite {
namespace {

using test::error_text;

// These texts are run by SQLite in some configurations and stored as schema rows in the others, so
// both kinds of file describe the same table. Column a is an ordinary column apart from the rowid,
// so it can repeat or be null. The collation and order in the index text must match key_info_i and
// key_info_j.
constexpr const char* kTableSql = "CREATE TABLE t(a INTEGER, b TEXT, c BLOB)";
constexpr const char* kIndexISql = "CREATE INDEX i ON t(b COLLATE NOCASE, a DESC)";
constexpr const char* kIndexJSql = "CREATE INDEX j ON t(c)";

// One kind of file to test. reserved reaches only files begun by this code: the SQLite branch
// never sets it, so those configurations give 0. name becomes part of the test's name and must
// keep to letters, digits and underscores.
struct Config {
  const char* name;
  std::uint32_t page_size;
  std::uint8_t reserved;
  VacuumMode vacuum;
  TextEncoding encoding;
  bool begun_by_sqlite;
};

const char* encoding_pragma(TextEncoding e) {
  return e == TextEncoding::Utf8 ? "UTF-8" : e == TextEncoding::Utf16Le ? "UTF-16le" : "UTF-16be";
}
const char* vacuum_pragma(VacuumMode v) {
  return v == VacuumMode::None ? "NONE" : v == VacuumMode::Full ? "FULL" : "INCREMENTAL";
}

// A row as the model keeps it, without its rowid, which is the map key. An empty optional is a
// NULL; c has no such state and is at least an empty blob.
struct Row {
  std::optional<std::int64_t> a;
  std::optional<std::string> b;
  std::string c;
};

// Gives the columns in table order. The text and blob values point into r, so r must outlive the
// returned vector.
std::vector<Value> table_values(const Row& r) {
  return {r.a ? Value::integer(*r.a) : Value::null(), r.b ? Value::borrowed_text(*r.b) : Value::null(),
          Value::borrowed_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(r.c.data()), r.c.size()))};
}

ByteVec encode(const std::vector<Value>& values, TextEncoding e) { return *record::encode_record(values, e, 4); }

// An index entry holds the indexed columns in index order, b before a, and then the rowid. The
// rowid makes entries distinct even when rows share b and a. Deleting an entry needs the same key
// again, so callers must pass the values the row had when it was inserted.
ByteVec key_i(const Row& r, std::int64_t rowid, TextEncoding e) {
  const auto v = table_values(r);
  return encode({v[1], v[0], Value::integer(rowid)}, e);
}
ByteVec key_j(const Row& r, std::int64_t rowid, TextEncoding e) {
  const auto v = table_values(r);
  return encode({v[2], Value::integer(rowid)}, e);
}

// Describes the order of index i: b without regard to ASCII case, then a with flag 1 for DESC.
// Only the declared columns are listed, although the key also ends with the rowid. An order that
// differed from the SQL text would put entries where SQLite does not look for them.
KeyInfo key_info_i() { return KeyInfo{{KeyColumn{Collation::NoCase, 0}, KeyColumn{Collation::Binary, 1}}}; }
KeyInfo key_info_j() { return KeyInfo{{KeyColumn{Collation::Binary, 0}}}; }

// Makes rows whose sizes follow from the page size. All draws come from one seeded engine, so a
// run repeats exactly with the same standard library, and adding or removing a draw changes
// everything after it.
class Generator {
 public:
  Generator(std::uint32_t seed, std::uint32_t page_size) : rng_(seed), page_(page_size) {}
  // Gives a number from 0 to n - 1. n must not be 0, because n - 1 would wrap round to the largest
  // value.
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  // Pieces are appended whole, so a multi-byte character is never cut and the text can pass the
  // wanted length by up to 3 bytes. Letters in both cases give texts that NOCASE treats as equal.
  std::string text() {
    static const std::vector<std::string> pieces = {"a", "A", "b", "B", "z", "\xc4\x81", "\xf0\x9f\x98\x80",
                                                    "\xee\x80\x80", " ", "Q", "q", "0"};
    // Short texts, texts near the local limits of a page, texts that spill.
    const std::uint32_t kind = below(10);
    // For 512-byte pages the three groups are 0 to 11, 98 to 137 and 512 to 1023 bytes. An index
    // entry on such a page keeps at most 102 bytes locally when nothing is reserved. UTF-16 files
    // store the same text in a different number of bytes.
    const std::size_t length = kind < 6   ? below(12)
                               : kind < 8 ? page_ / 4 - 30 + below(40)
                                          : page_ + below(page_);
    std::string out;
    while (out.size() < length) out += pieces[below(pieces.size())];
    return out;
  }
  std::string blob() {
    const std::uint32_t kind = below(8);
    // The largest group starts at two pages, so these blobs need a chain of several overflow pages
    // in the table and in index j. Using only four byte values makes short blobs repeat often,
    // which leaves the rowid to tell their entries apart.
    const std::size_t length = kind < 5 ? below(16) : kind < 7 ? page_ / 4 - 20 + below(40) : 2 * page_ + below(page_);
    std::string out(length, '\0');
    for (char& ch : out) ch = static_cast<char>(below(4));
    return out;
  }
  Row row() {
    Row r;
    // a is null for one row in eight, else between -10 and 39. So narrow a range gives many equal
    // values and some negative ones.
    if (below(8) != 0) r.a = static_cast<std::int64_t>(below(50)) - 10;
    if (below(10) != 0) r.b = text();
    r.c = blob();
    return r;
  }

 private:
  std::mt19937 rng_;
  std::uint32_t page_;
};

// The map is ordered by signed rowid, the same order as ORDER BY rowid in the query, so the rows
// can be compared one by one.
std::vector<oracle::Row> expected_rows(const std::map<std::int64_t, Row>& model) {
  std::vector<oracle::Row> out;
  for (const auto& [rowid, r] : model) {
    out.push_back({oracle::Cell::of_integer(rowid), r.a ? oracle::Cell::of_integer(*r.a) : oracle::Cell::null(),
                   r.b ? oracle::Cell::of_text(*r.b) : oracle::Cell::null(), oracle::Cell::of_blob(r.c)});
  }
  return out;
}

// Opens the file anew through SQLite, so it sees only what has been committed; callers commit
// first. A failed ASSERT leaves just this function, and the caller has to look at HasFatalFailure
// if it wants to stop.
void expect_sqlite_agrees(const std::string& path, const std::map<std::int64_t, Row>& model, const std::string& when) {
  oracle::Database db(path);
  ASSERT_TRUE(db.open_status().ok()) << db.open_status();
  const auto check = db.query("PRAGMA integrity_check");
  ASSERT_TRUE(check.status.ok()) << check.status;
  ASSERT_EQ(check.rows.at(0).at(0).bytes, "ok") << when << ": " << check.rows.at(0).at(0).bytes;
  const auto rows = db.query("SELECT rowid, a, b, c FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.status.ok()) << rows.status;
  EXPECT_TRUE(oracle::same_rows_in_order(expected_rows(model), rows.rows)) << when;
  // INDEXED BY makes SQLite use the named index or fail. The conditions hold for every row, as c
  // is never null, so each index must count as many entries as the model has rows.
  for (const char* sql : {"SELECT count(*) FROM t INDEXED BY i WHERE b IS NOT NULL OR b IS NULL",
                          "SELECT count(*) FROM t INDEXED BY j WHERE c IS NOT NULL"}) {
    const auto n = db.query(sql);
    ASSERT_TRUE(n.status.ok()) << n.status;
    EXPECT_EQ(n.rows.at(0).at(0).integer, static_cast<std::int64_t>(model.size())) << when << ": " << sql;
  }
}

// A schema row appended to the schema table.
Result<void> add_schema_row(Pager& pager, std::int64_t rowid, const char* type, const char* name,
                            std::uint32_t root, const char* sql) {
  // The columns follow the schema table: type, name, table name, root page, SQL text. The table
  // name is t in each row, for the indexes too. The text is encoded as the database header says,
  // and the row goes into the tree rooted at page 1.
  const ByteVec record =
      encode({Value::borrowed_text(std::string_view(type)), Value::borrowed_text(std::string_view(name)),
              Value::borrowed_text(std::string_view("t")), Value::integer(root),
              Value::borrowed_text(std::string_view(sql))},
             pager.text_encoding());
  return mutate::insert_row(pager, 1, rowid, record);
}

class BTreeWriter : public ::testing::TestWithParam<Config> {};

TEST_P(BTreeWriter, RandomChangesMatchTheModelAndPassSqlitesCheck) {
  const Config& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.file("w.db");
  std::map<std::int64_t, Row> model;
  // The seed comes from the configuration alone, so a failure can be repeated by running the same
  // case again.
  Generator gen(c.page_size * 31u + static_cast<std::uint32_t>(c.encoding) * 7u + c.reserved, c.page_size);
  if (c.begun_by_sqlite) {
    oracle::Database db(path);
    // Page size, encoding and auto-vacuum mode must be set before the first table is created,
    // because they are fixed once the file has content.
    ASSERT_TRUE(db.execute("PRAGMA page_size=" + std::to_string(c.page_size) + "; PRAGMA encoding='" +
                           encoding_pragma(c.encoding) + "'; PRAGMA auto_vacuum=" + vacuum_pragma(c.vacuum) + ";")
                    .ok());
    ASSERT_TRUE(db.execute(std::string(kTableSql) + ";" + kIndexISql + ";" + kIndexJSql + ";").ok());
    auto insert = db.prepare("INSERT INTO t(rowid, a, b, c) VALUES (?1, ?2, ?3, ?4)");
    for (std::int64_t rowid = 1; rowid <= 60; ++rowid) {
      const Row r = gen.row();
      // Rowids 3, 6 and so on to 180 leave gaps, so later inserts also land between existing rows.
      insert.bind(1, oracle::Cell::of_integer(rowid * 3));
      insert.bind(2, r.a ? oracle::Cell::of_integer(*r.a) : oracle::Cell::null());
      insert.bind(3, r.b ? oracle::Cell::of_text(*r.b) : oracle::Cell::null());
      insert.bind(4, oracle::Cell::of_blob(r.c));
      // An INSERT returns no rows, so next gives false both on success and on failure; ok tells
      // the two apart.
      ASSERT_FALSE(insert.next());
      ASSERT_TRUE(insert.ok()) << insert.status();
      insert.reset();
      model[rowid * 3] = r;
    }
  } else {
    auto created = Pager::create(OsVfs::create(), DbPath::from(path), PagerOptions{}, c.page_size, c.reserved,
                                 c.encoding, c.vacuum);
    ASSERT_TRUE(created) << error_text(created);
    Pager& p = **created;
    ASSERT_TRUE(p.begin_write());
    auto t = mutate::create_table(p);
    auto i = mutate::create_index(p);
    auto j = mutate::create_index(p);
    ASSERT_TRUE(t && i && j);
    QV_ASSERT_OK(add_schema_row(p, 1, "table", "t", *t, kTableSql));
    QV_ASSERT_OK(add_schema_row(p, 2, "index", "i", *i, kIndexISql));
    QV_ASSERT_OK(add_schema_row(p, 3, "index", "j", *j, kIndexJSql));
    DatabaseHeader h = p.header();
    // A changed schema cookie tells connections that a schema they have read before is out of
    // date.
    h.schema_cookie += 1;
    QV_ASSERT_OK(p.set_header(h));
    QV_ASSERT_OK(p.commit());
  }
  expect_sqlite_agrees(path, model, "at the start");

  // The file is opened afresh in both cases. The connection or pager that began it went out of
  // scope with its block, so nothing but the file carries over.
  PagerOptions options;
  options.cache_budget = std::uint64_t{24} * c.page_size;  // small: pages are evicted and read again
  auto opened = Pager::open_read_write(OsVfs::create(), DbPath::from(path), options);
  ASSERT_TRUE(opened) << error_text(opened);
  Pager& pager = **opened;
  ASSERT_TRUE(pager.begin_read());
  auto rows = schema::load_schema(pager);
  ASSERT_TRUE(rows) << error_text(rows);
  ASSERT_TRUE(pager.end_read());
  std::map<std::string, std::uint32_t> roots;
  // The root pages are read once and used to the end, which relies on a tree keeping its root page
  // number as it grows, splits and shrinks.
  for (const SchemaRow& r : *rows) roots[r.name] = r.root_page;
  const TextEncoding e = pager.text_encoding();

  const char* env = std::getenv("QV_WRITER_ROUNDS");
  // Text that is not a number gives 0 rounds, which leaves just the checks at the start and after
  // emptying.
  const int rounds = env ? std::atoi(env) : 4;
  for (int round = 0; round < rounds; ++round) {
    QV_ASSERT_OK(pager.begin_write());
    const int ops = 40 + static_cast<int>(gen.below(40));
    for (int op = 0; op < ops; ++op) {
      const std::string when = "round " + std::to_string(round) + " op " + std::to_string(op);
      // Of ten values, 0 to 5 insert or replace, 6 to 8 delete and 9 tries a missing rowid. An
      // empty model goes to the insert branch, so the delete branch has a row to pick and below is
      // not called with 0.
      const std::uint32_t what = gen.below(10);
      if (what < 6 || model.empty()) {
        // An insert: a new rowid, the one after the last, or a replacement.
        std::int64_t rowid = static_cast<std::int64_t>(gen.below(400)) + 1;
        if (what == 0 && !model.empty()) rowid = model.rbegin()->first + 1;
        const Row r = gen.row();
        // For a replacement the old index entries go first, found by the old values. insert_row
        // replaces the table row itself but knows nothing of the indexes, so entries left behind
        // would point at values the row no longer has.
        if (auto old = model.find(rowid); old != model.end()) {
          auto di = mutate::delete_entry(pager, roots["i"], key_info_i(), key_i(old->second, rowid, e));
          ASSERT_TRUE(di && *di) << when << ": " << error_text(di);
          auto dj = mutate::delete_entry(pager, roots["j"], key_info_j(), key_j(old->second, rowid, e));
          ASSERT_TRUE(dj && *dj) << when << ": " << error_text(dj);
        }
        // This must be worked out before the model gets the new row. append_row is used only for a
        // rowid beyond the last; other values of what send such rowids through insert_row, so both
        // ways of adding at the end are tried.
        const bool append = model.empty() || rowid > model.rbegin()->first;
        const ByteVec payload = encode(table_values(r), e);
        if (append && what == 0) {
          QV_ASSERT_OK(mutate::append_row(pager, roots["t"], rowid, payload));
        } else {
          QV_ASSERT_OK(mutate::insert_row(pager, roots["t"], rowid, payload));
        }
        auto ii = mutate::insert_entry(pager, roots["i"], key_info_i(), key_i(r, rowid, e));
        // The flag must be false, meaning no equal entry was there: the rowid makes the key unique
        // and the old entry has just been removed.
        ASSERT_TRUE(ii && !*ii) << when << ": " << error_text(ii);
        auto ij = mutate::insert_entry(pager, roots["j"], key_info_j(), key_j(r, rowid, e));
        ASSERT_TRUE(ij && !*ij) << when << ": " << error_text(ij);
        model[rowid] = r;
      } else if (what < 9) {
        auto victim = model.begin();
        std::advance(victim, gen.below(static_cast<std::uint32_t>(model.size())));
        const std::int64_t rowid = victim->first;
        auto dr = mutate::delete_row(pager, roots["t"], rowid);
        ASSERT_TRUE(dr && *dr) << when << ": " << error_text(dr);
        // The keys are built from the victim's values, so the model row may be erased only after
        // both index entries are gone.
        auto di = mutate::delete_entry(pager, roots["i"], key_info_i(), key_i(victim->second, rowid, e));
        ASSERT_TRUE(di && *di) << when << ": " << error_text(di);
        auto dj = mutate::delete_entry(pager, roots["j"], key_info_j(), key_j(victim->second, rowid, e));
        ASSERT_TRUE(dj && *dj) << when << ": " << error_text(dj);
        model.erase(victim);
      } else {
        // A rowid that is not there removes nothing.
        auto dr = mutate::delete_row(pager, roots["t"], 100000 + op);
        ASSERT_TRUE(dr && !*dr) << when << ": " << error_text(dr);
      }
    }
    // The batch is committed before SQLite opens the file, as the check would otherwise see the
    // state before this round.
    QV_ASSERT_OK(pager.commit());
    expect_sqlite_agrees(path, model, "after round " + std::to_string(round));
    // The helper's failed assertion does not end this test, and further rounds on a damaged file
    // would only bury the first error.
    if (HasFatalFailure()) return;
  }
  // Emptying the table leaves empty root leaves SQLite accepts.
  QV_ASSERT_OK(pager.begin_write());
  // Rows go in ascending rowid order, so the table empties from its left end while the indexes
  // lose entries in scattered places. The model is cleared after the loop because the keys are
  // built from its rows.
  for (const auto& [rowid, r] : model) {
    auto dr = mutate::delete_row(pager, roots["t"], rowid);
    ASSERT_TRUE(dr && *dr) << error_text(dr);
    auto di = mutate::delete_entry(pager, roots["i"], key_info_i(), key_i(r, rowid, e));
    ASSERT_TRUE(di && *di) << error_text(di);
    auto dj = mutate::delete_entry(pager, roots["j"], key_info_j(), key_j(r, rowid, e));
    ASSERT_TRUE(dj && *dj) << error_text(dj);
  }
  model.clear();
  QV_ASSERT_OK(pager.commit());
  expect_sqlite_agrees(path, model, "emptied");
}

// 512-byte pages with 32 reserved leave 480 usable bytes, the smallest size the format allows.
// 65536 is the largest page size, where an empty page's content start is stored as 0. The last
// argument names each case after its configuration.
INSTANTIATE_TEST_SUITE_P(
    Files, BTreeWriter,
    ::testing::Values(Config{"sqlite_512_utf8", 512, 0, VacuumMode::None, TextEncoding::Utf8, true},
                      Config{"sqlite_4096_utf16le_incremental", 4096, 0, VacuumMode::Incremental,
                             TextEncoding::Utf16Le, true},
                      Config{"sqlite_1024_utf16be_full", 1024, 0, VacuumMode::Full, TextEncoding::Utf16Be, true},
                      Config{"ours_512_reserved_utf16le_full", 512, 32, VacuumMode::Full, TextEncoding::Utf16Le, false},
                      Config{"ours_4096_reserved_utf8", 4096, 8, VacuumMode::None, TextEncoding::Utf8, false},
                      Config{"ours_65536_utf8_incremental", 65536, 0, VacuumMode::Incremental, TextEncoding::Utf8,
                             false}),
    [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::sqlite
