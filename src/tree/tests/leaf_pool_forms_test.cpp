// The three ways a resident leaf changes through the buffer pool: one slot
// updated in place, the whole image replaced, or only the stamp written. Each
// success leaves exactly the change plus the lsn in bytes 0..7 and a dirty
// frame with a new generation; each refusal leaves the page byte for byte as
// it was and the frame clean.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "pool/page.h"
#include "tree/mutate.h"
#include "tree/testing/tree_fixture.h"
#include "tree/tests/leaf_fixture.h"

namespace qv::tree {
namespace {

using namespace testing;
using PT = PhysicalType;

constexpr std::uint32_t kPage = 8192;

// Key, text, small integer, tagged; row 3 has a null text. Sorted row 1 is
// tombstoned and replaced by a delta row, so the leaf carries both a bitmap
// and a delta area that a carved heap slice must move.
ByteVec sample_leaf() {
  const LeafBuilder b = builder(specs({PT::Int64, PT::Text, PT::Int64, PT::Tagged}), 1, kPage);
  Table t;
  const char* texts[] = {"abc", "defg", "hi", nullptr};
  for (int i = 0; i < 4; ++i) {
    t.rows.push_back({OwnedDatum::integer(10 * (i + 1)), texts[i] ? OwnedDatum::text(texts[i]) : OwnedDatum::null(),
                      OwnedDatum::integer(i), OwnedDatum::integer(100 + i)});
  }
  ByteVec page = build(b, t);
  auto m = LeafMut::make(page);
  EXPECT_TRUE(m) << detail_of(m);
  EXPECT_TRUE(*m->set_tombstone(1));
  const Datum row[] = {Datum::integer(20), Datum::text("delta"), Datum::integer(7), Datum::integer(8)};
  EXPECT_TRUE(*m->insert_delta(4, row));
  bytes::store_le(page.data(), 8, 500);  // a stamp from an earlier change
  return page;
}

struct PoolLeaf {
  TreeFixture fx{kPage};
  std::uint64_t page = 0;
  std::uint32_t frame = 0;

  pool::Pool& pool() { return fx.db->pool(); }

  // Installs the image on a new page and writes it back, so the frame starts clean.
  void install(const ByteVec& image) {
    auto p = fx.db->allocate(1);
    ASSERT_TRUE(p) << detail_of(p);
    page = *p;
    ASSERT_TRUE(fx.db->install(page, image));
    auto began = fx.db->begin_write();
    ASSERT_TRUE(began) << detail_of(began);
    auto flushed = pool().flush();
    ASSERT_TRUE(flushed) << detail_of(flushed);
    auto f = pool().resolve(page);
    ASSERT_TRUE(f) << detail_of(f);
    frame = *f;
    ASSERT_FALSE(pool().is_dirty(frame));
  }

  ByteVec bytes() {
    auto g = pool().fetch(page);
    EXPECT_TRUE(g) << detail_of(g);
    return g ? ByteVec(g->bytes().begin(), g->bytes().end()) : ByteVec();
  }
};

// "same" or where two pages first differ (whole pages are too long to print).
std::string difference(const ByteVec& a, const ByteVec& b) {
  if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return "first difference at byte " + std::to_string(i);
  return "same";
}

// A change through the pool, with the lsn it stamps.
using Form = std::function<Result<void>(pool::Pool&, std::uint64_t page, std::uint64_t lsn)>;

// Runs the form and checks the page and frame afterwards: on success the page equals
// `expected` stamped with the lsn and passes the leaf check; on failure it is unchanged.
// Gives the page as the form left it.
ByteVec run_form(const ByteVec& image, const Form& form, const ByteVec* expected, std::string_view error,
                 PrimaryCode code, const std::string& label) {
  SCOPED_TRACE(label);
  PoolLeaf at;
  at.install(image);
  if (::testing::Test::HasFatalFailure()) return {};
  const ByteVec before = at.bytes();
  const std::uint64_t dirty_before = at.pool().dirty_count();
  const auto generation = at.pool().generation_of(at.page);
  const std::uint64_t lsn = 0x0102030405060708ULL;
  const Result<void> r = form(at.pool(), at.page, lsn);
  const ByteVec after = at.bytes();
  if (expected == nullptr) {
    EXPECT_FALSE(r) << "the change was reported as made";
    if (!r) {
      EXPECT_EQ(r.error().detail(), error);
      EXPECT_EQ(r.error().code(), code);
    }
    EXPECT_EQ(difference(after, before), "same") << "a refused change touched the page";
    EXPECT_FALSE(at.pool().is_dirty(at.frame));
    EXPECT_EQ(at.pool().dirty_count(), dirty_before);
    return after;
  }
  EXPECT_TRUE(r) << detail_of(r);
  ByteVec want = *expected;
  bytes::store_le(want.data(), 8, lsn);
  EXPECT_EQ(difference(after, want), "same");
  EXPECT_EQ(*pool::page::lsn_of(after), lsn);
  EXPECT_TRUE(at.pool().is_dirty(at.frame));
  EXPECT_EQ(at.pool().dirty_count(), dirty_before + 1);
  EXPECT_NE(at.pool().generation_of(at.page), generation);
  auto leaf = LeafRef::parse(after);
  EXPECT_TRUE(leaf) << detail_of(leaf);
  if (leaf) {
    EXPECT_TRUE(leaf->integrity()) << detail_of(leaf->integrity());
  }
  return after;
}

TEST(LeafPoolForms, UpdateSlotWritesInPlaceOrRefusesUntouched) {
  const ByteVec image = sample_leaf();
  ASSERT_TRUE(parse(image).integrity()) << detail_of(parse(image).integrity());
  const std::string long_text(300, 'L');
  const std::string too_long(kPage / 8 + 1, 'T');  // more new heap bytes than one carve may take
  struct Case {
    std::size_t column;
    std::uint32_t row;
    Datum value;
    const char* error;  // nullptr: written
    PrimaryCode code;
  };
  const Case cases[] = {
      {2, 0, Datum::integer(99), nullptr, PrimaryCode::Ok},
      {1, 0, Datum::text("xy"), nullptr, PrimaryCode::Ok},               // shrinks over the old bytes
      {1, 2, Datum::text(long_text), nullptr, PrimaryCode::Ok},          // carves heap below the delta area
      {1, 1, Datum::text("tomb"), nullptr, PrimaryCode::Ok},             // a tombstoned row's slot is still a slot
      {2, 2, Datum::integer(128), "row 2 of column 2 cannot take this value in place", PrimaryCode::Misuse},
      {1, 0, Datum::text(too_long), "row 0 of column 1 cannot take this value in place", PrimaryCode::Misuse},
      {1, 3, Datum::text("q"), "row 3 of column 1 cannot take this value in place", PrimaryCode::Misuse},
      {3, 0, Datum::integer(1), "row 0 of column 3 cannot take this value in place", PrimaryCode::Misuse},
      {1, 0, Datum::integer(1), "row 0 of column 1 cannot take this value in place", PrimaryCode::Misuse},
      {2, 4, Datum::integer(1), "row 4 is not in the sorted region", PrimaryCode::Misuse},
      {7, 0, Datum::integer(1), "column 7 does not exist", PrimaryCode::Misuse},
  };
  for (const Case& c : cases) {
    const std::string label = "column " + std::to_string(c.column) + " row " + std::to_string(c.row);
    const Form form = [&](pool::Pool& p, std::uint64_t page, std::uint64_t lsn) {
      return mutate::update_slot_in(p, page, lsn, c.column, c.row, c.value);
    };
    if (c.error != nullptr) {
      run_form(image, form, nullptr, c.error, c.code, label);
      continue;
    }
    ByteVec expected = image;
    auto m = LeafMut::make(expected);
    ASSERT_TRUE(m);
    auto wrote = m->update_slot(c.column, c.row, c.value);
    ASSERT_TRUE(wrote && *wrote) << label;
    const ByteVec now = run_form(image, form, &expected, "", PrimaryCode::Ok, label);
    auto v = parse(now).value(c.row, c.column);
    ASSERT_TRUE(v) << detail_of(v);
    EXPECT_EQ(*v, c.value) << label;
  }
}

TEST(LeafPoolForms, ReplaceImageTakesOnlyASameSizedLeaf) {
  const ByteVec image = sample_leaf();
  const LeafBuilder b = builder(specs({PT::Int64, PT::Text, PT::Int64, PT::Tagged}), 1, kPage);
  Table t;
  for (int i = 0; i < 6; ++i)
    t.rows.push_back({OwnedDatum::integer(i), OwnedDatum::text("n"), OwnedDatum::integer(i), OwnedDatum::integer(i)});
  ByteVec rebuilt = build(b, t);
  bytes::store_le(rebuilt.data(), 8, 77);  // the image's own stamp is replaced by the form's

  ByteVec shorter(image.begin(), image.end() - 1);
  ByteVec longer = image;
  longer.push_back(0);
  ByteVec not_leaf = rebuilt;
  not_leaf[pool::page::kKindOffset] = 1;
  ByteVec no_key = rebuilt;
  bytes::store_le(no_key.data() + leaf_header::kKeyColumns, 2, 0);

  struct Case {
    const char* label;
    const ByteVec* replacement;
    const char* error;  // nullptr: replaced
    PrimaryCode code;
  };
  const Case cases[] = {
      {"rebuilt", &rebuilt, nullptr, PrimaryCode::Ok},
      {"itself", &image, nullptr, PrimaryCode::Ok},
      {"one byte short", &shorter, "a leaf changed size during an update", PrimaryCode::Corrupt},
      {"one byte long", &longer, "a leaf changed size during an update", PrimaryCode::Corrupt},
      {"interior kind", &not_leaf, "page is not a leaf", PrimaryCode::Corrupt},
      {"no key columns", &no_key, "key_columns 0 is not within 1..=4", PrimaryCode::Corrupt},
  };
  for (const Case& c : cases) {
    const Form form = [&](pool::Pool& p, std::uint64_t page, std::uint64_t lsn) {
      return mutate::replace_image_in(p, page, lsn, *c.replacement);
    };
    run_form(image, form, c.error ? nullptr : c.replacement, c.error ? c.error : "", c.code, c.label);
  }
}

TEST(LeafPoolForms, StampChangesOnlyTheLsn) {
  const ByteVec image = sample_leaf();
  run_form(
      image, [](pool::Pool& p, std::uint64_t page, std::uint64_t lsn) { return mutate::stamp_in(p, page, lsn); },
      &image, "", PrimaryCode::Ok, "stamp");
}

TEST(LeafPoolForms, EveryFormRefusesABorrowedPage) {
  const ByteVec image = sample_leaf();
  const Form forms[] = {
      [](pool::Pool& p, std::uint64_t page, std::uint64_t lsn) {
        return mutate::update_slot_in(p, page, lsn, 2, 0, Datum::integer(5));
      },
      [&](pool::Pool& p, std::uint64_t page, std::uint64_t lsn) { return mutate::replace_image_in(p, page, lsn, image); },
      [](pool::Pool& p, std::uint64_t page, std::uint64_t lsn) { return mutate::stamp_in(p, page, lsn); },
  };
  int n = 0;
  for (const Form& form : forms) {
    PoolLeaf at;
    at.install(image);
    const ByteVec before = at.bytes();
    {
      auto reader = at.pool().fetch(at.page);
      ASSERT_TRUE(reader);
      const Result<void> r = form(at.pool(), at.page, 1234);
      ASSERT_FALSE(r) << "form " << n;
      EXPECT_EQ(r.error().code(), PrimaryCode::Misuse);
      EXPECT_EQ(r.error().detail(), "page " + std::to_string(at.page) + " is borrowed for reading");
    }
    EXPECT_EQ(difference(at.bytes(), before), "same") << "form " << n;
    EXPECT_FALSE(at.pool().is_dirty(at.frame)) << "form " << n;
    // Once the reader is gone the same change goes through.
    EXPECT_TRUE(form(at.pool(), at.page, 1234)) << "form " << n;
    EXPECT_EQ(*pool::page::lsn_of(at.bytes()), 1234u) << "form " << n;
    ++n;
  }
}

}  // namespace
}  // namespace qv::tree
