/*
 * Turns the dictionary of a full-text table into rows held in memory. parse_arguments settles the
 * target and the row shape, connect declares columns to suit, and filter does the reading: it
 * decodes each term's combined doclist and stores finished rows, which next, eof, column and rowid
 * then step through. The rows therefore show the index as it stood at filter, and the order of the
 * values pushed there has to match the columns connect declares.
 */
#include "ext/fts5/vocab.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "base/ascii.h"
#include "base/varint.h"
#include "ext/fts5/doclist.h"
#include "ext/fts5/index.h"
#include "ext/fts5/layout.h"
#include "ext/fts5/segments.h"
#include "scalar/json/utf8.h"
#include "sql/bound/catalog_view.h"

namespace qv::vtab::fts5 {
namespace vocab {
namespace {

bool opens_quote(std::string_view text) { return !text.empty() && (text.front() == '\'' || text.front() == '"'); }

DbError vocab_error(std::string detail) { return DbError::detailed(code::kError, std::move(detail)); }

}  // namespace

Result<Arguments> parse_arguments(std::span<const std::string> arguments) {
  if (arguments.size() < 2) {
    return fail(vocab_error("fts5vocab: expected a table name and one of 'row', 'col' or 'instance'"));
  }
  std::string type = arguments[1];
  // A quoted type loses its first and last character: 'col' with its quotes has five characters
  // and keeps the middle three. At two or fewer it becomes empty, which matches no kind and fails
  // below.
  if (opens_quote(type)) type = type.size() > 2 ? type.substr(1, type.size() - 2) : std::string();
  Arguments out;
  if (ascii::equals_folded(type, "row")) {
    out.kind = Kind::Row;
  } else if (ascii::equals_folded(type, "col")) {
    out.kind = Kind::Col;
  } else if (ascii::equals_folded(type, "instance")) {
    out.kind = Kind::Instance;
  } else {
    return fail(vocab_error("fts5vocab: unknown table type: " + json::utf8::repair(type)));
  }
  const std::string& target = arguments[0];
  if (opens_quote(target)) {
    out.target = target.size() < 3 ? std::string() : target.substr(1, target.size() - 2);
  } else {
    out.target = target;
  }
  return out;
}

}  // namespace vocab

namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// Stops at the largest value, since signed overflow would be undefined; b must not be negative, or
// the subtraction could itself overflow.
std::int64_t bump(std::int64_t a, std::int64_t b) { return a > kLargest - b ? kLargest : a + b; }

// Reads consecutive varints; p moves on success alone, and the borrowed bytes must outlive the
// reader.
struct Reader {
  ByteSpan bytes;
  std::size_t p = 0;
  std::optional<std::uint64_t> next() {
    if (p >= bytes.size()) return std::nullopt;
    auto decoded = varint::decode(bytes.subspan(p));
    if (!decoded) return std::nullopt;
    p += decoded->length;
    return decoded->value;
  }
};

// A text that cannot be made becomes NULL instead of an error, so it does not end the scan.
Result<Value> text_value(std::string_view bytes) {
  auto value = Value::owned_text(bytes);
  if (!value) return Value::null();
  return std::move(*value);
}

}  // namespace

Result<std::vector<ShadowTableSpec>> Fts5VocabModule::shadow_tables(const ModuleArguments& arguments) const {
  QV_TRY(const vocab::Arguments parsed, vocab::parse_arguments(arguments.arguments));
  return std::vector<ShadowTableSpec>{{"idx", "", parsed.target}, {"data", "", parsed.target}};
}

Result<std::unique_ptr<VirtualTable>> Fts5VocabModule::connect(const ModuleArguments& arguments, bool) const {
  QV_TRY(vocab::Arguments parsed, vocab::parse_arguments(arguments.arguments));
  parsed.database = arguments.database;
  QV_TRY(shadow::ShadowTables shadow, shadow::ShadowTables::of(arguments, {"idx", "data"}));
  TableDeclaration declaration;
  declaration.columns.push_back(DeclaredColumn::visible("term"));
  // Row gives term, doc, cnt; Col gives term, col, doc, cnt; Instance gives term, doc, col,
  // offset. filter pushes its values in these orders.
  switch (parsed.kind) {
    case vocab::Kind::Row: break;
    case vocab::Kind::Col: declaration.columns.push_back(DeclaredColumn::visible("col")); break;
    case vocab::Kind::Instance: declaration.columns.push_back(DeclaredColumn::visible("doc")); break;
  }
  if (parsed.kind == vocab::Kind::Instance) {
    declaration.columns.push_back(DeclaredColumn::visible("col"));
    declaration.columns.push_back(DeclaredColumn::visible("offset"));
  } else {
    declaration.columns.push_back(DeclaredColumn::visible("doc"));
    declaration.columns.push_back(DeclaredColumn::visible("cnt"));
  }
  return std::unique_ptr<VirtualTable>(
      std::make_unique<VocabTable>(std::move(parsed), std::move(declaration), std::move(shadow)));
}

// Takes up no constraint: filter ignores its request and builds the whole result each time.
Result<void> VocabTable::best_index(IndexQuery& query) {
  query.index_number = 0;
  query.estimated_cost = 1000.0;
  return {};
}

Result<std::unique_ptr<VirtualCursor>> VocabTable::open() {
  return std::unique_ptr<VirtualCursor>(std::make_unique<VocabCursor>(arguments_, shadow_));
}

Result<void> VocabCursor::filter(ModuleHost& host, const FilterRequest&) {
  rows_.clear();
  position_ = 0;
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  QV_TRY(const LayoutStamp stamp, read_layout_stamp(*store, shadow_));
  QV_TRY_VOID(layout_problem(stamp.layout, stamp.version, arguments_.target));
  // The target's column names from the catalog; without one (or past its
  // columns) c0, c1, ...
  const sql::CatalogView* catalog = host.catalog();
  const sql::TableInfo* target =
      catalog ? catalog->find_table(arguments_.database, sql::fold_name(arguments_.target)) : nullptr;
  const auto column_name = [target](std::uint64_t c) {
    return target && c < target->columns.size() ? target->columns[c].name : "c" + std::to_string(c);
  };
  QV_TRY(const index::StoredTerms stored_terms, index::stored_terms(*store, shadow_));
  // An unreadable page or doclist fails the query, while a doclist that merely breaks off is
  // decoded as far as it goes.
  if (!stored_terms.damaged_pages.empty()) return fail(index::unreadable_doclist(stored_terms.damaged_pages.front()));
  for (const index::StoredTerm& stored : stored_terms.terms) {
    const std::string& term = stored.term;
    std::vector<ByteVec> lists;
    for (const std::optional<ByteVec>& doclist : stored.doclists) {
      if (!doclist) return fail(index::unreadable_doclist(term));
      lists.push_back(*doclist);
    }
    const ByteVec doclist = index::combine_segments(lists, false);
    // Every row of the term deleted: its entries and their markers await a merge.
    if (doclist.empty()) continue;
    Reader r{doclist};
    // Rowids are stored as differences: 5, 3 means rows 5 and 8. The sum is unsigned because
    // wrapping is defined there, which lets a negative rowid come out of the cast to signed.
    std::uint64_t rowid = 0;
    std::int64_t documents = 0;
    std::int64_t occurrences = 0;
    std::map<std::uint64_t, std::pair<std::int64_t, std::int64_t>> per_column;
    // There are two ways to stop early. A missing number or too many groups ends the list but
    // keeps the totals so far; a position count over the limit sets abandoned, which drops the
    // term's Row or Col output. Instance rows already pushed stay.
    bool abandoned = false;
    while (!abandoned && r.p < doclist.size()) {
      const auto delta = r.next();
      if (!delta) break;
      rowid += *delta;
      const auto groups = r.next();
      if (!groups || *groups > index::kMaxColumnBlocks) break;
      bool counted = false;
      bool cut = false;
      for (std::uint64_t g = 0; g < *groups && !cut; ++g) {
        const auto column = r.next();
        const auto count = column ? r.next() : std::nullopt;
        if (!column || !count) {
          cut = true;
          break;
        }
        if (*count > index::kMaxPositions) {
          abandoned = true;
          break;
        }
        // A column without occurrences does not make its row count as a document.
        if (*count == 0) continue;
        std::uint32_t position = 0;
        for (std::uint64_t k = 0; k < *count; ++k) {
          // Occurrences declared past the end of the bytes give no rows.
          if (r.p >= doclist.size() && k > 0) break;
          // Positions are differences too, starting again from 0 in each column: 4, 3, 3 gives
          // offsets 4, 7, 10. A number that cannot be read adds 0.
          position += static_cast<std::uint32_t>(r.next().value_or(0));
          if (arguments_.kind == vocab::Kind::Instance) {
            QV_TRY(Value t, text_value(term));
            QV_TRY(Value c, text_value(column_name(*column)));
            rows_.push_back({std::move(t), Value::integer(static_cast<std::int64_t>(rowid)), std::move(c),
                             Value::integer(position)});
          }
        }
        // The declared count is added, whatever the loop could read. A row with 3 hits in column 0
        // and 1 in column 2 adds 1 to documents and 4 to occurrences, and gives slots (1, 3) and
        // (1, 1).
        const auto p = static_cast<std::int64_t>(*count);
        occurrences = bump(occurrences, p);
        if (!counted) documents = bump(documents, 1);
        counted = true;
        auto& slot = per_column[*column];
        slot.first = bump(slot.first, 1);
        slot.second = bump(slot.second, p);
      }
      if (cut) break;
    }
    if (abandoned) continue;
    if (arguments_.kind == vocab::Kind::Row) {
      QV_TRY(Value t, text_value(term));
      rows_.push_back({std::move(t), Value::integer(documents), Value::integer(occurrences)});
    } else if (arguments_.kind == vocab::Kind::Col) {
      for (const auto& [column, counts] : per_column) {
        QV_TRY(Value t, text_value(term));
        QV_TRY(Value c, text_value(column_name(column)));
        rows_.push_back({std::move(t), std::move(c), Value::integer(counts.first), Value::integer(counts.second)});
      }
    }
  }
  return {};
}

Result<void> VocabCursor::next() {
  if (position_ < std::numeric_limits<std::size_t>::max()) ++position_;
  return {};
}

Result<Value> VocabCursor::column(ModuleHost&, std::size_t index) {
  if (eof() || index >= rows_[position_].size()) return Value::null();
  return rows_[position_][index];
}

Result<std::int64_t> VocabCursor::rowid() {
  // Numbers the rows from 1 in the order filter built them, so a rowid belongs to the scan and not
  // to a term.
  return position_ < static_cast<std::size_t>(kLargest) ? static_cast<std::int64_t>(position_) + 1 : kLargest;
}

}  // namespace qv::vtab::fts5
