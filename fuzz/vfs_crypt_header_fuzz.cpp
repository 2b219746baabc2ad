// Decodes arbitrary bytes as encrypted-file header slots and as unit copies,
// and opens them as a file through the encrypting file system.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vfs/crypt/file.h"
#include "vfs/crypt/header.h"
#include "vfs/crypt/unit.h"
#include "vfs/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  ByteSpan in(data, size);
  (void)crypt::Header::decode(in);
  (void)crypt::Header::newest(in);
  (void)crypt::header::starts_like_a_header(in);
  (void)crypt::Trailer::decode(in);
  crypt::SecretKey key;
  crypt::Id16 file_id{};
  ByteVec copy(in.begin(), in.end());
  for (std::uint32_t p : {512u, 4032u}) (void)crypt::unit::open(key.bytes(), file_id, 0, p, copy);
  if (auto layout = size >= 8 ? crypt::UnitLayout::from_header(data[0], std::uint32_t{data[1]} << 8) : std::nullopt) {
    (void)layout->footprint_size();
  }

  // The bytes as a whole file: opening, sizing and reading must never fault.
  static auto mem = MemoryVfs::create();
  DbPath path = DbPath::from("f");
  {
    OpenOptions o;
    o.kind = FileKind::Transient;
    o.create = true;
    auto f = *mem->open(path, o);
    (void)f->truncate(0);
    (void)f->write_all_at(0, in);
  }
  auto vfs = *CryptVfs::create(mem, EncryptionKey::passphrase_with_iterations("k", 1));
  for (FileKind kind : {FileKind::MainDb, FileKind::MainJournal}) {
    OpenOptions o;
    o.kind = kind;
    o.read_only = true;
    auto f = vfs->open(path, o);
    if (!f) continue;
    auto n = (*f)->file_size();
    ByteVec buf(4096);
    (void)(*f)->read_exact_at(0, buf);
    if (n && *n > 10) (void)(*f)->read_exact_at(*n - 10, buf);
  }
  return 0;
}
