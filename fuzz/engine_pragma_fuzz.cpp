// PRAGMA statements with names and arguments drawn from the input, run on a
// small database in memory: each gives an outcome or an error whose message
// renders, never a crash; the dispatcher's outcome carries exactly the
// columns the statement reports before it runs, and every row has that many
// values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connect.h"
#include "engine/pragma/pragma.h"
#include "engine/pragma/read_only.h"
#include "sql/binder.h"
#include "sql/parser.h"

namespace {

using namespace qv;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kExtraNames[] = {"key", "rekey", "encryption", "defensive", "no_such", "pragma_table_info",
                                            "", "TABLE_INFO", "Cache_Size"};
constexpr std::string_view kValues[] = {
    "0",   "1",   "2",   "3",   "7",  "-1", "-5",  "on",   "off",    "yes",     "no",    "full", "extra", "normal",
    "exclusive",  "fast", "memory", "file", "wal", "delete", "truncate", "passive", "bogus", "'UTF-8'", "'utf-16le'",
    "t",   "u",   "v",   "sqlite_master", "sqlite_autoindex_t_1", "i_t", "'t'", "\"u\"", "x'00'", "1.5", "NULL",
    "9999999999", "-9223372036854775808", "0x7fffffff", "' 2 '", "-2000", "100", "300000", "''", "+4", "- 3",
};
// Values that keep the pool small: a cache large enough is refused, never grown.
constexpr std::string_view kCacheValues[] = {"-2000", "0", "100", "300000", "-1", "abc", "-99999999999"};

// Once the input is used up, byte() keeps answering 0, so a statement begun on the last byte still
// gets finished. The single byte 0 gives the first listed name with no schema and no argument,
// then a ROLLBACK.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }
};

std::string pragma_text(Reader& in) {
  const std::span<const std::string_view> names = engine::pragma::sqlite_pragma_names();
  std::string name;
  const std::uint8_t pick = in.byte();
  // Of the 256 byte values, 200 choose a listed name, 30 an extra one and 26 a made-up word of 0
  // to 11 letters.
  if (pick < 200) {
    name = std::string(names[pick % names.size()]);
  } else if (pick < 230) {
    name = std::string(kExtraNames[pick % std::size(kExtraNames)]);
  } else {
    const std::uint8_t length = in.byte() % 12;
    constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz_";
    for (std::uint8_t i = 0; i < length; ++i) name += kLetters[in.byte() % kLetters.size()];
  }
  std::string text = "PRAGMA ";
  switch (in.byte() % 4) {
    case 1: text += "main."; break;
    case 2: text += "temp."; break;
    default: break;
  }
  text += name;
  // The name is folded first so that Cache_Size matches too, and a substring search also catches
  // longer names that contain cache_size.
  const bool cache = sql::fold_name(name).find("cache_size") != std::string::npos;
  const std::uint8_t form = in.byte() % 3;
  if (form != 0) {
    const std::uint8_t v = in.byte();
    const std::string_view value =
        cache ? kCacheValues[v % std::size(kCacheValues)] : kValues[v % std::size(kValues)];
    text += form == 1 ? " = " + std::string(value) : "(" + std::string(value) + ")";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto db = connect::Database::open(":memory:");
  check(static_cast<bool>(db));
  connect::Connection c = db->connect();
  // These objects give the arguments in kValues something to hit: t, u and v by name, and
  // sqlite_autoindex_t_1 as the automatic index behind the UNIQUE column.
  check(static_cast<bool>(c.execute_batch(
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c REFERENCES u(x));"
      "CREATE TABLE u(x, y, PRIMARY KEY(x, y)) WITHOUT ROWID;"
      "CREATE VIEW v AS SELECT a, b || 'x' FROM t UNION SELECT 1, 2;"
      "INSERT INTO t VALUES(1, 'one', 5), (2, 'two', NULL);")));
  Reader in{data, size};
  for (int round = 0; round < 8 && !in.done(); ++round) {
    const std::string text = pragma_text(in);
    (void)engine::readonly::admits(text);
    // The result is dropped because BEGIN inside a transaction and ROLLBACK outside one are
    // ordinary errors here.
    if (in.byte() % 5 == 0) (void)c.execute_batch(in.byte() % 2 ? "BEGIN" : "ROLLBACK");
    // The dispatcher's own answer carries the columns the statement reports.
    engine::DatabaseState& state = db->state();
    auto parsed = sql::parser::parse_next_statement(text, 0, state.settings().limits);
    if (!parsed) continue;
    sql::Binder binder(*state.catalog(), parsed->ast, state.registrations().authorizer());
    auto bound = binder.bind_statement(parsed->statement);
    if (!bound) continue;
    const auto* directive = bound->directive();
    const auto* pragma = directive ? directive->as<sql::BoundDirective::Pragma>() : nullptr;
    if (!pragma) continue;
    auto statement = c.prepare(text);
    check(static_cast<bool>(statement));
    const std::vector<std::string> reported = statement->column_names();
    check(reported == engine::pragma::result_columns(pragma->name, pragma->argument));
    Result<engine::Outcome> direct = engine::pragma::run_pragma(state, pragma->name, pragma->argument, pragma->database);
    if (direct) {
      check(direct->names == reported);
      for (const auto& row : direct->rows) check(row.size() == reported.size());
    } else {
      check(!std::string(direct.error().message()).empty());
    }
    // And through the connection, as a program runs it.
    Result<engine::Outcome> out = c.query(text);
    if (!out) check(!std::string(out.error().message()).empty());
  }
  return 0;
}
