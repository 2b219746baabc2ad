/*
 * Turns a table's declaration into Options and carries Options to and from text rows. parse takes
 * each argument as a column or as a key with a value, and leaves the checks that span several
 * options until the last one is read. config_rows writes the result, with an empty text for an
 * unset option. from_config lays such rows over a parsed declaration once readable has accepted
 * their format, and a number it can't read leaves the declared value standing. The merge methods
 * near the end fill in defaults, so the fields themselves still tell unset from given.
 */
#include "search/options.h"

#include <charconv>
#include <cmath>
#include <map>

#include "base/ascii.h"
#include "base/version.h"
#include "retrieval/unicode.h"
#include "ext/vtab/argument_text.h"
#include "scalar/json/utf8.h"
#include "search/error.h"

namespace qv::search {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii::lower(c);
  return out;
}

std::string_view trim(std::string_view text) { return vtab::trim_unicode_space(text); }

// next decodes one character and moves i past it, which is why the loop has no step of its own.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (retrieval::unicode::is_white_space(retrieval::unicode::next(text, i))) return true;
  }
  return false;
}

DbError refusal(std::string text) { return error(code::kError, sentence(text)); }

// Commas inside a part are not escaped: the two parts "a,b" and "c" become "a,b,c", which split
// turns into three.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

// Empty pieces are kept, so there is one more piece than there are commas: "a,,b" gives three, and
// an empty text gives one empty piece.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// Zero becomes "0" and unset the empty text, which unsigned_decimal does not accept, so the two
// stay apart when read back.
std::string optional_text(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string(); }

// A number from 0 to 1 as a 32-bit float, in thousandths.
std::optional<std::uint16_t> weight_thousandths(std::string_view text) {
  // from_chars takes a minus sign but no plus, so one plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  float v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "nan", which would slip through both range comparisons because they are
  // false for it.
  if (std::isnan(v) || v < 0.0f || v > 1.0f) return std::nullopt;
  // The float nearest 0.7 lies just below it, so times 1000 it is about 699.99999 and a bare cast
  // would give 699. Anything finer than a thousandth is lost: 0.0004 becomes 0.
  return static_cast<std::uint16_t>(std::round(static_cast<double>(v) * 1000.0));
}

// Gives the fewest digits that read back as the same float, without an exponent: 700 thousandths
// are stored as "0.7", which weight_thousandths turns into 700 again.
std::string float_shortest(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

bool is_porter(std::string_view text) { return ascii::equals_folded(text, "porter"); }

// The column text of a declaration and whether it is a facet.
struct ColumnDeclaration {
  std::string text;
  bool facet = false;
};

// One forward pass remembers where the latest word starts and where the blanks before it start.
// For "title  facet" with two blanks, blanks_start is 5 and word_start is 7, so the text is
// "title" and the flag is set. A lone "facet" has no blanks before it and stays a plain column of
// that name. The text must come trimmed, since blanks at its end would count as part of the last
// word and keep it from matching.
ColumnDeclaration column_declaration(std::string_view text) {
  // The last white-space-separated word, and where the blanks before it begin.
  std::size_t word_start = 0, blanks_start = std::string_view::npos;
  bool in_blanks = false;
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const bool blank = retrieval::unicode::is_white_space(retrieval::unicode::next(text, i));
    if (blank && !in_blanks) run_start = at;
    if (!blank && in_blanks) {
      word_start = at;
      blanks_start = run_start;
    }
    in_blanks = blank;
  }
  if (blanks_start != std::string_view::npos && blanks_start > 0 &&
      ascii::equals_folded(text.substr(word_start), "facet")) {
    return {std::string(trim(text.substr(0, blanks_start))), true};
  }
  return {std::string(text), false};
}

}  // namespace

namespace options {

Result<Metric> Metric::parse(std::string_view text) {
  // A refusal names the value in this trimmed, lowered form, so " L1 " is reported as l1.
  const std::string v = lower_ascii(trim(text));
  if (v == "cosine") return Metric(Cosine);
  if (v == "l2") return Metric(L2);
  return fail(error_with_message(code::kError,
                                 sentence("the only distances this build implements are cosine and l2, not " + v)));
}

std::string_view Metric::text() const { return kind_ == L2 ? "l2" : "cosine"; }

Result<Mode> Mode::parse(std::string_view text) {
  const std::string v = lower_ascii(trim(text));
  if (v == "exact") return Mode(Exact);
  if (v == "approximate" || v == "approx") return Mode(Approximate);
  return fail(error_with_message(code::kError, sentence("mode must be exact or approximate, not " + v)));
}

// A mode declared as "approx" comes out as "approximate", so the stored row has one spelling for
// each mode.
std::string_view Mode::text() const { return kind_ == Approximate ? "approximate" : "exact"; }

Result<FusionChoice> FusionChoice::parse(std::string_view text) {
  const std::string v = lower_ascii(trim(text));
  if (v == "adaptive") return FusionChoice(Adaptive);
  if (v == "rrf") return FusionChoice(Rrf);
  if (v == "weighted") return FusionChoice(Weighted);
  return fail(error_with_message(code::kError, sentence("fusion must be adaptive, rrf or weighted, not " + v)));
}

// Each text returned here is one that parse accepts, which from_config needs to read the stored
// row back.
std::string_view FusionChoice::text() const {
  switch (kind_) {
    case Rrf:
      return "rrf";
    case Weighted:
      return "weighted";
    default:
      return "adaptive";
  }
}

// Takes off one pair and leaves the inside as it is, blanks and inner quotes included. The size
// check keeps a lone quote from being matched with itself, where the length minus 2 would wrap.
std::string_view unquote(std::string_view text) {
  if (text.size() >= 2) {
    const char a = text.front(), b = text.back();
    if ((a == '\'' && b == '\'') || (a == '"' && b == '"') || (a == '[' && b == ']')) {
      return text.substr(1, text.size() - 2);
    }
  }
  return text;
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently. With d = 5 the bound is
    // 1844674407370955161, so 18446744073709551615 still passes; a last digit of 6 lowers the
    // bound by one and the number is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Columns add up in the order given, and that index is the position facets refer to, while a
// repeated key overwrites the earlier value. The first refusal ends the parse, so a partly filled
// Options is not returned.
Result<Options> parse(const std::vector<std::string>& arguments) {
  Options o;
  bool fusion_given = false;
  for (const std::string& raw : arguments) {
    // argument and key_text are views into this string, so it has to live through the whole loop
    // body.
    const std::string decoded = json::utf8::repair(raw);
    const std::string_view argument = trim(decoded);
    if (argument.empty()) continue;
    const std::size_t equals = argument.find('=');
    const std::string_view key_text = equals == std::string_view::npos ? std::string_view() : trim(argument.substr(0, equals));
    // An equals sign alone does not make an option: "a b = c" has a blank in its key and declares
    // a column, while "dimz = 3" counts as an option and is refused as unknown.
    if (equals == std::string_view::npos || key_text.empty() || has_white_space(key_text)) {
      // The facet word comes off before the quotes do. With quotes round title only, the argument
      // is a facet named title; with quotes round "title facet" as a whole, the last word ends in
      // a quote, so it is a plain column.
      ColumnDeclaration column = column_declaration(argument);
      std::string text(unquote(column.text));
      if (text.empty()) return fail(refusal("a facet needs a column name in front of it"));
      const std::size_t position = o.columns.size();
      // position counts from 0, so 25, the 26th column, is the last that can be a facet. Plain
      // columns have no such limit.
      if (column.facet && position >= kMaxFacetColumn) {
        return fail(refusal("a facet may be declared on the first " + std::to_string(kMaxFacetColumn) + " columns, and " +
                            text + " is number " + std::to_string(position + 1)));
      }
      o.columns.push_back(std::move(text));
      if (column.facet) o.facets.push_back(position);
      continue;
    }
    const std::string key = lower_ascii(key_text);
    const std::string value(unquote(trim(argument.substr(equals + 1))));
    auto positive = [&](std::optional<std::uint64_t>& field) -> Result<void> {
      auto n = unsigned_decimal(value);
      if (!n) return fail(refusal(key + " must be a number, not " + value));
      if (*n == 0) return fail(refusal(key + " must be greater than zero"));
      field = *n;
      return {};
    };
    // Unlike positive, this lets zero through, which merge_budget_chunks, for one, tells apart
    // from unset.
    auto count = [&](std::optional<std::uint64_t>& field) -> Result<void> {
      auto n = unsigned_decimal(value);
      if (!n) return fail(refusal(key + " must be a number, not " + value));
      field = *n;
      return {};
    };
    if (key == "dims" || key == "dimensions") {
      auto n = unsigned_decimal(value);
      // Zero passes, and equals the value dims has when the option is not given.
      if (!n) return fail(refusal("dims must be a number, not " + value));
      if (*n > kMaxDims) return fail(refusal("dims must be at most " + std::to_string(kMaxDims)));
      o.dims = *n;
    } else if (key == "metric" || key == "distance") {
      QV_TRY(o.metric, Metric::parse(value));
    } else if (key == "mode") {
      QV_TRY(o.mode, Mode::parse(value));
    } else if (key == "fusion") {
      QV_TRY(o.fusion, FusionChoice::parse(value));
      fusion_given = true;
    } else if (key == "vector_weight") {
      auto w = weight_thousandths(value);
      if (!w) return fail(refusal("vector_weight must be a number from 0 to 1, not " + value));
      o.vector_weight = *w;
    } else if (key == "m") {
      QV_TRY_VOID(positive(o.m));
    } else if (key == "ef_construction") {
      QV_TRY_VOID(positive(o.ef_construction));
    } else if (key == "ef_search") {
      QV_TRY_VOID(positive(o.ef_search));
    } else if (key == "segment_merge") {
      QV_TRY_VOID(positive(o.segment_merge));
    } else if (key == "rerank_depth") {
      auto n = unsigned_decimal(value);
      if (!n || *n < 1 || *n > kMaxRerankDepth) {
        return fail(refusal("rerank_depth must be a whole number from 1 to " + std::to_string(kMaxRerankDepth) +
                            ", not " + value));
      }
      o.rerank_depth = *n;
    } else if (key == "compact" || key == "threads" || key == "merge_budget") {
      // The conditional yields the chosen field itself, not a copy, because its branches are
      // lvalues of one type; count can therefore write to it.
      QV_TRY_VOID(count(key == "compact" ? o.compact : key == "threads" ? o.threads : o.merge_budget));
    } else if (key == "source") {
      o.source = value;
    } else if (key == "source_column") {
      o.source_column = value;
    } else if (key == "tokenizer" || key == "tokenize") {
      // Nothing is kept in Options for this key, as there is one possible value; config_rows
      // writes it as a constant.
      if (!is_porter(value)) return fail(refusal("the only tokenizer this build has is porter, not " + value));
    } else {
      return fail(refusal("no such option: " + key));
    }
  }
  // From here on the checks need the whole declaration, since columns and options may come in any
  // order.
  if (o.columns.empty()) return fail(refusal("a search table needs at least one column"));
  if (o.facets.size() == o.columns.size()) {
    return fail(refusal("a search table needs at least one column that is not a facet, because a facet is not indexed "
                        "and a table of facets alone answers nothing"));
  }
  // The presence of a weight decides, not its size, so vector_weight = 0 without a fusion option
  // still selects weighted. If fusion is given, the two must agree both ways: weighted needs a
  // weight, and the other choices refuse one.
  if (!fusion_given) {
    o.fusion = o.vector_weight ? FusionChoice::Weighted : FusionChoice::Adaptive;
  } else if (o.fusion == FusionChoice::Weighted && !o.vector_weight) {
    return fail(refusal("fusion = 'weighted' needs vector_weight, the fixed share from 0 to 1 that the vector list "
                        "counts for. Add vector_weight = 0.5, or use fusion = 'adaptive'"));
  } else if (o.fusion != FusionChoice::Weighted && o.vector_weight) {
    return fail(refusal("fusion = '" + std::string(o.fusion.text()) +
                        "' has no weight, so vector_weight cannot be set with it. Remove vector_weight, or use "
                        "fusion = 'weighted'"));
  }
  return o;
}

// Rows without a format are accepted. If a key occurs twice, the last row counts, as it does in
// from_config.
Result<void> readable(const ConfigRows& rows) {
  const std::string* format = nullptr;
  const std::string* writer = nullptr;
  for (const auto& [k, v] : rows) {
    if (k == "format") format = &v;
    if (k == "writer") writer = &v;
  }
  if (!format) return {};
  const std::string_view value = trim(*format);
  if (value == "1" || value == "2") return {};
  const std::string written_by = writer && !writer->empty() ? ", written by quorvandel " + *writer : std::string();
  const std::string head =
      sentence("the table is in format " + std::string(value) + written_by + " and this build reads formats 1 and 2");
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // unsigned_decimal strips a plus of its own, so a second sign is caught here; otherwise "++3"
  // would be read as 3.
  auto n = digits.empty() || digits.front() == '+' ? std::nullopt : unsigned_decimal(digits);
  // Only a whole number above 2 that fits a signed 64-bit integer counts as a newer format. "3"
  // gets the upgrade advice, while "0", "-1" and "abc" fall through to the last refusal.
  if (n && !negative && *n > 2 && *n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    DbError e(code::kError);
    e.context_mut().message = head;
    e.context_mut().detail = head + "; upgrade quorvandel to open it";
    e.context_mut().feature = "a search index in format " + std::string(value);
    return fail(std::move(e));
  }
  return fail(error(code::kError, head + ", and there is no earlier format: the configuration has been overwritten"));
}

Result<Options> from_config(const ConfigRows& rows, const Options& declared) {
  QV_TRY_VOID(readable(rows));
  // std::less<> lets row search by string_view without building a string for each key.
  std::map<std::string, std::string, std::less<>> stored;
  for (const auto& [k, v] : rows) stored.insert_or_assign(k, v);
  auto row = [&](std::string_view key) -> const std::string* {
    auto it = stored.find(key);
    return it == stored.end() ? nullptr : &it->second;
  };
  Options o = declared;
  // A column text holding a comma does not split back into the declared list;
  // the declaration (parsed again at every connect) then keeps its columns and
  // facets, so facets stay where they were declared.
  bool keep_declared = false;
  if (const std::string* v = row("columns")) keep_declared = split(*v) != declared.columns;
  if (const std::string* v = row("facets"); v && !keep_declared) {
    std::vector<std::size_t> facets;
    for (const std::string& piece : split(*v)) {
      const std::string_view name = trim(piece);
      // A table without facets stores an empty row, which split returns as one empty piece.
      if (name.empty()) continue;
      for (std::size_t i = 0; i < o.columns.size(); ++i) {
        if (o.columns[i] != name) continue;
        if (i >= kMaxFacetColumn) {
          return fail(refusal("the stored configuration puts the facet " + std::string(name) + " at column " +
                              std::to_string(i + 1) + ", and a facet may be declared on the first " +
                              std::to_string(kMaxFacetColumn)));
        }
        facets.push_back(i);
        break;
      }
    }
    // Facet texts are joined and trimmed when stored, so a facet whose text
    // holds a comma or blanks at its ends, or shares its text with an
    // earlier column, does not read back; the declaration then keeps its own.
    if (facets == declared.facets) o.facets = std::move(facets);
  }
  // An empty or unreadable number changes nothing here or in the rows below, so an option stored
  // as unset does not clear one the declaration gives.
  if (const std::string* v = row("dims")) {
    if (auto n = unsigned_decimal(*v)) o.dims = *n;
  }
  if (const std::string* v = row("metric")) {
    QV_TRY(o.metric, Metric::parse(*v));
  }
  if (const std::string* v = row("mode")) {
    QV_TRY(o.mode, Mode::parse(*v));
  }
  if (const std::string* v = row("tokenize"); v && !is_porter(*v)) {
    return fail(refusal("the terms were produced by " + *v + ", which this build does not have"));
  }
  // These fields share one type, so pointers into o let a single loop read them all.
  for (auto [key, field] : {std::pair{"compact", &o.compact}, std::pair{"segment_merge", &o.segment_merge},
                            std::pair{"merge_budget", &o.merge_budget}, std::pair{"threads", &o.threads},
                            std::pair{"m", &o.m}, std::pair{"ef_construction", &o.ef_construction},
                            std::pair{"ef_search", &o.ef_search}}) {
    if (const std::string* v = row(key)) {
      if (auto n = unsigned_decimal(*v)) *field = *n;
    }
  }
  if (const std::string* v = row("vector_weight")) {
    if (auto w = weight_thousandths(*v)) o.vector_weight = *w;
  }
  // Has to follow the vector_weight row, because a missing or empty fusion is derived from the
  // weight by the same rule as in parse.
  if (const std::string* v = row("fusion"); v && !v->empty()) {
    QV_TRY(o.fusion, FusionChoice::parse(*v));
  } else {
    o.fusion = o.vector_weight ? FusionChoice::Weighted : FusionChoice::Adaptive;
  }
  if (const std::string* v = row("rerank_depth")) {
    // A depth outside the range is passed over, where parse would refuse it.
    if (auto n = unsigned_decimal(*v); n && *n >= 1 && *n <= kMaxRerankDepth) o.rerank_depth = *n;
  }
  if (const std::string* v = row("source"); v && !v->empty()) o.source = *v;
  if (const std::string* v = row("source_column"); v && !v->empty()) o.source_column = *v;
  // parse refuses dims above the limit, but a stored value is lowered to it: 20000 becomes 16384.
  if (o.dims > kMaxDims) o.dims = kMaxDims;
  return o;
}

}  // namespace options

// The result is at least 2, since folding one segment into one would not reduce their number: 1
// and 2 give 2, 3 gives 3, and unset gives 4.
std::uint64_t Options::segment_fanin() const {
  if (!segment_merge) return 4;
  return *segment_merge < 3 ? 2 : *segment_merge;
}

// A budget of zero is raised to 1, so the result is not zero; only an unset one gets the default.
std::uint64_t Options::merge_budget_chunks() const {
  if (!merge_budget) return 8192;
  return *merge_budget == 0 ? 1 : *merge_budget;
}

// This is the fan-in squared: segment_merge = 10 gives 100, and the 16 for unset is the default 4
// squared.
std::uint64_t Options::crisis_at() const {
  if (!segment_merge) return 16;
  const std::uint64_t f = segment_fanin();
  // Dividing avoids the overflow it tests for, and f is at least 2 here. At f = 4294967296 the
  // product would wrap to 0, so the largest value is returned instead.
  if (f > std::numeric_limits<std::uint64_t>::max() / f) return std::numeric_limits<std::uint64_t>::max();
  return f * f;
}

bool Options::is_facet(std::size_t position) const {
  for (std::size_t f : facets) {
    if (f == position) return true;
  }
  return false;
}

// Gives nullopt for a plain column as well as for a position past the last column.
std::optional<std::string> Options::facet_name(std::size_t position) const {
  if (!is_facet(position) || position >= columns.size()) return std::nullopt;
  return columns[position];
}

ConfigRows Options::config_rows() const {
  std::vector<std::string> facet_texts;
  for (std::size_t f : facets) {
    if (f < columns.size()) facet_texts.push_back(columns[f]);
  }
  ConfigRows rows;
  // The format depends on the content: 2 is written only if there are facets, and readable accepts
  // either.
  rows.emplace_back("format", facets.empty() ? "1" : "2");
  rows.emplace_back("writer", std::string(kSystemVersion));
  rows.emplace_back("columns", join(columns));
  rows.emplace_back("facets", join(facet_texts));
  rows.emplace_back("dims", std::to_string(dims));
  rows.emplace_back("metric", std::string(metric.text()));
  rows.emplace_back("m", optional_text(m));
  rows.emplace_back("ef_construction", optional_text(ef_construction));
  rows.emplace_back("ef_search", optional_text(ef_search));
  rows.emplace_back("mode", std::string(mode.text()));
  // Thousandths go back to a fraction, so 250 is stored as "0.25".
  rows.emplace_back("vector_weight",
                    vector_weight ? float_shortest(static_cast<float>(*vector_weight) / 1000.0f) : std::string());
  rows.emplace_back("fusion", std::string(fusion.text()));
  rows.emplace_back("rerank_depth", optional_text(rerank_depth));
  rows.emplace_back("tokenize", "porter");
  rows.emplace_back("compact", optional_text(compact));
  rows.emplace_back("segment_merge", optional_text(segment_merge));
  rows.emplace_back("merge_budget", optional_text(merge_budget));
  // An unset source and an empty one are stored alike, and from_config treats an empty row as not
  // given.
  rows.emplace_back("source", source.value_or(""));
  rows.emplace_back("source_column", source_column.value_or(""));
  rows.emplace_back("threads", optional_text(threads));
  return rows;
}

}  // namespace qv::search
