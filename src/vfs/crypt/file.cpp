/*
 * Encrypts files unit by unit on top of another file system and manages the keys that open them.
 * Opening a file picks the newest of its two header slots, unlocks the data keys through state
 * shared by one CryptVfs, and returns a CryptFile that maps plain offsets to sealed units. Reads
 * open the units they touch, while writes merge the new bytes and reseal under the newest key. A
 * log also keeps a synced mark in its header, which tells a tail torn by a crash from a change to
 * synced data. Changing the key rewrites headers, not units.
 */
#include "vfs/crypt/file.h"

#include <algorithm>
#include <cstring>

#include "vfs/locks.h"
#include "vfs/os/platform.h"

namespace qv {

namespace {

using crypt::Header;
using crypt::Id16;
using crypt::SecretKey;
using crypt::UnitLayout;

VfsError not_a_db(std::string message) { return VfsError::of(code::kNotADb, std::move(message)); }

bool is_temporary(FileKind k) { return k == FileKind::TempDb || k == FileKind::Transient; }

// Tests for overflow before adding. Generations stay at the maximum instead of wrapping to 0,
// which would make the newest copy look like the oldest.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return UINT64_MAX - a < b ? UINT64_MAX : a + b; }

// The single key has position 0 in the chain, so units sealed under it carry key epoch 0.
std::shared_ptr<crypt::KeyChain> one_key(const SecretKey& key) {
  return std::make_shared<crypt::KeyChain>(crypt::DataKeys{key});
}

VfsResult<Id16> random_id() {
  Id16 id{};
  QV_TRY_VOID(platform::system_randomness(id));
  return id;
}

// A raw key passes unchecked, since the count matters only for a passphrase. unlock applies the
// same limit to the count in a header, so a key accepted here cannot produce a file that is
// refused later for its iterations.
VfsResult<void> check_iterations(const EncryptionKey& key) {
  if (key.kind() == EncryptionKey::Kind::Passphrase && key.iterations() > kMaxPbkdf2Iterations) {
    return vfs_fail(code::kMisuse, "a passphrase may ask for at most " + std::to_string(kMaxPbkdf2Iterations) +
                                       " PBKDF2 iterations, not " + std::to_string(key.iterations()));
  }
  return {};
}

// The first 8192 bytes of a file (zeros past its end); read errors leave what was read.
ByteVec first_bytes(VfsFile& f, std::uint64_t size) {
  ByteVec buf(crypt::kHeaderSize, 0);
  if (size != 0) (void)f.read_exact_at(0, buf);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// CryptVfs

CryptVfs::CryptVfs(VfsRef inner, EncryptionKey key, std::shared_ptr<crypt::Shared> shared)
    : inner_(std::move(inner)), shared_(std::move(shared)), state_{std::move(key), {}, std::nullopt} {}

VfsResult<std::shared_ptr<CryptVfs>> CryptVfs::create(VfsRef inner, EncryptionKey key) {
  // The one Shared made here goes to each file this object opens, so they draw nonces from one
  // source and count authentication failures together.
  QV_TRY(auto shared, crypt::Shared::create());
  return std::make_shared<CryptVfs>(std::move(inner), std::move(key), std::move(shared));
}

std::string CryptVfs::debug() const {
  return "CryptVfs { inner: " + inner_->debug() + ", page: " + std::to_string(page_.load()) + " }";
}

// Runs the body with the state mutex held. The mutex is not recursive, so a body must not call
// with_state or key() itself. An error the body returns leaves the state usable; an exception may
// have left it half changed, so it poisons the state and later calls fail with Misuse.
VfsResult<void> CryptVfs::with_state(const std::function<VfsResult<void>(State&)>& body) const {
  std::lock_guard<std::mutex> guard(state_mutex_);
  if (state_poisoned_) return vfs_fail(code::kMisuse, "the encryption key lock was poisoned");
  try {
    return body(const_cast<State&>(state_));
  } catch (const std::exception&) {
    state_poisoned_ = true;
    return vfs_fail(code::kMisuse, "the encryption key lock was poisoned");
  }
}

VfsResult<EncryptionKey> CryptVfs::key() const {
  std::optional<EncryptionKey> out;
  QV_TRY_VOID(with_state([&](State& s) -> VfsResult<void> {
    out = s.key;
    return {};
  }));
  return std::move(*out);
}

// Needs the state mutex, which callers hold by going through with_state. Files with the same key
// id get the same KeyChain object, so a key that rekey adds to it reaches the files already open.
VfsResult<std::shared_ptr<crypt::KeyChain>> CryptVfs::unlock(State& s, const Header& h) {
  // A known id skips both the passphrase derivation and the comparison with the current key. This
  // is how a companion file whose header already carries a new key still opens while the state
  // holds the old one.
  for (const auto& [id, keys] : s.known) {
    if (id == h.key_id) return keys;
  }
  if (h.key_kind != s.key.header_kind()) return vfs_fail(not_a_db("the key is not the kind this file was encrypted with"));
  // The count comes from the file and nothing has authenticated it yet, so it is bounded before
  // the derivation spends time on it.
  if (h.key_kind == 1 && h.iterations > kMaxPbkdf2Iterations) {
    return vfs_fail(not_a_db("the file header asks for " + std::to_string(h.iterations) +
                             " PBKDF2 iterations, more than the " + std::to_string(kMaxPbkdf2Iterations) +
                             " this build allows"));
  }
  SecretKey kek = s.key.key_encryption_key(h.salt, h.iterations);
  auto data_key = h.unwrap_key(kek.bytes());
  if (!data_key) return vfs_fail(not_a_db("the key is wrong, or the file header was changed"));
  auto older = h.older_keys(data_key->bytes());
  if (!older) return vfs_fail(not_a_db("the key is wrong, or the file header was changed"));
  // The chain runs from oldest to newest. A key's position is the epoch written in unit trailers,
  // back() seals new units and front() protects the synced mark, so this order must not change.
  older->push_back(*data_key);
  auto keys = std::make_shared<crypt::KeyChain>(std::move(*older));
  s.known.emplace_back(h.key_id, keys);
  // The first file unlocked sets the record that new files copy into their headers, so a journal
  // or log created later shares the key id of the database.
  if (!s.current) s.current = KeyRecord{kek, keys, h.salt, h.key_id, h.key_kind, h.iterations};
  return keys;
}

VfsResult<std::unique_ptr<VfsFile>> CryptVfs::open(const DbPath& path, OpenOptions options) {
  QV_TRY(auto inner, inner_->open(path, options));
  if (is_temporary(options.kind)) {
    QV_TRY(Id16 file_id, random_id());
    // A temporary file has no header: its units start at offset 0, and its key and file id live in
    // memory alone, so its contents cannot be opened again through another handle.
    return std::unique_ptr<VfsFile>(new CryptFile(UnitLayout::single(crypt::kJournalPayload), std::move(inner),
                                                  shared_, one_key(shared_->ephemeral_key()), file_id, 0,
                                                  options.read_only));
  }
  const bool main = options.kind == FileKind::MainDb;
  QV_TRY(std::uint64_t size, inner->file_size());
  ByteVec head = first_bytes(*inner, size);
  // Takes the slot with the newest readable header, so a header write that tore in one slot falls
  // back to the other.
  if (auto chosen = Header::newest(head)) {
    const Header& h = chosen->header;
    auto layout = UnitLayout::from_header(h.layout_code, h.unit_payload);
    if (!layout) return vfs_fail(not_a_db("the header names a unit layout this build does not know"));
    std::shared_ptr<crypt::KeyChain> keys;
    QV_TRY_VOID(with_state([&](State& s) -> VfsResult<void> {
      QV_TRY(keys, unlock(s, h));
      return {};
    }));
    // The mark is read with the oldest data key, which stays first in the chain through each key
    // change. It has to be read before the chain is moved into the file below.
    const std::uint64_t synced = h.synced_size(keys->keys()->front().bytes());
    auto file = std::make_unique<CryptFile>(*layout, std::move(inner), shared_, std::move(keys), h.file_id,
                                            crypt::kHeaderSize, options.read_only);
    // Only a log is checked against its mark; other kinds may be rewritten in place and have no
    // torn tail to judge.
    if (options.kind == FileKind::Wal) file->track_synced(synced);
    return std::unique_ptr<VfsFile>(std::move(file));
  }

  // No header. Bytes past the header region are units the file once held and
  // that can no longer be read: a main file may be a plain one, and a journal
  // or log has lost its header. Only a file that never held a unit is new.
  if (size > crypt::kHeaderSize) {
    if (main) return vfs_fail(not_a_db("the file is not encrypted, or its header is damaged"));
    return vfs_fail(code::kCorrupt,
                    "a journal or log of an encrypted database has no readable header, so its records cannot be read");
  }
  // Bytes past the end of a short file are zeros in head. An empty file, one that starts with
  // eight zeros and one with the magic but no readable header therefore all count as unfinished
  // creations, while a main file that starts with ordinary text is refused.
  const bool plain_start = size != 0 && !std::equal(head.begin(), head.begin() + 8, crypt::kMagic) &&
                           !std::all_of(head.begin(), head.begin() + 8, [](std::uint8_t b) { return b == 0; });
  if (main && plain_start) return vfs_fail(not_a_db("the file is not encrypted, or its header is damaged"));
  const std::uint32_t page = page_.load();
  UnitLayout layout = main ? UnitLayout::single(page) : UnitLayout::double_copy();
  if (options.read_only) {
    // No header can be written to a read-only file. A data offset of UINT64_MAX makes
    // units_on_disk return 0 for any size, so the file reads as empty and the zero key is not used
    // to open a unit.
    return std::unique_ptr<VfsFile>(
        new CryptFile(layout, std::move(inner), shared_, one_key(SecretKey{}), Id16{}, UINT64_MAX, true));
  }
  if (main && !UnitLayout::from_header(crypt::kLayoutSingle, page)) {
    // Such a file could never be opened again.
    return vfs_fail(code::kMisuse, "the page size " + std::to_string(page) + " cannot be an encrypted unit payload");
  }

  Header h;
  std::shared_ptr<crypt::KeyChain> keys;
  SecretKey kek;
  QV_TRY_VOID(with_state([&](State& s) -> VfsResult<void> {
    // With nothing unlocked or created yet, this file founds the key record; later files reuse its
    // salt, key id and derived key, which saves a derivation for each of them.
    if (!s.current) {
      QV_TRY_VOID(check_iterations(s.key));
      KeyRecord r;
      SecretKey data_key;
      QV_TRY_VOID(platform::system_randomness(r.salt));
      QV_TRY_VOID(platform::system_randomness(data_key.bytes_mut()));
      QV_TRY_VOID(platform::system_randomness(r.key_id));
      r.chain = one_key(data_key);
      r.key_kind = s.key.header_kind();
      r.iterations = s.key.iterations();
      r.kek = s.key.key_encryption_key(r.salt, r.iterations);
      // Registered by id as well, so that reopening a file made here finds its chain without
      // deriving anything.
      s.known.emplace_back(r.key_id, r.chain);
      s.current = std::move(r);
    }
    const KeyRecord& r = *s.current;
    keys = r.chain;
    kek = r.kek;
    h.salt = r.salt;
    h.key_id = r.key_id;
    h.key_kind = r.key_kind;
    h.iterations = r.iterations;
    return {};
  }));
  QV_TRY(h.file_id, random_id());
  h.layout_code = layout.code();
  h.unit_payload = layout.payload();
  h.generation = 1;
  {
    const std::shared_ptr<const crypt::DataKeys> all = keys->keys();
    h.wrap(kek.bytes(), all->back().bytes(), shared_->nonce());
    // The newest key is wrapped by the key-encryption key and the earlier ones are sealed under
    // the newest. With three keys in the chain, the third is wrapped and the first two are sealed;
    // with one key the list is empty.
    h.seal_older_keys(all->back().bytes(), shared_->nonce(), std::span<const SecretKey>(*all).first(all->size() - 1));
  }
  auto slot = h.encode();
  // Both slots start out identical, so whichever is picked as newest, a later header update can
  // overwrite the other and leave one intact.
  ByteVec both(crypt::kHeaderSize);
  std::copy(slot.begin(), slot.end(), both.begin());
  std::copy(slot.begin(), slot.end(), both.begin() + crypt::kSlotSize);
  // Drops what an unfinished creation left behind, so the file holds the new header and nothing
  // else.
  QV_TRY_VOID(inner->truncate(0));
  QV_TRY_VOID(inner->write_all_at(0, both));
  // The header is durable before any unit can follow it: a file with units and
  // no readable header is then always damage, never a new file cut by a crash.
  QV_TRY_VOID(inner->sync(0));
  auto file = std::make_unique<CryptFile>(layout, std::move(inner), shared_, std::move(keys), h.file_id,
                                          crypt::kHeaderSize, false);
  if (options.kind == FileKind::Wal) file->track_synced(0);
  return std::unique_ptr<VfsFile>(std::move(file));
}

// Works in three stages: unlock each header, rewrite each header, then extend the key chains.
// Units already written stay as they are, since the new headers list the earlier data keys sealed
// under the new one. The key id does not change, so the cached chains stay valid.
VfsResult<void> CryptVfs::rekey(const std::vector<DbPath>& paths, EncryptionKey new_key) {
  QV_TRY_VOID(check_iterations(new_key));
  crypt::Id16 salt{};
  QV_TRY_VOID(platform::system_randomness(salt));
  SecretKey new_kek = new_key.key_encryption_key(salt, new_key.iterations());
  // Units written from now on are sealed under a fresh data key that only
  // the new headers hold: a header kept from before the change, with the old
  // key, unwraps none of it.
  SecretKey new_data_key;
  QV_TRY_VOID(platform::system_randomness(new_data_key.bytes_mut()));

  struct Item {
    std::unique_ptr<VfsFile> file;
    Header header;
    int slot;
    std::shared_ptr<crypt::KeyChain> keys;
    std::shared_ptr<const crypt::DataKeys> before;  // the keys as the new headers list them
    bool main;
    ByteVec replaced;  // the older slot as it was, put back when its rewrite fails
  };
  // Read and unlock every header before anything is written.
  std::vector<Item> items;
  for (const DbPath& p : paths) {
    OpenOptions o;
    o.kind = FileKind::MainJournal;
    // Opens through the inner file system, because this code needs the raw header bytes and not
    // decrypted content.
    QV_TRY(auto f, inner_->open(p, o));
    QV_TRY(std::uint64_t size, f->file_size());
    ByteVec head = first_bytes(*f, size);
    auto chosen = Header::newest(head);
    if (!chosen) return vfs_fail(not_a_db("a file of the database has no readable header"));
    std::shared_ptr<crypt::KeyChain> keys;
    QV_TRY_VOID(with_state([&](State& s) -> VfsResult<void> {
      QV_TRY(keys, unlock(s, chosen->header));
      return {};
    }));
    // Both rewrites of a header use this one list, so the two slots name the same keys in the same
    // order.
    std::shared_ptr<const crypt::DataKeys> before = keys->keys();
    // Each change adds one key, so a chain of three keys has been changed twice. The limit is
    // checked for each file before the first write.
    if (before->size() >= crypt::kMaxDataKeys)
      return vfs_fail(code::kFull, "the key of this database has been changed " + std::to_string(before->size() - 1) +
                                       " times, as often as its headers can record: an encrypted copy made afresh "
                                       "(quorvandel decrypt, then quorvandel encrypt) can change it again");
    bool main = chosen->header.layout_code == crypt::kLayoutSingle;
    // The slot that is not the newest: with slot 1 chosen, this points at slot 0.
    const auto older = head.begin() + (1 - chosen->slot) * static_cast<std::ptrdiff_t>(crypt::kSlotSize);
    items.push_back(Item{std::move(f), chosen->header, chosen->slot, std::move(keys), std::move(before), main,
                         ByteVec(older, older + static_cast<std::ptrdiff_t>(crypt::kSlotSize))});
  }

  // The chain and key id in the current record stay; just the wrapping changes. New files then
  // carry the new salt and key, while known ids go on opening from the cache.
  auto adopt_new_key = [&]() {
    return with_state([&](State& s) -> VfsResult<void> {
      s.key = new_key;
      if (s.current) {
        s.current->kek = new_kek;
        s.current->salt = salt;
        s.current->key_kind = new_key.header_kind();
        s.current->iterations = new_key.iterations();
      }
      return {};
    });
  };
  // The file id, layout and key id come from the old header. The full flush makes this slot
  // durable before the caller touches the other one, so a crash can spoil at most one of the two.
  auto rewrite = [&](Item& it, int slot, std::uint64_t generation) -> VfsResult<void> {
    Header h = it.header;
    h.key_kind = new_key.header_kind();
    h.iterations = new_key.iterations();
    h.salt = salt;
    h.generation = generation;
    h.wrap(new_kek.bytes(), new_data_key.bytes(), shared_->nonce());
    h.seal_older_keys(new_data_key.bytes(), shared_->nonce(), *it.before);
    auto bytes = h.encode();
    QV_TRY_VOID(it.file->write_all_at(static_cast<std::uint64_t>(slot) * crypt::kSlotSize, bytes));
    return it.file->sync(1);
  };
  // A failed first rewrite may still have reached the file (a write that tore,
  // a sync that failed), leaving a newer slot under the new key while the state
  // keeps the old one. The old slot goes back; should that fail too, the state
  // follows whichever key the main file's newest slot now carries.
  auto undo_first_rewrite = [&](Item& it) {
    const std::uint64_t at = static_cast<std::uint64_t>(1 - it.slot) * crypt::kSlotSize;
    if (it.file->write_all_at(at, it.replaced) && it.file->sync(1)) return;
    if (!it.main) return;
    auto size = it.file->file_size();
    auto now = Header::newest(first_bytes(*it.file, size ? *size : crypt::kHeaderSize));
    // The salt is random for each call, so finding it in the newest slot shows that the new header
    // did reach the file.
    if (now && now->header.salt == salt) (void)adopt_new_key();
  };

  // Companion files first: they unlock through the main file's data key by key
  // id, so until the main file changes, the old key still opens everything.
  std::stable_partition(items.begin(), items.end(), [](const Item& it) { return !it.main; });
  bool adopted = false;
  // Each file takes two rewrites. With slot 0 newest at generation 5, slot 1 becomes generation 6
  // under the new key while slot 0 can still serve as a fallback, then slot 0 becomes generation
  // 7, after which no slot opens with the old key.
  for (Item& it : items) {
    std::uint64_t g = it.header.generation;
    if (auto r = rewrite(it, 1 - it.slot, saturating_add(g, 1)); !r) {
      undo_first_rewrite(it);
      return r;
    }
    if (it.main && !adopted) {
      // The main file now opens with the new key only (its newer slot says so).
      QV_TRY_VOID(adopt_new_key());
      adopted = true;
    }
    QV_TRY_VOID(rewrite(it, it.slot, saturating_add(g, 2)));
  }
  // Without a main file among the paths, the loop had no point at which to switch the key.
  if (!adopted) QV_TRY_VOID(adopt_new_key());
  // Every header now holds the fresh key: units may be sealed under it. A
  // change that failed before here leaves the keys as they were, which every
  // header, old or new, still holds.
  std::vector<const crypt::KeyChain*> extended;
  for (Item& it : items) {
    // Files with the same key id share one chain. Adding the key twice would move later epochs out
    // of step with the order listed in the headers.
    if (std::find(extended.begin(), extended.end(), it.keys.get()) != extended.end()) continue;
    // From here on back() is the new key, so the next unit written through any file on this chain
    // is sealed under it.
    it.keys->add(new_data_key);
    extended.push_back(it.keys.get());
  }
  return {};
}

// ---------------------------------------------------------------------------
// CryptFile

CryptFile::CryptFile(UnitLayout layout, std::unique_ptr<VfsFile> inner, std::shared_ptr<crypt::Shared> shared,
                     std::shared_ptr<crypt::KeyChain> keys, const Id16& file_id, std::uint64_t data_offset,
                     bool read_only)
    : layout_(layout),
      inner_(std::move(inner)),
      shared_(std::move(shared)),
      keys_(std::move(keys)),
      file_id_(file_id),
      data_offset_(data_offset),
      read_only_(read_only) {}

std::string CryptFile::debug() const {
  return "CryptFile { layout: " + layout_.debug() + ", read_only: " + (read_only_ ? "true" : "false") + " }";
}

DeviceCharacteristics CryptFile::device_characteristics() const {
  DeviceCharacteristics d = inner_->device_characteristics();
  // A mapping of the inner file would show sealed units, not plain pages. The other
  // characteristics pass through unchanged.
  d.supports_mmap = false;
  return d;
}

// Ignores the page size asked for, because what may overlap the lock bytes is a whole footprint,
// counted from the end of the header.
std::vector<std::uint64_t> CryptFile::pages_under_the_lock_bytes(std::uint64_t) const {
  return units_under_the_lock_bytes(data_offset_, layout_.footprint_size());
}

// A partly written last unit counts as one. With a data offset of 8192 and a footprint of 5000, an
// inner size of 18193 leaves 10001 bytes and gives 3 units. A file no longer than its header gives
// 0 instead of wrapping below zero.
std::uint64_t CryptFile::units_on_disk(std::uint64_t inner_size) const {
  std::uint64_t b = inner_size > data_offset_ ? inner_size - data_offset_ : 0;
  std::uint64_t f = layout_.footprint_size();
  return b / f + (b % f != 0 ? 1 : 0);
}

// Opens the copies in place, so the footprint passed in is changed. The result is the authentic
// copy with the highest generation; zeros with no copy for a unit that was never written; or
// filler marked as failed when no copy opened and at least one failed.
CryptFile::Content CryptFile::read_unit(std::uint64_t index, MutByteSpan footprint) {
  const std::uint32_t p = layout_.payload();
  const std::size_t copy_len = std::size_t{p} + crypt::kTrailerSize;
  Content best;
  bool any_failed = false;
  // One snapshot serves both the range check and the lookup, so a key added meanwhile cannot make
  // them disagree.
  const std::shared_ptr<const crypt::DataKeys> keys = keys_->keys();
  for (int c = 0; c < layout_.copies(); ++c) {
    std::size_t start = static_cast<std::size_t>(c) * crypt::kSlotSize;
    MutByteSpan copy = start < footprint.size()
                           ? footprint.subspan(start, std::min(copy_len, footprint.size() - start))
                           : MutByteSpan();
    // The trailer names the key that sealed the copy; one this file system
    // does not hold cannot open it.
    const std::uint32_t epoch =
        copy.size() >= copy_len ? crypt::Trailer::decode(ByteSpan(copy).subspan(p)).key_epoch : 0;
    if (epoch >= keys->size()) {
      any_failed = true;
      continue;
    }
    auto opened = crypt::unit::open((*keys)[epoch].bytes(), file_id_, index, p, copy);
    if (opened.kind == crypt::unit::Opened::Kind::Failed) any_failed = true;
    if (opened.kind != crypt::unit::Opened::Kind::Plain) continue;
    // On equal generations the earlier copy stays.
    if (best.copy && opened.trailer.generation <= best.generation) continue;
    best.plain.assign(copy.begin(), copy.begin() + p);
    best.length = opened.trailer.length;
    best.generation = opened.trailer.generation;
    best.copy = c;
  }
  // One authentic copy is enough. If the latest write tore, the copy before it is returned and the
  // failure is neither counted nor noted as damage.
  if (best.copy) return best;
  best.plain.assign(p, 0);
  if (any_failed) {
    note_damage(index * p);
    shared_->count_failure();
    // No error is raised here: the caller gets a full unit of filler, and the failed flag lets
    // writes, cuts and the synced check refuse it.
    shared_->filler(best.plain);
    best.length = p;
    best.failed = true;
  }
  return best;
}

VfsResult<CryptFile::Content> CryptFile::load_unit(std::uint64_t index) {
  ByteVec fp(layout_.footprint_size(), 0);
  auto r = inner_->read_exact_at(data_offset_ + index * layout_.footprint_size(), fp);
  // A short read is expected for a last unit that is partly on disk; the missing bytes stay zero
  // and read_unit judges the result.
  if (!r && r.error().code != code::kIoerrShortRead) return vfs_fail(r.error());
  Content c = read_unit(index, fp);
  QV_TRY_VOID(check_synced(index, c));
  return c;
}

// Keeps the lowest damaged plain offset without a lock, as reads do not hold the write mutex. With
// 8192 stored, 4096 replaces it and 12288 changes nothing. A failed exchange reloads seen, so the
// loop ends once an equal or lower offset is in place.
void CryptFile::note_damage(std::uint64_t at) {
  for (std::uint64_t seen = damaged_from_.load(); at < seen && !damaged_from_.compare_exchange_weak(seen, at);) {
  }
}

// Reads the header again instead of using synced_to_, since another handle may have moved the
// mark. If no slot is readable, the result is an empty note.
Header::SyncedNote CryptFile::note_on_disk() {
  ByteVec head(crypt::kHeaderSize, 0);
  (void)inner_->read_exact_at(0, head);
  auto chosen = Header::newest(head);
  return chosen ? chosen->header.synced_note(keys_->keys()->front().bytes()) : Header::SyncedNote{};
}

bool CryptFile::successor_recorded() { return tracks_synced_ && note_on_disk().followed; }

VfsResult<void> CryptFile::record_successor() {
  if (!tracks_synced_) return vfs_fail(code::kMisuse, "only a log segment records its successor");
  if (read_only_) return vfs_fail(code::kReadOnly, "Write on a read only file");
  std::lock_guard<std::mutex> g(write_mutex_);
  if (write_poisoned_) return vfs_fail(code::kMisuse, "an encrypted file's write lock was poisoned");
  try {
    QV_TRY(std::uint64_t size, plain_size());
    // The log's bytes must be durable before the mark claims them, and the second sync makes the
    // claim itself durable.
    QV_TRY_VOID(inner_->sync(0));
    // The mark stops at the first damaged offset, so bytes that did not authenticate are not
    // recorded as synced.
    QV_TRY_VOID(write_synced_mark(std::min(size, damaged_from_.load()), true));
    return inner_->sync(0);
  } catch (const std::exception&) {
    write_poisoned_ = true;
    return vfs_fail(code::kNoMem, "out of memory while writing an encrypted file's header");
  }
}

// Judges a unit by the part of it that lies below the mark. With a payload of 4096 and a mark of
// 10000, unit 2 starts at 8192 and must hold 1808 bytes: 1000 is corruption, 1808 or more passes.
// A unit starting at or past the mark may be torn.
VfsResult<void> CryptFile::check_synced(std::uint64_t index, const Content& c) {
  const std::uint64_t p = layout_.payload();
  const std::uint64_t start = index * p;
  if (!tracks_synced_ || start >= synced_to_.load()) return {};
  auto judged = [&](std::uint64_t synced) -> std::optional<std::string> {
    if (start >= synced) return std::nullopt;
    const std::uint64_t need = std::min<std::uint64_t>(p, synced - start);
    const std::string where = "unit " + std::to_string(index) + " of the log";
    const std::string why = ", and the log had been synced to byte " + std::to_string(synced) +
                            ", past it: a crash tears only what was written after the last sync, so the file was changed";
    if (c.failed) return where + " fails authentication" + why;
    const std::uint64_t held = c.copy ? c.length : 0;
    if (held < need)
      return where + " holds " + std::to_string(held) + " bytes where " + std::to_string(need) +
             " were synced (an older copy of it, or none)" + why;
    return std::nullopt;
  };
  // The cached mark can be too high if another handle cut the log. A unit it condemns is therefore
  // judged again by the mark on disk, and the header is read just in that case.
  if (!judged(synced_to_.load())) return {};
  const std::uint64_t on_disk = synced_on_disk();
  synced_to_.store(on_disk);
  if (auto detail = judged(on_disk)) return vfs_fail(code::kCorrupt, std::move(*detail));
  return {};
}

// Catches a log with too few units for its mark. With a payload of 4096 and a mark of 10000, 2
// units reach 8192 and fail, while 3 reach 12288 and pass; how full the last one is falls to
// check_synced.
VfsResult<void> CryptFile::check_reach(std::uint64_t units) {
  if (!tracks_synced_) return {};
  const std::uint64_t p = layout_.payload();
  auto short_of = [&](std::uint64_t synced) { return units * p < synced; };
  if (!short_of(synced_to_.load())) return {};
  const std::uint64_t on_disk = synced_on_disk();
  synced_to_.store(on_disk);
  if (!short_of(on_disk)) return {};
  return vfs_fail(code::kCorrupt, "the log holds " + std::to_string(units) + " units and had been synced to byte " +
                                      std::to_string(on_disk) +
                                      ", past its end: it was cut short or put back as an older copy of itself");
}

// The caller holds the write mutex and does the sync. An empty followed keeps what the header
// already says about a successor.
VfsResult<void> CryptFile::write_synced_mark(std::uint64_t size, std::optional<bool> followed) {
  ByteVec head(crypt::kHeaderSize, 0);
  QV_TRY_VOID(inner_->read_exact_at(0, head));
  auto chosen = Header::newest(head);
  if (!chosen) return vfs_fail(code::kCorrupt, "the log's header can no longer be read");
  Header h = chosen->header;
  const SecretKey mark_key = keys_->keys()->front();
  const Header::SyncedNote said = h.synced_note(mark_key.bytes());
  const bool follows = followed.value_or(said.followed);
  // Nothing to change on disk, so the header write is saved and the cached mark alone is brought
  // up to date.
  if (said.size == size && said.followed == follows) {
    synced_to_.store(size);
    return {};
  }
  h.generation = saturating_add(h.generation, 1);
  h.seal_synced(mark_key.bytes(), shared_->nonce(), size, follows);
  const auto slot = h.encode();
  // Goes to the slot that is not the newest, so a torn write leaves the previous header and its
  // mark readable.
  QV_TRY_VOID(inner_->write_all_at(static_cast<std::uint64_t>(1 - chosen->slot) * crypt::kSlotSize, slot));
  synced_to_.store(size);
  return {};
}

VfsResult<void> CryptFile::read_exact_at(std::uint64_t offset, MutByteSpan buffer) {
  std::fill(buffer.begin(), buffer.end(), 0);
  const std::uint64_t n = buffer.size();
  // Must come before the range arithmetic, where end - 1 relies on at least one byte.
  if (n == 0) return {};
  QV_TRY(std::uint64_t size, inner_->file_size());
  const std::uint64_t units = units_on_disk(size);
  const std::uint64_t p = layout_.payload(), f = layout_.footprint_size();
  std::uint64_t end;
  if (__builtin_add_overflow(offset, n, &end)) return vfs_fail(code::kIoerrRead, "read offset overflowed");
  std::uint64_t covered_to = offset;
  // Runs even when no units are left, so a log cut back to its header is reported and not taken
  // for an empty one.
  QV_TRY_VOID(check_reach(units));
  const std::uint64_t first = offset / p;
  if (units > 0 && first <= units - 1) {
    const std::uint64_t last = std::min(units - 1, (end - 1) / p);
    // One inner read fetches all units of the range, which are then opened one by one.
    ByteVec fps((last - first + 1) * f, 0);
    auto r = inner_->read_exact_at(data_offset_ + first * f, fps);
    if (!r && r.error().code != code::kIoerrShortRead) return vfs_fail(r.error());
    for (std::uint64_t i = first; i <= last; ++i) {
      Content c = read_unit(i, MutByteSpan(fps).subspan((i - first) * f, f));
      QV_TRY_VOID(check_synced(i, c));
      // A log is written in order: a unit that stops short of its end with
      // more after it lost the end of a write a crash tore.
      if (tracks_synced_ && i + 1 < units && (!c.copy || c.length < p)) note_damage(i * p + (c.copy ? c.length : 0));
      std::uint64_t unit_start = i * p;
      // Just the last unit ends at its recorded length; units before it count in full, and their
      // unwritten bytes read as zeros. With a payload of 4096 and two units, the last holding 100
      // bytes, reading 8192 bytes from 0 delivers 4196 and reports a short read.
      std::uint64_t unit_end = unit_start + (i == units - 1 ? c.length : p);
      std::uint64_t lo = std::max(offset, unit_start), hi = std::min(end, unit_end);
      if (lo >= hi) continue;
      std::memcpy(buffer.data() + (lo - offset), c.plain.data() + (lo - unit_start), hi - lo);
      covered_to = std::max(covered_to, hi);
    }
  }
  if (covered_to < end) return vfs_fail(short_read(covered_to - offset, n, offset));
  return {};
}

// Keeps the last synced copy of a unit intact. If copy 0 holds generation 4, the first write goes
// to copy 1 as generation 5, and further writes stay on copy 1 until sync clears the map; the next
// write then goes to copy 0.
int CryptFile::choose_copy(std::uint64_t index, const Content& c) {
  std::lock_guard<std::mutex> g(copy_mutex_);
  auto it = copy_map_.find(index);
  if (it != copy_map_.end()) {
    auto [mc, mg] = it->second;
    // The remembered copy counts only while the file still shows that copy and generation, or no
    // readable copy at all. Otherwise something else wrote the unit, and the choice falls on the
    // copy opposite the newest.
    if (!c.copy || (*c.copy == mc && c.generation == mg)) return mc;
  }
  if (c.copy) return 1 - *c.copy;
  return 0;
}

void CryptFile::remember_copy(std::uint64_t index, int copy, std::uint64_t generation) {
  std::lock_guard<std::mutex> g(copy_mutex_);
  copy_map_[index] = {copy, generation};
}

// The caller holds the write mutex and passes at least one byte, which end - 1 depends on. All
// units are loaded, merged and sealed before the first inner write, so a unit that cannot be
// loaded fails the call with the file unchanged.
VfsResult<void> CryptFile::write_locked(std::uint64_t offset, ByteSpan data) {
  QV_TRY(std::uint64_t size, inner_->file_size());
  const std::uint64_t units = units_on_disk(size);
  const std::uint64_t p = layout_.payload(), f = layout_.footprint_size();
  const bool single = layout_.kind == UnitLayout::Kind::Single;
  std::uint64_t end;
  if (__builtin_add_overflow(offset, data.size(), &end)) return vfs_fail(code::kIoerrWrite, "write offset overflowed");
  std::uint64_t last_unit = (end - 1) / p;
  std::uint64_t last_pos;
  // Checks the inner end of the last unit touched, so the positions computed from i * f in the
  // loop cannot overflow.
  if (__builtin_mul_overflow(last_unit + 1, f, &last_pos) || __builtin_add_overflow(last_pos, data_offset_, &last_pos)) {
    return vfs_fail(code::kIoerrWrite, "write offset overflowed");
  }

  struct Output {
    std::uint64_t pos;
    ByteVec bytes;
  };
  std::vector<Output> outputs;
  for (std::uint64_t i = offset / p; i * p < end; ++i) {
    // Start and end within the unit. With a payload of 4096, 200 bytes at offset 4000 cover 4000
    // to 4096 of unit 0 and 0 to 104 of unit 1.
    const std::uint64_t s = std::max(offset, i * p) - i * p;
    const std::uint64_t e = std::min(i * p + p, end) - i * p;
    const bool whole = s == 0 && e == p;
    Content c;
    // A unit past the end has nothing to load, and a whole write to a single-copy unit replaces it
    // entirely. A whole write to a two-copy unit still loads it, to learn which copy is newest and
    // its generation.
    if (i >= units || (whole && single)) {
      c.plain.assign(p, 0);
    } else {
      QV_TRY(c, load_unit(i));
      if (c.failed && !whole) {
        // Resealing filler around the new bytes would make a forged unit authentic.
        return vfs_fail(code::kCorrupt, "unit " + std::to_string(i) +
                                            " of an encrypted file failed authentication; only a whole-unit write "
                                            "may replace it");
      }
    }
    std::memcpy(c.plain.data() + s, data.data() + (i * p + s - offset), e - s);
    // A write can extend a unit's length but not shorten it; cutting is left to truncate_locked.
    const auto length = static_cast<std::uint32_t>(std::max<std::uint64_t>(c.length, e));
    const int copy = single ? 0 : choose_copy(i, c);
    const std::uint64_t generation = saturating_add(c.generation, 1);
    // Key and epoch come from the same snapshot, so the trailer names the key that sealed the unit
    // even if rekey adds one meanwhile.
    const auto keys = keys_->keys();
    auto trailer = crypt::unit::seal(keys->back().bytes(), file_id_, i, generation, length, shared_->nonce(), c.plain,
                                     static_cast<std::uint32_t>(keys->size() - 1));
    // Noted before the bytes are written. If that write fails, the file still shows the older
    // copy, the entry no longer matches, and choose_copy arrives at the same target again.
    if (!single) remember_copy(i, copy, generation);
    const std::uint64_t copy_at = static_cast<std::uint64_t>(copy) * crypt::kSlotSize;
    Output out;
    // A new unit is written as a full footprint with zeros around its copy, so the units after it
    // start where they should. An existing unit gets just the chosen copy, leaving the other
    // untouched.
    if (i >= units) {
      out.pos = data_offset_ + i * f;
      out.bytes.assign(f, 0);
    } else {
      out.pos = data_offset_ + i * f + copy_at;
      out.bytes.assign(p + crypt::kTrailerSize, 0);
    }
    const std::size_t at = i >= units ? copy_at : 0;
    std::copy(c.plain.begin(), c.plain.end(), out.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(trailer.begin(), trailer.end(), out.bytes.begin() + static_cast<std::ptrdiff_t>(at + p));
    // Joins pieces that touch, so a run of appended units goes out as one inner write.
    if (!outputs.empty() && outputs.back().pos + outputs.back().bytes.size() == out.pos) {
      outputs.back().bytes.insert(outputs.back().bytes.end(), out.bytes.begin(), out.bytes.end());
    } else {
      outputs.push_back(std::move(out));
    }
  }
  for (const Output& o : outputs) QV_TRY_VOID(inner_->write_all_at(o.pos, o.bytes));
  return {};
}

VfsResult<void> CryptFile::write_all_at(std::uint64_t offset, ByteSpan data) {
  if (read_only_) return vfs_fail(code::kReadOnly, "Write on a read only file");
  // write_locked cannot take an empty range, so it is answered here.
  if (data.empty()) return {};
  std::lock_guard<std::mutex> g(write_mutex_);
  if (write_poisoned_) return vfs_fail(code::kMisuse, "an encrypted file's write lock was poisoned");
  try {
    return write_locked(offset, data);
  } catch (const std::exception&) {
    // An exception may have left the in-memory state half updated, so writes through this handle
    // are refused from here on.
    write_poisoned_ = true;
    return vfs_fail(code::kNoMem, "out of memory while writing an encrypted file");
  }
}

VfsResult<std::uint64_t> CryptFile::plain_size() {
  QV_TRY(std::uint64_t size, inner_->file_size());
  const std::uint64_t units = units_on_disk(size);
  QV_TRY_VOID(check_reach(units));
  if (units == 0) return std::uint64_t{0};
  const std::uint64_t p = layout_.payload(), f = layout_.footprint_size();
  // Reads just the trailer of the last unit. If that says the unit is full, the size is known
  // without decrypting: three units of 4096 give 12288. A shorter or unreadable one goes through
  // load_unit, where a last length of 100 gives 8292.
  if (layout_.kind == UnitLayout::Kind::Single) {
    std::uint8_t t[crypt::kTrailerSize];
    if (inner_->read_exact_at(data_offset_ + (units - 1) * f + p, t) && crypt::Trailer::decode(t).length == p) {
      return units * p;
    }
  }
  QV_TRY(Content c, load_unit(units - 1));
  return (units - 1) * p + c.length;
}

VfsResult<std::uint64_t> CryptFile::file_size() { return plain_size(); }

VfsResult<void> CryptFile::truncate_locked(std::uint64_t size) {
  QV_TRY(std::uint64_t current, plain_size());
  if (current < size) {
    const std::uint8_t zero = 0;
    // Writing one zero as the new last byte extends the file. The units skipped in between are not
    // sealed and read back as zeros.
    return write_locked(size - 1, ByteSpan(&zero, 1));
  }
  const std::uint64_t p = layout_.payload(), f = layout_.footprint_size();
  // Units left after the cut, rounded up. With a payload of 4096, a size of 5000 keeps 2 units,
  // the last holding 904 bytes.
  const std::uint64_t keep = size / p + (size % p != 0 ? 1 : 0);
  if (keep > 0) {
    // The unit that becomes the last one must say how far it reaches: a unit
    // that was in the middle may carry a shorter length (or be unwritten).
    const std::uint64_t i = keep - 1;
    const auto length = static_cast<std::uint32_t>(size - i * p);
    QV_TRY(Content c, load_unit(i));
    // Cutting inside a failed unit would mean resealing filler as if it were real data. A cut that
    // falls on the unit's end needs no resealing and leaves it as it is.
    if (c.failed && length != p) {
      return vfs_fail(code::kCorrupt, "unit " + std::to_string(i) +
                                          " of an encrypted file failed authentication and cannot be cut");
    }
    if (!c.failed && (length != p || c.length != p)) {
      // Clears the bytes past the cut, so they do not reappear if a later write extends this unit.
      std::fill(c.plain.begin() + static_cast<std::ptrdiff_t>(length), c.plain.end(), 0);
      const bool single = layout_.kind == UnitLayout::Kind::Single;
      const int copy = single ? 0 : choose_copy(i, c);
      const std::uint64_t generation = saturating_add(c.generation, 1);
      const auto keys = keys_->keys();
      auto trailer = crypt::unit::seal(keys->back().bytes(), file_id_, i, generation, length, shared_->nonce(),
                                       c.plain, static_cast<std::uint32_t>(keys->size() - 1));
      if (!single) remember_copy(i, copy, generation);
      ByteVec out(c.plain.begin(), c.plain.end());
      out.insert(out.end(), trailer.begin(), trailer.end());
      QV_TRY_VOID(inner_->write_all_at(data_offset_ + i * f + static_cast<std::uint64_t>(copy) * crypt::kSlotSize, out));
    }
  }
  {
    std::lock_guard<std::mutex> g(copy_mutex_);
    // The units from keep on are going away; a unit later written at the same index must not
    // follow their remembered copies.
    copy_map_.erase(copy_map_.lower_bound(keep), copy_map_.end());
  }
  // Tells a sync already under way that the size it measured no longer holds.
  truncations_.fetch_add(1);
  if (tracks_synced_) {
    // The point on disk, which another handle may have moved since this one
    // read it.
    const Header::SyncedNote on_disk = note_on_disk();
    synced_to_.store(on_disk.size);
    if (size < on_disk.size || on_disk.followed) {
      // The lower point is durable before the bytes go: a cut that a crash
      // keeps must never be judged against the old one. A cut segment is the
      // end of the log again (the segments after it go with the cut), so it
      // no longer claims a successor.
      QV_TRY_VOID(write_synced_mark(std::min(size, on_disk.size), false));
      QV_TRY_VOID(inner_->sync(0));
    }
  }
  // Damage at or past the cut disappears with it, and UINT64_MAX stands for none. Damage below the
  // new size stays noted and goes on limiting the mark.
  if (size <= damaged_from_.load()) damaged_from_.store(UINT64_MAX);
  // Comes last, once the new last unit and the lower mark are in place. With nothing kept, the
  // header still remains.
  return inner_->truncate(data_offset_ + keep * f);
}

VfsResult<void> CryptFile::truncate(std::uint64_t size) {
  if (read_only_) return vfs_fail(code::kReadOnly, "Truncate on a read only file");
  std::lock_guard<std::mutex> g(write_mutex_);
  if (write_poisoned_) return vfs_fail(code::kMisuse, "an encrypted file's write lock was poisoned");
  try {
    return truncate_locked(size);
  } catch (const std::exception&) {
    write_poisoned_ = true;
    return vfs_fail(code::kNoMem, "out of memory while truncating an encrypted file");
  }
}

VfsResult<void> CryptFile::sync(std::uint8_t mode) {
  // What the file holds before the sync is what the sync makes durable,
  // except units found with no authentic copy (a torn write read back).
  std::optional<std::uint64_t> reached;
  std::uint64_t truncations = 0;
  if (tracks_synced_ && !read_only_) {
    std::lock_guard<std::mutex> g(write_mutex_);
    // The write mutex is released during the inner sync, so a truncate can slip in; this count
    // lets the code below notice it.
    truncations = truncations_.load();
    // If the size cannot be read, reached stays empty: the sync still runs, but the mark does not
    // move.
    if (auto size = plain_size()) reached = std::min(*size, damaged_from_.load());
  }
  QV_TRY_VOID(inner_->sync(mode));
  {
    std::lock_guard<std::mutex> g(copy_mutex_);
    // The copies written so far are now durable, so the next write to a unit may overwrite its
    // other copy.
    copy_map_.clear();
  }
  // A sync only raises the mark; lowering it belongs to truncate_locked, which makes the lower
  // value durable before the cut.
  if (!reached || *reached <= synced_to_.load()) return {};
  // The mark rides on the next sync; until then the older slot says less,
  // which only leaves more of the log to be taken for a torn tail. Failing
  // to write it costs the same and is no failure of the sync.
  std::lock_guard<std::mutex> g(write_mutex_);
  // After a truncate, the measured size might claim bytes that are gone, so the mark is left for a
  // later sync.
  if (!write_poisoned_ && truncations == truncations_.load()) {
    try {
      (void)write_synced_mark(*reached);
    } catch (const std::exception&) {
      write_poisoned_ = true;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------

VfsResult<std::uint8_t> crypt::open::probe(Vfs& vfs, const DbPath& path) {
  QV_TRY(bool exists, vfs.access(path, AccessKind::Exists));
  // A missing or empty file gives 0, one that starts with the magic gives 1 and any other content
  // gives 2. Zeros pad a file shorter than eight bytes for the comparison.
  if (!exists) return std::uint8_t{0};
  OpenOptions o;
  o.kind = FileKind::MainDb;
  o.read_only = true;
  QV_TRY(auto f, vfs.open(path, o));
  QV_TRY(std::uint64_t size, f->file_size());
  if (size == 0) return std::uint8_t{0};
  std::uint8_t first[8] = {};
  if (auto r = f->read_exact_at(0, first); !r && r.error().code != code::kIoerrShortRead) {
    std::memset(first, 0, sizeof first);  // a short read keeps what was read; another error leaves zeros
  }
  return std::uint8_t{std::memcmp(first, crypt::kMagic, 8) == 0 ? std::uint8_t{1} : std::uint8_t{2}};
}

}  // namespace qv
