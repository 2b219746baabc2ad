/*
 * Takes a row through two stages: check_columns tests it and may change it in place, then
 * write_row or rewrite_row stores the result. A write first hands the change to the target's
 * capture when the table is captured, then brings the index trees in line, then the table's own
 * tree. rewrite_row chooses between overwriting under the same key and removing the old row before
 * a fresh write. same_value decides throughout what counts as unchanged, so untouched index
 * entries and rows cost no tree write.
 */
#include "exec/write/row_write.h"

#include "exec/write/declarations.h"
#include "value/vector.h"

namespace qv::exec::dml::rows {

DbError vector_error(const TableInfo& table, const ColumnInfo& column, std::string_view reason, std::uint64_t n) {
  return DbError::with_text(code::kConstraintDatatype, "cannot store this value in " + table.name + "." + column.name +
                                                           ": " + std::string(reason) +
                                                           ", and the column is declared VECTOR(" + std::to_string(n) +
                                                           ")");
}

namespace {

// The reason a value cannot sit in a VECTOR(n) column, none when it can; an
// array text becomes the vector's blob.
std::optional<std::string_view> vector_fault(OwnedDatum& value, std::uint64_t n) {
  const Datum d = value.view();
  if (d.is_null()) return std::nullopt;
  if (d.is_integer() || d.is_real()) return "it is not a vector";
  if (d.is_text()) {
    std::optional<std::vector<double>> numbers = vector::numbers_from_json(d.bytes());
    if (!numbers) return "it is not a vector";
    if (numbers->size() != n) return "it is not a vector of the declared width";
    // Narrowing comes before the finite check below on purpose: a number such as 1e39 fits a
    // double but becomes infinity as a float, and the loop over the blob's components then refuses
    // it.
    std::vector<float> narrowed(numbers->begin(), numbers->end());
    const ByteVec blob = vector::encode(narrowed);
    value = OwnedDatum::blob(blob);
  }
  // The view is taken anew because the text branch may have replaced the value, and d would still
  // refer to the old one.
  const ByteSpan bytes = value.view().bytes();
  // The bound on n keeps 4 * n from wrapping: 2^62 times 4 is 0 in 64 bits and would match an
  // empty blob. VECTOR(3) takes exactly 12 bytes.
  if (n >= (std::uint64_t{1} << 62) || bytes.size() != 4 * n) return "it is not a vector of the declared width";
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const std::uint32_t bits = static_cast<std::uint32_t>(bytes[i]) | static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
                               static_cast<std::uint32_t>(bytes[i + 2]) << 16 |
                               static_cast<std::uint32_t>(bytes[i + 3]) << 24;
    // The mask drops the sign, and what is left is infinity at 0x7f800000 and NaN above it.
    // Negative infinity, 0xff800000, masks to the same bound and is refused too.
    if ((bits & 0x7fffffffu) >= 0x7f800000u) return "one of its components is not a finite number";
  }
  return std::nullopt;
}

}  // namespace

// The row may come back changed even when a later column fails, so a caller must not reuse it as
// the original. Without a positive length limit the size is not measured at all.
Result<Verdict> check_columns(const TableContext& context, Row& row, Action statement) {
  const TableInfo& table = *context.table;
  const TreeLayout& layout = *context.layout;
  if (const std::uint64_t limit = context.declarations ? context.declarations->length_limit() : 0; limit > 0) {
    // The row measured as one record: each value's bytes behind a header byte
    // of its own, the record's too big past the length limit.
    std::uint64_t size = 1;
    for (const OwnedDatum& value : row) {
      const Datum d = value.view();
      // A row of an integer, the text "abc" and a NULL measures 1 + (1 + 8) + (1 + 3) + (1 + 0) =
      // 15. Numbers count as 8 bytes whatever their value.
      size += 1 + (d.has_bytes() ? d.bytes().size() : d.is_null() ? 0 : 8);
    }
    if (size > limit) return fail(DbError::primary(PrimaryCode::TooBig));
  }
  // The stored columns first, then the generated ones, which may read them.
  std::vector<WriteDeclarations::ColumnRule> worked_out;
  const std::vector<WriteDeclarations::ColumnRule>* rules =
      context.declarations ? context.declarations->column_rules(table, layout) : nullptr;
  // Rules worked out here live in worked_out, declared outside this block so that the pointer
  // stays valid through both passes.
  if (!rules) {
    worked_out = WriteDeclarations::rules_of(table, layout);
    rules = &worked_out;
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (const WriteDeclarations::ColumnRule& rule : *rules) {
      const ColumnInfo& column = *rule.column;
      // Pass 0 takes the stored columns and pass 1 the generated ones. A rule whose slot lies past
      // the row's end is passed over, which keeps the indexing below in range.
      if (column.generated != (pass == 1) || rule.slot >= row.size()) continue;
      if (rule.vector) {
        if (std::optional<std::string_view> fault = vector_fault(row[rule.slot], *rule.vector))
          return fail(vector_error(table, column, *fault, *rule.vector));
      }
      if (!rule.not_null || !row[rule.slot].view().is_null()) continue;
      // A statement's own action overrides the column's clause, as for every constraint.
      const Action action = statement != kNoAction ? statement : action_of(column.not_null_conflict);
      if (action == kIgnore) return Verdict::Skip;
      // A default that stands in lets the remaining columns be checked; when there is none,
      // REPLACE falls through to the failure below.
      if (action == kReplace) {
        QV_TRY(bool replaced, context.declarations->stand_in_default(*context.space, row, rule.slot));
        if (replaced) continue;
      }
      return fail(DbError::with_text(code::kConstraintNotnull, "NOT NULL constraint failed: " + table.name + "." + column.name)
                      .or_unwind(unwind_of(action)));
    }
  }
  return Verdict::Keep;
}

// Kinds must match as well as values, so integer 1 and real 1.0 count as different and a change of
// kind alone is still written.
bool same_value(const OwnedDatum& a, const OwnedDatum& b) { return a.kind() == b.kind() && a.view() == b.view(); }

// A key slot missing from both rows counts as equal; one missing from a single row makes the keys
// differ.
bool same_key(const TreeLayout& layout, const Row& a, const Row& b) {
  for (std::size_t k = 0; k < layout.key_columns; ++k) {
    const bool in_a = k < a.size(), in_b = k < b.size();
    if (in_a != in_b) return false;
    if (in_a && !same_value(a[k], b[k])) return false;
  }
  return true;
}

// When old_row is given it must have the same key as row: nothing here deletes the old table row,
// so a changed key has to go through rewrite_row.
Result<void> write_row(const TableContext& context, const Row* old_row, const Row& row) {
  const TableInfo& table = *context.table;
  if (context.target->captures(table.root)) {
    // A row written over the stored one: that row's removal comes first.
    if (old_row) context.target->capture({table.root, true, *old_row});
    context.target->capture({table.root, false, row});
  }
  for (std::size_t i = 0; i < table.indexes.size(); ++i) {
    const IndexInfo& index = table.indexes[i];
    if (!entries::has_own_tree(table, index)) continue;
    std::optional<std::vector<OwnedDatum>> fresh, stale;
    QV_TRY(bool in, entries::belongs(context, i, row));
    if (in) {
      QV_TRY(fresh, entries::index_key(context, i, row));
    }
    if (old_row) {
      QV_TRY(bool old_in, entries::belongs(context, i, *old_row));
      if (old_in) {
        QV_TRY(stale, entries::index_key(context, i, *old_row));
      }
    }
    // Equal keys on both sides need no write. Otherwise a row that leaves the index has only a
    // stale key and is removed, one that enters has only a fresh key and is put, and a moved one
    // gets both, removal first.
    if (fresh && stale && fresh->size() == stale->size() &&
        std::equal(fresh->begin(), fresh->end(), stale->begin(), same_value))
      continue;
    if (stale) QV_TRY_VOID(entries::write_index_entry(*context.target, index.root, *stale, entries::EntryWrite::Remove));
    if (fresh) QV_TRY_VOID(entries::write_index_entry(*context.target, index.root, *fresh, entries::EntryWrite::Put));
  }
  QV_TRY(WriteParts parts, context.target->parts_for(table.root));
  tree::PagedTree* tree = parts.trees->get_mut(table.root);
  if (!tree) return fail(target::no_tree_error(table));
  const TreeLayout& layout = *context.layout;
  if (old_row) {
    // One changed value outside the key is written in place where the leaf allows.
    std::optional<std::size_t> changed;
    // Rows of different length skip the comparison, which also keeps the indexing of the old row
    // in range. With differences in slots 2 and 4, changed becomes 2, then several is set and the
    // loop ends.
    bool several = old_row->size() != row.size();
    for (std::size_t p = 0; p < row.size() && !several; ++p) {
      if (same_value((*old_row)[p], row[p])) continue;
      if (changed) several = true;
      changed = p;
    }
    if (!several && !changed) return {};
    // A changed key column would alter the row's place in the tree, so it never takes this path.
    // When the tree declines the update in place, control falls to the full put below.
    if (!several && *changed >= layout.key_columns) {
      const std::vector<OwnedDatum> key = target::key_of(layout, row);
      const std::vector<Datum> datums = tree::datum::borrow_row(key);
      QV_TRY(bool done, tree->update_in_place(*parts.database, *parts.log, datums, *changed, row[*changed].view(),
                                              old_row));
      if (done) return {};
    }
  }
  const std::vector<Datum> datums = tree::datum::borrow_row(row);
  QV_TRY(bool stored, tree->put(*parts.database, *parts.log, datums));
  (void)stored;
  return {};
}

// After the removal write_row gets no old row, so it looks for no stale entries and puts one for
// every index with its own tree that the new row belongs to.
Result<void> rewrite_row(const TableContext& context, const Row& old_row, const Row& row) {
  if (same_key(*context.layout, old_row, row)) return write_row(context, &old_row, row);
  QV_TRY_VOID(entries::remove_row(context, old_row));
  return write_row(context, nullptr, row);
}

}  // namespace qv::exec::dml::rows
