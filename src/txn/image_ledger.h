#pragma once
// ImageLedger: which pages the log can give back whole from the redo point on.
// A write of a page to the data file can be torn by a power cut; recovery then
// finds the page unreadable and rebuilds it from the newest whole image the
// log holds past the redo point, replaying the page's later records on top.
// So before a page is first changed after a checkpoint, its committed bytes
// go into the log as a page image; the ledger remembers which pages have one.

#include <cstdint>
#include <unordered_map>

namespace qv::txn {

class ImageLedger {
 public:
  explicit ImageLedger(std::uint64_t redo_lsn) : redo_lsn_(redo_lsn) {}

  // Whether the log holds an image of the page at or past the redo point.
  bool covers(std::uint64_t page) const;
  // An image of the page that recovery redoes whatever happens later was
  // logged at the lsn.
  void note(std::uint64_t page, std::uint64_t lsn);
  // The page's bytes no longer follow from its last image (it was allocated
  // afresh and written without one).
  void forget(std::uint64_t page) { images_.erase(page); }
  // A checkpoint moved the redo point: images below it are no longer read.
  void advance(std::uint64_t redo_lsn);

  std::uint64_t redo_lsn() const { return redo_lsn_; }
  std::size_t size() const { return images_.size(); }

 private:
  std::uint64_t redo_lsn_;
  std::unordered_map<std::uint64_t, std::uint64_t> images_;  // page -> lsn of its newest image
};

}  // namespace qv::txn
