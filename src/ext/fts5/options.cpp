/*
 * Turns the argument texts of a full-text table into options and lists the shadow tables those
 * options call for. parse_arguments takes each argument either as key=value, handed to
 * apply_option, or as a column, handed to add_column. A detail or columnsize value that cannot be
 * served does not stop the parse but is kept in deferred_error. shadow_table_specs then depends
 * only on the content settings and the number of columns.
 */
#include "ext/fts5/options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "ext/fts5/tokenize.h"
#include "ext/vtab/argument_text.h"
#include "scalar/json/utf8.h"
#include "sql/bound/schema_info.h"
#include "value/encoding.h"

namespace qv::vtab::fts5 {
namespace options {
namespace {

// Tests whole code points rather than bytes, and stops at the first bytes that do not decode.
bool has_white_space(std::string_view text) {
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = encoding::next_utf8(bytes, i);
    if (!cp) break;
    if (tokenize::is_white_space(cp->value)) return true;
    i += cp->length;
  }
  return false;
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// The value without one pair of enclosing quotes of the same kind.
std::string_view unquoted(std::string_view value) {
  // The length test keeps a lone quote from being taken as both the opening and the closing one.
  if (value.size() >= 2 && is_quote(value.front()) && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

void add_column(Fts5Options& options, std::string_view text) {
  std::vector<std::string> words = tokenize::split_words(text);
  if (words.empty()) return;
  ColumnDefinition column{std::move(words.front()), false};
  // The first word is the name; later words other than unindexed are passed over.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (ascii::equals_folded(words[i], "unindexed")) column.unindexed = true;
  }
  options.columns.push_back(std::move(column));
}

void apply_option(Fts5Options& options, std::string_view key, std::string_view value) {
  if (key == "tokenize") {
    options.tokenizer = tokenize::parse_tokenize_value(value);
  } else if (key == "content") {
    const std::string_view name = unquoted(value);
    if (name.empty()) {
      options.contentless = true;
    } else {
      options.content = std::string(name);
    }
  } else if (key == "detail") {
    const std::string_view detail = unquoted(value);
    // A later refused value replaces an earlier one, while a good value does not clear it.
    if (!ascii::equals_folded(detail, "full")) options.deferred_error = "fts5 detail=" + std::string(detail);
  } else if (key == "columnsize") {
    const std::string_view size = unquoted(value);
    if (trim_unicode_space(size) != "1") options.deferred_error = "fts5 columnsize=" + std::string(size);
  }
}

}  // namespace

Result<Fts5Options> parse_arguments(std::span<const std::string> arguments) {
  Fts5Options options;
  for (const std::string& argument : arguments) {
    const std::string repaired = json::utf8::repair(argument);
    const std::string_view text = trim_unicode_space(repaired);
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view key = trim_unicode_space(text.substr(0, equals));
      // White space inside the key makes the argument a column instead: in "a b = c" the key would
      // be "a b", so the whole text goes to add_column.
      if (!key.empty() && !has_white_space(key)) {
        apply_option(options, sql::fold_name(key), trim_unicode_space(text.substr(equals + 1)));
        continue;
      }
    }
    add_column(options, text);
  }
  // Options alone do not make a table: a lone tokenize= argument ends up here.
  if (options.columns.empty()) {
    return fail(DbError::detailed(code::kError, "an fts5 table needs at least one column"));
  }
  return options;
}

}  // namespace options

DbError not_built_error(std::string_view feature) {
  const std::string text(feature);
  DbError error = DbError::with_text(code::kError, text + " is not built");
  error.context_mut().detail = text + " is not built; this index stores full positions and one size per column";
  error.context_mut().feature = text;
  return error;
}

std::vector<ShadowTableSpec> shadow_table_specs(const Fts5Options& options) {
  std::vector<ShadowTableSpec> specs;
  specs.push_back({"data", "CREATE TABLE '%_data'(id INTEGER PRIMARY KEY, block BLOB)", std::nullopt});
  specs.push_back(
      {"idx", "CREATE TABLE '%_idx'(segid, term, doclist, PRIMARY KEY(segid, term)) WITHOUT ROWID", std::nullopt});
  if (options.content) {
    // An external table is only named, with no suffix and no CREATE text. It is tested first, so
    // it also wins when content='' was given as well.
    specs.push_back({"", "", *options.content});
  } else if (!options.contentless) {
    std::string text = "CREATE TABLE '%_content'(id INTEGER PRIMARY KEY";
    // Columns are named by position, not by their declared names: two of them give (id INTEGER
    // PRIMARY KEY, c0, c1).
    for (std::size_t c = 0; c < options.columns.size(); ++c) text += ", c" + std::to_string(c);
    text += ")";
    specs.push_back({"content", std::move(text), std::nullopt});
  }
  specs.push_back({"docsize", "CREATE TABLE '%_docsize'(id INTEGER PRIMARY KEY, sz BLOB)", std::nullopt});
  specs.push_back({"config", "CREATE TABLE '%_config'(k PRIMARY KEY, v) WITHOUT ROWID", std::nullopt});
  return specs;
}

}  // namespace qv::vtab::fts5
