// PagedTree against a std::map: random puts of every variant, deletes,
// in-place updates and sorted runs of deletes and updates over several key
// layouts and two page sizes, with the structure check, forward, reverse,
// span, equality, skip-scan, point and page-accounting comparisons after
// every batch.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "pool/file.h"
#include "tree/image_tree.h"
#include "tree/testing/tree_fixture.h"
#include "tree/tree.h"

namespace qv::tree {
namespace {

using testing::TreeFixture;

// A table shape for one model run. The first key_columns entries of columns form the key, and the
// rest hold values. The runs pick a value column with rng() % (columns.size() - key_columns), so a
// layout needs at least one value column, or that becomes a division by zero.
struct Layout {
  const char* name;
  std::vector<ColumnSpec> columns;
  std::size_t key_columns;
};

ColumnSpec col(PhysicalType type, std::optional<Collation> collation = std::nullopt, std::uint8_t descending = 0) {
  ColumnSpec s;
  s.type = type;
  s.collation = collation;
  s.descending = descending;
  return s;
}

// The order here matters: the test hands out seeds by position, so adding or moving a layout
// changes the seeds, and with them the writes, of the ones after it.
std::vector<Layout> layouts() {
  return {
      {"integer key", {col(PhysicalType::Int64), col(PhysicalType::Tagged), col(PhysicalType::Blob)}, 1},
      {"nocase descending text key",
       {col(PhysicalType::Text, Collation::NoCase, 1), col(PhysicalType::Int64), col(PhysicalType::Text)},
       1},
      {"rtrim text and descending integer keys",
       {col(PhysicalType::Text, Collation::RTrim), col(PhysicalType::Int64, std::nullopt, 1),
        col(PhysicalType::Tagged)},
       2},
      {"tagged key", {col(PhysicalType::Tagged), col(PhysicalType::Blob)}, 1},
  };
}

// The expected content of the tree: a map sorted by the tree's own key comparison, so walking it
// gives rows in the order the tree must give them. It keeps a pointer to the tree, both directly
// and inside Less, so the tree has to outlive the model and stay at the same address.
class Model {
 public:
  explicit Model(const PagedTree& tree) : tree_(&tree), rows_(Less{&tree}) {}
  struct Less {
    const PagedTree* tree;
    // Looks at the first key_columns values alone, so a bare key and a full row can be compared
    // with each other. Keys that are equal under the collation are one map entry: "Ab" and "ab"
    // meet under NoCase.
    bool operator()(const OwnedRow& a, const OwnedRow& b) const {
      const auto va = datum::borrow_row(a);
      const auto vb = datum::borrow_row(b);
      return leaf::compare::compare_rows_under(va, vb, tree->key_columns(), tree->key_collations(),
                                               tree->key_order()) < 0;
    }
  };
  OwnedRow key_of(const OwnedRow& row) const {
    return OwnedRow(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(tree_->key_columns()));
  }
  // Assigning through an equal key replaces the row but leaves the map key as first spelled. After
  // "ab" and then "AB" under NoCase the key still reads "ab" while the row holds "AB", so check
  // keys with Less or key_order, and compare bytes on rows.
  std::map<OwnedRow, OwnedRow, Less>& rows() { return rows_; }

 private:
  const PagedTree* tree_;
  std::map<OwnedRow, OwnedRow, Less> rows_;
};

std::string text_of(std::mt19937_64& rng, std::size_t n) {
  std::string s(n, 'a');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// One value for a column: integers, short and near-threshold texts, large blobs.
OwnedDatum value_for(std::mt19937_64& rng, const ColumnSpec& spec, std::uint32_t page, bool key) {
  // Lengths around an eighth of the page are drawn on purpose: with 8192-byte pages eighth is
  // 1024, and eighth - 1 + rng() % 3 gives 1023, 1024 or 1025.
  const std::size_t eighth = page / 8;
  // Drawn before the switch even for integers and text keys, which ignore it. Moving it into the
  // branches that use it would change the writes that a given seed produces.
  const int pick = static_cast<int>(rng() % 10);
  switch (spec.type) {
    case PhysicalType::Int64:
      return OwnedDatum::integer(static_cast<std::int64_t>(rng() % 2000) - 1000);
    case PhysicalType::Text: {
      if (key) {
        // Key texts are one to three letters, so equal keys turn up often. Subtracting 32 turns
        // the first letter into upper case ('b' is 98, 'B' is 66), and the two trailing blanks
        // give RTrim something to ignore.
        std::string s = text_of(rng, 1 + rng() % 3);
        if (rng() % 3 == 0) s[0] = static_cast<char>(s[0] - 32);
        if (rng() % 4 == 0) s += "  ";
        return OwnedDatum::text(s);
      }
      // Six picks in ten give 0 to 39 bytes, three give a length next to an eighth of the page,
      // and one gives three whole pages, which is 24576 bytes at page size 8192.
      const std::size_t n = pick < 6 ? rng() % 40 : pick < 9 ? eighth - 1 + rng() % 3 : 3 * page;
      return OwnedDatum::text(text_of(rng, n));
    }
    case PhysicalType::Blob: {
      const std::size_t n = pick < 6 ? rng() % 60 : pick < 9 ? eighth - 1 + rng() % 3 : 2 * page + rng() % 100;
      const std::string s = text_of(rng, n);
      return OwnedDatum::blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    // Reached by Tagged columns, whose keys mix integers and texts within one column, so the
    // ordering between classes is tested as well.
    default:
      if (key) {
        if (pick < 5) return OwnedDatum::integer(static_cast<std::int64_t>(rng() % 3000));
        return OwnedDatum::text(text_of(rng, 1 + rng() % 4));
      }
      if (pick < 4) return OwnedDatum::integer(static_cast<std::int64_t>(rng()));
      if (pick < 5) return OwnedDatum::null();
      // Multiples of one eighth, such as 3 / 8.0 = 0.375, have an exact binary form, so rows can
      // be compared for plain equality after a round trip.
      if (pick < 6) return OwnedDatum::real(static_cast<double>(rng() % 1000) / 8.0);
      return OwnedDatum::text(text_of(rng, pick < 9 ? rng() % 50 : eighth + rng() % 3));
  }
}

// Renders a row for failure messages. Byte values show their full length but no more than their
// first 8 bytes, and reals show no value: integer 5, text "hello" and null print as
// (5,t5:hello,null,).
std::string show(const OwnedRow& row) {
  std::string out = "(";
  for (const OwnedDatum& d : row) {
    const Datum v = d.view();
    if (v.is_integer()) {
      out += std::to_string(v.as_integer());
    } else if (v.has_bytes()) {
      out += (v.is_text() ? "t" : "b") + std::to_string(v.bytes().size()) + ":" +
             std::string(reinterpret_cast<const char*>(v.bytes().data()), std::min<std::size_t>(v.bytes().size(), 8));
    } else {
      out += v.is_null() ? "null" : "real";
    }
    out += ",";
  }
  return out + ")";
}

// Checks the tree against the model through each kind of read. A failed ASSERT leaves just this
// function, so callers must test HasFatalFailure afterwards. The point lookups near the end draw
// from rng, so changing how many there are also changes the writes of later batches.
void compare_with_model(TreeFixture& fx, PagedTree& tree, Model& model, std::mt19937_64& rng) {
  pool::Pool& pool = fx.db->pool();
  auto check = tree.check(pool);
  ASSERT_TRUE(check) << check.error().detail();
  auto rows = tree.rows(pool);
  ASSERT_TRUE(rows) << rows.error().detail();
  // The sizes must agree before the loop indexes the tree's rows by the model's position.
  // Comparing position by position then checks the order as well as the content.
  ASSERT_EQ(rows->size(), model.rows().size());
  std::size_t i = 0;
  for (const auto& [key, row] : model.rows()) {
    ASSERT_EQ((*rows)[i], row) << "row " << i << ": tree " << show((*rows)[i]) << " model " << show(row);
    ++i;
  }
  EXPECT_EQ(tree.row_count(), model.rows().size());

  // Reverse order from the rightmost leaf.
  std::vector<OwnedRow> reversed;
  ASSERT_TRUE(tree.visit_reverse(pool, std::nullopt, [&](const LeafRef& leaf) -> Result<bool> {
    QV_TRY(std::vector<Row> live, leaf.live());
    // Leaves arrive right to left, but live() lists a leaf's rows in ascending order, so they are
    // walked backwards here to make the whole sequence descend.
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
      OwnedRow r;
      for (const Datum& d : *it) r.push_back(OwnedDatum::from_datum(d));
      reversed.push_back(std::move(r));
    }
    return true;
  }));
  ASSERT_EQ(reversed.size(), model.rows().size());
  i = 0;
  for (auto it = model.rows().rbegin(); it != model.rows().rend(); ++it) ASSERT_EQ(reversed[i++], it->second);

  // The walks below draw from their own generator, so the writes stay those of the seed.
  std::mt19937_64 side(model.rows().size() * 7919 + 1);
  // Spans between two random keys of the model, each bound inclusive or not.
  auto key_order = [&](std::span<const Datum> a, std::span<const Datum> b, std::size_t n) {
    return leaf::compare::compare_rows_under(a, b, n, tree.key_collations(), tree.key_order());
  };
  // Tells whether a key lies between the bounds, where a missing bound is open. The comparison
  // covers as many columns as the bound has, so a full row may be passed in place of its key. With
  // an exclusive bound, a key equal to it is out.
  auto within = [&](std::span<const Datum> key, const std::optional<SpanBound>& lower,
                    const std::optional<SpanBound>& upper) {
    if (lower) {
      const auto o = key_order(key, lower->key, lower->key.size());
      if (o < 0 || (o == 0 && !lower->inclusive)) return false;
    }
    if (upper) {
      const auto o = key_order(key, upper->key, upper->key.size());
      if (o > 0 || (o == 0 && !upper->inclusive)) return false;
    }
    return true;
  };
  auto rows_of_span = [&](const LeafRef& leaf, std::uint32_t start, std::uint32_t end,
                          std::optional<SpanBound> lower, std::optional<SpanBound> upper,
                          std::vector<OwnedRow>& out) -> Result<void> {
    // With delta rows or tombstones in the leaf, start and end are not used: the live rows are
    // filtered through the bounds instead. In other leaves the positions are taken as given, so a
    // wrong range from the walk shows up as a wrong row or count.
    if (leaf.delta_count() > 0 || leaf.has_flag(leaf_flag::kTombstones)) {
      QV_TRY(std::vector<Row> live, leaf.live());
      for (const Row& r : live) {
        if (within(r, lower, upper)) out.push_back(datum::own_row(r));
      }
      return {};
    }
    for (std::uint32_t i = start; i < end; ++i) {
      OwnedRow row;
      for (std::size_t c = 0; c < leaf.columns(); ++c) {
        QV_TRY(Datum d, leaf.value(i, c));
        row.push_back(OwnedDatum::from_datum(d));
      }
      out.push_back(std::move(row));
    }
    return {};
  };
  std::vector<OwnedRow> keys;
  for (const auto& [key, row] : model.rows()) keys.push_back(key);
  for (int spans = 0; spans < 4 && !keys.empty(); ++spans) {
    std::size_t a = side() % keys.size();
    std::size_t b = side() % keys.size();
    // keys is in key order, so ordering the two indexes also orders the keys. Both may be the same
    // key; if either bound is then exclusive, the span must come back empty.
    if (a > b) std::swap(a, b);
    const auto lo_key = datum::borrow_row(keys[a]);
    const auto hi_key = datum::borrow_row(keys[b]);
    const bool use_lower = side() % 4 != 0;
    const bool use_upper = side() % 4 != 0;
    std::optional<SpanBound> lower;
    std::optional<SpanBound> upper;
    if (use_lower) lower = SpanBound{lo_key, side() % 2 == 0};
    if (use_upper) upper = SpanBound{hi_key, side() % 2 == 0};
    // The first span is forced to a single key, inclusive at both ends, so it must return exactly
    // one row.
    if (spans == 0) {
      lower = SpanBound{lo_key, true};
      upper = SpanBound{lo_key, true};
    }
    std::vector<OwnedRow> got;
    auto r = tree.visit_span(pool, lower, upper, [&](const LeafRef& leaf, std::uint32_t start, std::uint32_t end) -> Result<bool> {
      QV_TRY_VOID(rows_of_span(leaf, start, end, lower, upper, got));
      return true;
    });
    ASSERT_TRUE(r) << r.error().detail();
    std::vector<OwnedRow> want;
    for (const auto& [key, row] : model.rows()) {
      if (within(datum::borrow_row(key), lower, upper)) want.push_back(row);
    }
    ASSERT_EQ(got.size(), want.size()) << "span " << spans;
    for (std::size_t j = 0; j < got.size(); ++j) ASSERT_EQ(got[j], want[j]) << "span " << spans << " row " << j;
  }
  // Equality walks of present keys find exactly their row.
  for (int probes = 0; probes < 4 && !keys.empty(); ++probes) {
    const OwnedRow& key = keys[side() % keys.size()];
    const auto kv = datum::borrow_row(key);
    const SpanBound bound{kv, true};
    std::vector<OwnedRow> got;
    auto r = tree.visit_equal(pool, kv, [&](const LeafRef& leaf, std::uint32_t start, std::uint32_t end) -> Result<bool> {
      QV_TRY_VOID(rows_of_span(leaf, start, end, bound, bound, got));
      return true;
    });
    ASSERT_TRUE(r) << r.error().detail();
    ASSERT_EQ(got.size(), 1u) << show(key);
    EXPECT_EQ(got[0], model.rows().at(key));
  }
  // The skip scan over every prefix length gives the model's distinct prefixes.
  for (std::size_t p = 1; p <= tree.key_columns(); ++p) {
    std::vector<OwnedRow> want;
    for (const OwnedRow& key : keys) {
      const auto kv = datum::borrow_row(key);
      // Equal prefixes are adjacent in sorted keys, so comparing with the last one kept is enough.
      // Keys (a,5), (a,3), (b,9), with the second column descending, give a and b for p = 1, and
      // all three for p = 2.
      if (want.empty() || key_order(datum::borrow_row(want.back()), kv, p) != 0) {
        want.push_back(OwnedRow(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(p)));
      }
    }
    std::vector<OwnedRow> got;
    auto r = tree.skip_scan(pool, p, [&](std::span<const Datum> prefix) -> Result<bool> {
      got.push_back(datum::own_row(prefix));
      return true;
    });
    ASSERT_TRUE(r) << r.error().detail();
    ASSERT_EQ(got.size(), want.size()) << "prefix " << p;
    for (std::size_t j = 0; j < got.size(); ++j) {
      // Compared under the key order rather than byte for byte, because several spellings can
      // share one prefix and the scan may report a different one than the model kept.
      ASSERT_TRUE(key_order(datum::borrow_row(got[j]), datum::borrow_row(want[j]), p) == 0)
          << "prefix " << p << " #" << j << ": " << show(got[j]) << " vs " << show(want[j]);
    }
  }

  // Point lookups of present keys.
  for (int probes = 0; probes < 8 && !model.rows().empty(); ++probes) {
    auto it = model.rows().begin();
    std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.rows().size()));
    const auto key = datum::borrow_row(it->first);
    auto found = tree.point(pool, key);
    ASSERT_TRUE(found) << found.error().detail();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, it->second);
  }

  // Every page of the file is the tree's, a meta or free-map page, or free.
  auto occupied = tree.pages_occupied(pool);
  ASSERT_TRUE(occupied) << occupied.error().detail();
  std::set<std::uint64_t> distinct;
  for (const OccupiedPage& p : *occupied) distinct.insert(p.page);
  // The set counts a page once even if it is reported several times, and the 2 stands for the meta
  // pages. The sum must match exactly: a page that nobody owns makes it too small, and one that is
  // both free and in use makes it too large. For example, 10 tree pages, 3 free, 2 meta and 1
  // free-map page need a file of 16.
  std::uint64_t accounted = distinct.size() + fx.db->free_pages() + 2 + fx.db->free_map_pages().size();
  EXPECT_EQ(accounted, fx.db->page_count());
}

// A sorted run of deletes and one of updates over random keys of the model
// (and an absent key or two), fed back with the rest of the run and the hint
// as the executor does; stopped rows are written through the single-row path.
void run_sorted(TreeFixture& fx, PagedTree& tree, testing::CheckedLog& log, Model& model, std::mt19937_64& rng,
                const Layout& layout, std::uint32_t page_size) {
  auto& rows = model.rows();
  // Walks the map in order, so the run is sorted, free of duplicates and made of keys that are
  // present. A key is taken with chance 1 in rows.size() / want + 1: for 200 rows and want 6 that
  // is 1 in 34, about six keys. The run may be empty, and the loops below then do nothing.
  auto pick_run = [&](std::size_t want) {
    std::vector<OwnedRow> keys;
    for (const auto& [key, row] : rows) {
      if (rng() % (rows.size() / want + 1) == 0) keys.push_back(key);
    }
    return keys;
  };
  {
    std::vector<OwnedRow> keys = pick_run(6);
    std::vector<std::vector<Datum>> run;
    // The run borrows from keys, which holds its own copies, so rows can be erased from the model
    // later while keys has to stay unchanged as long as the run is in use.
    for (const OwnedRow& k : keys) run.push_back(datum::borrow_row(k));
    std::vector<OwnedRow> deleted;
    std::optional<std::uint64_t> hint;
    for (std::size_t pos = 0; pos < run.size();) {
      // Each call gets what is left of the run and returns how many keys it dealt with from the
      // front. The hint carries over from call to call, and a result of zero would loop forever,
      // hence the check on it.
      auto n = tree.delete_sorted(*fx.db, log, std::span(run).subspan(pos), hint,
                                  [&](std::span<const Datum> old) -> Result<void> {
                                    deleted.push_back(datum::own_row(old));
                                    return {};
                                  },
                                  true);
      ASSERT_TRUE(n) << n.error().detail();
      ASSERT_GT(*n, 0u);
      pos += *n;
    }
    ASSERT_EQ(deleted.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The reported old row is compared before the erase, since rows.at would throw once the key
      // is gone.
      EXPECT_EQ(deleted[i], rows.at(keys[i])) << show(keys[i]);
      rows.erase(keys[i]);
    }
  }
  {
    std::vector<OwnedRow> keys = pick_run(40);
    std::vector<std::vector<Datum>> run;
    for (const OwnedRow& k : keys) run.push_back(datum::borrow_row(k));
    // The change decided for each row, and the row it leads to.
    std::map<OwnedRow, OwnedRow, Model::Less> decided(Model::Less{&tree});
    // Called back with a row's current content to choose its change. The outcome goes into
    // decided, from which the model is updated once the tree has taken the row; insert_or_assign
    // keeps the latest answer if a row is asked about again.
    auto answer = [&](std::span<const Datum> old) -> Result<RunChange> {
      const OwnedRow row = datum::own_row(old);
      const OwnedRow key = model.key_of(row);
      const int what = static_cast<int>(rng() % 8);
      // Picks among the value columns, so an update never changes a key: with one key column out
      // of three this gives 1 or 2.
      const std::size_t column = layout.key_columns + rng() % (layout.columns.size() - layout.key_columns);
      OwnedDatum value = value_for(rng, layout.columns[column], page_size, false);
      // Draws again until the value has at most a sixteenth of the page, 512 bytes at page size
      // 8192. Short lengths are common enough in value_for for this to end quickly.
      while (value.view().has_bytes() && value.view().bytes().size() > page_size / 16) {
        value = value_for(rng, layout.columns[column], page_size, false);
      }
      OwnedRow next = row;
      if (what == 0) {
        decided.insert_or_assign(key, row);
        return RunChange{RunChange::Kind::Skip, 0, {}};
      }
      if (what == 1) {
        decided.insert_or_assign(key, row);
        return RunChange{RunChange::Kind::Unchanged, 0, {}};
      }
      next[column] = value;
      // Rewrite hands back no new value, so the changed row reaches the tree through the put that
      // follows a stop.
      if (what == 2) {
        decided.insert_or_assign(key, next);
        return RunChange{RunChange::Kind::Rewrite, 0, {}};
      }
      decided.insert_or_assign(key, next);
      // The value is moved out here, so the copy into next has to be made before this.
      return RunChange{RunChange::Kind::Set, column, std::move(value)};
    };
    std::optional<std::uint64_t> hint;
    UpdateState state;
    for (std::size_t pos = 0; pos < run.size();) {
      auto r = tree.update_sorted(*fx.db, log, std::span(run).subspan(pos), hint, answer, state);
      ASSERT_TRUE(r) << r.error().detail();
      ASSERT_TRUE(state.consumed > 0 || state.stopped);
      // Rows the tree consumed now hold what answer decided. The at() throws if a row was consumed
      // without being asked about.
      for (std::size_t i = pos; i < pos + state.consumed; ++i) rows.insert_or_assign(keys[i], decided.at(keys[i]));
      pos += state.consumed;
      // A stopped row is not part of consumed, so it sits at keys[pos] after the advance, still
      // with its old content. With five keys, two consumed and a stop, pos goes to 2, keys[2] is
      // written by put, and the next call starts at 3.
      if (state.stopped) {
        const OwnedRow key = model.key_of(*state.stopped);
        const Model::Less less{&tree};
        ASSERT_TRUE(!less(key, keys[pos]) && !less(keys[pos], key)) << show(key) << " vs " << show(keys[pos]);
        EXPECT_EQ(*state.stopped, rows.at(key));
        const OwnedRow& next = decided.at(key);
        auto put = tree.put(*fx.db, log, datum::borrow_row(next));
        ASSERT_TRUE(put) << put.error().detail();
        rows.insert_or_assign(key, next);
        ++pos;
      }
    }
  }
}

void run_model(const Layout& layout, std::uint32_t page_size, std::uint64_t seed) {
  SCOPED_TRACE(std::string(layout.name) + ", page " + std::to_string(page_size) + ", seed " + std::to_string(seed));
  std::cout << "model seed " << seed << " (" << layout.name << ", " << page_size << ")\n";
  TreeFixture fx(page_size);
  PagedTree tree = fx.empty_tree(layout.columns, layout.key_columns);
  testing::CheckedLog log;
  // Every other run keeps undo entries, so before-images are built and moved.
  log.logging = seed % 2 == 0;
  Model model(tree);
  std::mt19937_64 rng(seed);
  // The sorted runs have a generator of their own, so changing how many numbers they draw does not
  // shift the sequence behind the single-row writes.
  std::mt19937_64 runs(seed ^ 0x5eed);
  const int batches = page_size > 8192 ? 6 : 10;
  for (int batch = 0; batch < batches; ++batch) {
    for (int op = 0; op < 120; ++op) {
      OwnedRow row;
      for (std::size_t c = 0; c < layout.columns.size(); ++c) {
        row.push_back(value_for(rng, layout.columns[c], page_size, c < layout.key_columns));
      }
      const auto view = datum::borrow_row(row);
      const OwnedRow key = model.key_of(row);
      const auto key_view = datum::borrow_row(key);
      // Out of ten draws, four are put, one insert, one put_absent, two delete_key and two
      // update_in_place.
      const int what = static_cast<int>(rng() % 10);
      auto& rows = model.rows();
      if (what < 4) {
        auto r = tree.put(*fx.db, log, view);
        ASSERT_TRUE(r) << r.error().detail();
        EXPECT_EQ(*r, rows.count(key) == 1);
        rows.insert_or_assign(key, row);
      } else if (what < 5) {
        auto r = tree.insert(*fx.db, log, view);
        ASSERT_TRUE(r) << r.error().detail();
        auto it = rows.find(key);
        ASSERT_EQ(r->has_value(), it != rows.end());
        // insert overwrites like put, but returns the row it replaced instead of a flag.
        if (it != rows.end()) {
          EXPECT_EQ(**r, it->second);
        }
        rows.insert_or_assign(key, row);
      } else if (what < 6) {
        auto r = tree.put_absent(*fx.db, log, view);
        ASSERT_TRUE(r) << r.error().detail();
        EXPECT_EQ(*r, rows.count(key) == 0);
        // emplace leaves an existing entry alone, just as put_absent must leave the row already in
        // the tree.
        rows.emplace(key, row);
      } else if (what < 8) {
        // Delete a present key most of the time.
        OwnedRow target = key;
        // One time in four the freshly drawn key is used, which may be absent; delete_key must
        // then return no row.
        if (!rows.empty() && rng() % 4 != 0) {
          auto it = rows.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(rng() % rows.size()));
          target = it->first;
        }
        const auto tv = datum::borrow_row(target);
        auto r = tree.delete_key(*fx.db, log, tv);
        ASSERT_TRUE(r) << r.error().detail();
        auto it = rows.find(target);
        ASSERT_EQ(r->has_value(), it != rows.end()) << show(target);
        if (it != rows.end()) {
          EXPECT_EQ(**r, it->second);
          rows.erase(it);
        }
      } else if (!rows.empty()) {
        auto it = rows.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % rows.size()));
        const std::size_t column = layout.key_columns + rng() % (layout.columns.size() - layout.key_columns);
        const OwnedDatum value = value_for(rng, layout.columns[column], page_size, false);
        const auto kv = datum::borrow_row(it->first);
        auto point = tree.point(fx.db->pool(), kv);
        ASSERT_TRUE(point) << point.error().detail();
        auto r = tree.update_in_place(*fx.db, log, kv, column, value.view());
        ASSERT_TRUE(r) << r.error().detail();
        // A false result means the value was not changed in place, so the model keeps the old one.
        // The comparison after the batch would catch a tree that changed it anyway.
        if (*r) it->second[column] = value;
      }
      (void)key_view;
    }
    run_sorted(fx, tree, log, model, runs, layout, page_size);
    if (::testing::Test::HasFatalFailure()) return;
    compare_with_model(fx, tree, model, rng);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Drain most rows so that under-full leaves merge into their siblings.
  for (int round = 0; round < 2; ++round) {
    auto& rows = model.rows();
    // Keys are collected first because erasing while iterating would invalidate the iterator. Each
    // round deletes about eight rows in ten, so 500 rows shrink to roughly 100 and then 20.
    std::vector<OwnedRow> keys;
    for (const auto& [key, row] : rows) {
      if (rng() % 10 < 8) keys.push_back(key);
    }
    for (const OwnedRow& key : keys) {
      const auto kv = datum::borrow_row(key);
      auto r = tree.delete_key(*fx.db, log, kv);
      ASSERT_TRUE(r) << r.error().detail();
      ASSERT_TRUE(r->has_value()) << show(key);
      EXPECT_EQ(**r, rows.at(key));
      rows.erase(key);
    }
    compare_with_model(fx, tree, model, rng);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const WriteCounters& c = tree.counters();
  std::cout << "  leaves " << tree.leaf_count() << ", splits " << c.splits << ", merges " << c.merges
            << ", compactions " << c.compactions << ", in place " << c.in_place_updates << "\n";
  if (log.logging) {
    EXPECT_GT(log.undos, 0u);
  }
  EXPECT_GT(c.splits, 0u) << "the model should have grown the tree past one leaf";
}

TEST(TreeModel, RandomWritesMatchTheMap) {
  // Four layouts by two page sizes use seeds 20240611 to 20240618. The 8192-byte runs get the odd
  // seeds and the 65536-byte runs the even ones, so undo logging is on for the larger pages.
  // Another page size in the list would change that pairing.
  std::uint64_t seed = 20240611;
  for (const Layout& layout : layouts()) {
    for (std::uint32_t page : {8192u, 65536u}) {
      run_model(layout, page, seed++);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qv::tree
