/*
 * Turns the b-trees of a SQLite database file into rows of values that own their bytes. Opening
 * takes a read transaction before the object is handed out, and one shared walk then goes through
 * a tree from its first entry to its last, decoding each record. The schema comes from the same
 * walk, as a five-column table rooted at page 1, and looking up an object searches that list.
 * Column names are cut from the stored SQL text without touching a page, and their count is the
 * width a table read needs.
 */
#include "sqlite-reader/sqlite_file.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/ids.h"
#include "sqlite-btree/cursor.h"
#include "sqlite-btree/errors.h"
#include "sqlite-journal/recovery.h"
#include "value/encoding.h"
#include "value/record.h"
#include "vfs/os.h"

namespace qv::sqlite {
namespace {

std::string kind_name(OwnedValue::Kind kind) {
  // Indexed by the numeric value of Kind, so the order must follow the enum: Blob is 4 and picks
  // the fifth name.
  constexpr std::string_view names[] = {"Null", "Integer", "Real", "Text", "Blob"};
  return std::string(names[static_cast<int>(kind)]);
}

std::string as_string(ByteSpan bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

OwnedValue owned(const Value& v) {
  switch (v.storage_class()) {
    case StorageClass::Null: return OwnedValue();
    case StorageClass::Integer: return OwnedValue::integer(v.as_integer());
    case StorageClass::Real: return OwnedValue::real(v.as_real());
    // utf8_bytes() may be a temporary; as_string copies out of it before the statement ends.
    case StorageClass::Text: return OwnedValue::text(as_string(v.as_text().utf8_bytes().span()));
    case StorageClass::Blob: return OwnedValue::blob(v.span());
  }
  return OwnedValue();
}

// `field` counts the rowid at 0, so the message subtracts one: tbl_name, at row[3], is reported as
// schema field 2. NULL comes back as an empty string and looks the same as empty text to the
// caller.
Result<std::string> schema_text(const std::vector<OwnedValue>& row, std::size_t field) {
  const OwnedValue& v = row[field];
  if (v.is_null()) return std::string();
  if (v.kind() != OwnedValue::Kind::Text) {
    return fail(corrupt("expected text in schema field " + std::to_string(field - 1) + ", found " +
                        kind_name(v.kind())));
  }
  return utf8::lossy(v.bytes());
}

// The zero width space U+200B lies just past the 0x2000 to 0x200A range and so counts as part of a
// word.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first run of characters that are not white space, by the lenient UTF-8 rules.
std::string first_word(std::string_view piece) {
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  std::size_t at = 0;
  // piece.size() means that no word has begun; a real start is always smaller. For " a int", begin
  // becomes 1, the space at 2 ends the word, and "a" is returned.
  std::size_t begin = piece.size();
  while (auto cp = encoding::next_utf8(bytes, at)) {
    const bool space = is_unicode_space(cp->value);
    if (begin == piece.size() && !space) begin = at;
    if (begin != piece.size() && space) return std::string(piece.substr(begin, at - begin));
    at += cp->length;
  }
  return begin == piece.size() ? std::string() : std::string(piece.substr(begin));
}

}  // namespace

// The owned values must stay in place and unchanged while the result is in use: moving a short
// std::string can move its characters too.
std::vector<Value> borrow(std::span<const OwnedValue> values) {
  std::vector<Value> out;
  out.reserve(values.size());
  for (const OwnedValue& v : values) {
    const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(v.bytes().data()), v.bytes().size());
    switch (v.kind()) {
      case OwnedValue::Kind::Null: out.push_back(Value::null()); break;
      case OwnedValue::Kind::Integer: out.push_back(Value::integer(v.as_integer())); break;
      case OwnedValue::Kind::Real: out.push_back(Value::real(v.as_real())); break;
      case OwnedValue::Kind::Text: out.push_back(Value::borrowed_text(bytes)); break;
      case OwnedValue::Kind::Blob: out.push_back(Value::borrowed_blob(bytes)); break;
    }
  }
  return out;
}

Result<SqliteFile> SqliteFile::open(std::string_view path) {
  recovery::OpenSettings settings;
  settings.pager.busy_timeout = std::chrono::nanoseconds(0);
  settings.pager.cache_budget = 2097152;
  settings.pager.cache_tag = 0;
  settings.synchronous = transaction::Synchronous::Full;
  settings.journal_mode = transaction::JournalMode::Delete;
  settings.writable = false;
  VfsRef vfs = OsVfs::create();
  QV_TRY(std::unique_ptr<Pager> pager, recovery::open_database(vfs, DbPath::from(path), settings));
  // Begun before the object exists, so no method has to start it, and the schema and the rows read
  // later come from one state of the file.
  QV_TRY_VOID(pager->begin_read());
  return SqliteFile(std::move(pager));
}

// A table row has columns + 1 values, an index row has `columns`. The rows are gathered in memory,
// and one bad record fails the whole read.
Result<std::vector<std::vector<OwnedValue>>> SqliteFile::read_rows(std::uint32_t root, std::size_t columns,
                                                                  bool index) {
  QV_TRY(const PageId page, PageId::from_persisted(root));
  // The walk uses first and next and no search by key, so rows come out in stored order, whatever
  // collation or direction the index was declared with.
  BTreeCursor cursor = index ? BTreeCursor::index(page.get(), KeyInfo::binary(columns))
                             : BTreeCursor::table(page.get());
  std::vector<std::vector<OwnedValue>> rows;
  // Declared outside the loop so that the entries share one buffer; its contents are replaced for
  // each entry.
  ByteVec payload;
  payload.reserve(512);
  std::vector<RecordField> fields;
  const TextEncoding encoding = pager_->text_encoding();
  QV_TRY(bool at, cursor.first(*pager_));
  while (at) {
    std::vector<OwnedValue> row;
    row.reserve(columns + (index ? 0 : 1));
    // The rowid is the key of a table entry and not a field of its record, so it is asked of the
    // cursor.
    if (!index) {
      QV_TRY(const std::int64_t rowid, cursor.rowid());
      row.push_back(OwnedValue::integer(rowid));
    }
    QV_TRY_VOID(cursor.payload_into(*pager_, limits_, payload));
    QV_TRY(const std::uint64_t header, RecordRef::parse_into(payload, limits_, fields));
    (void)header;
    for (std::size_t i = 0; i < columns; ++i) {
      // A record may hold fewer fields than the table has columns, as after ALTER TABLE ADD
      // COLUMN. With 3 fields and 5 columns, the last two values become NULL; fields beyond
      // `columns` are ignored.
      if (i >= fields.size()) {
        row.emplace_back();
        continue;
      }
      const RecordField& f = fields[i];
      QV_TRY(const Value v, record::decode_field(f.serial_type, ByteSpan(payload).subspan(f.offset, f.length),
                                                 encoding));
      // The decoded value may point into `payload`, which the next entry overwrites, so it is
      // copied here.
      row.push_back(owned(v));
    }
    rows.push_back(std::move(row));
    QV_TRY(at, cursor.next(*pager_));
  }
  return rows;
}

Result<std::vector<std::vector<OwnedValue>>> SqliteFile::read_table(std::uint32_t root, std::size_t columns) {
  return read_rows(root, columns, false);
}

// Also fits WITHOUT ROWID tables, which SQLite stores as index trees. In an ordinary index the
// rowid is the record's last field, so `columns` must count it to get it.
Result<std::vector<std::vector<OwnedValue>>> SqliteFile::read_index(std::uint32_t root, std::size_t columns) {
  return read_rows(root, columns, true);
}

Result<std::vector<SchemaObject>> SqliteFile::schema() {
  QV_TRY(const auto rows, read_rows(1, 5, false));
  std::vector<SchemaObject> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    SchemaObject o;
    QV_TRY(o.type, schema_text(row, 1));
    QV_TRY(o.name, schema_text(row, 2));
    QV_TRY(o.tbl_name, schema_text(row, 3));
    QV_TRY(o.sql, schema_text(row, 5));
    const OwnedValue& root = row[4];
    if (root.kind() == OwnedValue::Kind::Integer) {
      // Checked before the cast, which would otherwise turn -1 into page 4294967295. A NULL root
      // leaves rootpage at 0.
      if (root.as_integer() < 0 || root.as_integer() > 0xFFFFFFFFll) {
        return fail(corrupt("a root page that is not a page number"));
      }
      o.rootpage = static_cast<std::uint32_t>(root.as_integer());
    } else if (!root.is_null()) {
      return fail(corrupt("expected an integer in schema field 3, found " + kind_name(root.kind())));
    }
    out.push_back(std::move(o));
  }
  return out;
}

Result<SchemaObject> SqliteFile::object(std::string_view type, std::string_view name) {
  QV_TRY(const std::vector<SchemaObject> all, schema());
  for (const SchemaObject& o : all) {
    // Both strings are compared byte for byte, so "T" does not find a table named t.
    if (o.type == type && o.name == name) return o;
  }
  return fail(misuse("no " + std::string(type) + " named " + std::string(name) + " in this file"));
}

Result<std::vector<std::string>> SchemaObject::column_names() const {
  const std::size_t open = sql.find('(');
  const std::size_t close = sql.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return fail(corrupt(name + " has no column list"));
  if (close <= open) return fail(corrupt(name + "'s column list is inside out"));
  std::vector<std::string> pieces(1);
  std::int32_t depth = 0;
  for (std::size_t i = open + 1; i < close; ++i) {
    const char c = sql[i];
    if (c == '(') {
      // Stops at the limit, since overflow of a signed integer is undefined.
      depth = depth == INT32_MAX ? depth : depth + 1;
    } else if (c == ')') {
      depth = depth == INT32_MIN ? depth : depth - 1;
    } else if (c == ',' && depth == 0) {
      // A comma inside parentheses belongs to its piece: "x DEFAULT (1,2), y" gives two pieces,
      // not three.
      pieces.emplace_back();
      continue;
    }
    pieces.back().push_back(c);
  }
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    const std::string word = first_word(piece);
    if (word.empty()) continue;
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(ascii::lower(c));
    // Compared before quotes are stripped, so a column written as "check" with its quotes is kept.
    if (lower == "primary" || lower == "unique" || lower == "check" || lower == "foreign" || lower == "constraint" ||
        lower == "exclude") {
      continue;
    }
    const auto quote = [](char c) { return c == '"' || c == '[' || c == ']' || c == '`'; };
    std::size_t s = 0;
    std::size_t t = word.size();
    while (s < t && quote(word[s])) ++s;
    while (t > s && quote(word[t - 1])) --t;
    // A word made of nothing but quotes is empty by now and gives no name.
    if (t > s) out.push_back(word.substr(s, t - s));
  }
  if (out.empty()) return fail(corrupt(name + " declares no columns"));
  return out;
}

}  // namespace qv::sqlite
