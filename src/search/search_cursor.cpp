/*
 * Runs a query over a search table and hands back its rows. filter reads the plan number and
 * letter string that best_index chose, decodes the arguments into a SearchQuery and fills a list
 * of entries from a rowid lookup, a search through the merge cache or a full listing of row ids.
 * next, eof, column, rowid and auxiliary then work on the current position in that list, reading a
 * row's content from the store when a column first needs it. The cache and the configuration cell
 * are shared with the table that opened the cursor.
 */
#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "search/error.h"
#include "search/model_handles.h"
#include "search/refusals.h"
#include "search/rerank_search.h"
#include "search/search_table.h"

namespace qv::search {

namespace {

constexpr std::uint64_t kDefaultK = 10;
// A requested k is clamped to 1 through this bound, so k = 0 or -3 asks for one hit and 5000000
// asks for 1000000.
constexpr std::int64_t kMaxK = 1000000;

// One result position. origin is empty for rows found by rowid or by a full listing, and that is
// what makes rank, origin, score and confidence read as NULL for them.
struct Entry {
  std::int64_t rowid = 0;
  float score = 0;
  float confidence = 0;
  std::optional<retrieval::rank::Origin> origin;
};

std::string_view origin_text(retrieval::rank::Origin o) {
  switch (o) {
    case retrieval::rank::Origin::Lexical:
      return "lexical";
    case retrieval::rank::Origin::Both:
      return "both";
    default:
      return "vector";
  }
}

Result<Value> text_value(std::string_view s) { return Value::owned_text(s); }

class SearchCursor final : public vtab::VirtualCursor {
 public:
  SearchCursor(Options options, store::Store store, std::shared_ptr<merge::Cache> cache,
               std::shared_ptr<ConfigCell> config)
      : options_(std::move(options)),
        store_(std::move(store)),
        cache_(std::move(cache)),
        config_(std::move(config)),
        hidden_(options_.columns.size()) {}

  Result<void> filter(vtab::ModuleHost& host, const vtab::FilterRequest& request) override {
    // The first successful read fills the shared cell; later filters check those rows again
    // without reading them from the store.
    if (!config_->rows) {
      QV_TRY(ConfigRows rows, store_.read_config(host));
      config_->rows = std::move(rows);
    }
    QV_TRY_VOID(options::readable(*config_->rows));
    results_.clear();
    position_ = 0;
    row_cache_.reset();
    query_ = SearchQuery{};
    std::optional<std::int64_t> rowid;
    const std::size_t width = options_.dims == 0 ? 1 : static_cast<std::size_t>(options_.dims);
    // Letter i of the string describes argument i, the order in which best_index appended them;
    // the loop stops at the shorter of the two.
    for (std::size_t i = 0; i < request.index_string.size() && i < request.arguments.size(); ++i) {
      const char letter = request.index_string[i];
      const Value& v = request.arguments[i];
      switch (letter) {
        case 'i':
          if (v.is_integer()) rowid = v.as_integer();
          break;
        case 'k':
          if (v.is_integer()) query_.k = static_cast<std::uint64_t>(std::clamp<std::int64_t>(v.as_integer(), 1, kMaxK));
          break;
        case 'q':
          query_.text = value_text(v);
          break;
        case 'r':
          if (v.is_real()) query_.recall = static_cast<float>(v.as_real());
          if (v.is_integer()) query_.recall = static_cast<float>(v.as_integer());
          break;
        case 'u':
          query_.question = value_text(v);
          break;
        case 'v': {
          QV_TRY(query_.vector, store::vector_of(v, width));
          break;
        }
        default:
          // A capital letter is a facet column number: 'C' constrains column 2. A value with no
          // text becomes an empty string here.
          if (letter >= 'A' && letter <= 'Z') {
            query_.facets.push_back({static_cast<std::size_t>(letter - 'A'), {value_text(v).value_or("")}});
          }
          break;
      }
    }
    if (request.index_number == 1) {
      // A rowid constraint with a non-integer value matches nothing, so the result is empty rather
      // than an error.
      if (!rowid) return {};
      QV_TRY(auto row, store_.read_row(host, *rowid));
      if (row) results_.push_back({*rowid, 0, 0, std::nullopt});
      return {};
    }
    if (request.index_number == 2 || request.index_number == 6) {
      if (options_.dims == 0 && !query_.vector.empty()) {
        return fail(error(code::kError, sentence("this table was declared without a vector width")));
      }
      if (query_.question) {
        const auto& reranker = embed::reranker_handle();
        if (reranker.state == embed::HandleState::NotInstalled) return fail(embed_refusal::no_reranker());
        if (reranker.state == embed::HandleState::Failed) {
          return fail(embed_refusal::reranker_would_not_run(reranker.failure));
        }
        // Reranking chooses from more candidates than it returns, so k is raised for the search
        // alone. With k = 5 and a depth of 40, the cache is asked for 40 hits and the reranker is
        // passed 5. k is put back before the error check, since column() reports query_.k.
        const std::uint64_t k = query_.k;
        query_.k = std::max(k, options_.rerank_depth.value_or(rerank_search::kDefaultDepth));
        auto hits = cache_->search(host, store_, options_, query_);
        query_.k = k;
        if (!hits) return fail(std::move(hits).error());
        QV_TRY(auto reranked, rerank_search::rerank_hits(host, store_, options_, *query_.question, std::move(*hits),
                                                          static_cast<std::size_t>(k)));
        for (const Hit& h : reranked) results_.push_back({h.rowid, h.score, h.confidence, h.origin});
        return {};
      }
      QV_TRY(auto hits, cache_->search(host, store_, options_, query_));
      for (const Hit& h : hits) results_.push_back({h.rowid, h.score, h.confidence, h.origin});
      return {};
    }
    if (query_.question) return fail(embed_refusal::nothing_to_rerank());
    QV_TRY(auto ids, store_.row_ids(host));
    for (std::int64_t id : ids) results_.push_back({id, 0, 0, std::nullopt});
    return {};
  }

  Result<void> next() override {
    if (position_ < std::numeric_limits<std::size_t>::max()) ++position_;
    row_cache_.reset();
    return {};
  }

  bool eof() const override { return position_ >= results_.size(); }

  Result<Value> column(vtab::ModuleHost& host, std::size_t index) override {
    const std::int64_t i = static_cast<std::int64_t>(std::min<std::size_t>(index, std::numeric_limits<std::int32_t>::max()));
    if (i == hidden_.table) return Value::null();
    // The hidden inputs echo the query and need no current row, so they are answered before the
    // eof check.
    if (i == hidden_.k) return Value::integer(static_cast<std::int64_t>(query_.k));
    if (i == hidden_.recall) return query_.recall ? Value::real(*query_.recall) : Value::null();
    if (i == hidden_.question) return query_.question ? text_value(*query_.question) : Value::null();
    if (eof()) return Value::null();
    const Entry& e = results_[position_];
    // Negated so that ascending rank puts the highest score first: 0.8 becomes -0.8 and sorts
    // before -0.3.
    if (i == hidden_.rank) return e.origin ? Value::real(-static_cast<double>(e.score)) : Value::null();
    if (!row_cache_) {
      QV_TRY(auto row, store_.read_row(host, e.rowid));
      // A row missing from the store is cached as an empty Row, which avoids a second read and
      // leaves its text columns NULL until next() clears the cache.
      row_cache_ = row.value_or(Row{});
    }
    if (i == hidden_.vector) return store::encode_vector(row_cache_->vector);
    if (index < row_cache_->columns.size() && index < options_.columns.size() && !empty_row()) {
      return text_value(row_cache_->columns[index]);
    }
    return Value::null();
  }

  Result<std::int64_t> rowid() override { return eof() ? 0 : results_[position_].rowid; }

  Result<Value> auxiliary(vtab::ModuleHost&, std::string_view name, const std::vector<Value>&) override {
    std::string lowered(name);
    for (char& c : lowered) c = ascii::lower(c);
    const Entry* e = eof() ? nullptr : &results_[position_];
    const bool hit = e && e->origin;
    if (lowered == "origin") return hit ? text_value(origin_text(*e->origin)) : Value::null();
    if (lowered == "score") return hit ? Value::real(e->score) : Value::null();
    if (lowered == "confidence") return hit ? Value::real(e->confidence) : Value::null();
    return fail(error(code::kError, "no such function: " + lowered));
  }

 private:
  // A row that no longer exists reads as no texts at all.
  bool empty_row() const { return row_cache_->columns.empty(); }

  Options options_;
  store::Store store_;
  std::shared_ptr<merge::Cache> cache_;
  std::shared_ptr<ConfigCell> config_;
  HiddenColumns hidden_;
  std::vector<Entry> results_;
  std::size_t position_ = 0;
  SearchQuery query_;
  std::optional<Row> row_cache_;
};

}  // namespace

std::unique_ptr<vtab::VirtualCursor> open_cursor(const Options& options, const store::Store& store,
                                                 std::shared_ptr<merge::Cache> cache,
                                                 std::shared_ptr<ConfigCell> config) {
  return std::make_unique<SearchCursor>(options, store, std::move(cache), std::move(config));
}

}  // namespace qv::search
