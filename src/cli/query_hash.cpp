/*
 * Feeds a query's text and then its result, row by row, into a caller's running SHA-3 state. Tags
 * and lengths mark where each piece begins and ends, and since the text goes in too, two different
 * queries with equal rows feed different bytes.
 */
#include "cli/query_hash.h"

#include <bit>
#include <cstring>

#include "cli/shell.h"

namespace qv::cli {

namespace {

void feed(Sha3& state, std::string_view text) {
  state.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The length keeps neighbours apart: ab, c feeds T2:abT1:c, while a, bc feeds T1:aT2:bc.
void feed_counted(Sha3& state, char tag, std::span<const std::uint8_t> bytes) {
  feed(state, std::string(1, tag) + std::to_string(bytes.size()) + ":");
  state.update(bytes);
}

// Always nine bytes, so no length is needed; the shifts run from 56 down to 0, whatever the host's
// byte order.
void feed_big_endian(Sha3& state, char tag, std::uint64_t bits) {
  std::uint8_t out[9];
  out[0] = static_cast<std::uint8_t>(tag);
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  state.update(out);
}

}  // namespace

bool hash_query(Shell& shell, std::string_view sql, Sha3& state) {
  feed_counted(state, 'S', {reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size()});
  std::expected<QueryRows, QueryFailure> rows = shell.query_rows(sql);
  if (!rows) {
    shell.print_error("Error: " + rows.error().message);
    return false;
  }
  for (const std::vector<Value>& row : rows->rows) {
    feed(state, "R");
    for (const Value& value : row) {
      if (value.is_null()) feed(state, "N");
      else if (value.is_integer()) feed_big_endian(state, 'I', static_cast<std::uint64_t>(value.as_integer()));
      else if (value.is_real()) feed_big_endian(state, 'F', std::bit_cast<std::uint64_t>(value.as_real()));
      else if (value.is_text()) feed_counted(state, 'T', value.span());
      else feed_counted(state, 'B', value.span());
    }
  }
  return true;
}

}  // namespace qv::cli
