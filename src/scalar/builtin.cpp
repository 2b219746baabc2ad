/*
 * Takes a built-in function's code and its argument values through three separate questions:
 * whether the call must be refused, how large its result is at least, and what its value is.
 * refusal_for and result_length_floor only inspect the arguments, while call_with switches to the
 * body that computes the value. call_with does not ask the other two, so a caller that wants an
 * error message or a length check has to ask for it before the call. Nothing is remembered between
 * calls: counters, seed and limits arrive in the CallContext.
 */
#include "scalar/builtin.h"

#include <limits>

#include "scalar/eval.h"
#include "value/cast.h"
#include "scalar/geopoly.h"
#include "scalar/numeric_fns.h"
#include "scalar/pattern.h"
#include "scalar/printf.h"
#include "scalar/regexp.h"
#include "scalar/text.h"
#include "scalar/vector_fns.h"
#include "value/cast.h"

namespace qv::builtin {
namespace {

using sql::ScalarFunction;

constexpr std::string_view kPatternTooComplex = "LIKE or GLOB pattern too complex";
// single_character_escape hands this out as a view, which stays valid because a string literal
// lives as long as the program.
constexpr std::string_view kEscapeNotSingle = "ESCAPE expression must be a single character";


// The length of the well-formed UTF-8 sequence at the start, or 0 when it is not one.
std::size_t valid_sequence(ByteSpan s) {
  // Reads the first byte unchecked, so the span must not be empty; the loop in
  // single_character_escape ensures that.
  const std::uint8_t b = s[0];
  if (b < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // C0 and C1 are left out because they could only begin an overlong form of a value below 0x80.
  // For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9, with length 2.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and the loop below may then
  // index up to n - 1.
  if (s.size() < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  // The lead byte alone does not settle longer forms: E0 80 80 decodes to 0, which is overlong,
  // and ED A0 80 to the surrogate D800. Two-byte forms need no test here, since C2 already gives
  // at least 0x80.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

bool pattern_too_long(const Value* pattern) {
  // A missing or NULL pattern is not too long. The limit counts bytes, not characters, and a
  // pattern of exactly the limit passes.
  return pattern != nullptr && !pattern->is_null() && eval::text_bytes(*pattern).size() > pattern::kMaxPatternBytes;
}

// The message name of a vector function, whatever alias the statement used.
std::string_view vector_message_name(ScalarFunction f) {
  switch (f) {
    case ScalarFunction::VectorDistanceCos: return "vector_distance_cos";
    case ScalarFunction::VectorDistanceL2: return "vector_distance_l2";
    case ScalarFunction::VectorDot: return "vector_dot";
    case ScalarFunction::VectorDistanceL1: return "l1_distance";
    case ScalarFunction::VectorAdd: return "vector_add";
    case ScalarFunction::VectorSubtract: return "vector_sub";
    // Stands for VectorMultiply, the one code refusal_for sends here that has no case above.
    default: return "vector_mul";
  }
}

// Checks the arguments from left to right and stops at the first NULL, so a NULL first argument
// hides a bad second one, while a bad first argument is refused even when the second is NULL.
// Widths are compared only once both are vectors: 3 and 4 components give "different vector
// dimensions 3 and 4".
std::optional<std::string> vector_refusal(ScalarFunction f, std::span<const Value> args) {
  const auto not_a_vector = [&](int n) {
    return std::string(vector_message_name(f)) + ": argument " + std::to_string(n) + " is not a vector";
  };
  const Value* a = eval::argument(args, 0);
  if (a == nullptr || a->is_null()) return std::nullopt;
  const auto va = vector_fns::vector_argument(a);
  if (!va) return not_a_vector(1);
  const Value* b = eval::argument(args, 1);
  if (b == nullptr || b->is_null()) return std::nullopt;
  const auto vb = vector_fns::vector_argument(b);
  if (!vb) return not_a_vector(2);
  if (va->size() != vb->size()) {
    return "different vector dimensions " + std::to_string(va->size()) + " and " + std::to_string(vb->size());
  }
  return std::nullopt;
}

bool is_number(const Value* v) { return v != nullptr && (v->is_integer() || v->is_real()); }

}  // namespace

std::expected<ByteSpan, std::string_view> single_character_escape(ByteSpan escape) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < escape.size();) {
    const std::size_t n = valid_sequence(escape.subspan(i));
    if (n == 0) {
      // Malformed bytes reset the count, so they end in the same error as an empty operand or one
      // of two characters, even after a valid first character.
      characters = 0;
      break;
    }
    ++characters;
    i += n;
  }
  if (characters != 1) return std::unexpected(kEscapeNotSingle);
  // The result views the caller's bytes, which must outlive it.
  return escape;
}

std::optional<std::uint64_t> result_length_floor(ScalarFunction f, std::span<const Value> args) {
  const Value* x = eval::argument(args, 0);
  switch (f) {
    case ScalarFunction::ZeroBlob:
    case ScalarFunction::RandomBlob: {
      if (x == nullptr) return std::nullopt;
      const std::int64_t asked = cast::integer_value(*x);
      // A size of zero or less sets no floor; returning here also keeps a negative number from
      // becoming a huge unsigned one below.
      if (asked <= 0) return std::nullopt;
      return static_cast<std::uint64_t>(asked);
    }
    case ScalarFunction::Hex:
      // A number gets no floor, although its hex form has a length too. Three bytes of text or
      // blob give 6.
      if (x == nullptr || !x->has_bytes()) return std::nullopt;
      return 2 * static_cast<std::uint64_t>(x->span().size());
    case ScalarFunction::Printf: return printf::total_request(args);
    case ScalarFunction::Replace: return text::replaced_size(args);
    case ScalarFunction::Concat:
    case ScalarFunction::ConcatWs: {
      // Texts and blobs count by their bytes (numbers add a few more);
      // concat_ws adds its separator between them.
      std::uint64_t total = 0;
      const std::size_t first = f == ScalarFunction::ConcatWs ? 1 : 0;
      const std::uint64_t separator =
          f == ScalarFunction::ConcatWs && !args.empty() && args[0].has_bytes() ? args[0].span().size() : 0;
      std::uint64_t present = 0;
      for (std::size_t i = first; i < args.size(); ++i) {
        // A NULL adds neither bytes nor a separator. A number adds no bytes but counts as present,
        // so its separator is included.
        if (args[i].is_null()) continue;
        if (args[i].has_bytes()) total += args[i].span().size();
        ++present;
      }
      // With the separator ', ' and the arguments 'ab', NULL and 'cde', total is 5 and present is
      // 2, giving 5 + 2 * 1 = 7. The test keeps present - 1 from wrapping when nothing is present.
      if (present > 1) total += separator * (present - 1);
      return total;
    }
    default: return std::nullopt;
  }
}

std::optional<std::string> refusal_for(ScalarFunction f, std::span<const Value> args) {
  switch (f) {
    case ScalarFunction::Abs: {
      const Value* x = eval::argument(args, 0);
      // The smallest 64-bit integer has no positive counterpart in 64 bits. The test looks at
      // integer values only, so text or a real passes.
      if (x != nullptr && x->is_integer() && x->as_integer() == std::numeric_limits<std::int64_t>::min()) {
        return std::string("integer overflow");
      }
      return std::nullopt;
    }
    case ScalarFunction::Glob:
      if (pattern_too_long(eval::argument(args, 0))) return std::string(kPatternTooComplex);
      return std::nullopt;
    case ScalarFunction::Like: {
      if (pattern_too_long(eval::argument(args, 0))) return std::string(kPatternTooComplex);
      const Value* e = eval::argument(args, 2);
      // A NULL escape is not refused here.
      if (e != nullptr && !e->is_null()) {
        // Held in a variable because `checked` may view these bytes.
        const encoding::CowBytes escape = eval::text_bytes(*e);
        const auto checked = single_character_escape(escape.span());
        if (!checked) return std::string(checked.error());
      }
      return std::nullopt;
    }
    case ScalarFunction::VectorDistanceCos:
    case ScalarFunction::VectorDistanceL2:
    case ScalarFunction::VectorDot:
    case ScalarFunction::VectorDistanceL1: return vector_refusal(f, args);
    case ScalarFunction::VectorAdd:
    case ScalarFunction::VectorSubtract:
    case ScalarFunction::VectorMultiply:
      // One plain number on either side is enough to skip the vector checks, so a number next to
      // something that is no vector is not refused either.
      if (is_number(eval::argument(args, 0)) || is_number(eval::argument(args, 1))) return std::nullopt;
      return vector_refusal(f, args);
    case ScalarFunction::Unistr: {
      const Value* x = eval::argument(args, 0);
      // Decodes the text only to learn whether it is valid; call_with leaves the real decoding to
      // text::unistr.
      if (x != nullptr && x->is_text() && !text::decode_unistr(eval::text_bytes(*x).span())) {
        return std::string("invalid Unicode escape");
      }
      return std::nullopt;
    }
    // Refused whatever the arguments are, which is why call_with has no body for it.
    case ScalarFunction::LoadExtension: return std::string("no such file or directory");
    case ScalarFunction::Regexp: {
      const Value* p = eval::argument(args, 0);
      if (p == nullptr || p->is_null()) return std::nullopt;
      // Compiled for its error alone, and the program is dropped. A missing or NULL pattern has
      // already returned.
      const auto compiled = regexp::Regexp::compile(eval::text_bytes(*p).span());
      if (!compiled) return std::string(compiled.error());
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

Value call_with(ScalarFunction f, std::span<const Value> args, Collation collation, bool wide_nul,
                const CallContext& context) {
  using vector_fns::Distance;
  using vector_fns::ElementOp;
  // Cases with a shared body differ by the flags they pass: change_case takes whether to raise,
  // trim takes the left side and then the right, and min_max takes whether the maximum is wanted.
  // Swapping such flags still compiles, so check them against the case label.
  switch (f) {
    case ScalarFunction::Abs: return numeric_fns::abs(args);
    case ScalarFunction::Char: return text::char_of(args);
    case ScalarFunction::Coalesce:
    case ScalarFunction::IfNull: return numeric_fns::first_not_null(args);
    case ScalarFunction::Concat: return text::concat(args);
    case ScalarFunction::ConcatWs: return text::concat_ws(args);
    case ScalarFunction::Glob: return text::glob(args);
    case ScalarFunction::Hex: return text::hex(args);
    case ScalarFunction::Iif: return numeric_fns::iif(args);
    case ScalarFunction::Instr: return text::instr(args);
    case ScalarFunction::Length: return text::length(args);
    case ScalarFunction::Like: return text::like(args, context.case_sensitive_like);
    case ScalarFunction::Likelihood: return numeric_fns::likelihood(args);
    case ScalarFunction::Lower: return text::change_case(args, false);
    case ScalarFunction::Upper: return text::change_case(args, true);
    case ScalarFunction::LTrim: return text::trim(args, true, false, wide_nul);
    case ScalarFunction::RTrim: return text::trim(args, false, true, wide_nul);
    case ScalarFunction::Trim: return text::trim(args, true, true, wide_nul);
    case ScalarFunction::Max: return numeric_fns::min_max(args, collation, true);
    case ScalarFunction::Min: return numeric_fns::min_max(args, collation, false);
    case ScalarFunction::NullIf: return numeric_fns::null_if(args, collation);
    case ScalarFunction::Quote: return text::quote(args);
    case ScalarFunction::Replace: return text::replace(args);
    case ScalarFunction::Round: return numeric_fns::round(args);
    case ScalarFunction::Sign: return numeric_fns::sign(args);
    case ScalarFunction::Substr: return text::substr(args, wide_nul);
    case ScalarFunction::TypeOf: return numeric_fns::type_of(args);
    case ScalarFunction::Unhex: return text::unhex(args);
    case ScalarFunction::Unicode: return text::unicode(args);
    // The second argument tells random bytes from zeros. The seed is passed in both cases, and
    // max_length goes along so that the body knows the connection's limit.
    case ScalarFunction::ZeroBlob: return text::sized_blob(args, false, context.random_seed, context.max_length);
    case ScalarFunction::RandomBlob: return text::sized_blob(args, true, context.random_seed, context.max_length);
    case ScalarFunction::Printf: return printf::format(args);
    case ScalarFunction::OctetLength: return text::octet_length(args);
    // The value depends on the seed handed in, so the caller must supply a new one for each
    // evaluation.
    case ScalarFunction::Random: return numeric_fns::random(context.random_seed);
    case ScalarFunction::Changes: return Value::integer(context.changes);
    case ScalarFunction::TotalChanges: return Value::integer(context.total_changes);
    case ScalarFunction::LastInsertRowid: return Value::integer(context.last_insert_rowid);
    case ScalarFunction::SourceId: return eval::make_text(numeric_fns::source_id());
    case ScalarFunction::Fts5SourceId: return eval::make_text(numeric_fns::fts5_source_id());
    case ScalarFunction::Version: return eval::make_text(numeric_fns::kVersion);
    case ScalarFunction::VectorDistanceCos: return vector_fns::distance(args, Distance::Cosine);
    case ScalarFunction::VectorDistanceL2: return vector_fns::distance(args, Distance::L2);
    case ScalarFunction::VectorDot: return vector_fns::distance(args, Distance::Dot);
    case ScalarFunction::VectorDistanceL1: return vector_fns::distance(args, Distance::L1);
    case ScalarFunction::VectorDistanceHamming: return vector_fns::bit_distance(args, false);
    case ScalarFunction::VectorDistanceJaccard: return vector_fns::bit_distance(args, true);
    case ScalarFunction::VectorDims: return vector_fns::dims(args);
    case ScalarFunction::VectorNorm: return vector_fns::norm(args);
    case ScalarFunction::VectorNormalize: return vector_fns::normalize(args);
    case ScalarFunction::VectorQuantize: return vector_fns::quantize(args);
    case ScalarFunction::VectorSlice: return vector_fns::slice(args);
    case ScalarFunction::VectorAdd: return vector_fns::element_wise(args, ElementOp::Add);
    case ScalarFunction::VectorSubtract: return vector_fns::element_wise(args, ElementOp::Subtract);
    case ScalarFunction::VectorMultiply: return vector_fns::element_wise(args, ElementOp::Multiply);
    case ScalarFunction::VectorConcat: return vector_fns::concat(args);
    case ScalarFunction::GeopolyArea:
    case ScalarFunction::GeopolyBlob:
    case ScalarFunction::GeopolyJson:
    case ScalarFunction::GeopolySvg:
    case ScalarFunction::GeopolyWithin:
    case ScalarFunction::GeopolyContainsPoint:
    case ScalarFunction::GeopolyOverlap:
    case ScalarFunction::GeopolyBbox:
    case ScalarFunction::GeopolyXform:
    case ScalarFunction::GeopolyRegular:
    // The code is passed on because geopoly::call does its own dispatch for these functions.
    case ScalarFunction::GeopolyCcw: return geopoly::call(f, args);
    case ScalarFunction::Subtype: return numeric_fns::subtype(args);
    case ScalarFunction::Unistr: return text::unistr(args);
    case ScalarFunction::UnistrQuote: return text::unistr_quote(args);
    case ScalarFunction::CompileOptionUsed: return numeric_fns::compile_option_used(args);
    case ScalarFunction::CompileOptionGet: return numeric_fns::compile_option_get(args);
    case ScalarFunction::Regexp: return text::regexp(args);
    case ScalarFunction::SqlarCompress: return text::sqlar_compress(args);
    case ScalarFunction::SqlarUncompress: return text::sqlar_uncompress(args, context.max_length);
    case ScalarFunction::RTreeDepth: return numeric_fns::rtree_depth(args);
    case ScalarFunction::RTreeNode: return numeric_fns::rtree_node(args);
    // No body here: always NULL, or compiled by the executor into evaluators of their own.
    case ScalarFunction::GeopolyDebug:
    // These codes are listed rather than left to a default, so a compiler that warns about
    // unhandled enumerators can point out a newly added function.
    case ScalarFunction::Unknown:
    case ScalarFunction::Log:
    case ScalarFunction::LoadExtension:
    case ScalarFunction::Offset:
    case ScalarFunction::RTreeCheck: return Value::null();
  }
  // The cases above all return, so this is reached only by a value that has no case.
  return Value::null();
}

Value call(ScalarFunction f, std::span<const Value> args, Collation collation, bool wide_nul) {
  // Changes, TotalChanges and LastInsertRowid therefore give 0, and Random starts from the same
  // seed each time. A caller that needs the connection's facts must use call_with.
  const CallContext zeros;
  return call_with(f, args, collation, wide_nul, zeros);
}

}  // namespace qv::builtin
