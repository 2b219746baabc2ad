#pragma once
// Page images logged at a checkpoint: before the redo point moves, every
// committed dirty page and every changed free-map page is written into the
// log again as a whole page image, so that nothing the move skips over is lost.

#include <cstdint>

#include "base/result.h"
#include "pool/file.h"
#include "wal/writer.h"

namespace qv::wal {

// The frame's page as the data file would hold it: its bytes with every
// swizzled child reference turned back into a page number, in `scratch`.
Result<void> copy_after_image(pool::Pool& pool, std::uint32_t frame, ByteVec& scratch);

// Logs an after image (swizzled references turned back into page numbers) of
// every dirty page whose changes are committed, in page order, then of every
// spilled page; returns how many images were appended. The pool is unchanged.
Result<std::uint64_t> log_dirty_page_images(pool::Database& db, Wal& wal);

// Logs every free-map page whose image differs from the pool's copy, and
// installs the logged image, stamped with its record's lsn, in the pool.
Result<void> log_free_map_pages(pool::Database& db, Wal& wal);

}  // namespace qv::wal
