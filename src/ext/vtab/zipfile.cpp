/*
 * Converts between zip archives and lists of members, and exposes such a list as a writable table.
 * read_archive walks the central directory and write_archive builds a whole new archive in memory.
 * The table loads its file on the first change, edits a list of slots shared with its cursors, and
 * on sync writes the archive under a temporary name and renames it over the target. A second,
 * committed copy of the slots lets a rollback undo the edits. Where both locks are held, the state
 * lock is taken before the members lock, and that order must be kept.
 */
#include "ext/vtab/zipfile.h"

#include "ext/vtab/argument_text.h"

#include <algorithm>

#include "base/checksum.h"
#include "base/deflate.h"
#include "vfs/confine.h"
#include "scalar/datetime_functions.h"
#include "scalar/json/convert.h"
#include "scalar/json/utf8.h"

namespace qv::zipfile {

namespace {

// Octal mode of a regular file with permissions rw-r--r--, used when an archive records no mode.
constexpr std::int64_t kRegularFile = 0100644;
// The largest number a four-byte size or offset field can hold; anything above it would need ZIP64
// records.
constexpr std::uint64_t kFieldLimit = 0xFFFFFFFFull;

DbError zip_error(std::string sentence) { return DbError::detailed(code::kMisuse, std::move(sentence)); }

// Reads a little-endian number from its highest byte down, so 34 12 gives 0x1234. Bytes past the
// end count as zero, which lets read_archive probe headers near the end of a short blob: a cut-off
// signature simply fails to match.
std::uint32_t read_le(ByteSpan b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) {
    const std::size_t k = at + static_cast<std::size_t>(i);
    v = (v << 8) | (k < b.size() ? b[k] : 0);
  }
  return v;
}

// Writes the low bytes of v, lowest first, and silently drops the rest, so a caller must check
// that the value fits its field.
void put_le(ByteVec& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian; months past 12 not corrected).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, which puts the leap day last and lets one formula give the day
  // of the year. 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to
  // 1970-01-01, so that 1970-01-01 yields 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// The date packs seven bits of years since 1980, four of month and five of day; the time packs
// hours, minutes and two-second units. No time zone is applied. A zero month or day, as in an
// all-zero date, is read as 1, giving 1980-01-01.
std::int64_t unix_of_dos(std::uint16_t date, std::uint16_t time) {
  const std::int64_t year = 1980 + (date >> 9);
  std::int64_t month = (date >> 5) & 0x0F;
  std::int64_t day = date & 0x1F;
  if (month == 0) month = 1;
  if (day == 0) day = 1;
  const std::int64_t seconds = (time >> 11) * 3600 + ((time >> 5) & 0x3F) * 60 + 2 * (time & 0x1F);
  return days_from_civil(year, month, day) * 86400 + seconds;
}

std::pair<std::uint16_t, std::uint16_t> dos_of_unix(std::int64_t mtime) {
  std::int64_t day = mtime / 86400;
  // Division truncates toward zero, so a negative time inside a day must move down one: -1 becomes
  // day -1 and second 86399.
  if (mtime % 86400 != 0 && mtime < 0) --day;
  const std::int64_t second_of_day = mtime - 86400 * day;
  std::int64_t year = 1980, month = 1, mday = 1;
  if (const std::optional<datetime::Civil> civil = datetime::civil_of_unix_day(day)) {
    year = civil->year;
    month = civil->month;
    mday = civil->day;
  }
  // The year field holds seven bits, so years are held to 1980 through 2107; an mtime of 0 is
  // therefore written as 1980-01-01.
  const std::int64_t y = std::clamp<std::int64_t>(year - 1980, 0, 127);
  const auto date = static_cast<std::uint16_t>((y << 9) | (month << 5) | mday);
  const std::int64_t hour = second_of_day / 3600, minute = second_of_day / 60 % 60, second = second_of_day % 60;
  // Seconds are halved to fit five bits, so an odd second comes back one lower: 57 is stored as 28
  // and read as 56.
  const auto time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second >> 1));
  return {date, time};
}

// Finds the end record, then follows the central directory it points to. A blob without an end
// record is an error, while a directory that breaks off yields the members read up to there.
Result<std::vector<ZipMember>> read_archive(ByteSpan b) {
  const std::size_t n = b.size();
  if (n < 22) return fail(zip_error("zipfile: this is not a zip archive"));
  std::optional<std::size_t> end;
  // The end record is 22 bytes plus a comment of up to 65535, so its signature cannot start
  // earlier than this.
  const std::size_t lowest = n - 22 > 65535 ? n - 22 - 65535 : 0;
  // Searches backwards from the last possible position, so the record nearest the end wins. The
  // decrement inside the test lets the loop visit index 0 without an unsigned underflow in the
  // body.
  for (std::size_t at = n - 22 + 1; at-- > lowest;) {
    if (read_le(b, at, 4) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (!end) return fail(zip_error("zipfile: this is not a zip archive"));
  const std::uint32_t count = read_le(b, *end + 10, 2);
  std::size_t at = read_le(b, *end + 16, 4);
  std::vector<ZipMember> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (read_le(b, at, 4) != 0x02014b50) break;
    ZipMember m;
    m.method = read_le(b, at + 10, 2);
    const auto time = static_cast<std::uint16_t>(read_le(b, at + 12, 2));
    const auto date = static_cast<std::uint16_t>(read_le(b, at + 14, 2));
    const std::uint32_t compressed = read_le(b, at + 20, 4);
    m.size = read_le(b, at + 24, 4);
    const std::uint32_t name_length = read_le(b, at + 28, 2);
    const std::uint32_t extra_length = read_le(b, at + 30, 2);
    const std::uint32_t comment_length = read_le(b, at + 32, 2);
    // These two bytes are the upper half of the external attributes, where write_archive puts the
    // mode.
    const std::uint32_t attributes = read_le(b, at + 40, 2);
    const std::uint64_t local = read_le(b, at + 42, 4);
    if (at + 46 + name_length <= n) {
      m.name = json::utf8::repair(
          std::string_view(reinterpret_cast<const char*>(b.data()) + at + 46, name_length));
    }
    // The data position comes from the lengths in the local header, since its extra field may
    // differ in length from the one in the directory.
    const std::uint64_t data = local + 30 + read_le(b, local + 26, 2) + read_le(b, local + 28, 2);
    if (data + compressed <= n) m.stored.assign(b.begin() + static_cast<std::ptrdiff_t>(data),
                                                b.begin() + static_cast<std::ptrdiff_t>(data + compressed));
    m.mode = attributes == 0 ? kRegularFile : attributes;
    m.mtime = unix_of_dos(date, time);
    out.push_back(std::move(m));
    at += 46 + name_length + extra_length + comment_length;
  }
  return out;
}

// Fills two buffers in one pass: local headers with their data, and the directory entries that
// refer back to them. The directory is appended last, when its offset is known.
Result<ByteVec> write_archive(const std::vector<ZipMember>& members) {
  if (members.size() > 0xFFFF) return fail(zip_error("zipfile: an archive holds at most 65535 members"));
  ByteVec out;
  ByteVec directory;
  for (const ZipMember& m : members) {
    if (m.name.size() > 0xFFFF) return fail(zip_error("zipfile: a member name is longer than 65535 bytes"));
    // A negative size turns into a huge unsigned number in the cast and is refused here too.
    if (m.stored.size() > kFieldLimit || static_cast<std::uint64_t>(m.size) > kFieldLimit || out.size() > kFieldLimit) {
      return fail(zip_error("zipfile: " + m.name + " does not fit an archive without ZIP64 records"));
    }
    // Taken before the header is written, because the directory entry must point at the start of
    // the local header.
    const std::size_t offset = out.size();
    std::uint32_t crc = 0;
    if (m.method == 8) {
      // The checksum covers the uncompressed bytes, so a deflated member is unpacked first; one
      // that does not inflate makes the whole write fail.
      QV_TRY(const std::vector<std::uint8_t> plain, deflate::inflate(m.stored, static_cast<std::size_t>(m.size)));
      crc = checksum::crc32(plain);
    } else {
      crc = checksum::crc32(m.stored);
    }
    const auto [date, time] = dos_of_unix(m.mtime);
    put_le(out, 0x04034b50, 4);
    put_le(out, 20, 2);
    put_le(out, 0, 2);
    put_le(out, static_cast<std::uint64_t>(m.method), 2);
    put_le(out, time, 2);
    put_le(out, date, 2);
    put_le(out, crc, 4);
    put_le(out, m.stored.size(), 4);
    put_le(out, static_cast<std::uint64_t>(m.size), 4);
    put_le(out, m.name.size(), 2);
    // No extra field is written, so the data follows the name directly.
    put_le(out, 0, 2);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), m.stored.begin(), m.stored.end());

    put_le(directory, 0x02014b50, 4);
    put_le(directory, 798, 2);
    put_le(directory, 20, 2);
    put_le(directory, 0, 2);
    put_le(directory, static_cast<std::uint64_t>(m.method), 2);
    put_le(directory, time, 2);
    put_le(directory, date, 2);
    put_le(directory, crc, 4);
    put_le(directory, m.stored.size(), 4);
    put_le(directory, static_cast<std::uint64_t>(m.size), 4);
    put_le(directory, m.name.size(), 2);
    // Four empty fields: extra length, comment length, disk number and internal attributes.
    put_le(directory, 0, 2);
    put_le(directory, 0, 2);
    put_le(directory, 0, 2);
    put_le(directory, 0, 2);
    // The low 16 bits of the mode go into the upper half of the attributes: 0100644 is 0x81A4 and
    // is stored as 0x81A40000.
    put_le(directory, (static_cast<std::uint64_t>(m.mode) & 0xFFFF) << 16, 4);
    put_le(directory, offset, 4);
    directory.insert(directory.end(), m.name.begin(), m.name.end());
  }
  // The check inside the loop runs before each member is added, so the size after the last one is
  // tested here; the directory offset must fit four bytes.
  if (out.size() > kFieldLimit) return fail(zip_error("zipfile: the archive does not fit without ZIP64 records"));
  const std::size_t directory_offset = out.size();
  out.insert(out.end(), directory.begin(), directory.end());
  // The end record carries no comment and is exactly 22 bytes, so read_archive finds it at its
  // first probe.
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 2);
  put_le(out, 0, 2);
  put_le(out, members.size(), 2);
  put_le(out, members.size(), 2);
  put_le(out, directory.size(), 4);
  put_le(out, directory_offset, 4);
  put_le(out, 0, 2);
  return out;
}

}  // namespace qv::zipfile

namespace qv::vtab {

namespace {

using zipfile::ZipMember;

DbError zip_error(std::string sentence) { return DbError::detailed(code::kMisuse, std::move(sentence)); }
DbError members_poisoned() { return zip_error("zipfile: the archive's members are poisoned"); }

// The whole file; none when it does not exist; an error when it exists but cannot be read.
Result<std::optional<ByteVec>> read_file(Vfs& vfs, const std::string& path, bool missing_is_none) {
  const DbPath at = DbPath::from(path);
  // Only a definite answer that the file is absent gives none. If the query itself fails, the open
  // below decides, so trouble with the file system is not mistaken for a new archive.
  if (missing_is_none) {
    auto exists = vfs.access(at, AccessKind::Exists);
    if (exists && !*exists) return std::optional<ByteVec>{};
  }
  auto file = vfs.open(at, OpenOptions{FileKind::Transient, false, true, false, false});
  // A confinement refusal keeps its own error; other failures share one message that names the
  // path.
  if (!file && confine::holds_refusal(file.error().message)) return fail(file.error().into_db_error());
  if (!file) return fail(zip_error("zipfile: cannot open file: " + path));
  auto size = (*file)->file_size();
  if (!size) return fail(zip_error("zipfile: cannot open file: " + path));
  ByteVec bytes;
  // An empty file skips the read and gives an empty blob, which read_archive then refuses as too
  // short.
  if (*size > 0 && !(*file)->read_exact_into(0, bytes, *size)) return fail(zip_error("zipfile: cannot open file: " + path));
  bytes.resize(static_cast<std::size_t>(*size));
  return std::optional<ByteVec>(std::move(bytes));
}

// Gives each member a slot at its own position. Later removals empty a slot instead of erasing it,
// so the integer keys of the other members stay valid.
std::vector<std::optional<ZipMember>> slots_of(std::vector<ZipMember> members) {
  std::vector<std::optional<ZipMember>> out;
  for (ZipMember& m : members) out.emplace_back(std::move(m));
  return out;
}

// Empties each slot with this name, as an archive that was read may hold a name more than once.
void remove_named(std::vector<std::optional<ZipMember>>& slots, std::string_view name) {
  for (std::optional<ZipMember>& slot : slots) {
    if (slot && slot->name == name) slot.reset();
  }
}

// Removes what a row key names: the member at that position for an integer,
// the members of that name for a text or blob.
void remove_keyed(std::vector<std::optional<ZipMember>>& slots, const Value& key) {
  // An integer outside the list removes nothing and is not an error.
  if (key.is_integer()) {
    if (key.as_integer() >= 0 && static_cast<std::uint64_t>(key.as_integer()) < slots.size()) {
      slots[static_cast<std::size_t>(key.as_integer())].reset();
    }
    return;
  }
  remove_named(slots, key.has_bytes() ? argument_text(key) : std::string());
}

// Builds a member from a row in declared column order, using name, mode, mtime and data. The sz,
// rawdata and method values of the row are ignored, because they are derived from the data. A mode
// or mtime that is not an integer falls back to its default.
Result<ZipMember> member_of(const std::vector<Value>& values) {
  if (values.empty() || !values[0].has_bytes()) return fail(zip_error("zipfile: a member needs a name"));
  ZipMember m;
  m.name = argument_text(values[0]);
  if (m.name.size() > 0xFFFF) return fail(zip_error("zipfile: a member name is longer than 65535 bytes"));
  m.mode = values.size() > 1 && values[1].is_integer() ? values[1].as_integer() : 0100644;
  m.mtime = values.size() > 2 && values[2].is_integer() ? values[2].as_integer() : 0;
  ByteVec data;
  if (values.size() >= 6 && values[5].has_bytes()) {
    if (values[5].is_text()) {
      const std::string utf8 = json::text_of(values[5]);
      data.assign(utf8.begin(), utf8.end());
    } else {
      data.assign(values[5].span().begin(), values[5].span().end());
    }
  }
  if (data.size() > 0xFFFFFFFFull) return fail(zip_error("zipfile: " + m.name + " does not fit an archive without ZIP64 records"));
  std::vector<std::uint8_t> packed = deflate::deflate(data);
  // The size must be taken before the data is moved into the member below.
  m.size = static_cast<std::int64_t>(data.size());
  // Compression is kept only if it saves space; otherwise, as with empty data, the bytes are
  // stored plainly under method 0.
  if (packed.size() < data.size()) {
    m.stored = std::move(packed);
    m.method = 8;
  } else {
    m.stored = std::move(data);
    m.method = 0;
  }
  return m;
}

}  // namespace

Result<std::unique_ptr<VirtualTable>> ZipFileModule::connect(const ModuleArguments& arguments, bool) const {
  std::optional<std::string> path;
  if (!arguments.arguments.empty()) {
    std::string decoded = json::utf8::repair(arguments.arguments[0]);
    std::string_view p = trim_unicode_space(decoded);
    // Strips one pair of matching quotes, so 'a.zip' becomes a.zip. With no argument at all the
    // path stays unset, and sync then writes nothing.
    if (p.size() >= 2 && p.front() == p.back() && (p.front() == '"' || p.front() == '`' || p.front() == '\'')) {
      p = p.substr(1, p.size() - 2);
    }
    path = std::string(p);
  }
  return std::unique_ptr<VirtualTable>(std::make_unique<ZipFileTable>(vfs_, std::move(path)));
}

ZipFileTable::ZipFileTable(std::shared_ptr<Vfs> vfs, std::optional<std::string> path)
    : vfs_(std::move(vfs)), path_(std::move(path)), members_(std::make_shared<Guarded<ZipMembers>>()) {
  using sql::DeclaredColumn;
  // The order is relied on by number: member_of reads values 0, 1, 2 and 5, best_index looks for z
  // at 7, and the cursor's column switches on the same positions.
  declaration_.columns = {DeclaredColumn::visible("name"),    DeclaredColumn::visible("mode"),
                          DeclaredColumn::visible("mtime"),   DeclaredColumn::visible("sz"),
                          DeclaredColumn::visible("rawdata"), DeclaredColumn::visible("data"),
                          DeclaredColumn::visible("method"),  DeclaredColumn::hidden_column("z")};
}

Result<void> ZipFileTable::best_index(IndexQuery& query) {
  for (std::size_t i = 0; i < query.constraints.size(); ++i) {
    const IndexConstraint& c = query.constraints[i];
    // An equality on the hidden z column is handed to filter, which takes it as the path to read.
    if (c.usable && c.op == ConstraintOp::Eq && c.column == 7) query.use_constraint(i, true);
  }
  query.index_number = 0;
  query.estimated_cost = 100.0;
  query.estimated_rows = 100;
  return {};
}

Result<std::unique_ptr<VirtualCursor>> ZipFileTable::open() {
  // The cursor shares the table's member list, so its scans see changes that are not yet synced.
  return std::unique_ptr<VirtualCursor>(std::make_unique<ZipFileCursor>(vfs_, path_, members_));
}

// Reads the archive once; later calls return at the loaded flag. That flag is set last, so a load
// that failed is tried again on the next change.
Result<void> ZipFileTable::load() {
  auto state = state_.lock();
  if (state.broken()) return fail(zip_error("zipfile: the archive's state is poisoned"));
  if (state->loaded) return {};
  std::vector<std::optional<ZipMember>> slots;
  if (path_) {
    // Only a missing file starts a new archive: one that cannot be read or
    // is damaged is refused, so a commit never replaces it.
    QV_TRY(const std::optional<ByteVec> bytes, read_file(*vfs_, *path_, true));
    if (bytes) {
      QV_TRY(std::vector<ZipMember> parsed, zipfile::read_archive(*bytes));
      slots = slots_of(std::move(parsed));
    }
  }
  auto members = members_->lock();
  if (members.broken()) return fail(members_poisoned());
  // The slots are copied for the cursors first and then moved into the committed copy, so both
  // begin equal.
  members->slots = slots;
  state->committed = std::move(slots);
  state->loaded = true;
  return {};
}

Result<std::optional<std::int64_t>> ZipFileTable::update(ModuleHost&, const RowChange& change) {
  // The existing members must be in the list before it is edited, or sync would write an archive
  // holding only the new rows.
  QV_TRY_VOID(load());
  if (const auto* del = std::get_if<RowDelete>(&change)) {
    auto members = members_->lock();
    if (members.broken()) return fail(members_poisoned());
    remove_keyed(members->slots, del->rowid);
    return std::optional<std::int64_t>{};
  }
  const std::vector<Value>& values =
      std::holds_alternative<RowInsert>(change) ? std::get<RowInsert>(change).values : std::get<RowUpdate>(change).values;
  // The new member is built before anything is removed, so a row that is refused leaves the list
  // as it was.
  QV_TRY(ZipMember member, member_of(values));
  auto members = members_->lock();
  if (members.broken()) return fail(members_poisoned());
  // An update drops the old row by its key and then whatever else bears the new name, so an insert
  // under an existing name replaces it. The member goes to the end of the list and so gets a new
  // position.
  if (const auto* upd = std::get_if<RowUpdate>(&change)) remove_keyed(members->slots, upd->old_rowid);
  remove_named(members->slots, member.name);
  members->slots.emplace_back(std::move(member));
  return std::optional<std::int64_t>{};
}

Result<void> ZipFileTable::sync(ModuleHost&) {
  if (!path_) return {};
  {
    auto state = state_.lock();
    // Nothing was loaded, so nothing was changed, and the file is left alone.
    if (state.broken() || !state->loaded) return {};
  }
  std::vector<ZipMember> live;
  {
    auto members = members_->lock();
    if (members.broken()) return fail(members_poisoned());
    for (const std::optional<ZipMember>& slot : members->slots) {
      // Copies the remaining members so that the lock is not held during compression checks and
      // file writes.
      if (slot) live.push_back(*slot);
    }
  }
  // The archive is complete in memory before a file is opened, so an encoding error leaves the
  // disk unchanged.
  QV_TRY(const ByteVec bytes, zipfile::write_archive(live));
  const DbPath target = DbPath::from(*path_);
  // Under a confinement root the archive's own path is admitted first, so a
  // refusal names it rather than the file it is written under.
  if (VfsResult<void> admitted = confine::authorize(target); !admitted)
    return fail(zip_error("zipfile: cannot write " + *path_ + ": " + admitted.error().message));
  // The bytes go to a neighbouring file that replaces the target by a rename, so a failed write
  // leaves the old archive in place.
  const DbPath partial = target.with_suffix(".partial");
  {
    auto file = vfs_->open(partial, OpenOptions{FileKind::Transient, true, false, false, false});
    auto written = [&]() -> VfsResult<void> {
      if (!file) return vfs_fail(file.error());
      // A longer file left under this name would otherwise keep its tail behind the new bytes.
      QV_VTRY_VOID((*file)->truncate(0));
      QV_VTRY_VOID((*file)->write_all_at(0, bytes));
      return (*file)->sync(1);
    }();
    // Drops the file handle before the file is deleted or renamed.
    file = VfsResult<std::unique_ptr<VfsFile>>{};
    if (!written) {
      (void)vfs_->delete_file(partial, false);
      return fail(zip_error("zipfile: cannot write " + *path_ + ": " + written.error().message));
    }
  }
  if (auto renamed = vfs_->rename(partial, target); !renamed) {
    (void)vfs_->delete_file(partial, false);
    return fail(zip_error("zipfile: cannot publish " + *path_ + ": " + renamed.error().message));
  }
  // The list now is the file: gaps closed, the positions renumbered.
  std::vector<std::optional<ZipMember>> slots = slots_of(std::move(live));
  // Same lock order as load and restore; reversing it here could deadlock against them.
  auto state = state_.lock();
  auto members = members_->lock();
  if (!members.broken()) members->slots = slots;
  if (!state.broken()) state->committed = std::move(slots);
  return {};
}

// Puts the last loaded or synced slots back. They are copied, not moved, because a later rollback
// may need them again. A table that was not loaded has no edits to undo.
Result<void> ZipFileTable::restore() {
  auto state = state_.lock();
  if (state.broken() || !state->loaded) return {};
  auto members = members_->lock();
  if (members.broken()) return {};
  members->slots = state->committed;
  return {};
}

Result<void> ZipFileTable::rollback(ModuleHost&) { return restore(); }

Result<void> ZipFileTable::rollback_to(ModuleHost&, std::int32_t) { return restore(); }

// Takes its own copy of the members, each paired with its slot index, so later changes to the
// table do not disturb a running scan.
Result<void> ZipFileCursor::filter(ModuleHost&, const FilterRequest& request) {
  position_ = 0;
  members_.clear();
  std::optional<std::string> path = path_;
  if (!request.arguments.empty() && request.arguments[0].has_bytes()) path = argument_text(request.arguments[0]);
  {
    auto shared = shared_->lock();
    // The test is on the number of slots, not of live members: after every member is deleted the
    // emptied slots remain, and the scan shows no rows instead of reading the old file again.
    if (!shared.broken() && !shared->slots.empty()) {
      for (std::size_t i = 0; i < shared->slots.size(); ++i) {
        if (shared->slots[i]) members_.emplace_back(i, *shared->slots[i]);
      }
      return {};
    }
  }
  if (!path) return {};
  // Here a missing file is an error, unlike in load, where it begins a new archive.
  QV_TRY(const std::optional<ByteVec> bytes, read_file(*vfs_, *path, false));
  if (!bytes) return fail(zip_error("zipfile: cannot open file: " + *path));
  QV_TRY(std::vector<ZipMember> parsed, zipfile::read_archive(*bytes));
  for (std::size_t i = 0; i < parsed.size(); ++i) members_.emplace_back(i, std::move(parsed[i]));
  return {};
}

Result<void> ZipFileCursor::next() {
  if (position_ < SIZE_MAX) ++position_;
  return {};
}

Result<Value> ZipFileCursor::column(ModuleHost&, std::size_t index) {
  if (eof()) return Value::null();
  const ZipMember& m = members_[position_].second;
  switch (index) {
    case 0: return Value::owned_text(m.name);
    case 1: return Value::integer(m.mode);
    case 2: return Value::integer(m.mtime);
    case 3: return Value::integer(m.size);
    case 4: return Value::owned_blob(m.stored);
    case 5: {
      // Unpacking happens only when the data column is read; rawdata above returns the bytes as
      // stored.
      if (m.method != 8) return Value::owned_blob(m.stored);
      // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
      // length.
      QV_TRY(const std::vector<std::uint8_t> plain, deflate::inflate(m.stored, static_cast<std::size_t>(std::max<std::int64_t>(m.size, 0))));
      return Value::owned_blob(plain);
    }
    case 6: return Value::integer(m.method);
    default: return Value::null();
  }
}

}  // namespace qv::vtab
