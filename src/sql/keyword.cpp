/*
 * Turns a bare word into its keyword code and answers membership questions about a code. The
 * tables work as a chain: one holds the texts by code, a second lists the keywords by length and
 * text, and an index computed at compile time maps a length and first letter to a slice of that
 * list. A lookup folds the word to upper case, picks the slice and compares bytes. The membership
 * tests read one bit from fixed sets indexed by code. The tables all depend on the numbering of
 * Keyword::Id, so adding or moving a keyword means changing them together.
 */
#include "sql/keyword.h"

#include <array>
#include <cstring>
#include <utility>

namespace qv::sql {
namespace {

// Indexed by keyword code, so entry i must be the text of the Id with value i: "ABORT" at 0,
// "WITHOUT" at 146. One swapped pair would make lookup return the wrong code for both words, with
// no error at compile time.
constexpr std::array<std::string_view, Keyword::kCount> kTexts = {
    "ABORT",
    "ACTION",
    "ADD",
    "AFTER",
    "ALL",
    "ALTER",
    "ALWAYS",
    "ANALYZE",
    "AND",
    "AS",
    "ASC",
    "ATTACH",
    "AUTOINCREMENT",
    "BEFORE",
    "BEGIN",
    "BETWEEN",
    "BY",
    "CASCADE",
    "CASE",
    "CAST",
    "CHECK",
    "COLLATE",
    "COLUMN",
    "COMMIT",
    "CONFLICT",
    "CONSTRAINT",
    "CREATE",
    "CROSS",
    "CURRENT",
    "CURRENT_DATE",
    "CURRENT_TIME",
    "CURRENT_TIMESTAMP",
    "DATABASE",
    "DEFAULT",
    "DEFERRABLE",
    "DEFERRED",
    "DELETE",
    "DESC",
    "DETACH",
    "DISTINCT",
    "DO",
    "DROP",
    "EACH",
    "ELSE",
    "END",
    "ESCAPE",
    "EXCEPT",
    "EXCLUDE",
    "EXCLUSIVE",
    "EXISTS",
    "EXPLAIN",
    "FAIL",
    "FILTER",
    "FIRST",
    "FOLLOWING",
    "FOR",
    "FOREIGN",
    "FROM",
    "FULL",
    "GENERATED",
    "GLOB",
    "GROUP",
    "GROUPS",
    "HAVING",
    "IF",
    "IGNORE",
    "IMMEDIATE",
    "IN",
    "INDEX",
    "INDEXED",
    "INITIALLY",
    "INNER",
    "INSERT",
    "INSTEAD",
    "INTERSECT",
    "INTO",
    "IS",
    "ISNULL",
    "JOIN",
    "KEY",
    "LAST",
    "LEFT",
    "LIKE",
    "LIMIT",
    "MATCH",
    "MATERIALIZED",
    "NATURAL",
    "NO",
    "NOT",
    "NOTHING",
    "NOTNULL",
    "NULL",
    "NULLS",
    "OF",
    "OFFSET",
    "ON",
    "OR",
    "ORDER",
    "OTHERS",
    "OUTER",
    "OVER",
    "PARTITION",
    "PLAN",
    "PRAGMA",
    "PRECEDING",
    "PRIMARY",
    "QUERY",
    "RAISE",
    "RANGE",
    "RECURSIVE",
    "REFERENCES",
    "REGEXP",
    "REINDEX",
    "RELEASE",
    "RENAME",
    "REPLACE",
    "RESTRICT",
    "RETURNING",
    "RIGHT",
    "ROLLBACK",
    "ROW",
    "ROWS",
    "SAVEPOINT",
    "SELECT",
    "SET",
    "TABLE",
    "TEMP",
    "TEMPORARY",
    "THEN",
    "TIES",
    "TO",
    "TRANSACTION",
    "TRIGGER",
    "UNBOUNDED",
    "UNION",
    "UNIQUE",
    "UPDATE",
    "USING",
    "VACUUM",
    "VALUES",
    "VIEW",
    "VIRTUAL",
    "WHEN",
    "WHERE",
    "WINDOW",
    "WITH",
    "WITHOUT",
};

// The keywords ordered by (length, text).
constexpr std::array<Keyword, Keyword::kCount> kByLength = {
    Keyword::As,
    Keyword::By,
    Keyword::Do,
    Keyword::If,
    Keyword::In,
    Keyword::Is,
    Keyword::No,
    Keyword::Of,
    Keyword::On,
    Keyword::Or,
    Keyword::To,
    Keyword::Add,
    Keyword::All,
    Keyword::And,
    Keyword::Asc,
    Keyword::End,
    Keyword::For,
    Keyword::Key,
    Keyword::Not,
    Keyword::Row,
    Keyword::Set,
    Keyword::Case,
    Keyword::Cast,
    Keyword::Desc,
    Keyword::Drop,
    Keyword::Each,
    Keyword::Else,
    Keyword::Fail,
    Keyword::From,
    Keyword::Full,
    Keyword::Glob,
    Keyword::Into,
    Keyword::Join,
    Keyword::Last,
    Keyword::Left,
    Keyword::Like,
    Keyword::Null,
    Keyword::Over,
    Keyword::Plan,
    Keyword::Rows,
    Keyword::Temp,
    Keyword::Then,
    Keyword::Ties,
    Keyword::View,
    Keyword::When,
    Keyword::With,
    Keyword::Abort,
    Keyword::After,
    Keyword::Alter,
    Keyword::Begin,
    Keyword::Check,
    Keyword::Cross,
    Keyword::First,
    Keyword::Group,
    Keyword::Index,
    Keyword::Inner,
    Keyword::Limit,
    Keyword::Match,
    Keyword::Nulls,
    Keyword::Order,
    Keyword::Outer,
    Keyword::Query,
    Keyword::Raise,
    Keyword::Range,
    Keyword::Right,
    Keyword::Table,
    Keyword::Union,
    Keyword::Using,
    Keyword::Where,
    Keyword::Action,
    Keyword::Always,
    Keyword::Attach,
    Keyword::Before,
    Keyword::Column,
    Keyword::Commit,
    Keyword::Create,
    Keyword::Delete,
    Keyword::Detach,
    Keyword::Escape,
    Keyword::Except,
    Keyword::Exists,
    Keyword::Filter,
    Keyword::Groups,
    Keyword::Having,
    Keyword::Ignore,
    Keyword::Insert,
    Keyword::Isnull,
    Keyword::Offset,
    Keyword::Others,
    Keyword::Pragma,
    Keyword::Regexp,
    Keyword::Rename,
    Keyword::Select,
    Keyword::Unique,
    Keyword::Update,
    Keyword::Vacuum,
    Keyword::Values,
    Keyword::Window,
    Keyword::Analyze,
    Keyword::Between,
    Keyword::Cascade,
    Keyword::Collate,
    Keyword::Current,
    Keyword::Default,
    Keyword::Exclude,
    Keyword::Explain,
    Keyword::Foreign,
    Keyword::Indexed,
    Keyword::Instead,
    Keyword::Natural,
    Keyword::Nothing,
    Keyword::Notnull,
    Keyword::Primary,
    Keyword::Reindex,
    Keyword::Release,
    Keyword::Replace,
    Keyword::Trigger,
    Keyword::Virtual,
    Keyword::Without,
    Keyword::Conflict,
    Keyword::Database,
    Keyword::Deferred,
    Keyword::Distinct,
    Keyword::Restrict,
    Keyword::Rollback,
    Keyword::Exclusive,
    Keyword::Following,
    Keyword::Generated,
    Keyword::Immediate,
    Keyword::Initially,
    Keyword::Intersect,
    Keyword::Partition,
    Keyword::Preceding,
    Keyword::Recursive,
    Keyword::Returning,
    Keyword::Savepoint,
    Keyword::Temporary,
    Keyword::Unbounded,
    Keyword::Constraint,
    Keyword::Deferrable,
    Keyword::References,
    Keyword::Transaction,
    Keyword::CurrentDate,
    Keyword::CurrentTime,
    Keyword::Materialized,
    Keyword::Autoincrement,
    Keyword::CurrentTimestamp,
};
// The length of CURRENT_TIMESTAMP. It sizes both the index below and the folding buffer in lookup,
// so a longer keyword needs a larger value here; without it the index would not compile.
constexpr std::size_t kLongest = 17;

// For each length and first letter, the range of kByLength holding the
// keywords that start so.
struct Ranges {
  std::array<std::array<std::pair<std::uint8_t, std::uint8_t>, 26>, kLongest + 1> at{};
  constexpr Ranges() {
    for (std::size_t i = 0; i < Keyword::kCount; ++i) {
      const std::string_view t = kTexts[kByLength[i].code()];
      // Keyword texts start with A to Z, so the letter's distance from 'A' lies within 0 to 25.
      auto& r = at[t.size()][static_cast<std::size_t>(t[0] - 'A')];
      // An empty cell takes its start from the first keyword that lands in it, and later ones only
      // move the end. This needs keywords of the same length and letter to be adjacent in
      // kByLength: a stray one would stretch the slice over texts of other lengths, and lookup
      // would then compare the wrong number of bytes.
      if (r.first == r.second) r.first = static_cast<std::uint8_t>(i);
      r.second = static_cast<std::uint8_t>(i + 1);
    }
  }
  constexpr const std::array<std::pair<std::uint8_t, std::uint8_t>, 26>& operator[](std::size_t n) const {
    return at[n];
  }
};
constexpr Ranges kRanges{};

// Membership bit sets over the codes, 64 codes a word.
constexpr std::array<std::uint64_t, 3> kFallBack = {0x48fd9569114b6ccbULL, 0xc79f3df470b18247ULL, 0x73432ULL};
// The first word covers codes 0 to 63, the second 64 to 127, the third 128 to 146. LEFT is code
// 81, so it is bit 17 of the second word.
constexpr std::array<std::uint64_t, 3> kJoin = {0x400000008000000ULL, 0x40000800420080ULL, 0x0ULL};
// Equals kFallBack | kJoin plus the bit of INDEXED (code 69, bit 5 of the second word). It is
// written out as its own constant, so a change to either of the other sets has to be repeated
// here.
constexpr std::array<std::uint64_t, 3> kMayBeName = {0x4cfd9569194b6ccbULL, 0xc7df3dfc70f382e7ULL, 0x73432ULL};

constexpr bool has(const std::array<std::uint64_t, 3>& set, std::uint8_t code) {
  return (set[code / 64] >> (code % 64)) & 1U;
}

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view Keyword::text() const { return kTexts[code()]; }
bool Keyword::may_fall_back() const { return has(kFallBack, code()); }
bool Keyword::is_join_keyword() const { return has(kJoin, code()); }
bool Keyword::may_be_name() const { return has(kMayBeName, code()); }

namespace keyword {

std::optional<Keyword> lookup(std::string_view word) {
  const std::size_t n = word.size();
  // The upper bound protects both the fixed buffer and the first index into kRanges.
  if (n == 0 || n > kLongest) return std::nullopt;
  char upper[kLongest];
  for (std::size_t i = 0; i < n; ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    upper[i] = c;
  }
  // Candidates share the length and the first letter; they are contiguous in
  // kByLength, and there are at most a few of them.
  const unsigned first = static_cast<unsigned char>(upper[0]);
  // Without this test a word starting with an underscore or a non-ASCII byte would index outside
  // the 26 letters. Such bytes later in the word are harmless: an underscore is compared as it
  // stands, as CURRENT_DATE needs.
  if (first < 'A' || first > 'Z') return std::nullopt;
  const auto& range = kRanges[n][first - 'A'];
  for (std::size_t i = range.first; i < range.second; ++i) {
    const Keyword candidate = kByLength[i];
    // Candidates have exactly n bytes, so comparing n bytes is a full match and not a prefix
    // match, and the buffer needs no terminator. For "is" the loop tries IF, IN and then IS.
    if (std::memcmp(upper, kTexts[candidate.code()].data(), n) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace keyword
}  // namespace qv::sql
