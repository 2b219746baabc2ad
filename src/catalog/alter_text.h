#pragma once
// ALTER TABLE as edits of a table's stored CREATE TABLE text: the text is cut
// into tokens, the column list into its elements and each column into its
// constraints, and only the tokens concerned are removed or inserted; every
// other byte is copied unchanged. The token helpers serve the renames too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sql/token.h"

namespace qv::alter_text {

// A stored text with its tokens (the end-of-input token left out).
struct LexedSql {
  std::string_view text;
  std::vector<sql::Token> tokens;

  std::size_t size() const { return tokens.size(); }
  std::string_view token_text(std::size_t i) const;
  // An unquoted identifier or keyword whose text lower-cases to `lower`.
  bool is_bare(std::size_t i, std::string_view lower) const;
  bool is_punct(std::size_t i, sql::Punct punct) const;
};

// Every token of the text; a lex error is CORRUPT with the detail
// "schema SQL does not lex: LexError { offset: <n>, kind: <kind> }".
Result<LexedSql> lex_schema_sql(std::string_view text);

// ASCII lower-casing: A-Z become a-z, every other byte stays.
std::string folded(std::string_view text);

// The lower-cased name a token stands for: an identifier or keyword
// unquoted, a string literal's content as written; none for other tokens.
std::optional<std::string> token_name(const LexedSql& sql, std::size_t i);

// One comma-separated item of the column list.
struct BodyElement {
  std::size_t first = 0;
  std::size_t last = 0;
  bool table_constraint = false;
};
std::vector<BodyElement> split_table_body(const LexedSql& sql);
// The n-th column definition (0-based) among the elements.
std::optional<BodyElement> column_element(const std::vector<BodyElement>& elements, std::uint32_t n);

enum class ConstraintKind : std::uint8_t { NotNull = 0, Check = 1, Default = 2, Collate = 3, Other = 4 };

// One constraint of a column definition, by token indexes.
struct ColumnConstraint {
  std::optional<std::size_t> name;  // the name token after CONSTRAINT
  std::size_t first = 0;            // CONSTRAINT when named, else the constraint keyword
  std::size_t last = 0;
  ConstraintKind kind = ConstraintKind::Other;
};
std::vector<ColumnConstraint> column_constraints(const LexedSql& sql, const BodyElement& column);

// The text without tokens [first, last]: one space joins the two sides unless
// a "," or ")" follows.
std::string remove_tokens(const LexedSql& sql, std::size_t first, std::size_t last);
// The text without the element at `index` and its separating comma.
std::string remove_element(const LexedSql& sql, const std::vector<BodyElement>& elements, std::size_t index);

struct DropOutcome {
  enum class Kind : std::uint8_t { NotFound = 0, NotDroppable = 1, Edited = 2 };
  Kind kind = Kind::NotFound;
  std::string text;  // the new text when Edited
};

// Adds `constraint` after the column at `column`; none when the column
// already has NOT NULL or there is no such column.
Result<std::optional<std::string>> set_not_null(std::string_view sql, std::uint32_t column,
                                                std::string_view constraint);
// Removes the column's first NOT NULL (its name and ON CONFLICT included);
// none when there is none or no such column.
Result<std::optional<std::string>> drop_not_null(std::string_view sql, std::uint32_t column);
// Drops the constraint named `name` (already lower-cased).
Result<DropOutcome> drop_constraint(std::string_view sql, std::string_view name);
// The lower-cased names of all named constraints, in text order.
Result<std::vector<std::string>> constraint_names(std::string_view sql);
// text[start, end) without surrounding ASCII whitespace; empty when the range
// is reversed or past the text.
std::string trimmed_span(std::string_view text, std::uint32_t start, std::uint32_t end);

}  // namespace qv::alter_text
