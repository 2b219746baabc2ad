#pragma once
// The bodies of the text and blob functions: char, concat, concat_ws, hex,
// unhex, instr, length, octet_length, lower, upper, ltrim/rtrim/trim, quote,
// unistr, unistr_quote, replace, substr, unicode, zeroblob/randomblob,
// sqlar_compress/sqlar_uncompress, and the argument handling of glob, like
// and regexp. Each takes the argument slice and returns a value; bad input
// gives NULL and nothing here reports an error. Results that cannot be
// allocated throw std::bad_alloc.

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "value/value.h"

namespace qv::text {

using Args = std::span<const Value>;

// Default size limit of zeroblob and randomblob when the connection sets none.
inline constexpr std::int64_t kDefaultBlobLimit = 1000000000;

Value char_of(Args args);
Value concat(Args args);
// The byte length replace(args) gives, counted without building it; none
// when it gives NULL or its subject unchanged.
std::optional<std::uint64_t> replaced_size(Args args);
Value concat_ws(Args args);
Value hex(Args args);
Value unhex(Args args);
Value instr(Args args);
Value length(Args args);
Value octet_length(Args args);
// lower (upper clear) and upper: ASCII letters only.
Value change_case(Args args, bool upper);
// ltrim (left only), rtrim (right only) and trim (both).
Value trim(Args args, bool left, bool right, bool wide_nul);
Value quote(Args args);
Value unistr(Args args);
Value unistr_quote(Args args);
Value replace(Args args);
Value substr(Args args, bool wide_nul);
Value unicode(Args args);
// zeroblob (random clear) and randomblob.
Value sized_blob(Args args, bool random, std::uint64_t random_seed, std::int64_t max_length);
Value sqlar_compress(Args args);
// The output is at most the stored size and the length limit (0 or less: the default).
Value sqlar_uncompress(Args args, std::int64_t max_length);
Value glob(Args args);
Value like(Args args, bool case_sensitive);
// regexp(P, X): NULL also when P does not compile.
Value regexp(Args args);

// The decoded bytes of unistr's escapes, or none when an escape is invalid.
std::optional<ByteVec> decode_unistr(ByteSpan text);

}  // namespace qv::text
