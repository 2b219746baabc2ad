// A SQLite file from arbitrary bytes, opened read-only as the file reader
// opens it: the schema and every tree it names are walked to their end or to
// an error, never to a crash or a loop.
#include <cstddef>
#include <cstdint>

#include "sqlite-btree/cursor.h"
#include "sqlite-journal/recovery.h"
#include "vfs/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  using namespace qv::sqlite;
  auto vfs = MemoryVfs::create();
  const DbPath db = DbPath::from("/f.db");
  auto file = vfs->open(db, OpenOptions{FileKind::MainDb, true});
  if (!file || !(*file)->write_all_at(0, ByteSpan(data, size))) return 0;
  file->reset();
  recovery::OpenSettings settings;
  settings.writable = false;
  auto pager = recovery::open_database(vfs, db, settings);
  if (!pager || !(*pager)->begin_read()) return 0;
  const Limits limits = Limits::defaults();
  std::vector<std::pair<std::uint32_t, bool>> roots;
  auto schema = BTreeCursor::table(1);
  int rows = 0;
  for (auto at = schema.first(**pager); at && *at && rows < 1000; at = schema.next(**pager), ++rows) {
    auto values = schema.record_values(**pager, limits);
    if (!values || values->size() < 4 || !(*values)[3].is_integer()) continue;
    const std::int64_t root = (*values)[3].as_integer();
    const bool index = (*values)[0].is_text() && (*values)[0].span().size() == 5;
    if (root > 0 && root < 1 << 20) roots.emplace_back(static_cast<std::uint32_t>(root), index);
  }
  for (const auto& [root, index] : roots) {
    BTreeCursor c = index ? BTreeCursor::index(root, KeyInfo::binary(1)) : BTreeCursor::table(root);
    int steps = 0;
    for (auto at = c.first(**pager); at && *at && steps < 100000; at = c.next(**pager), ++steps) {
      (void)c.record_values(**pager, limits);
    }
  }
  return 0;
}
