#pragma once
// The undo entry of one row change as a writing transaction keeps it: the
// stored tree id, the change's key and the row before it (none when the
// change created the row), key and row each as their values in the tagged
// encoding one after another. The same bytes are published to the version
// log at commit; the sinks that put undone rows back read the values again.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "tree/datum.h"
#include "tree/removed_rows.h"

namespace qv::txn {

class Transaction;

// Records the change's undo in the transaction.
void record_row_undo(Transaction& txn, std::uint64_t tree, std::span<const tree::Datum> key,
                     const std::optional<tree::OwnedRow>& before);

// Records the undo of the rows one change removed from a leaf as one entry.
void record_removed_rows_undo(Transaction& txn, std::uint64_t tree, const tree::RemovedRows& rows);

// Records the undo of a change whose earlier row is read from the page image
// it stood on (kind 0 a sorted row, 1 a delta row, at `index`).
Result<void> record_row_undo_from_page(Transaction& txn, std::uint64_t tree, std::span<const tree::Datum> key,
                                       ByteSpan image, std::uint32_t kind, std::uint32_t index);

// The values of a key or row in the tagged encoding, borrowing from its bytes.
Result<std::vector<tree::Datum>> decode_undo_values(ByteSpan bytes);

}  // namespace qv::txn
