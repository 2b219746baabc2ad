#pragma once
// The cursor of a full-text table: every row, one rowid, or the rows of a
// MATCH query (in rowid order or ranked by bm25), computed whole by filter;
// the declared columns come from the content row, rank from bm25, and the
// auxiliary functions (bm25, highlight, snippet; for fts3 and fts4 tables
// also offsets, matchinfo and optimize) read the current row's hits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ext/fts5/doclist.h"
#include "ext/fts5/evaluate.h"
#include "ext/fts5/query.h"
#include "ext/fts5/state.h"
#include "ext/fts5/table.h"
#include "ext/fts5/tokenize.h"
#include "ext/shadow/shadow_tables.h"
#include "ext/vtab/module.h"

namespace qv::vtab::fts5 {

class Fts5Cursor final : public VirtualCursor {
 public:
  Fts5Cursor(TableShape shape, tokenize::Tokenizer tokenizer, shadow::ShadowTables shadow,
             std::shared_ptr<Fts5State> state);

  Result<void> filter(ModuleHost& host, const FilterRequest& request) override;
  Result<void> next() override;
  bool eof() const override { return position_ >= results_.size(); }
  Result<Value> column(ModuleHost& host, std::size_t index) override;
  Result<std::int64_t> rowid() override { return eof() ? 0 : results_[position_].rowid; }
  Result<Value> auxiliary(ModuleHost& host, std::string_view name, const std::vector<Value>& arguments) override;

 private:
  struct Entry {
    std::optional<double> rank;
    std::int64_t rowid = 0;
  };

  Result<void> match(ModuleHost& host, shadow::ShadowStore& store, std::int32_t plan, const Value* argument);
  Result<void> ensure_hits(ModuleHost& host);
  // By phrase number, where each starts in the column of the current row, as
  // the index holds it (only the occurrences of a NEAR match for a NEAR
  // group's phrases); empty when the hits are not at hand.
  std::vector<std::vector<std::uint32_t>> phrase_starts(std::size_t column) const;
  // matchinfo (fts3 and fts4) counts a phrase's hits in every row; fts5
  // reads those of a NEAR group's rows alone.
  bool every_near_hit() const { return shape_.fts3_naming; }
  Result<std::vector<std::uint64_t>> row_sizes(ModuleHost& host, std::int64_t rowid);
  Result<double> score(ModuleHost& host, std::int64_t rowid, const std::vector<double>& weights);
  // The current row's content row, read once per position; none when absent.
  Result<const shadow::Row*> content_row(ModuleHost& host);
  Result<std::optional<std::string>> column_text(ModuleHost& host, std::size_t column);
  // Per phrase, 1 where its matches count in the current row.
  Result<std::vector<std::uint8_t>> counted_phrases(ModuleHost& host);

  Result<Value> highlight(ModuleHost& host, const std::vector<Value>& arguments);
  Result<Value> snippet(ModuleHost& host, const std::vector<Value>& arguments);
  Result<Value> offsets(ModuleHost& host);
  Result<Value> matchinfo(ModuleHost& host, const std::vector<Value>& arguments);

  TableShape shape_;
  tokenize::Tokenizer tokenizer_;
  shadow::ShadowTables shadow_;
  std::shared_ptr<Fts5State> state_;
  std::vector<std::int32_t> content_map_;
  std::size_t name_column_ = 0;
  std::size_t rank_column_ = 0;

  std::vector<Entry> results_;
  std::size_t position_ = 0;
  std::string query_text_;
  std::optional<expr::Query> query_;
  std::vector<expr::Phrase> phrases_;
  std::vector<expr::PhraseHits> hits_;
  std::vector<std::vector<std::int64_t>> matched_;
  std::vector<std::size_t> phrase_rows_;  // by phrase, the rows it occurs in
  bool hits_computed_ = false;
  index::Totals totals_;
  std::optional<std::pair<std::int64_t, std::optional<shadow::Row>>> content_row_;
};

}  // namespace qv::vtab::fts5
