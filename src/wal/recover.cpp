#include "wal/recover.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "wal/segment.h"

namespace qv::wal {
namespace {

DbError corrupt(std::string detail) { return DbError::detailed(code::kCorrupt, std::move(detail)); }

// A segment of the chain: its place, the part of its body from the start point
// on, and its open file (bytes are read when a pass reaches it).
struct Collected {
  std::uint64_t sequence = 0;
  std::uint64_t first_lsn = 0;
  std::uint64_t data_lsn = 0;     // lsn of the first byte a pass reads
  std::uint64_t data_offset = 0;  // its file offset
  std::uint64_t length = 0;       // bytes from data_offset to the end of the file
  std::unique_ptr<VfsFile> file;
  bool writable = false;
};

bool is_short_read(const VfsError& e) { return e.code == code::kIoerrShortRead; }

// Where and why the chain of segments ended.
struct ChainEnd {
  enum class Why { Missing, Unusable, Gap };
  Why why = Why::Missing;
  std::uint64_t sequence = 0;  // the first sequence not taken into the chain
  std::string detail;          // what made the segment unusable
};

struct Chain {
  std::vector<Collected> segments;
  ChainEnd end;
};

struct UsableSegment {
  SegmentHeader header;
  std::uint64_t size = 0;
};

// A segment file as recovery finds it: usable, or why not.
struct Examined {
  std::optional<UsableSegment> usable;
  std::string unusable_because;
};

Examined unusable(std::string why) { return Examined{std::nullopt, std::move(why)}; }

// The header and size of segment `seq` when its file holds a header that
// belongs to this database at that place; otherwise why not. Failures of the
// file system come back as they are, a damaged file included (an encrypted
// log refuses its synced part when that no longer reads back).
Result<Examined> usable_header(VfsFile& file, const RecoveryStart& start, std::uint64_t seq) {
  auto size = file.file_size();
  if (!size) return fail(size.error().into_db_error());
  if (*size < segment::kHeaderSize) return unusable("it is shorter than a segment header");
  ByteVec header_bytes(segment::kHeaderSize);
  if (auto r = file.read_exact_at(0, header_bytes); !r) {
    if (is_short_read(r.error())) return unusable("it is shorter than a segment header");
    return fail(r.error().into_db_error());
  }
  auto header = SegmentHeader::decode(header_bytes);
  if (!header) return unusable(std::string(header.error().detail()));
  if (auto belongs = header->belongs_to(start.identity, seq); !belongs)
    return unusable(std::string(belongs.error().detail()));
  return Examined{UsableSegment{*header, *size}, {}};
}

// Phase 1: the chain from the start sequence while files exist, decode, belong
// and follow one another without a gap.
Result<Chain> collect_chain(Vfs& vfs, const DbPath& database, const RecoveryStart& start, bool keep) {
  Chain chain;
  for (std::uint64_t seq = std::max<std::uint64_t>(start.start_sequence, 1);; ++seq) {
    chain.end.sequence = seq;
    const DbPath path = writer::segment_path(database, std::nullopt, seq);
    auto exists = vfs.access(path, AccessKind::Exists);
    if (!exists || !*exists) break;
    std::unique_ptr<VfsFile> file;
    bool writable = false;
    if (keep) {
      if (auto rw = vfs.open(path, OpenOptions{.kind = FileKind::Wal, .create = true})) {
        file = std::move(*rw);
        writable = true;
      }
    }
    if (!file) {
      auto ro = vfs.open(path, OpenOptions{.kind = FileKind::Wal, .read_only = true});
      if (!ro) return fail(ro.error().into_db_error());
      file = std::move(*ro);
    }
    QV_TRY(Examined examined, usable_header(*file, start, seq));
    if (!examined.usable) {
      chain.end.why = ChainEnd::Why::Unusable;
      chain.end.detail = std::move(examined.unusable_because);
      break;
    }
    const SegmentHeader& header = examined.usable->header;
    const std::uint64_t body = examined.usable->size - segment::kHeaderSize;
    const std::uint64_t behind = start.start_lsn > header.first_lsn ? start.start_lsn - header.first_lsn : 0;
    const std::uint64_t skip = std::min(behind, body);
    Collected c{.sequence = seq,
                .first_lsn = header.first_lsn,
                .data_lsn = header.first_lsn + skip,
                .data_offset = segment::kHeaderSize + skip,
                .length = body - skip,
                .file = std::move(file),
                .writable = writable};
    if (!chain.segments.empty() && c.first_lsn > chain.segments.back().data_lsn + chain.segments.back().length) {
      chain.end.why = ChainEnd::Why::Gap;
      chain.end.detail = "it starts at lsn " + std::to_string(c.first_lsn) + " and segment " +
                         std::to_string(chain.segments.back().sequence) + " ends at lsn " +
                         std::to_string(chain.segments.back().data_lsn + chain.segments.back().length);
      break;
    }
    chain.segments.push_back(std::move(c));
  }
  return chain;
}

// The sequences of this database's segment files above `after`, lowest
// first: every one the directory lists, or, on a file system that cannot list
// directories, those that follow `after` without a missing one between. The
// listing is kept in `folder` for the rest of the open.
Result<std::vector<std::uint64_t>> segments_above(Vfs& vfs, const DbPath& database, std::uint64_t after,
                                                  std::optional<std::vector<DirectoryEntry>>& folder) {
  std::vector<std::uint64_t> out;
  const std::optional<DbPath> directory = database.containing_directory();
  if (directory) {
    if (auto listed = vfs.list_directory(*directory)) {
      const std::string own = segment::file_name_of(database);
      for (const DirectoryEntry& entry : *listed)
        if (std::optional<std::uint64_t> seq = segment::sequence_of_segment_name(own, entry.name); seq && *seq > after)
          out.push_back(*seq);
      std::sort(out.begin(), out.end());
      folder = std::move(*listed);
      return out;
    }
  }
  for (std::uint64_t seq = after + 1;; ++seq) {
    auto exists = vfs.access(writer::segment_path(database, std::nullopt, seq), AccessKind::Exists);
    if (!exists || !*exists) break;
    out.push_back(seq);
  }
  return out;
}

// Whether a segment of this database lies past the end of the chain, however
// many sequences are missing before it: the writer syncs a segment before it
// opens the next, so one that follows proves everything before it was
// durable.
// Answers the sequence of the first such segment.
Result<std::optional<std::uint64_t>> a_segment_follows(Vfs& vfs, const DbPath& database, const RecoveryStart& start,
                                                      const ChainEnd& end,
                                                      std::optional<std::vector<DirectoryEntry>>& folder) {
  if (end.why == ChainEnd::Why::Gap) return std::optional<std::uint64_t>(end.sequence);
  QV_TRY(std::vector<std::uint64_t> later, segments_above(vfs, database, end.sequence, folder));
  for (std::uint64_t seq : later) {
    auto file = vfs.open(writer::segment_path(database, std::nullopt, seq),
                         OpenOptions{.kind = FileKind::Wal, .read_only = true});
    if (!file) return fail(file.error().into_db_error());
    QV_TRY(Examined examined, usable_header(**file, start, seq));
    if (examined.usable) return std::optional<std::uint64_t>(seq);
  }
  return std::optional<std::uint64_t>();
}

// The bytes of a collected segment; none when the file has become shorter.
Result<bool> read_body(Collected& c, ByteVec& out) {
  out.resize(c.length);
  if (auto r = c.file->read_exact_at(c.data_offset, out); !r) {
    if (is_short_read(r.error())) return false;
    return fail(r.error().into_db_error());
  }
  return true;
}

bool all_zero(ByteSpan bytes) {
  for (std::uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

struct Scan {
  std::set<std::uint64_t> committed, aborted, seen;
  // Where each transaction of `seen` logged its first record: lsn, segment sequence.
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> first_record;
  // Transactions that logged something other than page images.
  std::set<std::uint64_t> changed;
  std::uint64_t position = 0;
  std::size_t stop_segment = 0;  // index of the segment the scan stopped in
  // The segment whose bytes the scan's buffer still holds whole, read last.
  std::optional<std::size_t> held;
};

// Phase 2: the end of the valid log and what the records say. `data` is
// left holding the last segment read (Scan::held), for the redo to take.
Result<Scan> scan(std::vector<Collected>& chain, const RecoveryStart& start, RecoveryOutcome& out, ByteVec& data) {
  Scan s;
  s.position = start.start_lsn;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    Collected& c = chain[i];
    s.held.reset();
    QV_TRY(bool whole, read_body(c, data));
    if (!whole) {
      chain.resize(i);  // the file shrank under us: the chain ends before it
      break;
    }
    s.held = i;
    if (i > 0 && s.position < c.data_lsn) {
      // The segment before ended in zeros where records should be: the next
      // one starts past them.
      out.stop = "segment " + std::to_string(chain[i - 1].sequence) + ": the records stop at lsn " +
                 std::to_string(s.position) + " and zero bytes follow up to segment " + std::to_string(c.sequence) +
                 ", which starts at lsn " + std::to_string(c.data_lsn);
      s.stop_segment = i - 1;
      return s;
    }
    out.end_sequence = c.sequence;
    if (s.position < c.data_lsn) s.position = c.data_lsn;
    std::uint64_t offset = s.position - c.data_lsn;
    if (offset > data.size()) {
      out.stop = "segment " + std::to_string(c.sequence) + ": a record claims " +
                 std::to_string(offset - data.size()) + " bytes past the end of the segment";
      s.stop_segment = i;
      return s;
    }
    for (;;) {
      ByteSpan rest = ByteSpan(data).subspan(offset);
      auto decoded = Record::decode(rest);
      if (!decoded) {
        std::string detail(decoded.error().detail());
        out.stop = "segment " + std::to_string(c.sequence) + " at lsn " + std::to_string(s.position) + ": " +
                   (detail.empty() ? std::string("damaged") : detail);
        s.stop_segment = i;
        return s;
      }
      if (!decoded->has_value()) {
        if (all_zero(rest)) break;
        out.stop = "segment " + std::to_string(c.sequence) + ": the records stop " + std::to_string(rest.size()) +
                   " bytes before its end and more bytes follow the gap";
        s.stop_segment = i;
        return s;
      }
      const Record& r = **decoded;
      if (r.lsn != s.position) {
        out.stop = "segment " + std::to_string(c.sequence) + " at offset " + std::to_string(offset) +
                   ": a record says lsn " + std::to_string(r.lsn) + " and sits at " + std::to_string(s.position);
        s.stop_segment = i;
        return s;
      }
      ++out.records_scanned;
      out.highest_txn = std::max(out.highest_txn, r.txn);
      if (const auto* commit = std::get_if<Commit>(&r.body)) {
        if (!start.ignored_commits.contains(r.txn)) s.committed.insert(r.txn);
        out.highest_commit = std::max(out.highest_commit, commit->value);
      } else if (std::holds_alternative<Abort>(r.body)) {
        s.aborted.insert(r.txn);
      } else if (const auto* cp = std::get_if<Checkpoint>(&r.body)) {
        out.checkpoint = std::make_pair(cp->redo_lsn, cp->reserved);
        out.highest_commit = std::max(out.highest_commit, cp->reserved);
      } else if (r.txn != 0) {
        if (s.seen.insert(r.txn).second) s.first_record.emplace(r.txn, std::make_pair(r.lsn, c.sequence));
        if (!std::holds_alternative<PageImage>(r.body)) s.changed.insert(r.txn);
      }
      s.position += r.length;
      offset += r.length;
    }
  }
  s.stop_segment = chain.size();
  return s;
}

// Whether a whole record after the damage in the segment the scan stopped in
// was appended behind a durable point past the damage: then the damaged bytes
// had been synced, and the damage is no torn tail. Records lie at multiples
// of 8 bytes from the segment's start.
Result<bool> written_behind_the_damage(Collected& c, std::uint64_t damaged_at) {
  ByteVec data;
  QV_TRY(bool whole, read_body(c, data));
  if (!whole || damaged_at < c.data_lsn) return false;
  for (std::uint64_t offset = damaged_at - c.data_lsn + 8; offset + record::kHeaderSize <= data.size(); offset += 8) {
    auto decoded = Record::decode(ByteSpan(data).subspan(offset));
    if (!decoded || !decoded->has_value()) continue;
    const Record& r = **decoded;
    if (r.lsn == c.data_lsn + offset && r.durable > damaged_at) return true;
  }
  return false;
}

// Whether the segment at the chain's end, whose header is damaged, holds a
// whole record of this log's stream (at or past where the chain ends)
// appended behind a durable point past that end: then it was synced, and it
// is no torn tail either.
Result<bool> unreadable_segment_was_durable(Vfs& vfs, const DbPath& database, const ChainEnd& end,
                                            std::uint64_t chain_end) {
  auto file = vfs.open(writer::segment_path(database, std::nullopt, end.sequence),
                       OpenOptions{.kind = FileKind::Wal, .read_only = true});
  if (!file) return false;
  auto size = (*file)->file_size();
  if (!size || *size <= segment::kHeaderSize) return false;
  ByteVec data(*size);
  if (!(*file)->read_exact_at(0, data)) return false;
  // A whole header of another database or sequence: the file is not this
  // log's, whatever its records say.
  if (SegmentHeader::decode(ByteSpan(data).first(segment::kHeaderSize))) return false;
  for (std::uint64_t offset = segment::kHeaderSize; offset + record::kHeaderSize <= data.size(); offset += 8) {
    auto decoded = Record::decode(ByteSpan(data).subspan(offset));
    if (!decoded || !decoded->has_value()) continue;
    const Record& r = **decoded;
    // Records lie one after the other from the header on, so each tells
    // where the segment's data begins: a durable point no further than that
    // says nothing of this segment was synced (a new log's first records
    // carry the lsn it began at).
    const std::uint64_t segment_start = r.lsn - std::min<std::uint64_t>(r.lsn, offset - segment::kHeaderSize);
    if (r.lsn >= chain_end && r.durable > std::max(chain_end, segment_start)) return true;
  }
  return false;
}

// The segment before the end of the chain, when its header records that the
// segment where the chain ends was begun: the last one of the chain, or, for
// a chain that finds not even its first segment, the one before that, when
// it is still there.
Result<std::optional<std::uint64_t>> claimed_by_the_one_before(Vfs& vfs, const DbPath& database, const Chain& chain,
                                                               const RecoveryStart& start) {
  const std::uint64_t before = chain.end.sequence - 1;
  if (!chain.segments.empty()) {
    const Collected& last = chain.segments.back();
    if (last.sequence == before && segment::records_successor(*last.file)) return std::optional<std::uint64_t>(before);
    return std::optional<std::uint64_t>();
  }
  if (before == 0) return std::optional<std::uint64_t>();
  const DbPath path = writer::segment_path(database, std::nullopt, before);
  auto exists = vfs.access(path, AccessKind::Exists);
  if (!exists || !*exists) return std::optional<std::uint64_t>();
  auto file = vfs.open(path, OpenOptions{.kind = FileKind::Wal, .read_only = true});
  if (!file) return std::optional<std::uint64_t>();
  QV_TRY(Examined examined, usable_header(**file, start, before));
  if (examined.usable && segment::records_successor(**file)) return std::optional<std::uint64_t>(before);
  return std::optional<std::uint64_t>();
}

// Only a torn tail of the newest segment may be cut. The writer syncs a
// segment before it opens the next one, so damage with a segment of this
// database after it (in the chain, or beyond a missing, unusable or truncated
// one) was durable; so is damage below pages the data file already holds.
// Such damage fails recovery before anything is cut.
Result<void> refuse_cutting_durable_work(Vfs& vfs, const DbPath& database, Chain& chain, const Scan& s,
                                         const RecoveryStart& start, RecoveryOutcome& out) {
  std::vector<Collected>& segments = chain.segments;
  const ChainEnd& end = chain.end;
  if (out.stop && s.stop_segment < segments.size()) {
    bool durable_after = s.stop_segment + 1 < segments.size() || s.position < start.high_water_lsn;
    if (!durable_after) {
      QV_TRY(std::optional<std::uint64_t> later, a_segment_follows(vfs, database, start, end, out.folder));
      durable_after = later.has_value();
    }
    if (!durable_after) {
      QV_TRY(durable_after, written_behind_the_damage(segments[s.stop_segment], s.position));
    }
    const Collected& damaged = segments[s.stop_segment];
    const std::uint64_t offset = segment::kHeaderSize + (s.position - damaged.first_lsn);
    if (!durable_after && segment::records_successor(*damaged.file))
      return fail(corrupt("the log is damaged in segment " + std::to_string(damaged.sequence) + " at offset " +
                          std::to_string(offset) + " (" + *out.stop + ") and the segment records that segment " +
                          std::to_string(damaged.sequence + 1) +
                          " was begun after all of it was synced, so it is not a torn tail: recovery cuts nothing"));
    if (!durable_after) return {};
    return fail(corrupt("the log is damaged in segment " + std::to_string(damaged.sequence) + " at offset " +
                        std::to_string(offset) + " (" + *out.stop +
                        ") and durable records follow it, so it is not a torn tail: recovery cuts nothing"));
  }
  if (!out.stop && s.position < start.high_water_lsn)
    return fail(corrupt("the log ends at lsn " + std::to_string(s.position) + ", before lsn " +
                        std::to_string(start.high_water_lsn) +
                        " that the database file was written behind, so durable records are lost: recovery cuts "
                        "nothing"));
  QV_TRY(std::optional<std::uint64_t> follower, a_segment_follows(vfs, database, start, end, out.folder));
  const bool follows = follower.has_value();
  if (!follows && end.why == ChainEnd::Why::Unusable) {
    QV_TRY(bool durable, unreadable_segment_was_durable(vfs, database, end, s.position));
    if (durable)
      return fail(corrupt("segment " + std::to_string(end.sequence) + " of the log cannot be read (" + end.detail +
                          ") and holds records written after the log was synced past its start, so durable "
                          "records are lost: recovery cuts nothing"));
  }
  if (!follows && end.why != ChainEnd::Why::Gap) {
    QV_TRY(std::optional<std::uint64_t> claimed_by, claimed_by_the_one_before(vfs, database, chain, start));
    if (claimed_by) {
      const std::string state =
          end.why == ChainEnd::Why::Missing ? "is missing" : "cannot be read (" + end.detail + ")";
      return fail(corrupt("segment " + std::to_string(end.sequence) + " of the log " + state + " and segment " +
                          std::to_string(*claimed_by) +
                          " records that it was begun, so it was taken away or replaced, and the records written "
                          "in it are lost: recovery cuts nothing"));
    }
  }
  if (!follows) return {};
  const std::string seq = std::to_string(end.sequence);
  const std::string lost = "so durable records are lost: recovery cuts nothing";
  switch (end.why) {
    case ChainEnd::Why::Missing:
      return fail(corrupt("segment " + seq + " of the log is missing and segment " + std::to_string(*follower) +
                          " follows it, " + lost));
    case ChainEnd::Why::Unusable:
      return fail(corrupt("segment " + seq + " of the log cannot be read (" + end.detail + ") and segment " +
                          std::to_string(*follower) + " follows it, " + lost));
    case ChainEnd::Why::Gap:
      return fail(corrupt("segment " + seq + " of the log does not follow on from the one before (" + end.detail +
                          "), " + lost));
  }
  return {};
}

// A transaction that rolled back logged its restores as records of its own
// before its Abort, and later records may rest on the pages it changed (the
// splits, merges and compactions its rollback did not undo): its records are
// redone like a committed one's, restores included, which repeats on every
// page exactly what happened to it. Only a transaction cut off before its
// Commit or Abort is skipped: nothing after it was written against its pages.
bool is_redone(const Record& r, const Scan& s) {
  if (std::holds_alternative<Abort>(r.body) || std::holds_alternative<Padding>(r.body)) return false;
  if (r.txn != 0 && !std::holds_alternative<Checkpoint>(r.body))
    return s.committed.contains(r.txn) || s.aborted.contains(r.txn);
  return true;
}

// Pages the data file holds damaged (a write torn by a power cut): the log
// gives such a page back whole from its next image on, so the records before
// that image are not handed over, and the image is, whatever the page holds.
// A damaged page the log never gives whole fails recovery with its own error.
class DamagedPages {
 public:
  // Whether the record is needed on the page, whose stamp could not be read.
  bool needs(std::uint64_t page, const Record& record, DbError error) {
    if (record.whole_pages().holds(page)) return true;
    for (const auto& [p, e] : waiting_)
      if (p == page) return false;
    waiting_.emplace_back(page, std::move(error));
    return false;
  }
  // The record was redone: the pages it gave whole are sound again, and a
  // page it gave back to the free map is needed by nothing before it. Such a
  // page may well be torn: a page freed by a committed transaction is written
  // again by whoever takes it next, and what that write tore is dead bytes
  // until a later record gives the page whole.
  void redone(const Record& record) {
    const RecordPages whole = record.whole_pages();
    const auto* freed = std::get_if<PageFreed>(&record.body);
    std::erase_if(waiting_, [&](const auto& entry) {
      return whole.holds(entry.first) || (freed != nullptr && freed->page == entry.first);
    });
  }
  Result<void> finish() {
    if (waiting_.empty()) return {};
    return fail(std::move(waiting_.front().second));
  }

 private:
  std::vector<std::pair<std::uint64_t, DbError>> waiting_;
};

// Whether the record, one the replay considers, changes what the trees use:
// anything but a whole page image, a commit, a checkpoint or a note.
bool changes_the_trees(const Record& r) {
  return !std::holds_alternative<PageImage>(r.body) && !std::holds_alternative<Commit>(r.body) &&
         !std::holds_alternative<Checkpoint>(r.body) && !std::holds_alternative<Note>(r.body);
}

// Phase 3: hand every record of a finished transaction a page still needs to
// the target. `held` is the scan's buffer, holding segment Scan::held whole:
// the bytes the scan read under the same lock, taken as they are.
Result<void> redo_all(std::vector<Collected>& chain, const RecoveryStart& start, const Scan& s, Redo& target,
                      RecoveryOutcome& out, const ByteVec& held) {
  std::uint64_t position = start.start_lsn;
  ByteVec read;
  std::vector<bool> needs;
  DamagedPages damaged;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    Collected& c = chain[i];
    position = std::max(position, c.data_lsn);
    if (position >= out.end_lsn) break;
    if (s.held != i) {
      QV_TRY(bool whole, read_body(c, read));
      if (!whole) return fail(corrupt("segment " + std::to_string(c.sequence) + " shrank during recovery"));
    }
    const ByteVec& data = s.held == i ? held : read;
    std::uint64_t offset = position - c.data_lsn;
    while (position < out.end_lsn && offset < data.size()) {
      QV_TRY(auto decoded, Record::decode(ByteSpan(data).subspan(offset)));
      if (!decoded) break;
      const Record& r = *decoded;
      position += r.length;
      offset += r.length;
      if (!is_redone(r, s)) continue;
      target.considered(r);
      if (changes_the_trees(r)) out.redoes_only_images = false;
      const RecordPages pages = r.pages();
      needs.assign(pages.count, false);
      bool any = pages.count == 0;
      for (std::size_t k = 0; k < pages.count; ++k) {
        auto read = target.page_lsn(pages.pages[k]);
        if (!read && read.error().code() == PrimaryCode::Corrupt) {
          needs[k] = damaged.needs(pages.pages[k], r, std::move(read).error());
          any = any || needs[k];
          continue;
        }
        QV_TRY(auto stamp, std::move(read));
        if (stamp && *stamp >= out.end_lsn)
          return fail(corrupt("page " + std::to_string(pages.pages[k]) + " carries lsn " + std::to_string(*stamp) +
                              ", which is at or above the log's end " + std::to_string(out.end_lsn) +
                              ": the file was stamped by a log stream this database no longer has, so replaying "
                              "under the page-LSN rule would discard the records for that page silently"));
        needs[k] = !stamp || *stamp < r.lsn;
        any = any || needs[k];
      }
      if (!any) continue;
      QV_TRY_VOID(target.redo(r, needs));
      damaged.redone(r);
      ++out.records_applied;
      if (std::holds_alternative<Note>(r.body)) out.note_applied = true;
    }
  }
  return damaged.finish();
}

// The records a recovery read may have come from the page cache alone: a
// process killed under synchronous NORMAL leaves its unsynced log there, and a
// power cut later takes it from each file on its own, the tail of one segment
// while a later one stays. The opener about to build on them (appending past
// them with their end as its durable point, folding them into the file,
// starting a new segment after them) first makes them durable, segment by
// segment in order, so that nothing past them outlives them.
Result<void> make_read_records_durable(std::vector<Collected>& chain, std::uint64_t end_lsn) {
  for (Collected& c : chain) {
    if (c.first_lsn >= end_lsn && &c != &chain.front()) break;
    if (!c.writable || c.length == 0) continue;
    if (auto r = c.file->sync(0); !r) return fail(r.error().into_db_error());
  }
  return {};
}

}  // namespace

namespace recover {

Result<RecoveryOutcome> recover_keeping(Vfs& vfs, const DbPath& database, RecoveryStart start, Redo& target,
                                        bool keep) {
  RecoveryOutcome out;
  out.highest_commit = start.highest_commit;
  out.end_sequence = std::max<std::uint64_t>(start.start_sequence, 1);
  QV_TRY(Chain collected, collect_chain(vfs, database, start, keep));
  std::vector<Collected>& chain = collected.segments;
  ByteVec held;
  QV_TRY(Scan s, scan(chain, start, out, held));
  out.end_lsn = s.position;
  QV_TRY_VOID(refuse_cutting_durable_work(vfs, database, collected, s, start, out));
  out.transactions_committed = s.committed.size();
  for (std::uint64_t txn : s.committed)
    if (!s.changed.contains(txn)) ++out.image_only_commits;
  for (std::uint64_t txn : s.seen) {
    if (s.committed.contains(txn) || s.aborted.contains(txn)) continue;
    ++out.transactions_discarded;
    const std::pair<std::uint64_t, std::uint64_t>& first = s.first_record.at(txn);
    if (!out.unfinished_from || first.first < out.unfinished_from->first) out.unfinished_from = first;
  }
  // Before anything is redone: a page the replay evicts may reach the data
  // file stamped with the records' lsns.
  if (keep) QV_TRY_VOID(make_read_records_durable(chain, out.end_lsn));
  QV_TRY_VOID(redo_all(chain, start, s, target, out, held));
  if (keep && !chain.empty()) {
    Collected& last = chain.back();
    out.kept = KeptSegment{std::move(last.file), last.sequence, last.writable};
  }
  target.replayed(out);
  return out;
}

Result<RecoveryOutcome> recover(Vfs& vfs, const DbPath& database, RecoveryStart start, Redo& target) {
  return recover_keeping(vfs, database, std::move(start), target, false);
}

Result<RecoveryOutcome> inspect(Vfs& vfs, const DbPath& database, RecoveryStart start) {
  DryRun dry;
  return recover_keeping(vfs, database, std::move(start), dry, false);
}

Result<void> truncate_after(Vfs& vfs, const DbPath& database, const RecoveryOutcome& outcome) {
  const std::uint64_t end_seq = std::max<std::uint64_t>(outcome.end_sequence, 1);
  if (auto file = vfs.open(writer::segment_path(database, std::nullopt, end_seq),
                           OpenOptions{.kind = FileKind::Wal, .create = true})) {
    ByteVec header_bytes(segment::kHeaderSize);
    if ((*file)->read_exact_at(0, header_bytes)) {
      if (auto header = SegmentHeader::decode(header_bytes)) {
        const std::uint64_t keep =
            segment::kHeaderSize + (outcome.end_lsn > header->first_lsn ? outcome.end_lsn - header->first_lsn : 0);
        if (auto r = (*file)->truncate(keep); !r) return fail(r.error().into_db_error());
        if (auto r = (*file)->sync(0); !r) return fail(r.error().into_db_error());
      }
    }
  }
  // The segments right after the cut go; one past a gap is no part of this
  // chain (a durable one there was refused before the cut) and stays, reported
  // as stray.
  for (std::uint64_t seq = end_seq + 1;; ++seq) {
    const DbPath path = writer::segment_path(database, std::nullopt, seq);
    auto exists = vfs.access(path, AccessKind::Exists);
    if (!exists || !*exists) break;
    (void)vfs.delete_file(path, false);
  }
  // The cut and the removals last only once the directory says so.
  if (const std::optional<DbPath> directory = database.containing_directory()) {
    auto synced = vfs.sync_directory(*directory);
    if (!synced && synced.error().code != code::kCantOpen) return fail(synced.error().into_db_error());
  }
  return {};
}

}  // namespace recover
}  // namespace qv::wal
