/*
 * Finds the cheapest way to read one table through its indexes, given the terms that filter it.
 * For each index that the hint allows and whose partial WHERE the terms imply, terms are matched
 * to key columns from the left, giving an equality-and-range path and, for the outermost source,
 * also unions of seeks built from IN lists and ORs. Each path is priced and offered to a single
 * running best. A path carries the positions of the terms it enforces by itself, and these are
 * marked in the caller's `consumed` only once the winner is known, so the terms of losing paths
 * remain filters.
 */
#include "sql/plan/index_path.h"

#include <algorithm>
#include <utility>

#include "sql/bound/bound_utilities.h"
#include "sql/plan/conjunction.h"
#include "sql/plan/null_implication.h"
#include "sql/plan/path_cost.h"
#include "sql/plan/pushdown.h"

namespace qv::sql::plan {
namespace {

// An IN list or OR with more values than this gives no seek union, and its term is left
// unconsumed.
constexpr std::size_t kMaxInValues = 100000;
// Removing repeats compares a value with those before it, about 131,000 comparisons at 512
// distinct values. Longer IN lists keep their repeats in the arms.
constexpr std::size_t kDedupedInValues = 512;

// A priced path with the positions, in the source's term list, of the terms it enforces. A
// position listed here is no longer checked as a filter if the path wins, so a term the path only
// narrows must stay out.
struct Candidate {
  AccessPath path;
  Estimate estimate;
  std::vector<std::size_t> consumed;
};

// The key columns matched so far and the terms they used.
struct KeyPrefix {
  // One value per matched key column, in key order: the value at position i fixes key column i.
  // The position lists below point into it.
  BoundExprList equal;
  std::vector<std::size_t> raw_positions;
  std::vector<std::size_t> null_positions;
  // This and the next two lists run in parallel, one entry per matched key column. They are one
  // longer than `equal` when a range or a list of values follows the equalities.
  std::vector<Collation> collations;
  std::vector<bool> descending;
  std::vector<std::optional<ColumnNumber>> key_columns;
  // Both bounds follow the order of the index, not of the values: on a descending key the lower
  // slot holds the larger value.
  std::optional<SeekBound> lower;
  std::optional<SeekBound> upper;
  std::vector<std::size_t> used;

  // The position is noted before the value is appended, so it names the slot the value is about to
  // take: with two values present, a raw third one records 2.
  void add_equal(const BoundExpr& value, bool raw, Collation collation, const IndexColumnInfo& key,
                 std::size_t term) {
    if (raw) raw_positions.push_back(equal.size());
    equal.push_back(value);
    add_key(collation, key);
    used.push_back(term);
  }
  // A key column an IS NULL term fixes: sought as NULL.
  void add_null(Collation collation, const IndexColumnInfo& key, std::size_t term) {
    null_positions.push_back(equal.size());
    // The NULL literal holds the column's slot, so that later values stay aligned with their key
    // columns.
    equal.push_back(BoundExpr(BoundExpr::Null{}));
    add_key(collation, key);
    used.push_back(term);
  }
  void add_key(Collation collation, const IndexColumnInfo& key) {
    collations.push_back(collation);
    descending.push_back(key.descending);
    key_columns.push_back(key.plain_column());
  }
};

bool is_used(const std::vector<std::size_t>& used, std::size_t term) {
  return std::find(used.begin(), used.end(), term) != used.end();
}

// Works on references to the caller's arguments, so it must not outlive the call that made it. It
// only reads `consumed`, and since `choose` moves the best candidate out, an object serves one
// call.
class Chooser {
 public:
  // Dereferences `source.table`, which the caller must have found to be non-null.
  Chooser(const Placement& place, const BoundSource& source, const BoundExprList& terms, const Consumed& consumed,
          const ColumnUse& use, Levers levers)
      : place_(place), source_(source), table_(*source.table), terms_(terms), consumed_(consumed), use_(use),
        levers_(levers) {}

  std::optional<Candidate> choose() {
    const auto* only = std::get_if<BoundSource::IndexHint::Only>(&source_.index_hint.value);
    for (std::size_t position = 0; position < table_.indexes.size(); ++position) {
      const IndexInfo& index = table_.indexes[position];
      // Module indexes, such as vector indexes, answer only their own search and have no part in
      // key seeks.
      if (index.origin == IndexOrigin::Module) continue;
      // A hint excludes the other indexes even when the named one yields no candidate; the result
      // is then none.
      if (only != nullptr && index.folded != only->index) continue;
      const BoundIndexExprs* exprs = index_exprs(position);
      std::vector<std::size_t> predicate_terms;
      // `predicate_terms` gets only terms identical to the index's WHERE. It stays empty when the
      // WHERE follows from a different term.
      if (index.partial_sql && !partial_implied(exprs, predicate_terms)) continue;
      const bool hinted = only != nullptr;
      offer(index_candidate(index, exprs, predicate_terms, hinted));
      // The unions accept only values that are fixed before the scan, so an inner source is
      // offered just the plain path.
      if (place_.outermost()) {
        offer(in_list_union(index));
        if (!terms_.empty()) offer(row_value_union(index));
      }
    }
    return std::move(best_);
  }

 private:
  // Terms past the end of `consumed` count as free. The `used` list keeps one term from fixing two
  // key columns of the same path.
  bool available(std::size_t term, const std::vector<std::size_t>& used) const {
    if (term < consumed_.size() && consumed_[term] != 0) return false;
    return !is_used(used, term);
  }

  // Entries are matched by the index's position in the table, not by name. Without an entry a
  // partial index is skipped and an expression key ends the prefix.
  const BoundIndexExprs* index_exprs(std::size_t position) const {
    for (const BoundIndexExprs& entry : source_.index_exprs) {
      if (entry.position == position) return &entry;
    }
    return nullptr;
  }

  // A comparison of an expression with a number, turned so that the
  // expression stands on the left, under no TEXT affinity (which would
  // compare the number as text).
  struct NumericBound {
    // Points into the term's own tree, so the term must outlive the bound.
    const BoundExpr* expr = nullptr;
    BinaryOp op = BinaryOp::Equal;
    double value = 0;
  };
  // Exactly one side must be a numeric literal; with a number on both sides or on neither there is
  // no bound. A comparison without any affinity is accepted.
  static std::optional<NumericBound> numeric_bound(const BoundExpr& term) {
    const auto* compare = term.as<BoundExpr::Compare>();
    if (compare == nullptr || compare->affinity == Affinity::Text) return std::nullopt;
    if (compare->op != BinaryOp::Equal && compare->op != BinaryOp::Less && compare->op != BinaryOp::LessEqual &&
        compare->op != BinaryOp::Greater && compare->op != BinaryOp::GreaterEqual)
      return std::nullopt;
    auto number = [](const BoundExpr& e) -> std::optional<double> {
      if (const auto* integer = e.as<BoundExpr::Integer>()) {
        // Integers beyond 2^53 do not keep their order as doubles.
        if (integer->value > (std::int64_t{1} << 53) || integer->value < -(std::int64_t{1} << 53)) return std::nullopt;
        return static_cast<double>(integer->value);
      }
      if (const auto* real = e.as<BoundExpr::Real>()) return real->value;
      return std::nullopt;
    };
    if (const auto right = number(*compare->right); right && !number(*compare->left))
      return NumericBound{compare->left.get(), compare->op, *right};
    // The operator turns with the operands: `10 > x` is returned as x < 10.
    if (const auto left = number(*compare->left); left && !number(*compare->right))
      return NumericBound{compare->right.get(), mirror(compare->op), *left};
    return std::nullopt;
  }
  // Whether every value `given` holds for also meets `wanted` (the same expression).
  static bool implies(const NumericBound& given, const NumericBound& wanted) {
    const double g = given.value;
    const double w = wanted.value;
    switch (wanted.op) {
      case BinaryOp::Greater:
        // An equal limit is enough only when the given bound is strict: x > 5 implies x > 5, but x
        // >= 5 does not, because 5 itself fails. x >= 5 does imply x > 3.
        return (given.op == BinaryOp::Greater && g >= w) ||
               ((given.op == BinaryOp::GreaterEqual || given.op == BinaryOp::Equal) && g > w);
      case BinaryOp::GreaterEqual:
        return (given.op == BinaryOp::Greater || given.op == BinaryOp::GreaterEqual || given.op == BinaryOp::Equal) &&
               g >= w;
      case BinaryOp::Less:
        return (given.op == BinaryOp::Less && g <= w) ||
               ((given.op == BinaryOp::LessEqual || given.op == BinaryOp::Equal) && g < w);
      case BinaryOp::LessEqual:
        return (given.op == BinaryOp::Less || given.op == BinaryOp::LessEqual || given.op == BinaryOp::Equal) &&
               g <= w;
      // Only equality is left, since `numeric_bound` lets no other operator through. A range
      // cannot imply it.
      default:
        return given.op == BinaryOp::Equal && g == w;
    }
  }

  // Whether the terms imply the partial index's WHERE; the terms equal to it go to `equal_terms`.
  // Only terms this source may apply count: a WHERE term over the side an
  // outer join fills with NULLs holds after the join, not for the rows read.
  bool partial_implied(const BoundIndexExprs* exprs, std::vector<std::size_t>& equal_terms) const {
    // Tries an identical term first, then numeric bounds, then part by part. Only identical terms
    // are reported, because only they become redundant: with an index WHERE of x > 5 and a term x
    // > 10, the index still holds rows with x = 7, so the term must go on filtering.
    if (exprs == nullptr || !exprs->predicate) return false;
    const BoundExpr& predicate = *exprs->predicate;
    // Unlike `available`, this takes no list of used terms: one term may both imply the WHERE and
    // fix a key column.
    auto applies = [&](std::size_t i) { return i >= consumed_.size() || consumed_[i] == 0; };
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      if (applies(i) && terms_[i] == predicate) equal_terms.push_back(i);
    }
    if (!equal_terms.empty()) return true;
    if (const auto bound = numeric_bound(predicate)) {
      for (std::size_t i = 0; i < terms_.size(); ++i) {
        if (!applies(i)) continue;
        const auto given = numeric_bound(terms_[i]);
        if (given && *given->expr == *bound->expr && implies(*given, *bound)) return true;
      }
    }
    // Each part is tested against every applicable term, so two separate terms can together imply
    // a WHERE made of two ANDed conditions.
    return implied_in_parts(predicate, [&](const BoundExpr& part) {
      for (std::size_t i = 0; i < terms_.size(); ++i)
        if (applies(i) && implies_predicate(terms_[i], part)) return true;
      return false;
    });
  }

  // The first available term giving `op` on the plain key column under its collation.
  std::optional<std::pair<std::size_t, TermComparison>> plain_term(const IndexColumnInfo& key, BinaryOp op,
                                                                   bool constant_value,
                                                                   const std::vector<std::size_t>& used) const {
    // The key must be a plain column; callers test that before calling, as they do for `null_term`
    // and `key_range`.
    const ColumnNumber column = *key.plain_column();
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      if (!available(i, used)) continue;
      const auto found = column_term(place_.id, column, terms_[i]);
      if (!found || found->op != op || !collation_matches(found->compare->collation, key.collation)) continue;
      // Seek unions ask for a constant value; the plain path asks only for a value that fits an
      // equality at this place in the join.
      const bool fits = constant_value ? place_.constant_value_fits(*found->value)
                                       : place_.equality_value_fits(*found->value);
      if (fits) return std::pair{i, *found};
    }
    return std::nullopt;
  }

  // The first available `column IS NULL` on the plain key column (written
  // IS NULL, ISNULL or IS with a NULL literal on either side).
  std::optional<std::size_t> null_term(const IndexColumnInfo& key, const std::vector<std::size_t>& used) const {
    const ColumnNumber column = *key.plain_column();
    auto is_key = [&](const BoundExpr& e) {
      const auto* ref = e.as<BoundExpr::Column>();
      return ref != nullptr && ref->source == place_.id && ref->column == column;
    };
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      if (!available(i, used)) continue;
      if (const auto* test = terms_[i].as<BoundExpr::IsNull>(); test && !test->negated && is_key(*test->operand))
        return i;
      if (const auto* is = terms_[i].as<BoundExpr::Is>(); is && !is->negated) {
        if ((is_key(*is->left) && is_null_literal(*is->right)) || (is_key(*is->right) && is_null_literal(*is->left)))
          return i;
      }
    }
    return std::nullopt;
  }

  // The equality on an expression key: a comparison with one operand equal to the key expression.
  bool expression_equality(const IndexColumnInfo& key, const BoundExpr& key_expr, KeyPrefix& prefix) const {
    // Does the matching and the recording in one: on success the value is already in the prefix,
    // whereas `plain_term` leaves that to its caller. The operand must be the same expression as
    // the key, on either side of the comparison.
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      if (!available(i, prefix.used)) continue;
      const auto* compare = terms_[i].as<BoundExpr::Compare>();
      if (compare == nullptr || compare->op != BinaryOp::Equal) continue;
      // An equality under another collation accepts a different set of values than the entries
      // stored next to each other under the key's collation.
      if (!collation_matches(compare->collation, key.collation)) continue;
      // The key is sought as given, so the comparison may convert neither side.
      if (compare->affinity && *compare->affinity != Affinity::Blob) continue;
      const BoundExpr* value = nullptr;
      if (*compare->left == key_expr) {
        value = compare->right.get();
      } else if (*compare->right == key_expr) {
        value = compare->left.get();
      }
      if (value == nullptr || !place_.equality_value_fits(*value)) continue;
      prefix.add_equal(*value, !compare->affinity.has_value(), compare->collation, key, i);
      return true;
    }
    return false;
  }

  // The range on the plain key column after the equality prefix, terms in
  // order: a comparison fills one empty slot and is consumed; a LIKE or GLOB
  // prefix fills both, only while both are empty, and stays a filter.
  void key_range(const IndexColumnInfo& key, KeyPrefix& prefix, Collation& collation) const {
    const ColumnNumber column = *key.plain_column();
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      if (!available(i, prefix.used)) continue;
      if (const auto* pattern = terms_[i].as<BoundExpr::Pattern>()) {
        pattern_range(*pattern, key, column, prefix, collation);
        continue;
      }
      const auto found = column_term(place_.id, column, terms_[i]);
      if (!found || found->op == BinaryOp::Equal || found->op == BinaryOp::NotEqual) continue;
      if (!collation_matches(found->compare->collation, key.collation)) continue;
      if (!place_.constant_value_fits(*found->value)) continue;
      const RangeSlot range = range_slot(found->op, key.descending);
      std::optional<SeekBound>& slot = range.upper ? prefix.upper : prefix.lower;
      // The first term to reach a slot keeps it. For a > 1 AND a > 5 on an ascending key, the
      // lower bound is 1 and a > 5 stays a filter, which is correct but reads more entries.
      if (slot) continue;
      slot = SeekBound{*found->value, found->raw(), range.kind};
      collation = found->compare->collation;
      prefix.used.push_back(i);
    }
  }

  void pattern_range(const BoundExpr::Pattern& pattern, const IndexColumnInfo& key, ColumnNumber column,
                     KeyPrefix& prefix, Collation& collation) const {
    // `like_prefix` knows nothing of an ESCAPE character and would take it for literal text, and a
    // negated pattern matches the rows outside the range.
    if (pattern.negated || pattern.escape) return;
    if (pattern.op != PatternOp::Like && pattern.op != PatternOp::Glob) return;
    const auto* operand = pattern.operand->as<BoundExpr::Column>();
    // Without TEXT affinity the column may hold numbers. These match a pattern through their text
    // form but sort before every text, so the range would lose them.
    if (operand == nullptr || operand->source != place_.id || operand->column != column ||
        operand->affinity != Affinity::Text) {
      return;
    }
    const auto* text = pattern.pattern->as<BoundExpr::Text>();
    if (text == nullptr) return;
    const bool glob = pattern.op == PatternOp::Glob;
    // LIKE ignores the case of ASCII letters and so needs a NOCASE key, where 'AB' and 'ab' are
    // neighbours; GLOB respects case and needs a BINARY key.
    const Collation wanted = glob ? Collation::Binary : Collation::NoCase;
    if (builtin_key_collation(key.collation) != wanted) return;
    const auto low = like_prefix(text->bytes, glob);
    if (!low || prefix.lower || prefix.upper) return;
    // A blob matches a pattern by its bytes, and blobs sort after every text:
    // the range runs from the text prefix through the blobs that may match,
    // below the blob of the prefix's successor (for LIKE of the prefix in
    // small letters, which sort above the capitals).
    std::string folded = *low;
    if (!glob)
      for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // For LIKE 'Ab%' the range runs from the text 'Ab' to below the blob 'ac'; for GLOB 'Ab*' it
    // ends below the blob 'Ac'. A prefix made only of 0xFF bytes has no successor, and that end
    // stays open.
    const auto high = prefix_successor(folded);
    auto text_bound = [](std::string bytes, SeekBound::Kind kind) {
      return SeekBound{BoundExpr::Text{std::move(bytes)}, false, kind};
    };
    auto blob_bound = [](std::string bytes, SeekBound::Kind kind) {
      return SeekBound{BoundExpr::Blob{std::move(bytes)}, false, kind};
    };
    // On a descending key the blobs come first, so the two ends swap: the scan starts strictly
    // past the successor and ends with the prefix itself included.
    if (!key.descending) {
      prefix.lower = text_bound(*low, SeekBound::Kind::AtLeast);
      if (high) prefix.upper = blob_bound(*high, SeekBound::Kind::Below);
    } else {
      if (high) prefix.lower = blob_bound(*high, SeekBound::Kind::Above);
      prefix.upper = text_bound(*low, SeekBound::Kind::AtMost);
    }
    collation = wanted;
  }

  // Fixes leading key columns by equality until one has no matching term, then adds at most one
  // range on that column. For an index on (a, b, c) and a = 1 AND b > 2 AND c = 3 on the outermost
  // source, `equal` is [1], the lower bound is 2, and c = 3 stays a filter.
  std::optional<Candidate> index_candidate(const IndexInfo& index, const BoundIndexExprs* exprs,
                                           const std::vector<std::size_t>& implied_terms, bool hinted) const {
    // A WITHOUT ROWID table is read through its own tree under the seek's
    // terms, not through the index's entries: the terms the index's WHERE
    // stands for must stay filters.
    const std::vector<std::size_t> none;
    const std::vector<std::size_t>& predicate_terms = table_.without_rowid ? none : implied_terms;
    KeyPrefix prefix;
    std::size_t k = 0;
    for (; k < index.columns.size(); ++k) {
      const IndexColumnInfo& key = index.columns[k];
      if (key.plain_column()) {
        if (const auto found = plain_term(key, BinaryOp::Equal, false, prefix.used)) {
          prefix.add_equal(*found->second.value, found->second.raw(), found->second.compare->collation, key,
                           found->first);
          continue;
        }
        // Sought as NULL only where the first stage reads the path, which honours such positions.
        const auto null = place_.outermost() ? null_term(key, prefix.used) : std::nullopt;
        // A gap ends the prefix: entries are ordered by a later column only among those that agree
        // on all columns before it.
        if (!null) break;
        prefix.add_null(key_collation(key), key, *null);
      } else {
        const BoundExpr* key_expr =
            exprs != nullptr && k < exprs->keys.size() && exprs->keys[k] ? exprs->keys[k].get() : nullptr;
        if (key_expr == nullptr || !expression_equality(key, *key_expr, prefix)) break;
      }
    }
    // `k` is now the first column without an equality. An inner source gets no range, so its range
    // terms are left as filters.
    if (place_.outermost() && k < index.columns.size() && index.columns[k].plain_column()) {
      const IndexColumnInfo& key = index.columns[k];
      Collation collation = builtin_key_collation(key.collation).value_or(Collation::Binary);
      key_range(key, prefix, collation);
      // The column is added only when a bound was found; otherwise the column lists would describe
      // a key column that the seek does not restrict.
      if (prefix.lower || prefix.upper) prefix.add_key(collation, key);
    }
    // Every entry of a partial index already meets its WHERE, so terms identical to it need no
    // further check. One that also fixed a key column is not listed twice.
    for (std::size_t term : predicate_terms) {
      if (!is_used(prefix.used, term)) prefix.used.push_back(term);
    }

    std::optional<CoveringMap> covering = covering_for(index, predicate_terms);
    const bool seeks = !prefix.equal.empty() || prefix.lower || prefix.upper;
    // Without a seek, the path would visit every entry and then fetch every row. That is worth
    // offering only when a hint demands it, the entry alone answers the query, or a partial index
    // leaves rows out.
    if (!seeks && !hinted && !covering && !index.partial_sql) return std::nullopt;

    IndexAccess access;
    access.index = index.name;
    access.equal = std::move(prefix.equal);
    access.raw_positions = std::move(prefix.raw_positions);
    access.null_positions = std::move(prefix.null_positions);
    access.collations = std::move(prefix.collations);
    access.descending = std::move(prefix.descending);
    access.key_columns = std::move(prefix.key_columns);
    access.locator_positions = locator_positions(index);
    access.covering = std::move(covering);
    access.lower = std::move(prefix.lower);
    access.upper = std::move(prefix.upper);
    access.table_root = table_.root;
    access.index_root = index.root;
    access.without_rowid = table_.without_rowid;
    return priced(AccessPath(std::move(access)), std::move(prefix.used));
  }

  // Fixes leading columns with constants and makes one seek per value of the next column. For an
  // index on (a, b) and a = 1 AND b IN (2, 3) the seeks are [1, 2] and [1, 3]. Neither IS NULL
  // terms nor expression keys take part.
  std::optional<Candidate> in_list_union(const IndexInfo& index) const {
    KeyPrefix prefix;
    std::size_t k = 0;
    for (; k < index.columns.size() && index.columns[k].plain_column(); ++k) {
      const IndexColumnInfo& key = index.columns[k];
      const auto found = plain_term(key, BinaryOp::Equal, true, prefix.used);
      if (!found) break;
      prefix.add_equal(*found->second.value, found->second.raw(), found->second.compare->collation, key,
                       found->first);
    }
    // When equalities fix the whole key there is no column left for a list, and the plain path
    // already covers that case.
    if (k == index.columns.size() || !index.columns[k].plain_column()) return std::nullopt;
    const IndexColumnInfo& key = index.columns[k];
    const ColumnNumber column = *key.plain_column();
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      if (!available(i, prefix.used)) continue;
      // The first term that fits is taken, be it an OR or an IN list; further ones on the same
      // column remain filters.
      if (auto seeks = or_equality_seeks(terms_[i], index, prefix)) {
        prefix.add_key(key_collation(key), key);
        prefix.used.push_back(i);
        // Copied first because the prefix is moved in the same call, and the order in which
        // arguments are evaluated is not fixed.
        std::vector<std::size_t> used = prefix.used;
        return priced(seek_union(index, std::move(*seeks), std::move(prefix)), std::move(used));
      }
      const auto* in = terms_[i].as<BoundExpr::InList>();
      if (in == nullptr || in->negated) continue;
      const auto* operand = in->operand->as<BoundExpr::Column>();
      if (operand == nullptr || operand->source != place_.id || operand->column != column) continue;
      if (!collation_matches(in->collation, key.collation)) continue;
      if (in->list.empty() || in->list.size() > kMaxInValues) continue;
      // One value that is not fixed before the scan rules out the whole list, since its seek could
      // not be built and its rows would be missed.
      if (!std::all_of(in->list.begin(), in->list.end(),
                       [&](const BoundExpr& value) { return place_.constant_value_fits(value); })) {
        continue;
      }
      prefix.add_key(in->collation, key);
      prefix.used.push_back(i);
      std::vector<IndexSeek> arms = seek_union_arms(in->list, prefix.equal, prefix.raw_positions);
      std::vector<std::size_t> used = prefix.used;
      return priced(seek_union(index, std::move(arms), std::move(prefix)), std::move(used));
    }
    return std::nullopt;
  }

  static Collation key_collation(const IndexColumnInfo& key) {
    return builtin_key_collation(key.collation).value_or(Collation::Binary);
  }

  // `c = v1 OR c = v2 OR ...` on the plain key column after the prefix, each
  // value fixed before the scan and compared under the key's collation: the
  // seeks of the IN list it amounts to, one per distinct arm. Only where the
  // seeks name whole keys, which the run puts in key order and rids of
  // repeats (values equal only after conversion among them).
  std::optional<std::vector<IndexSeek>> or_equality_seeks(const BoundExpr& term, const IndexInfo& index,
                                                          const KeyPrefix& prefix) const {
    // The OR must fall on the last key column. With a = 1 AND (b = 2 OR b = 3), an index on (a, b)
    // qualifies, but one on (a, b, c) does not, as its seeks would name only part of a key.
    if (term.as<BoundExpr::Or>() == nullptr || prefix.equal.size() + 1 != index.columns.size()) return std::nullopt;
    const IndexColumnInfo& key = index.columns[prefix.equal.size()];
    const BoundExprList arms = or_arms(term);
    if (arms.size() < 2 || arms.size() > kMaxInValues) return std::nullopt;
    const ColumnNumber column = *key.plain_column();
    std::vector<IndexSeek> seeks;
    std::vector<std::pair<const BoundExpr*, bool>> seen;
    for (const BoundExpr& arm : arms) {
      const auto found = column_term(place_.id, column, arm);
      // A single unfit arm rejects the whole OR: the seeks of the others would miss the rows that
      // only this arm accepts.
      if (!found || found->op != BinaryOp::Equal || !collation_matches(found->compare->collation, key.collation) ||
          !place_.constant_value_fits(*found->value))
        return std::nullopt;
      const bool raw = found->raw();
      // The raw flag has to agree as well, since the same value compared with and without
      // conversion can name different keys.
      const bool repeat = std::any_of(seen.begin(), seen.end(), [&](const auto& kept) {
        return kept.second == raw && *kept.first == *found->value;
      });
      if (repeat) continue;
      seen.emplace_back(found->value, raw);
      IndexSeek seek;
      seek.equal = prefix.equal;
      seek.raw_positions = prefix.raw_positions;
      if (raw) seek.raw_positions.push_back(seek.equal.size());
      seek.equal.push_back(*found->value);
      seeks.push_back(std::move(seek));
    }
    return seeks;
  }

  AccessPath seek_union(const IndexInfo& index, std::vector<IndexSeek> arms, KeyPrefix prefix) const {
    AccessPath::SeekUnion seeks;
    seeks.index = index.name;
    seeks.seeks = std::move(arms);
    seeks.collations = std::move(prefix.collations);
    seeks.descending = std::move(prefix.descending);
    seeks.key_columns = std::move(prefix.key_columns);
    seeks.locator_positions = locator_positions(index);
    // The union does not consume the terms that match a partial index's WHERE, so the columns they
    // read must be in the entry too; hence the empty list.
    seeks.covering = covering_for(index, {});
    seeks.table_root = table_.root;
    seeks.index_root = index.root;
    seeks.without_rowid = table_.without_rowid;
    // Set for IN lists and for ORs of equalities alike, whose arms stand in the order written and
    // may repeat a key. `row_value_seeks` clears it because its arms are disjoint and already in
    // key order.
    seeks.from_in_list = true;
    return AccessPath(std::move(seeks));
  }

  // (a > x) OR (a = x AND b > y) OR ...: one seek per arm, longest first. The
  // arms must share their values (the equality on key column j of every
  // longer arm is the > value of the arm of length j+1), or the seeks would
  // overlap and rows would come twice and out of key order.
  std::optional<Candidate> row_value_union(const IndexInfo& index) const {
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      if (!available(i, {}) || terms_[i].as<BoundExpr::Or>() == nullptr) continue;
      const BoundExprList arms = or_arms(terms_[i]);
      const std::size_t k = arms.size();
      // An arm of n comparisons needs n key columns, so an OR with more arms than the index has
      // columns cannot fit.
      if (k < 2 || k > index.columns.size()) continue;
      if (auto candidate = row_value_seeks(index, arms, i)) return candidate;
    }
    return std::nullopt;
  }

  // For an index on (a, b) and a > 1 OR (a = 1 AND b > 5), the first seek fixes a = 1 and starts
  // above b = 5, and the second starts above a = 1. Together they return each matching row once,
  // in key order. Any departure from this shape gives none.
  std::optional<Candidate> row_value_seeks(const IndexInfo& index, const BoundExprList& arms, std::size_t term) const {
    const std::size_t k = arms.size();
    // by_length[n-1]: (the arm's comparisons, the key collations) for the arm of n conjuncts.
    std::vector<std::optional<std::vector<TermComparison>>> by_length(k);
    for (const BoundExpr& arm : arms) {
      const std::vector<const BoundExpr*> conjuncts = split_conjunction(&arm);
      const std::size_t n = conjuncts.size();
      // Each of the k arms must have its own length between 1 and k, so when the loop ends every
      // slot of `by_length` is filled and the dereferences below cannot meet an empty one.
      if (n == 0 || n > k || by_length[n - 1]) return std::nullopt;
      std::vector<TermComparison> comparisons;
      for (std::size_t j = 0; j < n; ++j) {
        // The j-th comparison must be on the j-th key column: an arm written b > 5 AND a = 1 is
        // not recognised.
        const IndexColumnInfo& key = index.columns[j];
        if (!key.plain_column()) return std::nullopt;
        const auto found = column_term(place_.id, *key.plain_column(), *conjuncts[j]);
        const BinaryOp wanted = j + 1 < n ? BinaryOp::Equal : BinaryOp::Greater;
        if (!found || found->op != wanted) return std::nullopt;
        // On a descending column the greater values come before the given one, so a seek starting
        // above it would return the wrong side. Each of the first k columns ends some arm, so all
        // of them must be ascending.
        if (j + 1 == n && key.descending) return std::nullopt;
        if (!collation_matches(found->compare->collation, key.collation)) return std::nullopt;
        // The same value stands in several arms and is used by several seeks. A function such as
        // random() could give each a different result, and the arms would no longer fit together.
        if (!place_.constant_value_fits(*found->value) || pushdown::calls_a_volatile_function(*found->value)) {
          return std::nullopt;
        }
        comparisons.push_back(*found);
      }
      by_length[n - 1] = std::move(comparisons);
    }
    for (std::size_t n = 2; n <= k; ++n) {
      for (std::size_t j = 0; j + 1 < n; ++j) {
        // With n = 2 and j = 0 this compares the 1 of a = 1 with the 1 of a > 1. Were the short
        // arm a > 0, a row with a = 1 and b = 6 would come from both seeks.
        if (!(*(*by_length[n - 1])[j].value == *(*by_length[j])[j].value)) return std::nullopt;
      }
    }

    AccessPath::SeekUnion seeks;
    seeks.index = index.name;
    // Rows that share the longest prefix sort first, hence the descending length. The loop ends
    // when `n` reaches 0, before the unsigned counter could wrap.
    for (std::size_t n = k; n >= 1; --n) {
      const std::vector<TermComparison>& comparisons = *by_length[n - 1];
      IndexSeek seek;
      for (std::size_t j = 0; j + 1 < n; ++j) {
        if (comparisons[j].raw()) seek.raw_positions.push_back(seek.equal.size());
        seek.equal.push_back(*comparisons[j].value);
      }
      const TermComparison& last = comparisons[n - 1];
      seek.lower = SeekBound{*last.value, last.raw(), SeekBound::Kind::Above};
      seeks.seeks.push_back(std::move(seek));
    }
    // The longest arm touches all k columns, so its collations serve the shorter arms too.
    const std::vector<TermComparison>& longest = *by_length[k - 1];
    for (std::size_t j = 0; j < k; ++j) {
      seeks.collations.push_back(longest[j].compare->collation);
      seeks.descending.push_back(index.columns[j].descending);
      seeks.key_columns.push_back(index.columns[j].plain_column());
    }
    seeks.covering = covering_for(index, {});
    seeks.table_root = table_.root;
    seeks.index_root = index.root;
    seeks.without_rowid = table_.without_rowid;
    seeks.locator_positions = locator_positions(index);
    seeks.from_in_list = false;
    // Only the OR itself is enforced; the remaining terms stay filters.
    return priced(AccessPath(std::move(seeks)), {term});
  }

  // Where the primary key stands in an entry of a secondary index of a WITHOUT ROWID table: after
  // the index's own columns, the layout `covering_map` relies on too. Empty for rowid tables and
  // for the index that is the table's own tree.
  std::vector<std::size_t> locator_positions(const IndexInfo& index) const {
    if (!table_.without_rowid || index.root == table_.root) return {};
    std::vector<std::size_t> positions;
    for (std::uint64_t p : offset_positions(0, table_.primary_key().size(), index.columns.size())) {
      positions.push_back(static_cast<std::size_t>(p));
    }
    return positions;
  }

  // The covering map of an index path; for a partial index whose WHERE
  // equals some terms, the columns those terms read need not be in the entry.
  std::optional<CoveringMap> covering_for(const IndexInfo& index, const std::vector<std::size_t>& predicate_terms) const {
    if (levers_.has(Levers::kCoveringIndex) || use_.every_column) return std::nullopt;
    // This index is the table's own tree, so reading it already yields the row and there is
    // nothing to spare.
    if (table_.without_rowid && index.root == table_.root) return std::nullopt;
    if (predicate_terms.empty() || !use_.outside_where) return covering_map(table_, index, use_.columns);
    // Collects the columns again without the terms the index stands for. For an index on a WHERE b
    // = 1 and SELECT a with the filter b = 1, only `a` is needed, so the entry covers the query
    // although it lacks b.
    ColumnUse needed;
    for (ColumnNumber column : *use_.outside_where) needed.add_column(column, 0);
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      if (!is_used(predicate_terms, i)) terms_[i].columns_read(place_.id, needed);
    }
    return covering_map(table_, index, needed.columns);
  }

  std::optional<Candidate> priced(AccessPath path, std::vector<std::size_t> used) const {
    // The price is taken before the path is moved into the candidate.
    Estimate estimate = path_cost(table_, path);
    return Candidate{std::move(path), estimate, std::move(used)};
  }

  void offer(std::optional<Candidate> candidate) {
    if (candidate) keep_cheaper(best_, std::move(*candidate));
  }

  const Placement& place_;
  const BoundSource& source_;
  const TableInfo& table_;
  const BoundExprList& terms_;
  const Consumed& consumed_;
  const ColumnUse& use_;
  Levers levers_;
  std::optional<Candidate> best_;
};

}  // namespace

std::optional<AccessPath> choose_access_path(const Placement& place, const BoundSource& source,
                                             const BoundExprList& terms, Consumed& consumed, const ColumnUse& use,
                                             Levers levers) {
  // Also what allows the chooser to dereference the table.
  if (!source.table || source.table->indexes.empty()) return std::nullopt;
  std::optional<Candidate> best = Chooser(place, source, terms, consumed, use, levers).choose();
  if (!best) return std::nullopt;
  for (std::size_t term : best->consumed) {
    // Marks are set only after the choice is final. Later callers that see a mark do not use the
    // term again, and a position beyond the list is ignored.
    if (term < consumed.size()) consumed[term] = 1;
  }
  return std::move(best->path);
}

// The literal bytes before the first wildcard: 'abc%' gives 'abc'. None when the pattern starts
// with a wildcard, and none when it has no wildcard at all.
std::optional<std::string> like_prefix(std::string_view pattern, bool glob) {
  const std::string_view wildcards = glob ? std::string_view("*?[") : std::string_view("%_");
  const std::size_t at = pattern.find_first_of(wildcards);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::string(pattern.substr(0, at));
}

// The smallest byte string that sorts above everything starting with the prefix: 'ab' gives 'ac',
// and 'a' followed by 0xFF gives 'b', since 0xFF cannot be raised and is dropped. None for an
// empty prefix or one of 0xFF bytes only. The casts matter where char is signed.
std::optional<std::string> prefix_successor(std::string_view prefix) {
  std::string out(prefix);
  while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xFF) out.pop_back();
  if (out.empty()) return std::nullopt;
  out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
  return out;
}

// Tells for each needed column where an index entry holds it, in the order of `needed`. One column
// that the entry lacks makes the result none, as the row would have to be read anyway.
std::optional<CoveringMap> covering_map(const TableInfo& table, const IndexInfo& index,
                                        const std::vector<ColumnNumber>& needed) {
  CoveringMap map;
  const std::vector<ColumnNumber> key = table.without_rowid ? table.primary_key() : std::vector<ColumnNumber>{};
  for (ColumnNumber column : needed) {
    // The rowid is not among the key columns but is carried by every entry as the row's locator,
    // so its alias column costs no lookup.
    if (!table.without_rowid && table.rowid_alias == column) {
      map.push_back({column, CoveredColumn::kRowLocator});
      continue;
    }
    std::optional<std::size_t> position;
    for (std::size_t k = 0; k < index.columns.size(); ++k) {
      if (index.columns[k].plain_column() == column) {
        position = k;
        break;
      }
    }
    if (!position && table.without_rowid) {
      const auto at = std::find(key.begin(), key.end(), column);
      // Primary key columns follow the index's own: with two index columns and a primary key of
      // (x, y), y is at 2 + 1 = 3. A column also present in the index keeps its position there.
      if (at != key.end()) position = index.columns.size() + static_cast<std::size_t>(at - key.begin());
    }
    if (!position) return std::nullopt;
    map.push_back({column, *position});
  }
  return map;
}

// Builds one seek per list value, each starting with the same equality prefix. The list's value is
// not marked raw; only the prefix's raw positions are carried over.
std::vector<IndexSeek> seek_union_arms(const BoundExprList& values, const BoundExprList& prefix,
                                       const std::vector<std::size_t>& prefix_raw) {
  std::vector<IndexSeek> seeks;
  const bool dedupe = values.size() <= kDedupedInValues;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const BoundExpr& value = values[i];
    // An equality with NULL is never true, so the arm could find nothing. A list of NULLs alone
    // yields no seeks, and thus no rows.
    if (is_null_literal(value)) continue;
    if (dedupe && std::find(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), value) !=
                      values.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    IndexSeek seek;
    seek.equal = prefix;
    seek.equal.push_back(value);
    seek.raw_positions = prefix_raw;
    seeks.push_back(std::move(seek));
  }
  return seeks;
}

}  // namespace qv::sql::plan
