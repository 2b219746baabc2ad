#include "txn/row_undo.h"

#include <vector>

#include "tree/leaf/read.h"
#include "txn/versioned_store.h"

namespace qv::txn {
namespace {

// The key's and the row's bytes are encoded into buffers each thread keeps,
// so that recording a change allocates nothing once they have grown.
ByteVec& key_scratch() {
  thread_local ByteVec bytes;
  return bytes;
}
ByteVec& row_scratch() {
  thread_local ByteVec bytes;
  return bytes;
}

ByteSpan encode(std::span<const tree::Datum> values, ByteVec& out) {
  out.clear();
  for (const tree::Datum& d : values) d.encode_tagged(out);
  return out;
}

ByteSpan encode(const tree::OwnedRow& row, ByteVec& out) {
  out.clear();
  for (const tree::OwnedDatum& d : row) d.view().encode_tagged(out);
  return out;
}

}  // namespace

void record_row_undo(Transaction& txn, std::uint64_t tree, std::span<const tree::Datum> key,
                     const std::optional<tree::OwnedRow>& before) {
  std::optional<ByteSpan> bytes;
  if (before) bytes = encode(*before, row_scratch());
  txn.record_undo(tree, encode(key, key_scratch()), bytes);
}

void record_removed_rows_undo(Transaction& txn, std::uint64_t tree, const tree::RemovedRows& rows) {
  // The rows are already in the tagged encoding: the entry copies their bytes.
  thread_local std::vector<UndoRow> changes;
  changes.clear();
  for (std::size_t i = 0; i < rows.size(); ++i) changes.push_back(UndoRow{rows.key(i), rows.row(i)});
  txn.record_undo_rows(tree, changes);
}

Result<void> record_row_undo_from_page(Transaction& txn, std::uint64_t tree, std::span<const tree::Datum> key,
                                       ByteSpan image, std::uint32_t kind, std::uint32_t index) {
  QV_TRY(tree::OwnedRow before, tree::leaf::row_from_page(image, kind, index));
  txn.record_undo(tree, encode(key, key_scratch()), encode(before, row_scratch()));
  return {};
}

Result<std::vector<tree::Datum>> decode_undo_values(ByteSpan bytes) {
  std::vector<tree::Datum> values;
  while (!bytes.empty()) {
    QV_TRY(tree::DecodedDatum d, tree::Datum::decode_tagged(bytes));
    values.push_back(d.datum);
    bytes = bytes.subspan(d.taken);
  }
  return values;
}

}  // namespace qv::txn
