#pragma once
// A full-text term index kept in memory for tests: documents (a rowid and
// one text per column) tokenized into doclists by term, read by the query
// evaluator as its doclist source.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ext/fts5/evaluate.h"
#include "ext/fts5/tokenize.h"

namespace qv::ext::testing {

class Fts5MemoryIndex : public vtab::fts5::expr::DoclistSource {
 public:
  // Adds a row; the rowid must be larger than every rowid added before.
  void add(std::int64_t rowid, const std::vector<std::optional<std::string>>& columns,
           const vtab::fts5::tokenize::Tokenizer& tokenizer);
  // A doclist written as it stands, replacing the term's.
  void put(const std::string& term, ByteVec doclist) { doclists_[term] = std::move(doclist); }

  Result<std::vector<ByteVec>> doclists(const vtab::fts5::expr::Term& term) override;

  // The row's token count per column (zeros for a row not added), and the
  // table's totals over the rows added.
  std::vector<std::uint64_t> sizes(std::int64_t rowid, std::size_t columns) const;
  const vtab::fts5::index::Totals& totals() const { return totals_; }

 private:
  std::map<std::string, ByteVec> doclists_;
  std::map<std::string, std::int64_t> last_rowid_;
  std::map<std::int64_t, std::vector<std::uint64_t>> sizes_;
  vtab::fts5::index::Totals totals_;
};

}  // namespace qv::ext::testing
