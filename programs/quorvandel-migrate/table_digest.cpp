/*
 * Runs a query on a connection and reduces what comes back: table_digest hashes the values of
 * every row and counts the rows, while count_query, text_column and query_text read the first
 * column only. table_digest, count_query and text_column share each_row, which steps the statement
 * and hands each row to a callback; query_text steps for itself. A failure travels back as text
 * that begins with the SQL, and the first one ends the reading.
 */
#include "table_digest.h"

#include <bit>
#include <limits>

#include "base/utf8.h"

namespace qv::migrate_program {

namespace {

std::string query_error(std::string_view sql, const DbError& error) {
  return std::string(sql) + ": " + std::string(error.message());
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Steps the query, handing each row's statement to `row`.
template <typename RowFn>
std::expected<void, std::string> each_row(connect::Connection& connection, std::string_view sql, RowFn&& row) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(query_error(sql, statement.error()));
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(query_error(sql, stepped.error()));
    if (!*stepped) return {};
    // A callback's failure ends the walk and goes back unchanged, because the callbacks already
    // put the SQL in front of their own messages.
    if (auto kept = row(*statement); !kept) return kept;
  }
}

}  // namespace

void DigestStream::marker(std::uint8_t byte) { sha_.update({&byte, 1}); }

void DigestStream::word(std::uint64_t bits) {
  std::uint8_t bytes[8];
  // Shifting, rather than copying memory, puts the low byte first whatever the byte order of the
  // machine: 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  sha_.update(bytes);
}

void DigestStream::add_null() {
  marker(0x00);
  marker(0x1F);
}

void DigestStream::add_integer(std::int64_t value) {
  marker(0x01);
  word(static_cast<std::uint64_t>(value));
  marker(0x1F);
}

void DigestStream::add_real(double value) {
  marker(0x02);
  // The bit pattern is hashed, not the number, so -0.0 and 0.0 give different digests although
  // they compare equal.
  word(std::bit_cast<std::uint64_t>(value));
  marker(0x1F);
}

void DigestStream::add_text(std::string_view utf8) {
  marker(0x03);
  // The bytes are hashed as they are, without the UTF-8 repair the text readers below apply, so a
  // change in a malformed byte still changes the digest.
  sha_.update(as_bytes(utf8));
  marker(0x1F);
}

void DigestStream::add_blob(std::span<const std::uint8_t> bytes) {
  marker(0x04);
  sha_.update(bytes);
  marker(0x1F);
}

void DigestStream::add(const Value& value) {
  if (value.is_integer()) return add_integer(value.as_integer());
  if (value.is_real()) return add_real(value.as_real());
  if (value.is_text()) return add_text(value.bytes().view());
  if (value.is_blob()) return add_blob(value.span());
  add_null();
}

void DigestStream::end_row() {
  marker(0x1E);
  // The count stays at its largest value instead of wrapping to 0.
  if (rows_ < std::numeric_limits<std::uint64_t>::max()) ++rows_;
}

std::expected<TableDigest, std::string> table_digest(connect::Connection& connection, std::string_view sql) {
  DigestStream stream;
  auto read = each_row(connection, sql, [&](connect::Statement& statement) -> std::expected<void, std::string> {
    for (std::size_t i = 0; i < statement.column_count(); ++i) {
      auto value = statement.column(i);
      if (!value) return std::unexpected(query_error(sql, value.error()));
      stream.add(*value);
    }
    // Closing each row makes its width count: one row holding 1 and 2 hashes differently from two
    // rows holding 1 and then 2.
    stream.end_row();
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  const std::uint64_t rows = stream.rows();
  return TableDigest{rows, stream.hex()};
}

std::expected<std::uint64_t, std::string> count_query(connect::Connection& connection, std::string_view sql) {
  std::uint64_t count = 0;
  bool first = true;
  auto read = each_row(connection, sql, [&](connect::Statement& statement) -> std::expected<void, std::string> {
    // Later rows are stepped but not read, so an error that only appears further on still fails
    // the count.
    if (!first) return {};
    first = false;
    auto value = statement.column(0);
    if (!value) return std::unexpected(query_error(sql, value.error()));
    if (value->is_integer()) count = static_cast<std::uint64_t>(value->as_integer());
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return count;
}

std::expected<std::vector<std::string>, std::string> text_column(connect::Connection& connection,
                                                                 std::string_view sql) {
  std::vector<std::string> texts;
  auto read = each_row(connection, sql, [&](connect::Statement& statement) -> std::expected<void, std::string> {
    auto value = statement.column(0);
    if (!value) return std::unexpected(query_error(sql, value.error()));
    // Values that are not text leave no gap, so the list can be shorter than the number of rows
    // and its positions are not row numbers.
    if (value->is_text()) texts.push_back(utf8::repair(value->bytes().view()));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return texts;
}

std::expected<std::string, std::string> query_text(connect::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(query_error(sql, statement.error()));
  // One step is enough here; rows after the first are never asked for, unlike in count_query.
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(query_error(sql, stepped.error()));
  if (!*stepped) return std::string();
  auto value = statement->column(0);
  if (!value) return std::unexpected(query_error(sql, value.error()));
  if (value->is_integer()) return std::to_string(value->as_integer());
  if (value->is_text()) return utf8::repair(value->bytes().view());
  return std::string();
}

}  // namespace qv::migrate_program
