// .sha3sum: a SHA-3 digest of the tables' contents, one for them all or one
// per table whose name is LIKE a pattern.
#include "cli/dot_families.h"
#include "cli/query_hash.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

// Gives the query whose rows stand for one table in the digest. The three system tables get fixed
// columns and an explicit ORDER BY. For other tables NOT INDEXED makes SQLite scan the table
// itself, so adding an index does not change the order in which rows reach the hash.
std::string table_query(const std::string& name) {
  if (name == "sqlite_stat1") return "SELECT tbl,idx,stat FROM sqlite_stat1 ORDER BY tbl,idx;";
  if (name == "sqlite_sequence") return "SELECT name,seq FROM sqlite_sequence ORDER BY name;";
  if (name == "sqlite_schema") return "SELECT type,name,tbl_name,sql FROM sqlite_schema ORDER BY name;";
  return "SELECT * FROM " + text::identifier(name) + " NOT INDEXED;";
}

// Ends the state and spells its bytes out in hex: 224 bits are 28 bytes, hence 56 digits.
std::string hex_digest(Sha3& state) {
  const std::vector<std::uint8_t> digest = state.finish();
  return text::hex_lower({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

void dot_sha3sum(Shell& shell, const DotArguments& a) {
  bool schema = false;
  std::size_t bits = 224;
  std::optional<std::string> pattern;
  for (const std::string& word : a) {
    if (word.starts_with('-')) {
      // Leading dashes are dropped, so "-schema" and "--schema" are one option. A word of dashes
      // alone becomes the empty string and ends as an unknown option; substr() given npos would
      // throw instead.
      const std::string_view rest = std::string_view(word).substr(word.find_first_not_of('-') == std::string::npos
                                                                      ? word.size()
                                                                      : word.find_first_not_of('-'));
      if (rest == "schema") schema = true;
      else if (rest == "sha3-224") bits = 224;
      else if (rest == "sha3-256") bits = 256;
      else if (rest == "sha3-384") bits = 384;
      else if (rest == "sha3-512") bits = 512;
      else {
        shell.print_error("Unknown option \"-" + std::string(rest) + "\" on \"sha3sum\"");
        return;
      }
    } else if (pattern) {
      shell.print_error("Usage: .sha3sum ?OPTIONS? ?LIKE-PATTERN?");
      return;
    } else {
      pattern = word;
    }
  }
  // ORDER BY 1 fixes the order in which tables feed the hash. '_' is the escape character here, so
  // "__" is one literal underscore: "sqlite_x" is left out, while "sqlitex" is kept.
  std::expected<QueryRows, QueryFailure> tables = shell.query_rows(
      schema ? "SELECT lower(name) FROM sqlite_schema WHERE type='table' UNION ALL SELECT 'sqlite_schema' ORDER BY 1"
             : "SELECT lower(name) FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite__%' ESCAPE '_' "
               "ORDER BY 1");
  if (!tables) {
    shell.print_error("Error: " + tables.error().message);
    return;
  }
  Sha3 state(bits);
  // Lines wait here until every table is hashed, so a failure halfway prints no digest.
  std::vector<std::string> lines;
  for (const std::vector<Value>& row : tables->rows) {
    const std::string name = listing_text(row.empty() ? std::nullopt : std::optional<Value>(row[0]));
    if (pattern) {
      // SQL itself does the matching, so the pattern follows LIKE's own rules. A failed query, or
      // a result other than the integer 1, skips the table.
      std::expected<QueryRows, QueryFailure> like = shell.query_rows(
          "SELECT " + text::string_literal(name) + " LIKE " + text::string_literal(*pattern));
      if (!like || like->rows.empty() || like->rows[0].empty() || !like->rows[0][0].is_integer() ||
          like->rows[0][0].as_integer() != 1)
        continue;
    }
    if (!hash_query(shell, table_query(name), state)) return;
    if (pattern) lines.push_back(hex_digest(state) + "|" + name);
  }
  if (!pattern) lines.push_back(hex_digest(state));
  for (const std::string& line : lines) shell.print_line(line);
}

constexpr DotCommand kChecksumCommands[] = {
    {"sha3sum", dot_sha3sum},
};

}  // namespace

std::span<const DotCommand> checksum_dot_commands() { return kChecksumCommands; }

}  // namespace qv::cli
