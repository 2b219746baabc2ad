// A doclist's last rowid and whether it holds a delete marker, read at once:
// the marker anywhere in the list, none, and damaged bytes (which answer as
// last_rowid does and find no marker the entry reader does not).

#include <gtest/gtest.h>

#include "ext/fts5/doclist.h"
#include "ext/fts5/segments.h"

namespace qv::vtab::fts5::index {
namespace {

ByteVec entry_list(std::initializer_list<std::pair<std::int64_t, bool>> rows) {
  ByteVec out;
  std::int64_t previous = 0;
  for (const auto& [rowid, marker] : rows) {
    if (marker) {
      append_delete_marker(out, previous, rowid);
    } else {
      const ColumnHits hits[] = {{0, {0, 3}}};
      append_entry(out, previous, rowid, hits);
    }
    previous = rowid;
  }
  return out;
}

TEST(Fts5DoclistEnd, FindsTheLastRowidAndAnyMarker) {
  struct Case {
    const char* name;
    ByteVec bytes;
    std::optional<std::int64_t> last;
    bool marker;
  } cases[] = {
      {"empty", {}, std::nullopt, false},
      {"entries only", entry_list({{3, false}, {9, false}, {200, false}}), 200, false},
      {"marker first", entry_list({{3, true}, {9, false}}), 9, true},
      {"marker inside", entry_list({{3, false}, {9, true}, {12, false}}), 12, true},
      {"marker last", entry_list({{3, false}, {400, true}}), 400, true},
      {"only a marker", entry_list({{7, true}}), 7, true},
      {"cut inside a position list", ByteVec{0x05, 0x01, 0x00, 0x02, 0x01}, last_rowid(ByteVec{0x05, 0x01, 0x00, 0x02, 0x01}),
       false},
  };
  for (const Case& c : cases) {
    const DoclistEnd end = doclist_end(c.bytes);
    EXPECT_EQ(end.last, c.last) << c.name;
    EXPECT_EQ(end.last, last_rowid(c.bytes)) << c.name;
    EXPECT_EQ(end.marker, c.marker) << c.name;
  }
}

}  // namespace
}  // namespace qv::vtab::fts5::index
