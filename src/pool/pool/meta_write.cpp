// The pool's direct reads and writes of the meta slots and of the shadow record.


#include "pool/pool.h"

namespace qv::pool {

namespace {
constexpr std::uint64_t kShadowRecordBytes = 120;
}

Result<std::array<ByteVec, 2>> Pool::read_meta_slots(std::uint64_t size) {
  pool_detail::bump(stats_.meta_reads);
  // The caller's size, not page_size_, sets both the buffer length and the start of slot 1: a size
  // of 4096 reads bytes 0 to 4095, then 4096 to 8191.
  std::array<ByteVec, 2> slots{ByteVec(size, 0), ByteVec(size, 0)};
  for (std::uint64_t i = 0; i < 2; ++i)
    if (auto r = file_->read_exact_at(i * size, slots[i]); !r) return fail(r.error().into_db_error());
  return slots;
}

Result<void> Pool::write_meta_slot(std::uint64_t slot, ByteSpan image) {
  if (slot > 1) return fail(pool_detail::misuse(pool_detail::fmt("page {} is not a meta page", slot)));
  // On a writable pool this fails when no lock is held, before any byte of the slot changes. No
  // sync follows the write, so durability is left to the caller.
  QV_TRY_VOID(hold_for_writing());
  if (auto r = file_->write_all_at(slot * page_size_, image); !r) return fail(r.error().into_db_error());
  pool_detail::bump(stats_.pages_written);
  return {};
}

Result<ByteVec> Pool::read_shadow_record(std::uint64_t offset) {
  pool_detail::bump(stats_.shadow_reads);
  ByteVec record(kShadowRecordBytes, 0);
  if (auto r = file_->read_exact_at(offset, record); !r) return fail(r.error().into_db_error());
  return record;
}

}  // namespace qv::pool
