// The server migration driver over an in-memory source: staging, copy in
// batches, verification, publication without replacing, and the report.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/hash.h"
#include "engine/connect.h"
#include "remote/copy_verification.h"
#include "remote/migration_report.h"
#include "remote/publish.h"
#include "remote/row_digest.h"
#include "remote/server_migration.h"

namespace qv::remote {
namespace {

namespace fs = std::filesystem;

struct MemoryTable {
  SourceTable table;
  std::vector<std::vector<Value>> rows;
  std::optional<std::uint64_t> count;  // what count_rows answers when it differs
  std::optional<std::size_t> fail_after;  // read_rows fails after this many rows
};

class MemorySource : public MigrationSource {
 public:
  std::vector<MemoryTable> tables;
  bool others_fail = false;
  std::function<void(std::size_t)> on_row;  // called before each row is lent
  int schema_calls = 0;

  Result<std::vector<SourceTable>> schema() override {
    ++schema_calls;
    std::vector<SourceTable> out;
    for (const auto& t : tables) out.push_back(t.table);
    return out;
  }
  Result<std::uint64_t> count_rows(const SourceTable& table) override {
    const auto& t = find(table);
    return t.count.value_or(t.rows.size());
  }
  Result<std::uint64_t> read_rows(const SourceTable& table, const RowReceiver& receiver) override {
    const auto& t = find(table);
    std::uint64_t n = 0;
    for (const auto& row : t.rows) {
      if (t.fail_after && n == *t.fail_after) {
        DbError error(code::kCorrupt);
        error.context_mut().detail = "the server closed the connection";
        return std::unexpected(std::move(error));
      }
      if (on_row) on_row(n);
      QV_TRY_VOID(receiver(row));
      ++n;
    }
    return n;
  }
  std::string server_name() override { return "MemoryDB 1.0"; }
  std::optional<std::string> peer() override { return std::nullopt; }
  Result<std::vector<SourceObject>> other_objects() override {
    if (others_fail) return std::unexpected(DbError(code::kError));
    return std::vector<SourceObject>{{"view", "v_orders"}, {"sequence", "counter"}};
  }
  void finish() override {}

 private:
  const MemoryTable& find(const SourceTable& table) {
    for (const auto& t : tables) {
      if (t.table.schema == table.schema && t.table.name == table.name) return t;
    }
    return tables.front();
  }
};

SourceColumn column(std::string name, ColumnKind kind, bool nullable = true) {
  return {std::move(name), "x", nullable, kind};
}

Value text(std::string_view s) { return *Value::owned_text(s); }

MemoryTable kinds_table(std::size_t rows) {
  MemoryTable t;
  t.table = {"public", "kinds", "kinds",
             {column("id", ColumnKind::Integer, false), column("r", ColumnKind::Real), column("t", ColumnKind::Text),
              column("b", ColumnKind::Blob), column("flag", ColumnKind::Boolean), column("n", ColumnKind::Numeric)},
             {"id"}};
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<Value> row;
    row.push_back(Value::integer(static_cast<std::int64_t>(i) * 7 - 3));
    row.push_back(i % 5 == 0 ? Value::null() : Value::real(i * 0.25 - 1.0));
    row.push_back(text("row " + std::to_string(i)));
    std::uint8_t bytes[] = {static_cast<std::uint8_t>(i), 0, 0xff};
    row.push_back(*Value::owned_blob(bytes));
    row.push_back(Value::integer(i % 2));
    row.push_back(text(std::to_string(i) + ".50"));
    t.rows.push_back(std::move(row));
  }
  return t;
}

// A column named rowid hides the table's own row id from "rowid".
MemoryTable rowid_column_table() {
  MemoryTable t;
  t.table = {"", "hidden", "hidden", {column("rowid", ColumnKind::Text), column("v", ColumnKind::Integer)}, {}};
  for (int i = 0; i < 3; ++i) t.rows.push_back({text("r" + std::to_string(i)), Value::integer(i)});
  return t;
}

MemoryTable empty_table() {
  MemoryTable t;
  t.table = {"sales", "empty", "sales__empty", {column("a", ColumnKind::Text)}, {}};
  return t;
}

class MigrationDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_migrate_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  ServerMigrationRequest request(std::string name = "shop.tvb") {
    ServerMigrationRequest r;
    r.url = *ConnectionUrl::parse("postgres://app:secret@db.example:5432/shop");
    r.destination = dir_ / name;
    return r;
  }
  fs::path dir_;
};

std::vector<std::string> check_lines(const MigrationOutcome& outcome) {
  std::vector<std::string> lines;
  for (const auto& c : outcome.checks) lines.push_back(format_check(c));
  return lines;
}

TEST(RowDigest, FoldingIsOrderFreeAndTypeExact) {
  RowDigest empty;
  std::array<std::uint8_t, 40> zeros{};
  EXPECT_EQ(table_digest(empty), hash::sha256_hex(zeros));
  std::vector<std::vector<Value>> rows = {{Value::integer(1), text("a")}, {Value::null()}, {}, {Value::real(2.5)}};
  RowDigest forward, backward;
  for (const auto& r : rows) fold_row(forward, r);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) fold_row(backward, *it);
  EXPECT_EQ(table_digest(forward), table_digest(backward));
  EXPECT_EQ(forward.rows, 4u);
  // Values that compare equal in SQL but are stored differently digest differently.
  auto one = [](std::vector<Value> row) {
    RowDigest d;
    fold_row(d, row);
    return table_digest(d);
  };
  EXPECT_NE(one({Value::real(0.0)}), one({Value::real(-0.0)}));
  EXPECT_NE(one({Value::integer(1)}), one({Value::real(1.0)}));
  EXPECT_NE(one({text("ab")}), one({*Value::owned_blob(std::array<std::uint8_t, 2>{'a', 'b'})}));
  // A row with no values encodes as eight zero bytes.
  std::string encoding;
  encode_row({}, encoding);
  EXPECT_EQ(encoding, std::string(8, '\0'));
  encode_row(std::vector<Value>{text("hi")}, encoding);
  EXPECT_EQ(encoding, std::string("\1\0\0\0\0\0\0\0\3\2\0\0\0\0\0\0\0hi", 19));
  // The sum carries across bytes and wraps modulo 2^256.
  RowDigest wrap;
  wrap.sum.fill(0xff);
  const std::uint8_t eight_zeros[8] = {};
  auto hashed = hash::sha256(eight_zeros);
  fold_row(wrap, {});
  // 0xff..ff + h = h - 1 (mod 2^256)
  std::array<std::uint8_t, 32> expected = hashed;
  for (auto& byte : expected) {
    if (byte-- != 0) break;
  }
  EXPECT_EQ(wrap.sum, expected);
}

TEST(MigrationReport, UrlsPathsAndText) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgres://app:secret@h:5432/shop?sslmode=require", "postgres://app:***@h:5432/shop"},
      {"postgresql://app@h/shop", "postgres://app@h:5432/shop"},
      {"mariadb://root:@h:3307/db", "mysql://root:***@h:3307/db"},
      {"postgres://u:p@[::1]:5432/x", "postgres://u:***@[::1]:5432/x"},
  };
  for (const auto& c : cases) {
    auto url = ConnectionUrl::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(display_url(*url), c.shown);
  }
  EXPECT_EQ(report_path("/data/shop.tvb"), fs::path("/data/shop.tvb.migration-report.md"));
  EXPECT_EQ(report_path("shop.tvb"), fs::path("shop.tvb.migration-report.md"));
  EXPECT_EQ(report_path("/data/.."), fs::path("/data/database.migration-report.md"));
  EXPECT_EQ(staging_path("/data/shop.tvb"), fs::path("/data/.shop.tvb.staging"));
  EXPECT_EQ(staging_path("shop.tvb"), fs::path("./.shop.tvb.staging"));
  EXPECT_EQ(staging_path("/"), fs::path("/.migrated.staging"));

  MigrationOutcome outcome;
  outcome.source = "postgres://app:***@h:5432/shop";
  outcome.server = "PostgreSQL 15.6";
  outcome.destination = "/data/shop.tvb";
  outcome.transport = "verified-tls";
  outcome.peer = "TLSv1.3 CN=h";
  outcome.tables = {{"public.t", "t", 12, std::string(64, 'a')}};
  outcome.checks = {{"count.t", true, "12 rows"}, {"digest.t", false, "x migrated, y read from the source"}};
  outcome.not_carried = {{"view", "v"}};
  EXPECT_EQ(render_report(outcome),
            "# Migration report\n\nSource: `postgres://app:***@h:5432/shop`\nServer: PostgreSQL 15.6\n"
            "Destination: `/data/shop.tvb`\nTransport: verified-tls\nPeer: TLSv1.3 CN=h\n\n## Tables\n\n"
            "| source | destination | rows | digest |\n|---|---|---|---|\n| public.t | t | 12 | `" +
                std::string(64, 'a') +
                "` |\n\n## Checks\n\n- pass count.t 12 rows\n- FAIL digest.t x migrated, y read from the source\n\n"
                "## Not carried\n\nThese exist in the source and are not in the destination.\n\n- view `v`\n");
  outcome.peer.reset();
  outcome.tables.clear();
  outcome.not_carried.clear();
  outcome.checks.resize(1);
  EXPECT_EQ(render_report(outcome),
            "# Migration report\n\nSource: `postgres://app:***@h:5432/shop`\nServer: PostgreSQL 15.6\n"
            "Destination: `/data/shop.tvb`\nTransport: verified-tls\n\n## Tables\n\n"
            "| source | destination | rows | digest |\n|---|---|---|---|\n\n## Checks\n\n- pass count.t 12 rows\n");
}

TEST_F(MigrationDriver, CopiesVerifiesPublishesAndReportsAtEachBatchSize) {
  for (std::uint64_t batch : {0, 1, 1000, 10000}) {
    SCOPED_TRACE(batch);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    MemorySource source;
    // Each commit syncs: a row a transaction is kept short; 2001 rows read back in two pages.
    const std::uint64_t rows = batch <= 1 ? 25 : 2001;
    source.tables = {kinds_table(rows), rowid_column_table(), empty_table()};
    auto r = request();
    r.batch = batch;
    auto outcome = migrate_server(r, source, "plaintext", std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->destination, r.destination);
    EXPECT_FALSE(fs::exists(outcome->staging));
    EXPECT_EQ(outcome->server, "MemoryDB 1.0");
    EXPECT_EQ(outcome->source, "postgres://app:***@db.example:5432/shop");
    ASSERT_EQ(outcome->tables.size(), 3u);
    EXPECT_EQ(outcome->tables[0].source, "public.kinds");
    EXPECT_EQ(outcome->tables[0].rows, rows);
    EXPECT_EQ(outcome->tables[1].source, "hidden");
    EXPECT_EQ(outcome->tables[2].destination, "sales__empty");
    std::array<std::uint8_t, 40> zeros{};
    EXPECT_EQ(outcome->tables[2].digest, hash::sha256_hex(zeros));
    std::vector<std::string> names;
    for (const auto& c : outcome->checks) {
      names.push_back(c.name);
      EXPECT_TRUE(c.passed) << format_check(c);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"structure.integrity", "source.count.kinds", "count.kinds",
                                               "digest.kinds", "source.count.hidden", "count.hidden", "digest.hidden",
                                               "source.count.sales__empty", "count.sales__empty",
                                               "digest.sales__empty"}));
    EXPECT_EQ(outcome->checks[1].detail, std::to_string(rows) + " rows, counted separately from the scan");
    EXPECT_EQ(outcome->not_carried.size(), 2u);
    std::ifstream report(dir_ / "shop.tvb.migration-report.md");
    std::string text((std::istreambuf_iterator<char>(report)), {});
    EXPECT_EQ(text, render_report(*outcome));
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // The published file holds the rows as the source lent them.
    auto db = connect::Database::open((dir_ / "shop.tvb").native(), {});
    ASSERT_TRUE(db);
    auto conn = db->connect();
    auto created = conn.query("SELECT sql FROM sqlite_schema WHERE name = 'kinds'");
    ASSERT_TRUE(created);
    auto hidden = conn.prepare("SELECT rowid, v FROM hidden ORDER BY v");
    ASSERT_TRUE(hidden);
    ASSERT_TRUE(*hidden->step());
    EXPECT_EQ(hidden->column(0)->bytes().view(), "r0");
  }
}

TEST_F(MigrationDriver, CreateTextsQuoteNamesAndCarryKeys) {
  SourceTable table{"s", "t", "we\"ird", {column("a b", ColumnKind::Integer, false), column("c", ColumnKind::Numeric)},
                    {"a b", "c"}};
  EXPECT_EQ(create_table_sql(table),
            "CREATE TABLE \"we\"\"ird\" (\"a b\" INTEGER NOT NULL, \"c\" NUMERIC, PRIMARY KEY (\"a b\", \"c\"))");
  EXPECT_EQ(insert_sql(table), "INSERT INTO \"we\"\"ird\" (\"a b\", \"c\") VALUES (?1, ?2)");
  std::vector<SourceColumn> all = {column("ROWID", ColumnKind::Text), column("_rowid_", ColumnKind::Text)};
  EXPECT_EQ(rowid_alias(all), "oid");
  all.push_back(column("Oid", ColumnKind::Text));
  EXPECT_EQ(rowid_alias(all), "");
}

TEST_F(MigrationDriver, RefusalsBeforeAnythingIsCreated) {
  MemorySource source;
  source.tables = {kinds_table(3)};
  auto r = request();
  { std::ofstream(r.destination) << ""; }
  auto present = migrate_server(r, source, "plaintext", std::nullopt);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().code(), PrimaryCode::Misuse);
  EXPECT_EQ(present.error().message(),
            r.destination.native() + " already exists; a migration publishes by renaming and never overwrites");
  EXPECT_EQ(source.schema_calls, 0);
  EXPECT_FALSE(fs::exists(staging_path(r.destination)));
  fs::remove(r.destination);
  { std::ofstream(staging_path(r.destination)) << ""; }
  auto left = migrate_server(r, source, "plaintext", std::nullopt);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message(), staging_path(r.destination).native() +
                                        " is left over from an earlier migration. A remote migration is one pass - a "
                                        "server changes underneath a resumed one - so move or remove that file and "
                                        "run this again.");
  EXPECT_EQ(source.schema_calls, 0);
}

TEST_F(MigrationDriver, FailuresKeepTheStagingFile) {
  // Two tables with one target name: the second CREATE fails.
  {
    MemorySource source;
    source.tables = {kinds_table(1), kinds_table(1)};
    source.tables[1].table.schema = "other";
    auto r = request("twice.tvb");
    auto outcome = migrate_server(r, source, "plaintext", std::nullopt);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), PrimaryCode::Corrupt);
    EXPECT_TRUE(std::string(outcome.error().message()).starts_with("kinds could not be created: ")) << outcome.error().message();
  }
  // A failure in the third table: its text is the source's detail, the
  // staging file stays and the next run is refused.
  MemorySource source;
  source.tables = {kinds_table(5), rowid_column_table(), kinds_table(30)};
  source.tables[2].table.name = source.tables[2].table.target_name = "third";
  source.tables[2].fail_after = 25;
  auto r = request();
  r.batch = 10;
  auto outcome = migrate_server(r, source, "plaintext", std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "public.third could not be copied: the server closed the connection");
  auto staging = staging_path(r.destination);
  ASSERT_TRUE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(r.destination));
  {
    auto db = connect::Database::open(staging.native(), {});
    ASSERT_TRUE(db);
    auto conn = db->connect();
    auto count = conn.prepare("SELECT count(*) FROM third");
    ASSERT_TRUE(count);
    ASSERT_TRUE(*count->step());
    EXPECT_EQ(count->column(0)->as_integer(), 25);
  }
  auto again = migrate_server(r, source, "plaintext", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_NE(std::string(again.error().message()).find("is left over"), std::string::npos);
}

TEST_F(MigrationDriver, FailedChecksLeaveStagingAndStillReport) {
  MemorySource source;
  source.tables = {kinds_table(4)};
  source.tables[0].count = 5;
  source.others_fail = true;
  auto r = request();
  auto outcome = migrate_server(r, source, "verified-tls", std::string("peer text"));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->destination.empty());
  EXPECT_TRUE(outcome->not_carried.empty());
  EXPECT_TRUE(fs::exists(outcome->staging));
  EXPECT_FALSE(fs::exists(r.destination));
  EXPECT_EQ(format_check(outcome->checks[1]),
            "FAIL source.count.kinds the source counts 5 rows and the scan produced 4");
  std::ifstream report(dir_ / "shop.tvb.migration-report.md");
  std::string text((std::istreambuf_iterator<char>(report)), {});
  EXPECT_NE(text.find("Destination: `" + r.destination.native() + "`\nTransport: verified-tls\nPeer: peer text\n"),
            std::string::npos);
  EXPECT_NE(text.find("- FAIL source.count.kinds"), std::string::npos);
}

TEST_F(MigrationDriver, NoTablesGiveIntegrityAndTables) {
  MemorySource source;
  auto outcome = migrate_server(request(), source, "plaintext", std::nullopt);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(check_lines(*outcome),
            (std::vector<std::string>{"pass structure.integrity every tree walks in key order on a fresh open",
                                      "pass tables the source holds none"}));
  EXPECT_FALSE(outcome->destination.empty());
}

TEST_F(MigrationDriver, ADestinationMadeMidCopySurvives) {
  MemorySource source;
  source.tables = {kinds_table(10)};
  auto r = request();
  source.on_row = [&](std::size_t n) {
    if (n == 5) std::ofstream(r.destination) << "theirs";
  };
  auto outcome = migrate_server(r, source, "plaintext", std::nullopt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            r.destination.native() + " appeared while the migration was running; nothing was published");
  std::ifstream theirs(r.destination);
  std::string kept((std::istreambuf_iterator<char>(theirs)), {});
  EXPECT_EQ(kept, "theirs");
  EXPECT_TRUE(fs::exists(staging_path(r.destination)));
  EXPECT_FALSE(fs::exists(dir_ / "shop.tvb.migration-report.md"));
}

TEST_F(MigrationDriver, DeadlinesAndCancelsStopAtABatchBoundary) {
  // A time allowance already spent stops the copy after its first batch.
  {
    MemorySource source;
    source.tables = {kinds_table(50)};
    auto r = request("late.tvb");
    r.batch = 20;
    r.budget = BudgetLimits{.timeout = std::chrono::nanoseconds(1)};
    auto outcome = migrate_server(r, source, "plaintext", std::nullopt);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), PrimaryCode::Interrupt);
    EXPECT_EQ(outcome.error().message(), "public.kinds could not be copied: this request ran past the time it was allowed.");
    EXPECT_TRUE(fs::exists(staging_path(r.destination)));
    EXPECT_FALSE(budget::armed());
  }
  // The caller's flag, set from another thread, ends the copy.
  MemorySource source;
  source.tables = {kinds_table(400)};
  auto r = request("cancelled.tvb");
  r.batch = 10;
  r.cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> setter_done{false};
  source.on_row = [&](std::size_t n) {
    if (n == 15) {
      std::thread([&] {
        r.cancel->store(true);
        setter_done = true;
      }).join();
    }
  };
  auto outcome = migrate_server(r, source, "plaintext", std::nullopt);
  ASSERT_TRUE(setter_done);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), PrimaryCode::Interrupt);
  EXPECT_EQ(outcome.error().message(), "public.kinds could not be copied: this request was cancelled.");
  EXPECT_TRUE(fs::exists(staging_path(r.destination)));
}

TEST_F(MigrationDriver, PublishingMovesSegmentsInOrderAndNeverReplaces) {
  auto touch = [&](const std::string& name, const std::string& body) { std::ofstream(dir_ / name) << body; };
  touch(".shop.tvb.staging", "db");
  touch(".shop.tvb.staging-wal.2", "two");
  touch(".shop.tvb.staging-wal.1", "one");
  touch("x.shop.tvb.staging-wal.3", "not ours");
  ASSERT_TRUE(publish_staging(dir_ / ".shop.tvb.staging", dir_ / "shop.tvb"));
  EXPECT_TRUE(fs::exists(dir_ / "shop.tvb"));
  EXPECT_TRUE(fs::exists(dir_ / "shop.tvb-wal.1"));
  EXPECT_TRUE(fs::exists(dir_ / "shop.tvb-wal.2"));
  EXPECT_TRUE(fs::exists(dir_ / "x.shop.tvb.staging-wal.3"));
  EXPECT_FALSE(fs::exists(dir_ / ".shop.tvb.staging"));
  // A segment name already taken at the destination stops the publication:
  // the segment before it has moved, the database file has not.
  touch(".a.staging", "db");
  touch(".a.staging-wal.1", "one");
  touch(".a.staging-wal.2", "two");
  touch("a-wal.2", "theirs");
  auto refused = publish_staging(dir_ / ".a.staging", dir_ / "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), PrimaryCode::Corrupt);
  EXPECT_EQ(refused.error().message(), (dir_ / ".a.staging-wal.2").native() + " could not be published to " +
                                           (dir_ / "a-wal.2").native() + ": File exists (os error 17)");
  EXPECT_TRUE(fs::exists(dir_ / "a-wal.1"));
  EXPECT_TRUE(fs::exists(dir_ / ".a.staging"));
  EXPECT_EQ(rename_no_replace(dir_ / ".a.staging", dir_ / "a-wal.2"), EEXIST);
}

}  // namespace
}  // namespace qv::remote
