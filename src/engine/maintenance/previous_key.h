#pragma once
// The key a walk over a tree's leaves saw last: borrowed from its leaf while
// that leaf is read, and copied once when the walk leaves the leaf, so that
// a walk copies one key per leaf rather than one per entry.

#include <span>
#include <vector>

#include "tree/datum.h"

namespace qv::engine::maintenance {

class PreviousKey {
 public:
  bool present() const { return present_; }
  std::span<const tree::Datum> get() const { return key_; }
  // Valid until the walk leaves the leaf the values borrow from, unless kept.
  void set(std::span<const tree::Datum> key) {
    key_.assign(key.begin(), key.end());
    present_ = true;
  }
  void reset() { present_ = false; }
  // Copies the key out of its leaf; called before the walk leaves it.
  void keep() {
    if (!present_) return;
    kept_.clear();
    for (const tree::Datum& d : key_) kept_.push_back(tree::OwnedDatum::from_datum(d));
    key_ = tree::datum::borrow_row(kept_);
  }

 private:
  std::vector<tree::Datum> key_;
  tree::OwnedRow kept_;
  bool present_ = false;
};

}  // namespace qv::engine::maintenance
