/*
 * Keeps a search index's stored data in five shadow tables: rows by id, configuration, pending
 * changes by sequence number, serialized generations cut into pieces, and named state values.
 * Single rows go through the shadow table helper, while whole-table walks look up the table's root
 * and use the host's store. A directory kept in the state table records where each generation's
 * run of pieces starts and how long it is. Writing or dropping generations updates it, and reads
 * try it first, then fall back to a scan of all pieces. Unsigned 64-bit numbers are stored as
 * signed integers with the same bits.
 */
#include "search/store.h"

#include <algorithm>
#include <limits>
#include <map>

namespace qv::search::store {

namespace {

constexpr std::string_view kConfig = "config";
constexpr std::string_view kContent = "content";
constexpr std::string_view kDelta = "delta";
constexpr std::string_view kGen = "gen";
constexpr std::string_view kState = "state";
// Unlike the names above, this is a key in the state table and not a table: the generation
// directory is stored under it.
constexpr std::string_view kGenRows = "gen_rows";

Result<Value> text(std::string_view s) { return Value::owned_text(s); }

struct Scan {
  shadow::ShadowStore* store;
  std::uint32_t root;
};

// Resolves a table's suffix to its root afresh on each call, so no root id is held between
// operations.
Result<Scan> scan_of(vtab::ModuleHost& host, const shadow::ShadowTables& tables, std::string_view suffix) {
  QV_TRY(std::uint32_t root, tables.root_id(suffix));
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  return Scan{store, root};
}

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // Overflow needs both operands to have the same sign, so the sign of b alone tells which end was
  // passed: the maximum plus 1 stays the maximum, the minimum plus -1 stays the minimum.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The content table gets one column per indexed column between the id and the vector: n = 2 yields
// id, c0, c1, v. The tables declared WITHOUT ROWID are reached by key, the others by integer row
// id.
std::vector<vtab::ShadowTableSpec> shadow_tables(std::size_t n) {
  std::string content = "CREATE TABLE \"%_content\"(id INTEGER PRIMARY KEY";
  for (std::size_t i = 0; i < n; ++i) content += ", c" + std::to_string(i);
  content += ", v)";
  return {
      {"config", "CREATE TABLE \"%_config\"(k PRIMARY KEY, v) WITHOUT ROWID", std::nullopt},
      {"content", content, std::nullopt},
      {"delta", "CREATE TABLE \"%_delta\"(seq INTEGER PRIMARY KEY, commit_seq, id, op, digest)", std::nullopt},
      {"gen", "CREATE TABLE \"%_gen\"(id INTEGER PRIMARY KEY, generation, ordinal, bytes)", std::nullopt},
      {"state", "CREATE TABLE \"%_state\"(k PRIMARY KEY, v) WITHOUT ROWID", std::nullopt},
  };
}

// n must be the same count that shadow_tables was given, because it fixes where the vector column
// sits when rows are encoded and decoded.
Result<Store> Store::of(const vtab::ModuleArguments& arguments, std::size_t n) {
  QV_TRY(shadow::ShadowTables tables,
         shadow::ShadowTables::of(arguments, {std::string(kConfig), std::string(kContent), std::string(kDelta),
                                              std::string(kGen), std::string(kState)}));
  return Store(std::move(tables), n);
}

Result<std::optional<Row>> Store::read_row(vtab::ModuleHost& host, std::int64_t id) const {
  QV_TRY(auto values, tables_.read_row(host, kContent, id));
  // An absent row is an empty optional and not an error, so callers can tell it from a failed
  // read.
  if (!values) return std::optional<Row>();
  return std::optional<Row>(decode_row(*values, n_));
}

// Always writes n_ + 2 values so that the vector lands in the last column. With n_ = 3 and a row
// of two columns the values are id, c0, c1, null, v; columns past n_ are ignored.
Result<void> Store::write_row(vtab::ModuleHost& host, std::int64_t id, const Row& row) const {
  shadow::Row values;
  values.reserve(n_ + 2);
  values.push_back(Value::integer(id));
  for (std::size_t i = 0; i < n_; ++i) {
    if (i < row.columns.size()) {
      QV_TRY(Value v, text(row.columns[i]));
      values.push_back(std::move(v));
    } else {
      values.push_back(Value::null());
    }
  }
  QV_TRY(Value vector, encode_vector(row.vector));
  values.push_back(std::move(vector));
  return tables_.write_row(host, kContent, id, values);
}

Result<void> Store::delete_row(vtab::ModuleHost& host, std::int64_t id) const {
  return tables_.delete_row(host, kContent, id);
}

Result<std::int64_t> Store::max_row_id(vtab::ModuleHost& host) const { return tables_.max_rowid(host, kContent); }

Result<void> Store::scan_content(vtab::ModuleHost& host, const shadow::RowVisitor& visit) const {
  QV_TRY(Scan s, scan_of(host, tables_, kContent));
  return s.store->scan(s.root, visit);
}

Result<std::vector<std::int64_t>> Store::row_ids(vtab::ModuleHost& host) const {
  std::vector<std::int64_t> ids;
  QV_TRY_VOID(scan_content(host, [&](std::int64_t rowid, const shadow::Row&) -> Result<bool> {
    ids.push_back(rowid);
    // Returning true asks the scan to go on; false ends it early, as forget_deltas does.
    return true;
  }));
  return ids;
}

Result<ConfigRows> Store::read_config(vtab::ModuleHost& host) const {
  QV_TRY(Scan s, scan_of(host, tables_, kConfig));
  ConfigRows rows;
  QV_TRY_VOID(s.store->scan_keyed(s.root, [&](const shadow::Row& values) -> Result<bool> {
    // A row without a key can't be looked up by name, so it is skipped; a value that has no text
    // form becomes an empty string.
    if (values.empty() || values[0].is_null()) return true;
    rows.emplace_back(value_text(values[0]).value_or(""),
                      values.size() > 1 ? value_text(values[1]).value_or("") : std::string());
    return true;
  }));
  return rows;
}

// Writes only the keys given and leaves other stored keys alone. The first failure returns at
// once, with the later pairs not yet attempted.
Result<void> Store::write_config(vtab::ModuleHost& host, const ConfigRows& rows) const {
  for (const auto& [k, v] : rows) {
    QV_TRY(Value key, text(k));
    QV_TRY(Value value, text(v));
    QV_TRY_VOID(tables_.write_keyed(host, kConfig, 1, shadow::Row{std::move(key), std::move(value)}));
  }
  return {};
}

Result<std::int64_t> Store::state(vtab::ModuleHost& host, std::string_view key) const {
  QV_TRY(Value k, text(key));
  QV_TRY(auto row, tables_.read_keyed(host, kState, shadow::Row{std::move(k)}, 2));
  // A missing key and a value that isn't an integer both read as 0, so a caller can't tell an
  // unset counter from one stored as 0.
  if (!row || row->size() < 2 || !(*row)[1].is_integer()) return std::int64_t{0};
  return (*row)[1].as_integer();
}

Result<void> Store::set_state(vtab::ModuleHost& host, std::string_view key, std::int64_t value) const {
  QV_TRY(Value k, text(key));
  return tables_.write_keyed(host, kState, 1, shadow::Row{std::move(k), Value::integer(value)});
}

// Gives an empty optional when the key is missing or its value isn't a blob, which differs from a
// stored blob of no bytes.
Result<std::optional<ByteVec>> Store::state_bytes(vtab::ModuleHost& host, std::string_view key) const {
  QV_TRY(Value k, text(key));
  QV_TRY(auto row, tables_.read_keyed(host, kState, shadow::Row{std::move(k)}, 2));
  if (!row || row->size() < 2 || !(*row)[1].is_blob()) return std::optional<ByteVec>();
  // The span points into the row read above, which ends with this function, so the bytes are
  // copied out.
  const ByteSpan b = (*row)[1].span();
  return std::optional<ByteVec>(ByteVec(b.begin(), b.end()));
}

Result<void> Store::set_state_bytes(vtab::ModuleHost& host, std::string_view key, ByteSpan bytes) const {
  QV_TRY(Value k, text(key));
  QV_TRY(Value v, Value::owned_blob(bytes));
  return tables_.write_keyed(host, kState, 1, shadow::Row{std::move(k), std::move(v)});
}

Result<std::optional<std::vector<Segment>>> Store::read_segments(vtab::ModuleHost& host) const {
  QV_TRY(auto bytes, state_bytes(host, "segments"));
  // No stored list is reported apart from a stored list with no segments; bytes that fail to
  // decode are an error.
  if (!bytes) return std::optional<std::vector<Segment>>();
  QV_TRY(auto segments, decode_segments(*bytes));
  return std::optional<std::vector<Segment>>(std::move(segments));
}

Result<void> Store::write_segments(vtab::ModuleHost& host, const std::vector<Segment>& segments) const {
  return set_state_bytes(host, "segments", encode_segments(segments));
}

Result<std::vector<MergeState>> Store::read_merge_states(vtab::ModuleHost& host) const {
  QV_TRY(auto bytes, state_bytes(host, "merge"));
  // Absence means no merges here, which matches write_merge_states removing the key when the list
  // is empty.
  if (!bytes) return std::vector<MergeState>();
  return decode_merge_states(*bytes);
}

Result<void> Store::write_merge_states(vtab::ModuleHost& host, const std::vector<MergeState>& states) const {
  if (states.empty()) return clear_merge_states(host);
  return set_state_bytes(host, "merge", encode_merge_states(states));
}

Result<void> Store::clear_merge_states(vtab::ModuleHost& host) const {
  QV_TRY(Value k, text("merge"));
  return tables_.delete_keyed(host, kState, shadow::Row{std::move(k)});
}

// The sequence number is both the row id and the first column, so deltas can be read in order from
// any point. The op column is 1 for a write and 2 for a deletion.
Result<void> Store::append_delta(vtab::ModuleHost& host, const DeltaEntry& e) const {
  // The cast keeps the bits: a digest of 2^64 - 1 is stored as -1 and turns back into 2^64 - 1 in
  // deltas_above.
  const auto s = [](std::uint64_t v) { return Value::integer(static_cast<std::int64_t>(v)); };
  return tables_.write_row(host, kDelta, static_cast<std::int64_t>(e.seq),
                           shadow::Row{s(e.seq), s(e.commit_seq), s(e.id), Value::integer(e.deleted ? 2 : 1), s(e.digest)});
}

// Returns entries strictly above seq by starting at the next row id: for seq 7 the scan begins at
// 8.
Result<std::vector<DeltaEntry>> Store::deltas_above(vtab::ModuleHost& host, std::uint64_t seq) const {
  QV_TRY(Scan s, scan_of(host, tables_, kDelta));
  const std::int64_t signed_seq = static_cast<std::int64_t>(seq);
  const std::int64_t from =
      signed_seq == std::numeric_limits<std::int64_t>::max() ? signed_seq : saturating_add(signed_seq, 1);
  std::vector<DeltaEntry> out;
  QV_TRY_VOID(s.store->scan_from(s.root, from, [&](std::int64_t rowid, const shadow::Row& v) -> Result<bool> {
    // Needed when seq is the largest row id: the start can't move past it, so that row is visited
    // again and must be dropped here.
    if (rowid <= signed_seq) return true;
    const auto integer = [&](std::size_t i) {
      return i < v.size() && v[i].is_integer() ? static_cast<std::uint64_t>(v[i].as_integer()) : std::uint64_t{0};
    };
    DeltaEntry e;
    // The row id is the authority for the sequence number; the copy in column 0 is not read.
    e.seq = static_cast<std::uint64_t>(rowid);
    e.commit_seq = integer(1);
    e.id = integer(2);
    e.digest = integer(4);
    // Only an op of exactly 1 counts as a write; a missing or different op is read as a deletion.
    e.deleted = !(v.size() > 3 && v[3].is_integer() && v[3].as_integer() == 1);
    out.push_back(e);
    return true;
  }));
  return out;
}

Result<void> Store::forget_deltas(vtab::ModuleHost& host, std::uint64_t through) const {
  QV_TRY(Scan s, scan_of(host, tables_, kDelta));
  const std::int64_t limit = static_cast<std::int64_t>(through);
  std::vector<std::int64_t> doomed;
  QV_TRY_VOID(s.store->scan(s.root, [&](std::int64_t rowid, const shadow::Row&) -> Result<bool> {
    // Row ids come in ascending order, so the first one above the limit ends the scan. With rows
    // 3, 4, 5, 6 and a limit of 5, the scan stops at 6 and dooms the other three.
    if (rowid > limit) return false;
    doomed.push_back(rowid);
    return true;
  }));
  // Deletion waits until the scan is over so that the table doesn't change while it is being
  // walked.
  for (std::int64_t rowid : doomed) QV_TRY_VOID(tables_.delete_row(host, kDelta, rowid));
  return {};
}

Result<std::vector<std::uint64_t>> Store::generations(vtab::ModuleHost& host) const {
  QV_TRY(Scan s, scan_of(host, tables_, kGen));
  std::vector<std::uint64_t> out;
  QV_TRY_VOID(s.store->scan(s.root, [&](std::int64_t, const shadow::Row& v) -> Result<bool> {
    if (v.size() >= 2 && v[1].is_integer()) out.push_back(static_cast<std::uint64_t>(v[1].as_integer()));
    return true;
  }));
  // Sorting brings a generation's repeated ids together, one per piece, so that unique can drop
  // them. The signed order is the one rebuilt_directory uses as well.
  std::sort(out.begin(), out.end(), [](std::uint64_t a, std::uint64_t b) {
    return static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b);
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Derives directory entries from the piece rows themselves. Only a generation whose pieces form
// one unbroken run can be described by a first id and a count; others are left out and remain
// readable through the scan in read_generation_into.
Result<std::vector<GenerationEntry>> Store::rebuilt_directory(vtab::ModuleHost& host, std::uint64_t except) const {
  QV_TRY(Scan s, scan_of(host, tables_, kGen));
  struct Piece {
    std::int64_t generation, rowid, ordinal;
  };
  std::vector<Piece> pieces;
  QV_TRY_VOID(s.store->scan(s.root, [&](std::int64_t rowid, const shadow::Row& v) -> Result<bool> {
    if (v.size() >= 3 && v[1].is_integer() && v[2].is_integer()) {
      pieces.push_back({v[1].as_integer(), rowid, v[2].as_integer()});
    }
    return true;
  }));
  // Groups each generation's pieces and puts the lowest row id first, which is what the run check
  // below measures from.
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    if (a.generation != b.generation) return a.generation < b.generation;
    if (a.rowid != b.rowid) return a.rowid < b.rowid;
    return a.ordinal < b.ordinal;
  });
  std::vector<GenerationEntry> out;
  for (std::size_t i = 0; i < pieces.size();) {
    std::size_t j = i;
    bool run = true;
    while (j < pieces.size() && pieces[j].generation == pieces[i].generation) {
      const std::int64_t t = static_cast<std::int64_t>(j - i);
      // Piece t must have ordinal t and sit t rows after the first. Row ids 10, 11, 12 with
      // ordinals 0, 1, 2 give first id 10 and count 3; row ids 10 and 12 break the run.
      if (pieces[j].ordinal != t || pieces[j].rowid != saturating_add(pieces[i].rowid, t)) run = false;
      ++j;
    }
    const std::uint64_t g = static_cast<std::uint64_t>(pieces[i].generation);
    if (run && g != except) {
      out.push_back({g, static_cast<std::uint64_t>(pieces[i].rowid), static_cast<std::uint64_t>(j - i)});
    }
    i = j;
  }
  return out;
}

// Cuts the bytes into pieces of kGenerationPiece and appends them after the highest row id, so
// they form one run. Two and a half pieces' worth gives ordinals 0, 1, 2 with a short last row.
// Empty input writes no rows, only a directory entry with count 0.
Result<void> Store::write_generation(vtab::ModuleHost& host, std::uint64_t generation, ByteSpan bytes) const {
  QV_TRY(std::int64_t top, tables_.max_rowid(host, kGen));
  const std::int64_t first = saturating_add(top, 1);
  std::uint64_t count = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kGenerationPiece, ++count) {
    const std::size_t n = std::min(kGenerationPiece, bytes.size() - at);
    QV_TRY(Value piece, Value::owned_blob(bytes.subspan(at, n)));
    const std::int64_t rowid = saturating_add(first, static_cast<std::int64_t>(count));
    QV_TRY_VOID(tables_.write_row(host, kGen, rowid,
                                  shadow::Row{Value::integer(rowid), Value::integer(static_cast<std::int64_t>(generation)),
                                              Value::integer(static_cast<std::int64_t>(count)), std::move(piece)}));
  }
  QV_TRY(auto directory, read_generation_directory(host));
  std::vector<GenerationEntry> entries;
  if (directory) {
    entries = std::move(*directory);
  } else {
    // Without a stored directory, the entries of older generations are recovered from their rows;
    // this generation is excepted because its entry is added below.
    QV_TRY(entries, rebuilt_directory(host, generation));
  }
  // Removes an earlier entry for the same generation, so the directory lists it once and points at
  // the rows just written.
  std::erase_if(entries, [&](const GenerationEntry& e) { return e.generation == generation; });
  entries.push_back({generation, static_cast<std::uint64_t>(first), count});
  return set_state_bytes(host, kGenRows, encode_generation_directory(entries));
}

// Finds pieces by walking the whole table, so it works wherever they lie. The found flag is set by
// any matching row, which separates a generation with no bytes from one that isn't stored.
Result<ByteVec> Store::scanned_generation(vtab::ModuleHost& host, std::uint64_t generation, bool& found) const {
  QV_TRY(Scan s, scan_of(host, tables_, kGen));
  std::vector<std::pair<std::int64_t, ByteVec>> pieces;
  found = false;
  QV_TRY_VOID(s.store->scan(s.root, [&](std::int64_t, const shadow::Row& v) -> Result<bool> {
    if (v.size() < 2 || !v[1].is_integer() || static_cast<std::uint64_t>(v[1].as_integer()) != generation) return true;
    found = true;
    const std::int64_t ordinal = v.size() > 2 && v[2].is_integer() ? v[2].as_integer() : 0;
    ByteVec piece;
    if (v.size() > 3 && v[3].is_blob()) piece.assign(v[3].span().begin(), v[3].span().end());
    pieces.emplace_back(ordinal, std::move(piece));
    return true;
  }));
  // Pieces are joined by ordinal, not by row id; the stable sort keeps scan order between equal
  // ordinals, including those read as 0 for want of an integer.
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ByteVec out;
  for (const auto& [ordinal, piece] : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

namespace {

// Keeps the runs in one buffer.
class BufferSink final : public GenerationSink {
 public:
  // Holds only a reference, so the buffer must outlive the sink.
  explicit BufferSink(ByteVec& out) : out_(out) {}
  Result<void> take(ByteSpan run) override {
    out_.insert(out_.end(), run.begin(), run.end());
    return {};
  }
  void expect_at_most(std::uint64_t bytes) override {
    // The bound only saves reallocations, so one too large for size_t is ignored and the buffer
    // grows as runs arrive.
    if (bytes <= std::numeric_limits<std::size_t>::max()) out_.reserve(static_cast<std::size_t>(bytes));
  }
  void restart() override { out_.clear(); }

 private:
  ByteVec& out_;
};

}  // namespace

Result<std::optional<ByteVec>> Store::read_generation(vtab::ModuleHost& host, std::uint64_t generation) const {
  ByteVec out;
  BufferSink sink(out);
  QV_TRY(bool found, read_generation_into(host, generation, sink));
  if (!found) return std::optional<ByteVec>();
  return std::optional<ByteVec>(std::move(out));
}

// Follows the directory when it has an entry, checking every row against it, and scans the table
// otherwise. A sink may get some pieces, then a restart, then the full bytes, so it must not treat
// what it holds as final before this returns true.
Result<bool> Store::read_generation_into(vtab::ModuleHost& host, std::uint64_t generation, GenerationSink& sink) const {
  QV_TRY(auto directory, read_generation_directory(host));
  if (directory) {
    auto it = std::find_if(directory->begin(), directory->end(),
                           [&](const GenerationEntry& e) { return e.generation == generation; });
    if (it != directory->end()) {
      // An entry with count 0 is a generation written from empty input: it exists, and the sink
      // gets nothing.
      if (static_cast<std::int64_t>(it->count) <= 0) return true;
      // Each piece goes to the sink straight from the stored row, lent by
      // the store rather than copied into a row of its own.
      QV_TRY(Scan s, scan_of(host, tables_, kGen));
      // Every piece but the last is whole.
      if (it->count <= std::numeric_limits<std::uint64_t>::max() / kGenerationPiece) {
        // An upper bound, as the last piece may be short: three pieces announce three times
        // kGenerationPiece. The check before it keeps the product from wrapping.
        sink.expect_at_most(it->count * kGenerationPiece);
      }
      bool sound = true;
      for (std::uint64_t t = 0; t < it->count && sound; ++t) {
        const std::int64_t rowid = saturating_add(static_cast<std::int64_t>(it->first_id), static_cast<std::int64_t>(t));
        QV_TRY(bool present, s.store->visit_row(s.root, rowid, [&](const shadow::Row& row) -> Result<void> {
          // A directory entry may not match the rows, so each must carry this generation, the
          // expected ordinal and a blob before its bytes are passed on. A mismatch leads to the
          // scan, whereas an error from the sink ends the read.
          sound = row.size() >= 4 && row[1].is_integer() &&
                  static_cast<std::uint64_t>(row[1].as_integer()) == generation && row[2].is_integer() &&
                  static_cast<std::uint64_t>(row[2].as_integer()) == t && row[3].is_blob();
          if (sound) return sink.take(row[3].span());
          return {};
        }));
        // The visitor doesn't set the flag for a row that isn't there, so absence has to be folded
        // in separately.
        sound = sound && present;
      }
      if (sound) return true;
      // Pieces before the bad one have already been taken; without this, the scan below would
      // append the whole generation after them.
      sink.restart();
    }
  }
  bool found = false;
  QV_TRY(ByteVec bytes, scanned_generation(host, generation, found));
  if (!found) return false;
  QV_TRY_VOID(sink.take(bytes));
  return true;
}

// Returns the number of piece rows deleted, not of generations. Rows whose generation isn't an
// integer are left in place, and an empty keep list drops every other row.
Result<std::uint64_t> Store::drop_generations_except(vtab::ModuleHost& host,
                                                     const std::vector<std::uint64_t>& keep) const {
  QV_TRY(Scan s, scan_of(host, tables_, kGen));
  const auto kept = [&](std::uint64_t g) { return std::find(keep.begin(), keep.end(), g) != keep.end(); };
  std::vector<std::int64_t> doomed;
  QV_TRY_VOID(s.store->scan(s.root, [&](std::int64_t rowid, const shadow::Row& v) -> Result<bool> {
    if (v.size() >= 2 && v[1].is_integer() && !kept(static_cast<std::uint64_t>(v[1].as_integer()))) {
      doomed.push_back(rowid);
    }
    return true;
  }));
  for (std::int64_t rowid : doomed) QV_TRY_VOID(tables_.delete_row(host, kGen, rowid));
  QV_TRY(auto directory, read_generation_directory(host));
  if (directory) {
    // Entries go together with their rows, so the directory doesn't point at deleted pieces. If
    // none is stored, none is created here; the next write_generation rebuilds it.
    std::erase_if(*directory, [&](const GenerationEntry& e) { return !kept(e.generation); });
    QV_TRY_VOID(set_state_bytes(host, kGenRows, encode_generation_directory(*directory)));
  }
  return static_cast<std::uint64_t>(doomed.size());
}

Result<std::optional<std::vector<GenerationEntry>>> Store::read_generation_directory(vtab::ModuleHost& host) const {
  QV_TRY(auto bytes, state_bytes(host, kGenRows));
  // An absent directory is kept distinct from a stored one, since write_generation rebuilds it
  // from the rows only when it is absent.
  if (!bytes) return std::optional<std::vector<GenerationEntry>>();
  return std::optional<std::vector<GenerationEntry>>(decode_generation_directory(*bytes));
}

}  // namespace qv::search::store
