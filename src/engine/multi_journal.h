#pragma once
// The multi-database commit journal. A transaction that wrote more than one
// database file commits under a journal file beside the first of them
// ("<path>-mj<txn in hex>", listing every file taking part, one a line) and
// one marker per file ("<path>-mjref": its own transaction number, a tab,
// the journal's absolute path, a line feed). Removing the journal is the
// commit point: while it exists, each file whose marker names it discards
// that transaction at its next open even where its log holds the commit.
//
// The files are plain bytes written straight through the operating system
// (never an encrypting file system), each synced, and the directory synced
// after the journal is made, after the markers and after the journal goes.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::engine::multi {

// The path with "-mjref" appended.
std::string marker_path(std::string_view database_path);
// "<base>-mj" and the number in lower-case hex, at least eight digits.
std::string journal_path(std::string_view base, std::uint64_t txn);
// The path made absolute against the working directory; its bytes kept.
std::string absolute_path(std::string_view path);

// Writes the file whole (created or truncated, mode 0666 before the mask)
// and syncs its data.
Result<void> write_synced_file(const std::string& path, std::string_view bytes);

class SuperJournal {
 public:
  // Writes the journal for the transaction beside `base`, listing the paths.
  static Result<SuperJournal> create(std::string_view base, std::uint64_t txn,
                                     const std::vector<std::string>& participants);
  // Writes the participant's marker naming its own transaction number.
  Result<void> mark(const std::string& participant, std::uint64_t txn);
  // The commit point: removes the journal, then the markers.
  Result<void> commit() &&;
  // Removes the markers written and the journal, reporting nothing.
  void abandon() &&;
  const std::string& path() const { return path_; }

 private:
  explicit SuperJournal(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::vector<std::string> markers_;
};

// The transactions the database's marker keeps in doubt: those it names
// with a journal that still exists. A marker naming no existing journal is
// removed; one that cannot be read is left alone.
std::set<std::uint64_t> doubtful_transactions(std::string_view database_path);

// After the database's recovery discarded its doubtful transactions and the
// result is folded into its file: its marker goes, and so does each journal
// it named once no file the journal lists has a marker naming it.
void settle_doubtful(std::string_view database_path);

// A test hook called after each step of a multi-database commit, with the
// step's name: "journal", "marker", "log", "removed", "markers removed".
void set_step_hook(std::function<void(std::string_view)> hook);
void after_step(std::string_view step);

}  // namespace qv::engine::multi
