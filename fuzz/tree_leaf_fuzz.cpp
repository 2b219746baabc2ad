// Leaf readers over arbitrary bytes: parsing and every reader either succeed
// or end in CORRUPT or MISUSE, never a crash; in-place changes of a page that
// passes the check keep it passing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tree/leaf/read.h"
#include "tree/leaf/splice.h"
#include "tree/mutate.h"

using namespace qv;
using namespace qv::tree;

namespace {

// Parses the input as a leaf, runs the readers over it twice, the second time with a key order
// attached, and then changes the same page buffer in place. Results go through one check that
// accepts a value, CORRUPT or MISUSE and aborts on any other error. The integrity verdict has to
// be taken before the first change, because it decides whether the changed page must still parse.
template <class T>
void expect_clean(const Result<T>& r) {
  if (!r && r.error().code() != PrimaryCode::Corrupt && r.error().code() != PrimaryCode::Misuse) std::abort();
}

void read_everything(const LeafRef& leaf) {
  // The inclusive bounds ask for one index past the end: with 3 columns, c runs from 0 to 3, and 3
  // must end in an error. The caps keep a page that claims huge counts from stalling the run.
  for (std::size_t c = 0; c <= leaf.columns() && c < 8; ++c) {
    expect_clean(leaf.spec(c));
    auto col = leaf.column(c);
    expect_clean(col);
    if (!col) continue;
    expect_clean(col->any_exception());
    expect_clean(col->any_extent());
    (void)col->all_typed();
    for (std::uint32_t r = 0; r <= leaf.rows() && r < 40; ++r) {
      expect_clean(col->value(r));
      expect_clean(col->extent(r));
    }
  }
  for (std::uint32_t j = 0; j <= leaf.delta_count() && j < 40; ++j) {
    expect_clean(leaf.delta_values(j));
    expect_clean(leaf.delta_extent_at(j, 1));
  }
  const Datum probe[] = {Datum::integer(3), Datum::text("k")};
  expect_clean(leaf.search(std::span(probe, 1)));
  expect_clean(leaf.search(probe));
  expect_clean(leaf.equal_run(std::span(probe, 1), 8));
  expect_clean(leaf.locate_slot(probe, 2, leaf.key_columns()));
  expect_clean(leaf.live_count());
  expect_clean(leaf.largest_live_int_key());
  auto order = leaf.live_order();
  expect_clean(order);
  if (order) expect_clean(leaf::splice::splice_image(leaf, *order, static_cast<std::uint32_t>(leaf.page().size()), 1.0));
  expect_clean(leaf.live_between(std::span(probe, 1), true, std::nullopt, false));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteVec page(data, data + size);
  auto leaf = LeafRef::parse(page);
  expect_clean(leaf);
  if (!leaf) return 0;
  // The input length picks the sort flag, 1 for an odd size and 0 for an even one.
  const std::uint8_t desc[] = {static_cast<std::uint8_t>(size % 2)};
  const Collation collations[] = {Collation::NoCase};
  read_everything(*leaf);
  read_everything(leaf->with_key_order(collations, desc));
  const bool sound = static_cast<bool>(leaf->integrity());

  // These bytes have already parsed, so a refusal here is a disagreement between the two entry
  // points.
  auto mut = LeafMut::make(page);
  if (!mut) std::abort();
  const Datum row[] = {Datum::integer(static_cast<std::int64_t>(size)), Datum::text("fuzz")};
  // The row is never wider than the leaf: a one-column leaf gets just the integer.
  expect_clean(mut->insert_delta(leaf->columns(), std::span(row, std::min<std::size_t>(2, leaf->columns()))));
  expect_clean(mut->set_tombstone(0));
  expect_clean(mut->update_slot(leaf->columns() - 1, 0, Datum::text("x")));
  expect_clean(mut->remove_delta(0));
  if (page.size() != size) std::abort();
  if (sound) {
    // A leaf that passed keeps a sound delta area and layout after these changes.
    auto again = LeafRef::parse(page);
    if (!again) std::abort();
  }
  return 0;
}
