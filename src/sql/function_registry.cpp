/*
 * Resolves SQL function names to enum codes, checks argument counts and lists the known functions.
 * A folded name goes through one of the lookup functions, which scan a constant table, and the
 * code found then goes to the arity check of the same family. Functions supplied from outside are
 * searched in a span the caller passes in, by name and count at once. The listing is built from
 * separate row tables, so a new function has to be entered in the name table, the arity rule and
 * the rows independently. There is no mutable state, so calls do not depend on each other.
 */
#include "sql/function_registry.h"

#include <algorithm>
#include <array>

#include "sql/functions/json_function_names.h"

namespace qv::sql::function {
namespace {

constexpr std::uint64_t kAny = kAnyCount;

// One name of a function and the code it stands for. Several names may carry the same code, which
// makes them aliases: "substr" and "substring" both give Substr and from then on cannot be told
// apart.
template <class Code>
struct NameCode {
  std::string_view name;
  Code code;
};

// A scan that compares lengths before bytes; the tables are small.
template <class Entry, std::size_t N>
std::optional<decltype(Entry::code)> find(const std::array<Entry, N>& table, std::string_view name) {
  // The first match wins, so a second entry with the same name would never be reached. The
  // comparison is by exact bytes: names have to arrive in lower case, as the tables hold them.
  for (const auto& entry : table) {
    if (entry.name.size() == name.size() && entry.name == name) return entry.code;
  }
  return std::nullopt;
}

// The order here is free, unlike that of kScalarArity, because the code is stored beside the name.
// "max" and "min" also stand in kAggregateNames; is_aggregate_call decides between the two
// readings by the argument count.
constexpr std::array kScalarNames = std::to_array<NameCode<ScalarFunction>>({
    {"abs", ScalarFunction::Abs},
    {"char", ScalarFunction::Char},
    {"coalesce", ScalarFunction::Coalesce},
    {"concat", ScalarFunction::Concat},
    {"concat_ws", ScalarFunction::ConcatWs},
    {"glob", ScalarFunction::Glob},
    {"hex", ScalarFunction::Hex},
    {"ifnull", ScalarFunction::IfNull},
    {"iif", ScalarFunction::Iif},
    {"if", ScalarFunction::Iif},
    {"instr", ScalarFunction::Instr},
    {"length", ScalarFunction::Length},
    {"like", ScalarFunction::Like},
    {"likelihood", ScalarFunction::Likelihood},
    {"likely", ScalarFunction::Likelihood},
    {"unlikely", ScalarFunction::Likelihood},
    {"lower", ScalarFunction::Lower},
    {"ltrim", ScalarFunction::LTrim},
    {"max", ScalarFunction::Max},
    {"min", ScalarFunction::Min},
    {"nullif", ScalarFunction::NullIf},
    {"quote", ScalarFunction::Quote},
    {"replace", ScalarFunction::Replace},
    {"round", ScalarFunction::Round},
    {"rtrim", ScalarFunction::RTrim},
    {"sign", ScalarFunction::Sign},
    {"substr", ScalarFunction::Substr},
    {"substring", ScalarFunction::Substr},
    {"trim", ScalarFunction::Trim},
    {"typeof", ScalarFunction::TypeOf},
    {"unhex", ScalarFunction::Unhex},
    {"unicode", ScalarFunction::Unicode},
    {"upper", ScalarFunction::Upper},
    {"zeroblob", ScalarFunction::ZeroBlob},
    {"printf", ScalarFunction::Printf},
    {"format", ScalarFunction::Printf},
    {"octet_length", ScalarFunction::OctetLength},
    {"random", ScalarFunction::Random},
    {"randomblob", ScalarFunction::RandomBlob},
    {"changes", ScalarFunction::Changes},
    {"total_changes", ScalarFunction::TotalChanges},
    {"last_insert_rowid", ScalarFunction::LastInsertRowid},
    {"sqlite_source_id", ScalarFunction::SourceId},
    {"fts5_source_id", ScalarFunction::Fts5SourceId},
    {"sqlite_version", ScalarFunction::Version},
    {"vector_distance_cos", ScalarFunction::VectorDistanceCos},
    {"cosine_distance", ScalarFunction::VectorDistanceCos},
    {"vector_distance_l2", ScalarFunction::VectorDistanceL2},
    {"l2_distance", ScalarFunction::VectorDistanceL2},
    {"vector_dot", ScalarFunction::VectorDot},
    {"inner_product", ScalarFunction::VectorDot},
    {"vector_distance_l1", ScalarFunction::VectorDistanceL1},
    {"l1_distance", ScalarFunction::VectorDistanceL1},
    {"vector_distance_hamming", ScalarFunction::VectorDistanceHamming},
    {"hamming_distance", ScalarFunction::VectorDistanceHamming},
    {"vector_distance_jaccard", ScalarFunction::VectorDistanceJaccard},
    {"jaccard_distance", ScalarFunction::VectorDistanceJaccard},
    {"vector_dims", ScalarFunction::VectorDims},
    {"vector_norm", ScalarFunction::VectorNorm},
    {"l2_normalize", ScalarFunction::VectorNormalize},
    {"binary_quantize", ScalarFunction::VectorQuantize},
    {"subvector", ScalarFunction::VectorSlice},
    {"vector_add", ScalarFunction::VectorAdd},
    {"vector_sub", ScalarFunction::VectorSubtract},
    {"vector_mul", ScalarFunction::VectorMultiply},
    {"vector_concat", ScalarFunction::VectorConcat},
    {"geopoly_area", ScalarFunction::GeopolyArea},
    {"geopoly_blob", ScalarFunction::GeopolyBlob},
    {"geopoly_json", ScalarFunction::GeopolyJson},
    {"geopoly_svg", ScalarFunction::GeopolySvg},
    {"geopoly_within", ScalarFunction::GeopolyWithin},
    {"geopoly_contains_point", ScalarFunction::GeopolyContainsPoint},
    {"geopoly_overlap", ScalarFunction::GeopolyOverlap},
    {"geopoly_debug", ScalarFunction::GeopolyDebug},
    {"geopoly_bbox", ScalarFunction::GeopolyBbox},
    {"geopoly_xform", ScalarFunction::GeopolyXform},
    {"geopoly_regular", ScalarFunction::GeopolyRegular},
    {"geopoly_ccw", ScalarFunction::GeopolyCcw},
    {"unknown", ScalarFunction::Unknown},
    {"subtype", ScalarFunction::Subtype},
    {"unistr", ScalarFunction::Unistr},
    {"unistr_quote", ScalarFunction::UnistrQuote},
    {"sqlite_compileoption_used", ScalarFunction::CompileOptionUsed},
    {"sqlite_compileoption_get", ScalarFunction::CompileOptionGet},
    {"sqlite_log", ScalarFunction::Log},
    {"load_extension", ScalarFunction::LoadExtension},
    {"regexp", ScalarFunction::Regexp},
    {"sqlar_compress", ScalarFunction::SqlarCompress},
    {"sqlar_uncompress", ScalarFunction::SqlarUncompress},
    {"sqlite_offset", ScalarFunction::Offset},
    {"rtreedepth", ScalarFunction::RTreeDepth},
    {"rtreenode", ScalarFunction::RTreeNode},
    {"rtreecheck", ScalarFunction::RTreeCheck},
});

// Inclusive bounds on an argument count, with kAny as `most` for an open upper end. The arity
// tables are found by enum value, so a new enumerator needs its row at the same position; a row
// inserted elsewhere shifts the rule of every function after it. A missing row at the end would be
// zero-filled to {0, 0} and accept only calls without arguments. Where aliases share a code, the
// range covers all of them: Likelihood has {1, 2} because likely(X) takes one argument and
// likelihood(X, P) two.
struct Range {
  std::uint64_t least;
  std::uint64_t most;
};

// Indexed by ScalarFunction code.
constexpr std::array<Range, kScalarFunctionCount> kScalarArity = {{
    {1, 1},  // Abs
    {0, kAny},  // Char
    {2, kAny},  // Coalesce
    {1, kAny},  // Concat
    {2, kAny},  // ConcatWs
    {2, 2},  // Glob
    {1, 1},  // Hex
    {2, 2},  // IfNull
    {2, kAny},  // Iif
    {2, 2},  // Instr
    {1, 1},  // Length
    {2, 3},  // Like
    {1, 2},  // Likelihood
    {1, 1},  // Lower
    {1, 2},  // LTrim
    {2, kAny},  // Max
    {2, kAny},  // Min
    {2, 2},  // NullIf
    {1, 1},  // Quote
    {3, 3},  // Replace
    {1, 2},  // Round
    {1, 2},  // RTrim
    {1, 1},  // Sign
    {2, 3},  // Substr
    {1, 2},  // Trim
    {1, 1},  // TypeOf
    {1, 2},  // Unhex
    {1, 1},  // Unicode
    {1, 1},  // Upper
    {1, 1},  // ZeroBlob
    {1, kAny},  // Printf
    {1, 1},  // OctetLength
    {0, 0},  // Random
    {1, 1},  // RandomBlob
    {0, 0},  // Changes
    {0, 0},  // TotalChanges
    {0, 0},  // LastInsertRowid
    {0, 0},  // SourceId
    {0, 0},  // Fts5SourceId
    {0, 0},  // Version
    {2, 2},  // VectorDistanceCos
    {2, 2},  // VectorDistanceL2
    {2, 2},  // VectorDot
    {2, 2},  // VectorDistanceL1
    {2, 2},  // VectorDistanceHamming
    {2, 2},  // VectorDistanceJaccard
    {1, 1},  // VectorDims
    {1, 1},  // VectorNorm
    {1, 1},  // VectorNormalize
    {1, 1},  // VectorQuantize
    {3, 3},  // VectorSlice
    {2, 2},  // VectorAdd
    {2, 2},  // VectorSubtract
    {2, 2},  // VectorMultiply
    {2, 2},  // VectorConcat
    {1, 1},  // GeopolyArea
    {1, 1},  // GeopolyBlob
    {1, 1},  // GeopolyJson
    {1, kAny},  // GeopolySvg
    {2, 2},  // GeopolyWithin
    {3, 3},  // GeopolyContainsPoint
    {2, 2},  // GeopolyOverlap
    {1, 1},  // GeopolyDebug
    {1, 1},  // GeopolyBbox
    {7, 7},  // GeopolyXform
    {4, 4},  // GeopolyRegular
    {1, 1},  // GeopolyCcw
    {0, kAny},  // Unknown
    {1, 1},  // Subtype
    {1, 1},  // Unistr
    {1, 1},  // UnistrQuote
    {1, 1},  // CompileOptionUsed
    {1, 1},  // CompileOptionGet
    {2, 2},  // Log
    {1, 2},  // LoadExtension
    {2, 2},  // Regexp
    {1, 1},  // SqlarCompress
    {2, 2},  // SqlarUncompress
    {1, 1},  // Offset
    {1, 1},  // RTreeDepth
    {2, 2},  // RTreeNode
    {1, 2},  // RTreeCheck
}};

// Indexed by JsonFunction code.
constexpr std::array<Range, 28> kJsonArity = {{
    {1, 1}, {1, 1}, {0, kAny}, {0, kAny}, {1, 2}, {1, 1}, {0, kAny}, {0, kAny}, {2, 2}, {2, 2},
    {0, kAny}, {0, kAny}, {0, kAny}, {0, kAny}, {2, 2}, {2, 2}, {1, 2}, {0, kAny}, {0, kAny}, {0, kAny},
    {0, kAny}, {0, kAny}, {0, kAny}, {1, 2}, {1, 2}, {1, 1}, {0, kAny}, {0, kAny},
}};

// Aliases share a code, such as "ceil" with "ceiling" and "pow" with "power". "ln", "log10" and
// "log2" have codes of their own, so only "log" gets the two-argument form in math_arity.
constexpr std::array kMathNames = std::to_array<NameCode<MathFunction>>({
    {"acos", MathFunction::Acos},       {"acosh", MathFunction::Acosh},     {"asin", MathFunction::Asin},
    {"asinh", MathFunction::Asinh},     {"atan", MathFunction::Atan},       {"atan2", MathFunction::Atan2},
    {"atanh", MathFunction::Atanh},     {"ceil", MathFunction::Ceil},       {"ceiling", MathFunction::Ceil},
    {"cos", MathFunction::Cos},         {"cosh", MathFunction::Cosh},       {"degrees", MathFunction::Degrees},
    {"exp", MathFunction::Exp},         {"floor", MathFunction::Floor},     {"ln", MathFunction::Ln},
    {"log", MathFunction::Log},         {"log10", MathFunction::Log10},     {"log2", MathFunction::Log2},
    {"mod", MathFunction::Mod},         {"pi", MathFunction::Pi},           {"pow", MathFunction::Pow},
    {"power", MathFunction::Pow},       {"radians", MathFunction::Radians}, {"sin", MathFunction::Sin},
    {"sinh", MathFunction::Sinh},       {"sqrt", MathFunction::Sqrt},       {"tan", MathFunction::Tan},
    {"tanh", MathFunction::Tanh},       {"trunc", MathFunction::Trunc},
});

// Holds just the functions that are purely window functions. Aggregates such as sum stay in
// kAggregateNames, although every_function reports both kinds with type "w".
constexpr std::array kWindowNames = std::to_array<NameCode<WindowFunction>>({
    {"row_number", WindowFunction::RowNumber},     {"rank", WindowFunction::Rank},
    {"dense_rank", WindowFunction::DenseRank},     {"percent_rank", WindowFunction::PercentRank},
    {"cume_dist", WindowFunction::CumeDist},       {"ntile", WindowFunction::Ntile},
    {"lag", WindowFunction::Lag},                  {"lead", WindowFunction::Lead},
    {"first_value", WindowFunction::FirstValue},   {"last_value", WindowFunction::LastValue},
    {"nth_value", WindowFunction::NthValue},
});

// "string_agg" and "group_concat" give the same code, so aggregate_arity_ok applies one rule to
// both. A three-letter name added here is not enough by itself: is_aggregate_call spells those
// out.
constexpr std::array kAggregateNames = std::to_array<NameCode<AggregateFunction>>({
    {"count", AggregateFunction::Count},
    {"sum", AggregateFunction::Sum},
    {"total", AggregateFunction::Total},
    {"avg", AggregateFunction::Avg},
    {"min", AggregateFunction::Min},
    {"max", AggregateFunction::Max},
    {"group_concat", AggregateFunction::GroupConcat},
    {"string_agg", AggregateFunction::GroupConcat},
    {"json_group_array", AggregateFunction::JsonGroupArray},
    {"jsonb_group_array", AggregateFunction::JsonbGroupArray},
    {"json_group_object", AggregateFunction::JsonGroupObject},
    {"jsonb_group_object", AggregateFunction::JsonbGroupObject},
    {"median", AggregateFunction::Median},
    {"geopoly_group_bbox", AggregateFunction::GeopolyGroupBbox},
    {"percentile", AggregateFunction::Percentile},
    {"percentile_cont", AggregateFunction::PercentileCont},
    {"percentile_disc", AggregateFunction::PercentileDisc},
});

// No name here appears in kScalarNames, so a name that fails the scalar lookup may still be found
// in this table.
constexpr std::array kDateTimeNames = std::to_array<NameCode<DateTimeFunction>>({
    {"date", DateTimeFunction::Date},           {"time", DateTimeFunction::Time},
    {"datetime", DateTimeFunction::DateTime},   {"julianday", DateTimeFunction::JulianDay},
    {"unixepoch", DateTimeFunction::UnixEpoch}, {"strftime", DateTimeFunction::StrfTime},
    {"timediff", DateTimeFunction::TimeDiff},
});

// One line of the function listing. A name has one row for each fixed argument count it accepts,
// as "substr" has with 2 and 3. Functions without a fixed count, such as "max", carry a negative
// number that goes into the listing unchanged. These rows serve the listing only; calls are
// checked against the arity tables and switches.
struct TableRow {
  std::string_view name;
  std::int64_t count;
};

// Rows 0 to 168 are scalar-side functions, 169 to 183 window functions, 184
// to 187 ordered-set aggregates.
constexpr std::array kBuiltinRows = std::to_array<TableRow>({
    {"abs", 1},
    {"acos", 1},
    {"acosh", 1},
    {"asin", 1},
    {"asinh", 1},
    {"atan", 1},
    {"atan2", 2},
    {"atanh", 1},
    {"ceil", 1},
    {"ceiling", 1},
    {"char", -1},
    {"coalesce", -4},
    {"concat", -3},
    {"concat_ws", -4},
    {"cos", 1},
    {"cosh", 1},
    {"date", -1},
    {"datetime", -1},
    {"degrees", 1},
    {"exp", 1},
    {"floor", 1},
    {"format", -1},
    {"glob", 2},
    {"hex", 1},
    {"ifnull", 2},
    {"iif", -4},
    {"instr", 2},
    {"json", 1},
    {"json_array", -1},
    {"json_array_length", 1},
    {"json_array_length", 2},
    {"json_error_position", 1},
    {"json_extract", -1},
    {"json_insert", -1},
    {"json_object", -1},
    {"json_patch", 2},
    {"json_pretty", 1},
    {"json_pretty", 2},
    {"json_quote", 1},
    {"json_remove", -1},
    {"json_replace", -1},
    {"json_set", -1},
    {"json_type", 1},
    {"json_type", 2},
    {"json_valid", 1},
    {"json_valid", 2},
    {"jsonb", 1},
    {"jsonb_array", -1},
    {"jsonb_extract", -1},
    {"jsonb_insert", -1},
    {"jsonb_object", -1},
    {"jsonb_patch", 2},
    {"jsonb_remove", -1},
    {"jsonb_replace", -1},
    {"jsonb_set", -1},
    {"julianday", -1},
    {"length", 1},
    {"like", 2},
    {"like", 3},
    {"likelihood", 2},
    {"likely", 1},
    {"ln", 1},
    {"log", 1},
    {"log", 2},
    {"log10", 1},
    {"log2", 1},
    {"lower", 1},
    {"ltrim", 1},
    {"ltrim", 2},
    {"max", -3},
    {"min", -3},
    {"mod", 2},
    {"nullif", 2},
    {"octet_length", 1},
    {"pi", 0},
    {"pow", 2},
    {"power", 2},
    {"printf", -1},
    {"quote", 1},
    {"radians", 1},
    {"replace", 3},
    {"round", 1},
    {"round", 2},
    {"rtrim", 1},
    {"rtrim", 2},
    {"sign", 1},
    {"sin", 1},
    {"sinh", 1},
    {"fts5_source_id", 0},
    {"optimize", 1},
    {"sqlite_source_id", 0},
    {"sqlite_version", 0},
    {"sqrt", 1},
    {"strftime", -1},
    {"substr", 2},
    {"substr", 3},
    {"substring", 2},
    {"substring", 3},
    {"tan", 1},
    {"tanh", 1},
    {"time", -1},
    {"timediff", 2},
    {"trim", 1},
    {"trim", 2},
    {"trunc", 1},
    {"typeof", 1},
    {"unhex", 1},
    {"unhex", 2},
    {"unicode", 1},
    {"unixepoch", -1},
    {"unlikely", 1},
    {"upper", 1},
    {"binary_quantize", 1},
    {"rtreecheck", -1},
    {"sqlar_compress", 1},
    {"sqlar_uncompress", 2},
    {"sqlite_offset", 1},
    {"rtreedepth", 1},
    {"rtreenode", 2},
    {"geopoly_area", 1},
    {"geopoly_bbox", 1},
    {"geopoly_blob", 1},
    {"geopoly_ccw", 1},
    {"geopoly_contains_point", 3},
    {"geopoly_debug", 1},
    {"geopoly_group_bbox", 1},
    {"geopoly_json", 1},
    {"geopoly_overlap", 2},
    {"geopoly_regular", 4},
    {"geopoly_svg", -1},
    {"geopoly_within", 2},
    {"geopoly_xform", 7},
    {"cosine_distance", 2},
    {"hamming_distance", 2},
    {"inner_product", 2},
    {"jaccard_distance", 2},
    {"l1_distance", 2},
    {"l2_distance", 2},
    {"l2_normalize", 1},
    {"subvector", 3},
    {"vector_add", 2},
    {"vector_concat", 2},
    {"vector_dims", 1},
    {"vector_distance_cos", 2},
    {"vector_distance_l2", 2},
    {"vector_dot", 2},
    {"vector_mul", 2},
    {"vector_norm", 1},
    {"vector_sub", 2},
    {"zeroblob", 1},
    {"->", 2},
    {"->>", 2},
    {"bm25", -1},
    {"highlight", -1},
    {"if", -4},
    {"json_array_insert", -1},
    {"jsonb_array_insert", -1},
    {"match", 2},
    {"matchinfo", 1},
    {"matchinfo", 2},
    {"offsets", 1},
    {"regexp", 2},
    {"snippet", -1},
    {"sqlite_compileoption_get", 1},
    {"sqlite_compileoption_used", 1},
    {"subtype", 1},
    {"unistr", 1},
    {"unistr_quote", 1},
    {"unknown", -1},
    {"cume_dist", 0},
    {"dense_rank", 0},
    {"first_value", 1},
    {"lag", 1},
    {"lag", 2},
    {"lag", 3},
    {"last_value", 1},
    {"lead", 1},
    {"lead", 2},
    {"lead", 3},
    {"nth_value", 2},
    {"ntile", 1},
    {"percent_rank", 0},
    {"rank", 0},
    {"row_number", 0},
    {"median", 1},
    {"percentile", 2},
    {"percentile_cont", 2},
    {"percentile_disc", 2},
});
// The boundary between type "s" and type "w" in every_function: rows below this index get "s", the
// rest "w". It has to move with each row added to or removed from the first part.
constexpr std::size_t kScalarRows = 169;
// Forces whoever changes the table to come by here. With a scalar row added and kScalarRows left
// at 169, the last scalar row, "unknown", would slip over the boundary and be listed as "w".
static_assert(kBuiltinRows.size() == 188);

// Read by is_volatile alone. The rows that every_function lists with kVolatileFlags are kept apart
// in kVolatileRows, so a change to one list does not reach the other.
constexpr std::array kVolatileNames = std::to_array<std::string_view>({
    "changes", "current_date", "current_time", "current_timestamp", "last_insert_rowid", "load_extension",
    "random", "randomblob", "sqlite_compileoption_get", "sqlite_compileoption_used", "sqlite_log",
    "sqlite_source_id", "sqlite_version", "total_changes",
});

// Folds both sides, so neither argument needs preparing. Only A to Z are changed; bytes of
// multi-byte characters are compared as they stand.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Both ends count: with {2, 3}, the counts 2 and 3 pass while 1 and 4 fail.
bool within(Range range, std::uint64_t n) { return n >= range.least && n <= range.most; }

}  // namespace

// Takes a name already in lower case: "abs" is found, "ABS" gives kScalarNone. The same holds for
// the other lookups that take a `folded` name.
ScalarFunction lookup_scalar(std::string_view folded) {
  return find(kScalarNames, folded).value_or(kScalarNone);
}

JsonFunction lookup_json(std::string_view folded) { return find(kJsonFunctionNames, folded).value_or(JsonFunction::None); }

MathFunction lookup_math(std::string_view folded) { return find(kMathNames, folded).value_or(kMathNone); }

// None is a usable answer here: window_arity_ok refuses it for every count, so an unknown name
// cannot pass as a valid call.
WindowFunction lookup_window(std::string_view folded) {
  return find(kWindowNames, folded).value_or(WindowFunction::None);
}

// Never gives External, as no entry of the table carries that code. Functions from outside are
// found through lookup_external instead.
AggregateFunction lookup_aggregate(std::string_view folded) {
  return find(kAggregateNames, folded).value_or(AggregateFunction::None);
}

// A missing name is nullopt here and not a sentinel code as in the other lookups, so the result
// must be tested before it goes to datetime_arity_ok.
std::optional<DateTimeFunction> lookup_datetime(std::string_view folded) { return find(kDateTimeNames, folded); }

bool scalar_arity_ok(ScalarFunction code, std::uint64_t n) {
  const auto index = static_cast<std::size_t>(code);
  // The bounds test has to stand first: && stops there for a code beyond the table, which is then
  // refused without an out-of-range read. Substr has {2, 3}, so n = 4 is refused by the second
  // half.
  return index < kScalarArity.size() && within(kScalarArity[index], n);
}

bool json_arity_ok(JsonFunction code, std::uint64_t n) {
  const auto index = static_cast<std::size_t>(code);
  // The table has 28 rows, so a code of 28 or more is refused for every count until a row is added
  // for it.
  return index < kJsonArity.size() && within(kJsonArity[index], n);
}

bool datetime_arity_ok(DateTimeFunction code, std::uint64_t n) {
  switch (code) {
    case DateTimeFunction::StrfTime: return n >= 1;
    case DateTimeFunction::TimeDiff: return n == 2;
    // The remaining functions accept any count, zero included, so date() without arguments passes.
    default: return true;
  }
}

// Returns the least and greatest count, both inclusive, and leaves the comparison to the caller,
// unlike the other families, which answer yes or no.
std::pair<std::uint64_t, std::uint64_t> math_arity(MathFunction code) {
  switch (code) {
    case MathFunction::Atan2:
    case MathFunction::Mod:
    case MathFunction::Pow: return {2, 2};
    case MathFunction::Log: return {1, 2};
    case MathFunction::Pi: return {0, 0};
    // Everything not named above gets {1, 1}, and that includes a code such as kMathNone. Callers
    // have to rule out a failed lookup first, because this answer does not reveal it.
    default: return {1, 1};
  }
}

bool window_arity_ok(WindowFunction code, std::uint64_t n) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a window function is added.
  switch (code) {
    case WindowFunction::RowNumber:
    case WindowFunction::Rank:
    case WindowFunction::DenseRank:
    case WindowFunction::PercentRank:
    case WindowFunction::CumeDist: return n == 0;
    case WindowFunction::Ntile:
    case WindowFunction::FirstValue:
    case WindowFunction::LastValue: return n == 1;
    case WindowFunction::Lag:
    // The second and third arguments are optional: lag(X), lag(X, offset) and lag(X, offset,
    // default). The listing has one row for each of the three forms.
    case WindowFunction::Lead: return n >= 1 && n <= 3;
    case WindowFunction::NthValue: return n == 2;
    case WindowFunction::None: return false;
  }
  // Reached only by a value that matches no enumerator above; it is refused like None.
  return false;
}

bool aggregate_arity_ok(AggregateFunction code, std::uint64_t n) {
  switch (code) {
    // Accepts no argument as well as one, matching the two "count" rows of the listing.
    case AggregateFunction::Count: return n <= 1;
    case AggregateFunction::GroupConcat: return n == 1 || n == 2;
    case AggregateFunction::JsonGroupObject:
    case AggregateFunction::JsonbGroupObject:
    case AggregateFunction::Percentile:
    case AggregateFunction::PercentileCont:
    case AggregateFunction::PercentileDisc: return n == 2;
    // No rule is kept here for functions from outside, since lookup_external already matches an
    // entry against the argument count.
    case AggregateFunction::External: return true;
    case AggregateFunction::None: return false;
    // The single-argument aggregates share this branch, sum, avg, median and the one-argument min
    // and max among them. A new aggregate with another count needs its own case, or it is held to
    // exactly one argument.
    default: return n == 1;
  }
}

// Tells whether a call is to be treated as an aggregate. Apart from min and max the count plays no
// part: sum(1, 2) still counts as an aggregate call, and it is aggregate_arity_ok that refuses its
// two arguments.
bool is_aggregate_call(std::string_view folded, std::uint64_t n, bool star) {
  // The length test sends only three-letter names to the special handling below, since "min",
  // "max", "avg" and "sum" are the aggregates of that length. All other names are settled by the
  // table.
  if (folded.size() != 3) return lookup_aggregate(folded) != AggregateFunction::None;
  // max(X) is the aggregate, while max(X, Y) is the scalar function, whose range starts at 2. A
  // star is turned away even if the count is 1.
  if (folded == "min" || folded == "max") return n == 1 && !star;
  return folded == "avg" || folded == "sum";
}

// Finds the entry for a name and count, or null. The name may be in any ASCII case, but entry
// names must be lower-case to match. The pointer leads into `entries`, so it is valid only as long
// as the caller's storage is kept unchanged.
const ExternalFunction* lookup_external(std::span<const ExternalFunction> entries, std::string_view name,
                                        std::uint64_t n) {
  // Skips the copy and folding of the name when nothing is registered.
  if (entries.empty()) return nullptr;
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& entry : entries) {
    // The sign test must come before the cast: a negative arg_count turned into an unsigned number
    // would become a huge count. With entries f/2 and f/-1, a call with two arguments gets f/2
    // even if f/-1 is listed first.
    if (entry.name == folded && entry.arg_count >= 0 && static_cast<std::uint64_t>(entry.arg_count) == n) {
      return &entry;
    }
  }
  // A second pass, so that an entry for any number of arguments is used only when no exact one
  // exists. Any negative arg_count qualifies, and the first in the span wins.
  for (const auto& entry : entries) {
    if (entry.name == folded && entry.arg_count < 0) return &entry;
  }
  return nullptr;
}

// Looks at the name alone. When lookup_external gives null and this gives true, the function
// exists but not with that argument count.
bool has_external_named(std::span<const ExternalFunction> entries, std::string_view name) {
  for (const auto& entry : entries) {
    // Equal sizes are required before std::equal, which reads as many characters from the entry as
    // `name` has and would run past a shorter one.
    if (entry.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), entry.name.begin(), [](char a, char b) {
          // Only the caller's character is folded; the entry's is expected to be lower-case
          // already, as in lookup_external.
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return true;
    }
  }
  return false;
}

// Accepts the name in any ASCII case, so unlike the lookups it needs no folded input: "Random" and
// "random" both give true. Names from outside this list give false, unknown ones included.
bool is_volatile(std::string_view name) {
  return std::any_of(kVolatileNames.begin(), kVolatileNames.end(),
                     [&](std::string_view v) { return equals_ignoring_ascii_case(v, name); });
}

// Collects rows from three tables and sorts them into one listing. Each call builds a new vector
// whose rows own their strings, so the caller may keep or change it freely.
std::vector<FunctionListRow> every_function() {
  // Both values have bit 0x800 set; rows added with kBuiltinFlags have 0x80000 as well.
  constexpr std::uint64_t kBuiltinFlags = 0x80800;
  constexpr std::uint64_t kVolatileFlags = 0x800;
  std::vector<FunctionListRow> rows;
  // 188 rows of kBuiltinRows, 11 volatile and 14 aggregate ones make 213. The number only saves
  // reallocation; the listing stays right if it falls behind.
  rows.reserve(213);
  auto add = [&](std::string_view name, std::string_view type, std::int64_t count, std::uint64_t flags) {
    rows.push_back(FunctionListRow{std::string(name), std::string(type), count, flags});
  };
  for (std::size_t i = 0; i < kScalarRows; ++i) add(kBuiltinRows[i].name, "s", kBuiltinRows[i].count, kBuiltinFlags);
  constexpr std::array kVolatileRows = std::to_array<TableRow>({
      {"changes", 0}, {"current_date", 0}, {"current_time", 0}, {"current_timestamp", 0},
      {"last_insert_rowid", 0}, {"load_extension", 1}, {"load_extension", 2}, {"random", 0},
      {"randomblob", 1}, {"sqlite_log", 2}, {"total_changes", 0},
  });
  for (const auto& row : kVolatileRows) add(row.name, "s", row.count, kVolatileFlags);
  // "max" and "min" appear here with one argument as aggregates, besides their scalar rows in
  // kBuiltinRows, so both names come out twice with different types.
  constexpr std::array kAggregateRows = std::to_array<TableRow>({
      {"avg", 1}, {"count", 0}, {"count", 1}, {"group_concat", 1}, {"group_concat", 2},
      {"json_group_array", 1}, {"json_group_object", 2}, {"jsonb_group_array", 1}, {"jsonb_group_object", 2},
      {"max", 1}, {"min", 1}, {"string_agg", 2}, {"sum", 1}, {"total", 1},
  });
  for (const auto& row : kAggregateRows) add(row.name, "w", row.count, kBuiltinFlags);
  // Continues where the first loop stopped, so together the two loops visit each built-in row
  // once.
  for (std::size_t i = kScalarRows; i < kBuiltinRows.size(); ++i) {
    add(kBuiltinRows[i].name, "w", kBuiltinRows[i].count, kBuiltinFlags);
  }
  // Orders by the bytes of the name, then by count as a signed number: the scalar "max" with -3
  // comes before the aggregate "max" with 1, and "->" comes before all names that start with a
  // letter. Rows equal in both would keep the order in which they were added.
  std::stable_sort(rows.begin(), rows.end(), [](const FunctionListRow& a, const FunctionListRow& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.arg_count < b.arg_count;
  });
  return rows;
}

// Gives the message for a function that is recognised but cannot run in this build. nullopt means
// only that the name is not one of these three, not that such a function exists. The name must be
// lower-case, and the views point to string literals, so they stay valid for the whole run.
std::optional<std::string_view> needs_a_component(std::string_view folded) {
  if (folded == "embed") return "embed(TEXT): this build has no embedding support compiled in";
  if (folded == "embed_tokens") return "embed_tokens(TEXT): this build has no embedding support compiled in";
  if (folded == "rerank") return "rerank(TEXT, TEXT): this build has no embedding support compiled in";
  return std::nullopt;
}

}  // namespace qv::sql::function
