// Loading generations from mutated "%_gen" rows: the input is cut into rows
// of a small generation table (each a generation number, an ordinal and a
// piece) and a directory; loading every generation named, with its chain of
// deltas, fails or gives an index, and never loops or overflows the stack.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "ext/shadow/shadow_store.h"
#include "search/segments.h"

namespace {

using qv::Result;
using qv::Value;
using qv::shadow::Row;

// Rowid and keyed tables in maps, enough for the store's reads.
class MapStore final : public qv::shadow::ShadowStore {
 public:
  // Keyed by table root, then by rowid. Lookups use operator[], so a root never written reads as
  // an empty table instead of failing.
  std::map<std::uint32_t, std::map<std::int64_t, Row>> rows;
  std::map<std::uint32_t, std::map<std::string, Row>> keyed;

  Result<std::optional<Row>> read_row(std::uint32_t r, std::int64_t id) override {
    auto& t = rows[r];
    auto it = t.find(id);
    // A missing row is a successful empty optional, not an error.
    if (it == t.end()) return std::optional<Row>();
    return std::optional<Row>(it->second);
  }
  Result<void> write_row(std::uint32_t r, std::int64_t id, const Row& v) override {
    rows[r][id] = v;
    return {};
  }
  Result<void> delete_row(std::uint32_t r, std::int64_t id) override {
    rows[r].erase(id);
    return {};
  }
  Result<std::int64_t> max_rowid(std::uint32_t r) override {
    auto& t = rows[r];
    // The floor of 0 means an empty table and one holding only negative rowids give the same
    // answer.
    return t.empty() ? 0 : std::max<std::int64_t>(t.rbegin()->first, 0);
  }
  // INT64_MIN is the lowest possible rowid, so the lower bound lands on the first row and nothing
  // is skipped.
  Result<void> scan(std::uint32_t r, const qv::shadow::RowVisitor& visit) override { return scan_from(r, INT64_MIN, visit); }
  Result<void> scan_from(std::uint32_t r, std::int64_t id, const qv::shadow::RowVisitor& visit) override {
    // Visits rows in ascending rowid order, including the one at id. A visitor must not delete the
    // row it is handed, because the iterator still has to step on from it.
    for (auto it = rows[r].lower_bound(id); it != rows[r].end(); ++it) {
      QV_TRY(bool more, visit(it->first, it->second));
      if (!more) break;
    }
    return {};
  }
  static std::string key_of(const Row& key) {
    // Only the first value identifies a keyed row. Rows that are empty or start with a value
    // without bytes share one key, so a later write replaces an earlier one.
    return key.empty() || !key[0].has_bytes() ? std::string() : std::string(key[0].bytes().view());
  }
  Result<std::optional<Row>> read_keyed(std::uint32_t r, const Row& key, std::size_t) override {
    auto& t = keyed[r];
    auto it = t.find(key_of(key));
    if (it == t.end()) return std::optional<Row>();
    return std::optional<Row>(it->second);
  }
  Result<void> write_keyed(std::uint32_t r, std::size_t, const Row& row) override {
    keyed[r][key_of(row)] = row;
    return {};
  }
  Result<void> delete_keyed(std::uint32_t r, const Row& key) override {
    keyed[r].erase(key_of(key));
    return {};
  }
  Result<void> scan_keyed(std::uint32_t r, const qv::shadow::KeyedVisitor& visit) override {
    for (auto& [k, row] : keyed[r]) {
      QV_TRY(bool more, visit(row));
      if (!more) break;
    }
    return {};
  }
  Result<void> scan_keyed_from(std::uint32_t r, const Row&, const qv::shadow::KeyedVisitor& visit) override {
    return scan_keyed(r, visit);
  }
};

class Host final : public qv::vtab::ModuleHost {
 public:
  explicit Host(MapStore* s) : store_(s) {}
  qv::shadow::ShadowStore* shadow_store() override { return store_; }

 private:
  // Borrowed, so the store must outlive the host.
  MapStore* store_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::sql::vtab::ModuleArguments arguments;
  arguments.table = "t";
  const char* suffixes[] = {"config", "content", "delta", "gen", "state"};
  // Roots follow the suffix order from 2: config is 2, content 3, delta 4, gen 5 and state 6. The
  // rows written below under root 5 depend on this order.
  for (std::uint32_t i = 0; i < 5; ++i) arguments.shadow_tables.push_back({suffixes[i], 2 + i});
  auto store = qv::search::store::Store::of(arguments, 1);
  // These arguments are fixed, so a failure here cannot come from the input.
  if (!store) std::abort();
  MapStore rows;
  Host host(&rows);
  // Each row: u8 generation (1..4), u8 ordinal, u16 piece length, the piece.
  std::size_t at = 0;
  std::int64_t rowid = 1;
  // A tail shorter than the four-byte header is ignored.
  while (at + 4 <= size) {
    const std::uint64_t generation = 1 + data[at] % 4;
    const std::int64_t ordinal = data[at + 1] % 4;
    // Little-endian: bytes 0x02, 0x01 give 258. The length is then cut to what remains, so an
    // oversized one takes the rest of the input as the last piece.
    std::size_t length = data[at + 2] | (std::size_t{data[at + 3]} << 8);
    at += 4;
    length = std::min(length, size - at);
    auto piece = Value::owned_blob(qv::ByteSpan(data + at, length));
    at += length;
    // Rowids rise in input order, so repeated generation and ordinal pairs stay as separate rows.
    rows.rows[5][rowid] = Row{Value::integer(rowid), Value::integer(static_cast<std::int64_t>(generation)),
                              Value::integer(ordinal), *piece};
    ++rowid;
  }
  const qv::search::Options options = *qv::search::options::parse({"body", "dims = 4", "threads = 1"});
  // Covers each number the modulo above can produce, including generations that got no rows.
  // Errors are acceptable results, so both are discarded.
  for (std::uint64_t g = 1; g <= 4; ++g) {
    (void)qv::search::merge::load_segment_resumable(host, *store, options, g);
    (void)qv::search::merge::chain_ids(host, *store, g);
  }
  return 0;
}
