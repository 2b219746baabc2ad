/*
 * Runs a full-text query and serves its rows. filter picks a plan and fills results_ in full, next
 * only moves position_, and the readers work on the entry at that position. Phrase hits are
 * costly, so a MATCH without ranking may leave them out; ensure_hits then evaluates the stored
 * query again when a function first needs them. hits_, matched_ and phrase_rows_ are indexed by
 * phrase number, like phrases_, and must come from the same evaluation. Content rows are read on
 * demand and the latest one found is kept.
 */
#include "ext/fts5/cursor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ext/fts5/bm25.h"
#include "ext/fts5/content_columns.h"
#include "ext/fts5/highlight.h"
#include "ext/fts5/index.h"
#include "ext/fts5/index_plan.h"
#include "ext/fts5/options.h"
#include "ext/fts5/value_bytes.h"
#include "scalar/json/utf8.h"

namespace qv::vtab::fts5 {
namespace {

// Caps the positions of the two hidden columns at what a 32-bit signed column number can hold.
constexpr std::size_t kLargestColumn = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// A column argument: an integer raised to 0 when negative; anything else is column 0.
std::size_t column_argument(const std::vector<Value>& arguments, std::size_t i) {
  if (i >= arguments.size() || !arguments[i].is_integer()) return 0;
  const std::int64_t v = arguments[i].as_integer();
  return v < 0 ? 0 : static_cast<std::size_t>(v);
}

std::string bytes_argument(const std::vector<Value>& arguments, std::size_t i) {
  return value_bytes(i < arguments.size() ? &arguments[i] : nullptr);
}

Result<Value> text_result(std::string_view text) {
  // A value that cannot be built becomes NULL instead of failing the query.
  auto value = Value::owned_text(text);
  if (!value) return Value::null();
  return std::move(*value);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // Correct only for b >= 0: a negative b would overflow the subtraction that guards the sum.
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

void append_u32(std::string& out, std::uint64_t v) {
  // Keeps the low 32 bits and writes them lowest byte first on any platform: 258 becomes 02 01 00
  // 00.
  const auto low = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((low >> (8 * i)) & 0xff));
}

}  // namespace

Fts5Cursor::Fts5Cursor(TableShape shape, tokenize::Tokenizer tokenizer, shadow::ShadowTables shadow,
                       std::shared_ptr<Fts5State> state)
    : shape_(std::move(shape)),
      tokenizer_(std::move(tokenizer)),
      shadow_(std::move(shadow)),
      state_(std::move(state)) {
  // Reads shape_, not the parameter, which has been moved from by now. The hidden columns follow
  // the declared ones: with three declared columns they are 3 and 4.
  name_column_ = std::min(shape_.column_names.size(), kLargestColumn);
  rank_column_ = std::min(shape_.column_names.size() + 1, kLargestColumn);
}

Result<void> Fts5Cursor::filter(ModuleHost& host, const FilterRequest& request) {
  // A table whose setup failed reports that here, before any of its stored data is touched.
  if (shape_.deferred_error) return fail(not_built_error(*shape_.deferred_error));
  // A cursor can be filtered again, so rows and hits of the previous run must go first. With
  // phrases_ empty, bm25 gives 0.0 after a plan that has no MATCH.
  results_.clear();
  hits_.clear();
  matched_.clear();
  phrase_rows_.clear();
  phrases_.clear();
  position_ = 0;
  content_row_.reset();
  content_map_ = content_column_map(shape_.content_table, shape_.column_names, host.catalog(), shape_.database);
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  const std::int32_t plan = request.index_number;
  const Value* argument = request.arguments.empty() ? nullptr : &request.arguments[0];
  // Compared as a whole, while the MATCH plan is tested by its bit below, because a MATCH plan
  // number also carries the rank order flag and a column.
  if (plan == kPlanRowid) {
    if (argument == nullptr || !argument->is_integer()) return {};
    // Only the row's existence matters here. A contentless table has no content row to look for,
    // so its size record stands in.
    const std::string_view source = shape_.contentless ? "docsize" : std::string_view(shape_.content_suffix);
    QV_TRY(const std::optional<shadow::Row> row, shadow_.read_row(host, source, argument->as_integer()));
    if (row) results_.push_back({std::nullopt, argument->as_integer()});
    return {};
  }
  if ((plan & kPlanMatch) == 0) {
    // With external content the rows listed are those that have a size record, not those the other
    // table happens to hold.
    const std::string_view source =
        shape_.contentless || shape_.content_table ? "docsize" : std::string_view(shape_.content_suffix);
    QV_TRY(const std::uint32_t root, shadow_.root_id(source));
    return store->scan(root, [&](std::int64_t rowid, const shadow::Row&) -> Result<bool> {
      results_.push_back({std::nullopt, rowid});
      return true;
    });
  }
  return match(host, *store, plan, argument);
}

Result<void> Fts5Cursor::match(ModuleHost& host, shadow::ShadowStore& store, std::int32_t plan, const Value* argument) {
  // Comes before the argument checks, so an unreadable index is reported even when the MATCH
  // argument is NULL.
  QV_TRY_VOID(ensure_readable_layout(store, shadow_, *state_, shape_.name));
  if (argument == nullptr) return {};
  std::optional<std::string> text = value_text(*argument);
  if (!text) return {};
  // The plan stores the column number plus one, leaving 0 for a MATCH on the whole table.
  const std::int32_t column = plan >> kPlanColumnShift;
  if (column > 0 && static_cast<std::size_t>(column - 1) < shape_.column_names.size()) {
    // The parentheses make the column filter cover the whole expression. For columns (title, body)
    // and a column field of 2, "cat OR dog" becomes "{body} : (cat OR dog)".
    text = "{" + shape_.column_names[static_cast<std::size_t>(column - 1)] + "} : (" + *text + ")";
  }
  query_text_ = *text;
  QV_TRY(expr::Query query, expr::Query::parse(query_text_, tokenizer_, shape_.column_names));
  const std::size_t n = shape_.column_names.size();
  totals_ = index::load_totals(store, shadow_, *state_, n);
  index::IndexSource source(store, shadow_, *state_);
  const bool ranked = (plan & kPlanRankOrder) != 0;
  std::vector<std::int64_t> rowids;
  bool evaluated = false;
  // Without ranking, rowids alone may be enough. When evaluate_rows gives no answer for the query,
  // the full evaluation below takes over; ranking goes straight there because it needs the hits.
  if (!ranked) {
    QV_TRY(std::optional<std::vector<std::int64_t>> fast, expr::evaluate_rows(query, source, n));
    if (fast) rowids = std::move(*fast);
    evaluated = fast.has_value();
  }
  if (!evaluated) {
    QV_TRY(expr::Evaluation evaluation, expr::evaluate(query, source, n, every_near_hit()));
    rowids = std::move(evaluation.rowids);
    hits_ = std::move(evaluation.hits);
    matched_ = std::move(evaluation.matched);
    phrase_rows_ = std::move(evaluation.phrase_rows);
  }
  // Stays false after the rowids-only path, which is what lets ensure_hits do the full evaluation
  // later.
  hits_computed_ = !hits_.empty();
  // Must be taken before the next line moves the query away.
  phrases_ = query.phrases();
  query_ = std::move(query);
  if (ranked) {
    const std::vector<double> weights(n, 1.0);
    // The scorer keeps views of hits_, matched_ and phrase_rows_, so none of them may change while
    // the loop runs. The rowids come in ascending order, which lets it walk forward instead of
    // starting over for each row.
    bm25::Scorer scorer(hits_, matched_, phrases_.size(), totals_, phrase_rows_);
    results_.reserve(rowids.size());
    for (const std::int64_t rowid : rowids) {
      QV_TRY(const std::vector<std::uint64_t> sizes, row_sizes(host, rowid));
      results_.push_back({scorer.score(rowid, sizes, weights), rowid});
    }
    // Best first; equal or unordered ranks by rowid, which the rows already follow.
    std::stable_sort(results_.begin(), results_.end(), [](const Entry& a, const Entry& b) {
      return a.rank.value_or(0.0) < b.rank.value_or(0.0);
    });
    return {};
  }
  results_.reserve(rowids.size());
  for (const std::int64_t rowid : rowids) results_.push_back({std::nullopt, rowid});
  return {};
}

Result<void> Fts5Cursor::next() {
  // Stops at the largest value: wrapping to 0 would bring an exhausted cursor back to its first
  // row.
  if (position_ < std::numeric_limits<std::size_t>::max()) ++position_;
  content_row_.reset();
  return {};
}

Result<std::vector<std::uint64_t>> Fts5Cursor::row_sizes(ModuleHost& host, std::int64_t rowid) {
  const std::size_t n = shape_.column_names.size();
  QV_TRY(const std::optional<shadow::Row> row, shadow_.read_row(host, "docsize", rowid));
  // A missing or malformed size record counts as an empty row rather than an error. When the table
  // has a positive average length, bm25 then works with k = 0.3.
  if (!row || row->size() < 2 || !(*row)[1].is_blob()) return std::vector<std::uint64_t>(n, 0);
  return index::decode_sizes((*row)[1].bytes().span(), n);
}

Result<void> Fts5Cursor::ensure_hits(ModuleHost& host) {
  if (hits_computed_) return {};
  // Set before the work, so the evaluation is attempted at most once per query, even if it finds
  // no hits.
  hits_computed_ = true;
  if (!query_) return {};
  QV_TRY(shadow::ShadowStore * store, shadow::store_of(host));
  index::IndexSource source(*store, shadow_, *state_);
  QV_TRY(expr::Evaluation evaluation, expr::evaluate(*query_, source, shape_.column_names.size(), every_near_hit()));
  // The three are replaced together: a matched list or row count from another evaluation would not
  // line up with these hits.
  hits_ = std::move(evaluation.hits);
  matched_ = std::move(evaluation.matched);
  phrase_rows_ = std::move(evaluation.phrase_rows);
  return {};
}

Result<double> Fts5Cursor::score(ModuleHost& host, std::int64_t rowid, const std::vector<double>& weights) {
  // The hits must be loaded before scoring, since bm25 takes no phrase into account that has no
  // entry in hits_.
  QV_TRY_VOID(ensure_hits(host));
  QV_TRY(const std::vector<std::uint64_t> sizes, row_sizes(host, rowid));
  return bm25::score_row(rowid, hits_, matched_, phrases_.size(), totals_, sizes, weights, phrase_rows_);
}

// Needs a current row, so callers check eof first. The pointer refers to the cached row and is
// good only until the cursor moves, is filtered again or reads another row. An absent row is not
// cached and is looked up again on the next call.
Result<const shadow::Row*> Fts5Cursor::content_row(ModuleHost& host) {
  const std::int64_t rowid = results_[position_].rowid;
  if (!content_row_ || content_row_->first != rowid) {
    QV_TRY(std::optional<shadow::Row> row, shadow_.read_row(host, shape_.content_suffix, rowid));
    if (!row) return static_cast<const shadow::Row*>(nullptr);
    content_row_.emplace(rowid, std::move(row));
  }
  return &*content_row_->second;
}

Result<Value> Fts5Cursor::column(ModuleHost& host, std::size_t index) {
  if (eof()) return Value::null();
  const Entry& entry = results_[position_];
  // Tested before the contentless case, because rank comes from the index and works without stored
  // content. Tables with fts3 naming have their rowid at this position.
  if (index == rank_column_) {
    if (shape_.fts3_naming) return Value::integer(entry.rowid);
    if (entry.rank) return Value::real(*entry.rank);
    if (phrases_.empty()) return Value::real(0.0);
    // Weights of 1.0 throughout, as in match, so rank reads the same whether or not the plan
    // sorted by it.
    QV_TRY(const double rank, score(host, entry.rowid, std::vector<double>(shape_.column_names.size(), 1.0)));
    return Value::real(rank);
  }
  if (index == name_column_ || shape_.contentless) return Value::null();
  QV_TRY(const shadow::Row* row, content_row(host));
  if (row == nullptr || index >= content_map_.size()) return Value::null();
  const std::int32_t p = content_map_[index];
  // A content row may be shorter than the map expects, and a column with no counterpart has
  // position -1; both read as NULL.
  if (p < 0 || static_cast<std::size_t>(p) >= row->size()) return Value::null();
  return (*row)[static_cast<std::size_t>(p)];
}

Result<std::optional<std::string>> Fts5Cursor::column_text(ModuleHost& host, std::size_t column) {
  if (eof() || shape_.contentless) return std::optional<std::string>{};
  QV_TRY(const shadow::Row* row, content_row(host));
  if (row == nullptr || column >= content_map_.size()) return std::optional<std::string>{};
  const std::int32_t p = content_map_[column];
  if (p < 0 || static_cast<std::size_t>(p) >= row->size()) return std::optional<std::string>{};
  const Value& value = (*row)[static_cast<std::size_t>(p)];
  // Only text and blobs have text to mark up. An integer in the content row gives none, so
  // highlight returns NULL for it.
  if (!value.is_text() && !value.is_blob()) return std::optional<std::string>{};
  return std::optional<std::string>(value_bytes(&value));
}

Result<std::vector<std::uint8_t>> Fts5Cursor::counted_phrases(ModuleHost& host) {
  // The hits must be loaded before matched_ is looked at. After the rowids-only path matched_ is
  // empty just because it was not computed, and that would read as "every phrase counts".
  if (!phrases_.empty()) QV_TRY_VOID(ensure_hits(host));
  std::vector<std::uint8_t> counted(phrases_.size(), 1);
  if (eof() || matched_.empty()) return counted;
  const std::int64_t rowid = results_[position_].rowid;
  for (std::size_t i = 0; i < counted.size(); ++i) {
    // A phrase can occur in a row without its part of the query holding there, for instance beside
    // a NEAR that fails. The binary search relies on each list being in ascending order.
    counted[i] = i < matched_.size() && std::binary_search(matched_[i].begin(), matched_[i].end(), rowid) ? 1 : 0;
  }
  return counted;
}

Result<Value> Fts5Cursor::auxiliary(ModuleHost& host, std::string_view name, const std::vector<Value>& arguments) {
  if (name == "bm25") {
    if (eof()) return Value::null();
    if (phrases_.empty()) return Value::real(0.0);
    std::vector<double> weights(shape_.column_names.size(), 1.0);
    // Argument i weighs column i. Columns without an argument, or with one that is not a real,
    // keep 1.0, and surplus arguments are ignored.
    for (std::size_t i = 0; i < arguments.size() && i < weights.size(); ++i) {
      if (arguments[i].is_real()) weights[i] = arguments[i].as_real();
    }
    QV_TRY(const double rank, score(host, results_[position_].rowid, weights));
    return Value::real(rank);
  }
  if (name == "highlight") return highlight(host, arguments);
  if (name == "snippet") {
    if (!shape_.fts3_naming) return snippet(host, arguments);
    const auto given = [&](std::size_t i) { return i < arguments.size(); };
    std::vector<Value> rebuilt;
    // The fts3 order is start mark, end mark, ellipsis, column, window; snippet takes the column
    // first, then the marks. So arguments 3, 0, 1, 2, 4 are passed on in that order, with defaults
    // for those left out. A negative column becomes 0, so the search over every column is not
    // reached from here.
    rebuilt.push_back(given(3) && arguments[3].is_integer() ? Value::integer(std::max<std::int64_t>(0, arguments[3].as_integer()))
                                                            : Value::integer(0));
    const auto text_or = [&](std::size_t i, std::string_view fallback) -> Value {
      if (given(i)) return arguments[i];
      return Value::borrowed_text(fallback);
    };
    rebuilt.push_back(text_or(0, "<b>"));
    rebuilt.push_back(text_or(1, "</b>"));
    rebuilt.push_back(text_or(2, "<b>...</b>"));
    rebuilt.push_back(given(4) && arguments[4].is_integer() ? arguments[4] : Value::integer(15));
    return snippet(host, rebuilt);
  }
  if (shape_.fts3_naming) {
    if (name == "offsets") return offsets(host);
    if (name == "matchinfo") return matchinfo(host, arguments);
    // Answers with a fixed text; the index is not touched.
    if (name == "optimize") return text_result("Index already optimal");
  }
  // Names not handled above go to the base class. That includes offsets, matchinfo and optimize on
  // a table without fts3 naming.
  return VirtualCursor::auxiliary(host, json::utf8::repair(name), arguments);
}

std::vector<std::vector<std::uint32_t>> Fts5Cursor::phrase_starts(std::size_t column) const {
  std::vector<std::vector<std::uint32_t>> out(phrases_.size());
  // The empty outer list means "positions unknown", unlike a list of empty entries, which says
  // that no phrase occurs in this column. It does not load the hits itself, so callers run
  // counted_phrases first.
  if (eof() || hits_.size() != phrases_.size()) return {};
  const std::int64_t rowid = results_[position_].rowid;
  for (std::size_t i = 0; i < hits_.size(); ++i) {
    const std::optional<std::size_t> row = hits_[i].find(rowid);
    if (!row) continue;
    for (const expr::PhraseHits::Block& block : hits_[i].blocks(*row)) {
      if (block.column != column) continue;
      const auto positions = hits_[i].positions(block);
      out[i].insert(out[i].end(), positions.begin(), positions.end());
    }
  }
  return out;
}

Result<Value> Fts5Cursor::highlight(ModuleHost& host, const std::vector<Value>& arguments) {
  const std::size_t column = column_argument(arguments, 0);
  QV_TRY(const std::optional<std::string> text, column_text(host, column));
  if (!text) return Value::null();
  // Has to precede phrase_starts, as it is the call that loads the hits the starts are read from.
  QV_TRY(const std::vector<std::uint8_t> counted, counted_phrases(host));
  // The flags are copied because the callee wants a span of bool, which neither a byte vector nor
  // the packed std::vector<bool> can give. The extra element keeps the array from being empty when
  // there are no phrases.
  const std::unique_ptr<bool[]> flags(new bool[counted.size() + 1]);
  std::copy(counted.begin(), counted.end(), flags.get());
  const auto starts = phrase_starts(column);
  const std::string out = aux::highlight(*text, tokenizer_.spans(*text), phrases_,
                                         std::span<const bool>(flags.get(), counted.size()), bytes_argument(arguments, 1),
                                         bytes_argument(arguments, 2), starts);
  return text_result(out);
}

Result<Value> Fts5Cursor::snippet(ModuleHost& host, const std::vector<Value>& arguments) {
  // A negative column lets every column offer its best window.
  const bool any_column = !arguments.empty() && arguments[0].is_integer() && arguments[0].as_integer() < 0;
  const std::size_t column = column_argument(arguments, 0);
  std::size_t window = 15;
  if (arguments.size() > 4 && arguments[4].is_integer()) {
    const std::int64_t v = arguments[4].as_integer();
    // Held within 1 to 64 tokens: 0 or a negative number gives 1, and 100 gives 64.
    window = v < 2 ? 1 : v > 64 ? 64 : static_cast<std::size_t>(v);
  }
  std::vector<std::size_t> numbers;
  if (any_column) {
    for (std::size_t c = 0; c < shape_.column_names.size(); ++c) numbers.push_back(c);
  } else {
    numbers.push_back(column);
  }
  std::vector<std::optional<std::string>> texts;
  std::vector<std::vector<tokenize::Span>> spans;
  for (const std::size_t c : numbers) {
    QV_TRY(std::optional<std::string> text, column_text(host, c));
    // A column without text still gets an entry, so that numbers, texts, spans and starts keep the
    // same index.
    spans.push_back(text ? tokenizer_.spans(*text) : std::vector<tokenize::Span>{});
    texts.push_back(std::move(text));
  }
  QV_TRY(const std::vector<std::uint8_t> counted, counted_phrases(host));
  std::vector<std::vector<std::vector<std::uint32_t>>> starts;
  for (const std::size_t c : numbers) starts.push_back(phrase_starts(c));
  // Built only once texts and spans are complete. The entries view into those vectors, and a later
  // push_back could move the strings and leave the views dangling.
  std::vector<aux::SnippetColumn> columns;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    columns.push_back({texts[i] ? std::string_view(*texts[i]) : std::string_view(), spans[i], starts[i]});
  }
  const std::unique_ptr<bool[]> flags(new bool[counted.size() + 1]);
  std::copy(counted.begin(), counted.end(), flags.get());
  const std::span<const bool> counts(flags.get(), counted.size());
  const aux::SnippetChoice choice = aux::choose_snippet(columns, phrases_, counts, window);
  // choice.column is an index into texts, not a table column: when only column 3 was asked for, it
  // is 0. No text at that index gives NULL.
  if (choice.column >= texts.size() || !texts[choice.column]) return Value::null();
  const std::string out = aux::snippet(*texts[choice.column], spans[choice.column], phrases_, counts,
                                       bytes_argument(arguments, 1), bytes_argument(arguments, 2),
                                       bytes_argument(arguments, 3), window, choice.start, starts[choice.column]);
  return text_result(out);
}

// Works from the text instead of the index hits: each column is tokenized again and each token
// compared with the query's terms. A match adds four numbers: column, term, start and length. At
// the end of the rows no column has text, so the result is empty.
Result<Value> Fts5Cursor::offsets(ModuleHost& host) {
  std::vector<expr::Term> terms;
  // Terms are numbered across phrases. For the phrases "big cat" and "dog", dog is term 2, and
  // finding it in column 1 from 4 to 7 adds "1 2 4 3".
  for (const expr::Phrase& phrase : phrases_) terms.insert(terms.end(), phrase.terms.begin(), phrase.terms.end());
  std::string out;
  for (std::size_t c = 0; c < shape_.column_names.size() && !terms.empty(); ++c) {
    QV_TRY(const std::optional<std::string> text, column_text(host, c));
    if (!text) continue;
    for (const tokenize::Span& token : tokenizer_.spans(*text)) {
      for (std::size_t t = 0; t < terms.size(); ++t) {
        if (!aux::token_matches(token.text, terms[t])) continue;
        if (!out.empty()) out += ' ';
        out += std::to_string(c) + " " + std::to_string(t) + " " + std::to_string(token.start) + " " +
               std::to_string(token.end > token.start ? token.end - token.start : 0);
        // A token is reported once, under the lowest-numbered term it matches, even if the query
        // repeats that term.
        break;
      }
    }
  }
  return text_result(out);
}

// Packs 32-bit numbers into a blob, in the order of the format's letters. With two phrases and
// three columns, "pcx" gives 1 + 1 + 2 * 3 * 3 = 20 numbers, or 80 bytes.
Result<Value> Fts5Cursor::matchinfo(ModuleHost& host, const std::vector<Value>& arguments) {
  const std::string format =
      !arguments.empty() && arguments[0].is_text() ? value_bytes(&arguments[0]) : std::string("pcx");
  if (eof()) return Value::null();
  QV_TRY_VOID(ensure_hits(host));
  const std::int64_t rowid = results_[position_].rowid;
  QV_TRY(const std::vector<std::uint64_t> sizes, row_sizes(host, rowid));
  const std::size_t n = shape_.column_names.size();
  std::string out;
  for (const char letter : format) {
    switch (letter) {
      case 'p': append_u32(out, phrases_.size()); break;
      case 'c': append_u32(out, n); break;
      case 'n': append_u32(out, static_cast<std::uint64_t>(totals_.rows)); break;
      case 'a':
        for (std::size_t c = 0; c < n; ++c) {
          // Also guards the division when the table is empty. The average is cut to a whole
          // number: 7 tokens in 2 rows give 3.
          const bool known = totals_.rows > 0 && c < totals_.column_tokens.size();
          append_u32(out, known ? static_cast<std::uint64_t>(totals_.column_tokens[c] / totals_.rows) : 0);
        }
        break;
      case 'l':
        for (std::size_t c = 0; c < n; ++c) append_u32(out, c < sizes.size() ? sizes[c] : 0);
        break;
      case 'x':
        if (phrases_.empty() || n == 0) break;
        for (std::size_t i = 0; i < phrases_.size(); ++i) {
          for (std::size_t c = 0; c < n; ++c) {
            // A phrase without hits still writes its three zeros; readers find a value by its
            // position, so the layout must not shrink.
            if (i >= hits_.size()) {
              append_u32(out, 0);
              append_u32(out, 0);
              append_u32(out, 0);
              continue;
            }
            std::int64_t here = 0;
            std::int64_t all = 0;
            std::int64_t rows = 0;
            const expr::PhraseHits& hits = hits_[i];
            for (std::size_t r = 0; r < hits.size(); ++r) {
              for (const expr::PhraseHits::Block& h : hits.blocks(r)) {
                // Empty blocks are skipped so that rows counts only those with a real occurrence.
                // A phrase found twice in the current row and once in another gives here = 2, all
                // = 3, rows = 2.
                if (h.column != c || h.end == h.begin) continue;
                const auto count = static_cast<std::int64_t>(h.end - h.begin);
                if (hits.rowids()[r] == rowid) here = count;
                all = saturating_add(all, count);
                rows = saturating_add(rows, 1);
              }
            }
            append_u32(out, static_cast<std::uint64_t>(here));
            append_u32(out, static_cast<std::uint64_t>(all));
            append_u32(out, static_cast<std::uint64_t>(rows));
          }
        }
        break;
      // An unknown letter adds nothing to the blob and raises no error.
      default: break;
    }
  }
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  auto blob = Value::owned_blob(bytes);
  if (!blob) return Value::null();
  return std::move(*blob);
}

}  // namespace qv::vtab::fts5
