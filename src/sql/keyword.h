#pragma once
// The 147 SQL keywords as one-byte codes, numbered in the ASCII order of their
// text. The codes are part of the parser's interface: its tables and the
// statement classifier are written in them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::sql {

class Keyword {
 public:
  enum Id : std::uint8_t {
    Abort = 0,
    Action = 1,
    Add = 2,
    After = 3,
    All = 4,
    Alter = 5,
    Always = 6,
    Analyze = 7,
    And = 8,
    As = 9,
    Asc = 10,
    Attach = 11,
    Autoincrement = 12,
    Before = 13,
    Begin = 14,
    Between = 15,
    By = 16,
    Cascade = 17,
    Case = 18,
    Cast = 19,
    Check = 20,
    Collate = 21,
    Column = 22,
    Commit = 23,
    Conflict = 24,
    Constraint = 25,
    Create = 26,
    Cross = 27,
    Current = 28,
    CurrentDate = 29,
    CurrentTime = 30,
    CurrentTimestamp = 31,
    Database = 32,
    Default = 33,
    Deferrable = 34,
    Deferred = 35,
    Delete = 36,
    Desc = 37,
    Detach = 38,
    Distinct = 39,
    Do = 40,
    Drop = 41,
    Each = 42,
    Else = 43,
    End = 44,
    Escape = 45,
    Except = 46,
    Exclude = 47,
    Exclusive = 48,
    Exists = 49,
    Explain = 50,
    Fail = 51,
    Filter = 52,
    First = 53,
    Following = 54,
    For = 55,
    Foreign = 56,
    From = 57,
    Full = 58,
    Generated = 59,
    Glob = 60,
    Group = 61,
    Groups = 62,
    Having = 63,
    If = 64,
    Ignore = 65,
    Immediate = 66,
    In = 67,
    Index = 68,
    Indexed = 69,
    Initially = 70,
    Inner = 71,
    Insert = 72,
    Instead = 73,
    Intersect = 74,
    Into = 75,
    Is = 76,
    Isnull = 77,
    Join = 78,
    Key = 79,
    Last = 80,
    Left = 81,
    Like = 82,
    Limit = 83,
    Match = 84,
    Materialized = 85,
    Natural = 86,
    No = 87,
    Not = 88,
    Nothing = 89,
    Notnull = 90,
    Null = 91,
    Nulls = 92,
    Of = 93,
    Offset = 94,
    On = 95,
    Or = 96,
    Order = 97,
    Others = 98,
    Outer = 99,
    Over = 100,
    Partition = 101,
    Plan = 102,
    Pragma = 103,
    Preceding = 104,
    Primary = 105,
    Query = 106,
    Raise = 107,
    Range = 108,
    Recursive = 109,
    References = 110,
    Regexp = 111,
    Reindex = 112,
    Release = 113,
    Rename = 114,
    Replace = 115,
    Restrict = 116,
    Returning = 117,
    Right = 118,
    Rollback = 119,
    Row = 120,
    Rows = 121,
    Savepoint = 122,
    Select = 123,
    Set = 124,
    Table = 125,
    Temp = 126,
    Temporary = 127,
    Then = 128,
    Ties = 129,
    To = 130,
    Transaction = 131,
    Trigger = 132,
    Unbounded = 133,
    Union = 134,
    Unique = 135,
    Update = 136,
    Using = 137,
    Vacuum = 138,
    Values = 139,
    View = 140,
    Virtual = 141,
    When = 142,
    Where = 143,
    Window = 144,
    With = 145,
    Without = 146,
  };
  static constexpr std::size_t kCount = 147;

  constexpr Keyword(Id id) : id_(id) {}  // NOLINT: implicit so Keyword::Select reads naturally
  // The keyword with this code, or none for 147 and above.
  static std::optional<Keyword> from_code(std::uint8_t code) {
    if (code >= kCount) return std::nullopt;
    return Keyword(static_cast<Id>(code));
  }

  constexpr Id id() const { return id_; }
  constexpr std::uint8_t code() const { return static_cast<std::uint8_t>(id_); }

  // The keyword's upper-case text ("SELECT", "CURRENT_TIMESTAMP").
  std::string_view text() const;
  std::string_view as_str() const { return text(); }
  // The 75 keywords that fall back to names where a name is expected.
  bool may_fall_back() const;
  // CROSS, FULL, INNER, LEFT, NATURAL, OUTER, RIGHT (not JOIN).
  bool is_join_keyword() const;
  // May stand where a name is expected: the fall-back keywords, the join
  // keywords and INDEXED (83 in all).
  bool may_be_name() const;

  friend constexpr bool operator==(Keyword a, Keyword b) { return a.id_ == b.id_; }

 private:
  Id id_;
};

namespace keyword {
// The keyword a bare word spells, ASCII case-insensitively; none for an empty
// word, a word longer than 17 bytes, or one holding a byte of 0x80 or more.
// Never allocates.
std::optional<Keyword> lookup(std::string_view word);
}  // namespace keyword

}  // namespace qv::sql
