#pragma once
// A workload for crash tests whose whole state after n commits is a function
// of n. Transaction n writes two slots (one of them every ninth time with a
// value of several pages), updates a third slot's number in place, deletes a
// fourth, and sets the counter row to n, all in one transaction: after any
// crash the tree must hold exactly the state of the counter it shows, and
// that counter must be at least every acknowledged commit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "txn/testing/stack.h"

namespace qv::txn::testing {

class CounterWorkload {
 public:
  static constexpr std::uint64_t kSlots = 48;

  // Values are sized against the page size (the large ones span pages).
  explicit CounterWorkload(std::uint32_t page_size) : page_size_(page_size) {}

  static TreeSpec tree();
  // Commits transaction n on the stack (n = the stack's counter + 1); with
  // `checkpoint_inside`, a checkpoint runs halfway through the transaction.
  Result<void> commit(Stack& stack, std::uint64_t n, bool checkpoint_inside = false) const;
  // Reads the whole tree, checks its structure, and answers its counter when
  // it holds exactly the state of that counter; otherwise CORRUPT with what differs.
  Result<std::uint64_t> verify(Stack& stack);

 private:
  struct Slot {
    std::int64_t number = 0;    // the number column
    std::uint64_t written = 0;  // the transaction whose value the row holds
  };
  void advance_to(std::uint64_t n);
  ByteVec value_of(std::uint64_t writer, std::uint64_t slot) const;

  std::uint32_t page_size_;
  // The expected state after `at_` commits.
  std::uint64_t at_ = 0;
  std::vector<std::optional<Slot>> slots_ = std::vector<std::optional<Slot>>(kSlots);
};

// The key of a slot: prefix families rich in 0x00, 0x01, 0xFE and 0xFF.
ByteVec counter_slot_key(std::uint64_t slot);
ByteVec counter_row_key();

}  // namespace qv::txn::testing
