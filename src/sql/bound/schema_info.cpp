/*
 * Answers questions about table descriptions: name matching, vector types, index keys, trigger
 * matching and where a column sits in a stored record. Lookups expect names already folded by
 * fold_name, which the factories apply to the names they are given. Record layout builds on
 * primary_key(): record_order() puts the key first for a table without rowid, and record_slot()
 * must agree with that order.
 */
#include "sql/bound/schema_info.h"

#include <algorithm>

#include "sql/parse_error.h"

namespace qv::sql {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool starts_with_vector(std::string_view type) {
  return type.size() >= 6 && equals_ignoring_case(type.substr(0, 6), "vector");
}

// Decodes one code point of valid UTF-8 at `at`; returns its length.
std::size_t utf8_length(unsigned char lead) {
  // The lead byte alone gives the length, so 0xC3 means 2. Continuation bytes are not checked,
  // which is why callers must pass valid UTF-8.
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended.
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
  switch (length) {
    case 1: return byte(0);
    // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without Unicode white space at either end; the text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto length = utf8_length(static_cast<unsigned char>(text[begin]));
    if (!unicode_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  // The end is found by scanning forward, since a code point's length is read from its first byte.
  // Spaces inside the text are kept, and text that is all spaces comes back empty.
  std::size_t end = begin;
  std::size_t kept = begin;  // end of the last non-space code point
  while (end < text.size()) {
    const auto length = utf8_length(static_cast<unsigned char>(text[end]));
    const bool space = unicode_space(decode_at(text, end, length));
    end += length;
    if (!space) kept = end;
  }
  return text.substr(begin, kept - begin);
}

}  // namespace

// Only A to Z change, so the length and every non-ASCII byte stay as they were.
std::string fold_name(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = ascii_lower(c);
  return folded;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The name a"b becomes "a""b".
std::string catalog_view::quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

// ---- ColumnInfo --------------------------------------------------------------

ColumnInfo ColumnInfo::named(std::string_view name, std::string_view declared_type) {
  ColumnInfo column;
  column.name = std::string(name);
  column.folded = fold_name(name);
  column.declared_type = std::string(declared_type);
  column.affinity = affinity::for_column(declared_type);
  return column;
}

bool ColumnInfo::is_vector() const {
  if (!starts_with_vector(declared_type)) return false;
  // The size test comes first so that byte 6 exists when it is read: "vector" and "vector(3)"
  // qualify, "vectors" does not.
  return declared_type.size() == 6 || !ascii_alnum(declared_type[6]);
}

// Reads "VECTOR( +3 )" as 3: white space before the parenthesis is skipped, the inside is trimmed,
// one plus sign is dropped and the rest must be digits. Zero is accepted and returned as 0.
std::optional<std::uint64_t> ColumnInfo::vector_dimensions() const {
  std::string_view type = declared_type;
  if (type.size() <= 5 || !starts_with_vector(type)) return std::nullopt;
  std::string_view rest = type.substr(6);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\f' || rest[0] == '\r')) {
    rest.remove_prefix(1);
  }
  // The closing parenthesis must be the last byte, so trailing text or even a trailing space gives
  // none.
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
  std::string_view inner = rest.substr(1, rest.size() - 2);
  // trim_unicode_space decodes without bounds checks, so invalid UTF-8 has to be turned away
  // first.
  if (!is_valid_utf8(inner)) return std::nullopt;
  inner = trim_unicode_space(inner);
  if (inner.empty() || inner == "+" || inner == "-") return std::nullopt;
  if (inner[0] == '+') inner.remove_prefix(1);
  if (inner.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : inner) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: 18446744073709551615 passes, and one
    // more gives none.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ---- IndexColumnInfo ---------------------------------------------------------

std::optional<ColumnNumber> IndexColumnInfo::plain_column() const {
  // Expression text decides the kind of key: a key that has it is not plain, even when a column
  // number is also set.
  if (expr_sql) return std::nullopt;
  return column;
}

std::optional<std::string> IndexColumnInfo::computed_text(const TableInfo& table) const {
  if (!expr_sql) return std::nullopt;
  if (column && *column < table.columns.size()) return catalog_view::quoted_name(table.columns[*column].name);
  return *expr_sql;
}

// ---- TriggerInfo -------------------------------------------------------------

bool TriggerInfo::fires_for(const catalog_view::TriggerEvent& statement_event,
                            const std::vector<std::string>& changed) const {
  // Only the kind of the statement's event is compared; its changed columns come from `changed`.
  if (event.kind() != statement_event.kind()) return false;
  const auto* update = std::get_if<catalog_view::TriggerEvent::Update>(&event.value);
  // INSERT and DELETE triggers, and UPDATE triggers without a column list, need no column match.
  if (update == nullptr || update->columns.empty()) return true;
  if (changed.empty()) return false;
  return std::any_of(update->columns.begin(), update->columns.end(), [&](const std::string& name) {
    // Names are compared byte for byte, so both lists must use the same letter case.
    return std::find(changed.begin(), changed.end(), name) != changed.end();
  });
}

// ---- TableInfo ---------------------------------------------------------------

TableInfo TableInfo::subquery(std::string_view name, std::uint64_t database, std::vector<ColumnInfo> columns) {
  TableInfo table;
  table.name = std::string(name);
  table.folded = fold_name(name);
  table.database = database;
  table.columns = std::move(columns);
  table.kind = TableKind::Subquery;
  // With no rowid, is_rowid_name() is false and record_order() takes its key-first path.
  table.without_rowid = true;
  return table;
}

TableInfo TableInfo::eponymous(std::string_view name, std::vector<ColumnInfo> columns, ModuleRef module,
                               bool without_rowid) {
  // Starts from the subquery description for the names and columns, then replaces the kind and the
  // rowid setting.
  TableInfo table = subquery(name, 0, std::move(columns));
  table.kind = TableKind::Virtual;
  table.without_rowid = without_rowid;
  table.module = std::move(module);
  return table;
}

std::optional<ColumnNumber> TableInfo::column_position(std::string_view folded_name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].folded == folded_name) return static_cast<ColumnNumber>(i);
  }
  return std::nullopt;
}

bool TableInfo::is_rowid_name(std::string_view folded_name) const {
  if (kind == TableKind::View || kind == TableKind::Subquery || without_rowid) return false;
  if (folded_name != "rowid" && folded_name != "oid" && folded_name != "_rowid_") return false;
  // A real column hides only its own spelling: with a column named "oid", "rowid" still means the
  // rowid.
  return !column_position(folded_name).has_value();
}

// For columns a, b, c and PRIMARY KEY (c, a), the positions are c = 1 and a = 2, so the result is
// 2, 0.
std::vector<ColumnNumber> TableInfo::primary_key() const {
  std::vector<std::pair<std::uint16_t, ColumnNumber>> keyed;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].primary_key_position) keyed.emplace_back(*columns[i].primary_key_position, static_cast<ColumnNumber>(i));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ColumnNumber> key;
  key.reserve(keyed.size());
  for (const auto& [position, column] : keyed) key.push_back(column);
  return key;
}

std::vector<ColumnNumber> TableInfo::record_order() const {
  std::vector<ColumnNumber> order;
  order.reserve(columns.size());
  if (without_rowid) {
    // Key columns lead in key order, then the other stored columns in table order: the same table
    // gives 2, 0, 1.
    order = primary_key();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].is_stored() && !columns[i].primary_key_position) order.push_back(static_cast<ColumnNumber>(i));
    }
    return order;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].is_stored()) order.push_back(static_cast<ColumnNumber>(i));
  }
  return order;
}

std::optional<std::uint16_t> TableInfo::record_slot(ColumnNumber column) const {
  if (without_rowid) {
    const auto order = record_order();
    const auto it = std::find(order.begin(), order.end(), column);
    if (it == order.end()) return std::nullopt;
    return static_cast<std::uint16_t>(it - order.begin());
  }
  if (column >= columns.size() || !columns[column].is_stored()) return std::nullopt;
  std::uint16_t slot = 0;
  // In a rowid table the slot is the number of stored columns before this one. With a, virtual b
  // and c, column c has slot 1 and b has none.
  for (std::size_t i = 0; i < column; ++i) {
    if (columns[i].is_stored()) ++slot;
  }
  return slot;
}

}  // namespace qv::sql
