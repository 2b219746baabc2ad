/*
 * Speaks the client side of PostgreSQL's message protocol over a Stream, from framing up to
 * running one SQL text. pg_simple_query drives the rest: it sends the query through pg_send, then
 * takes messages from pg_receive until the server reports that it is ready, turning 'T' and 'D'
 * bodies into columns and rows for the receiver. Parsed rows are views into the current message,
 * so a receiver that keeps them must copy, as the one from pg_collect_rows does.
 */
#include "remote/pg_wire.h"

#include <cstring>

#include "base/utf8.h"
#include "remote/errors.h"

namespace qv::remote {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<std::uint16_t> field_u16_at_start(std::span<const std::uint8_t> body) {
  if (body.size() < 2) return fail(corrupt_error("a 2-byte field at 0 runs past the message"));
  return static_cast<std::uint16_t>((body[0] << 8) | body[1]);
}

}  // namespace

Result<void> pg_send(Stream& stream, char type, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> message;
  message.reserve(body.size() + 5);
  message.push_back(static_cast<std::uint8_t>(type));
  // The length counts its own four bytes but not the type byte: a 9-byte body gives 13 in a
  // message of 14 bytes. It goes out highest byte first.
  std::uint32_t length = static_cast<std::uint32_t>(body.size() + 4);
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(length >> shift));
  message.insert(message.end(), body.begin(), body.end());
  return stream.write_all(message);
}

Result<PgMessage> pg_receive(Stream& stream) {
  QV_TRY(auto type, stream.read_bytes(1));
  QV_TRY(auto length_bytes, stream.read_bytes(4));
  std::uint32_t length = (std::uint32_t{length_bytes[0]} << 24) | (std::uint32_t{length_bytes[1]} << 16) |
                         (std::uint32_t{length_bytes[2]} << 8) | length_bytes[3];
  // A length of 4 is an empty body. Anything smaller would wrap the unsigned subtraction below
  // into a read of almost 4 GiB.
  if (length < 4) {
    return fail(corrupt_error("the server sent a message of " + std::to_string(length) +
                              " bytes, which cannot hold its own length"));
  }
  QV_TRY(auto body, stream.read_bytes(length - 4));
  return PgMessage{static_cast<char>(type[0]), std::move(body)};
}

Result<std::int32_t> pg_field_i32(std::span<const std::uint8_t> body, std::size_t offset) {
  // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an
  // overflowing offset + 4. With 6 bytes and offset 3, 3 remain and the read is refused.
  if (offset > body.size() || body.size() - offset < 4) {
    return fail(corrupt_error("a 4-byte field at " + std::to_string(offset) + " runs past the message"));
  }
  std::uint32_t value = (std::uint32_t{body[offset]} << 24) | (std::uint32_t{body[offset + 1]} << 16) |
                        (std::uint32_t{body[offset + 2]} << 8) | body[offset + 3];
  return static_cast<std::int32_t>(value);
}

// The body is a run of fields, each a code byte and a NUL-terminated text, closed by a zero byte.
// Of a repeated field the last one counts, and codes other than C, M and D are passed over.
DbError pg_server_error(std::span<const std::uint8_t> body) {
  std::string code, message, detail;
  std::size_t at = 0;
  while (at < body.size()) {
    char field = static_cast<char>(body[at]);
    if (field == 0) {
      ++at;
      continue;
    }
    std::size_t start = at + 1;
    std::size_t end = start;
    while (end < body.size() && body[end] != 0) ++end;
    std::string text = utf8::repair(as_text(body.subspan(start, end - start)));
    if (field == 'C') code = std::move(text);
    if (field == 'M') message = std::move(text);
    if (field == 'D') detail = std::move(text);
    at = end + 1;
  }
  std::string rendered = "postgres " + code + ": " + message;
  if (!detail.empty()) rendered += " (" + detail + ")";
  return misuse_error(std::move(rendered));
}

Result<std::vector<PgColumn>> pg_parse_row_description(std::span<const std::uint8_t> body) {
  QV_TRY(std::uint16_t count, field_u16_at_start(body));
  if (count > kPgColumnLimit) {
    return fail(corrupt_error("RowDescription claims " + std::to_string(count) + " columns, past the " +
                              std::to_string(kPgColumnLimit) + " a PostgreSQL table can have"));
  }
  std::vector<PgColumn> columns;
  columns.reserve(count);
  std::size_t at = 2;
  for (std::uint16_t i = 0; i < count; ++i) {
    const void* nul = at < body.size() ? std::memchr(body.data() + at, 0, body.size() - at) : nullptr;
    if (nul == nullptr) return fail(corrupt_error("a column name in RowDescription is not terminated"));
    std::size_t end = static_cast<const std::uint8_t*>(nul) - body.data();
    PgColumn column;
    column.name = utf8::repair(as_text(body.subspan(at, end - at)));
    // Six bytes of table OID and column number follow the NUL, so the type OID starts at end + 7.
    // The fixed part is 18 bytes in all: for a name "id" at 2 the NUL is at 4, the type OID at 11
    // and the next name at 23.
    QV_TRY(std::int32_t oid, pg_field_i32(body, end + 7));
    column.type_oid = static_cast<std::uint32_t>(oid);
    columns.push_back(std::move(column));
    at = end + 19;
  }
  return columns;
}

Result<void> pg_parse_data_row(std::span<const std::uint8_t> body, std::vector<std::optional<std::string_view>>& row) {
  row.clear();
  QV_TRY(std::uint16_t count, field_u16_at_start(body));
  if (count > kPgColumnLimit) {
    return fail(corrupt_error("a DataRow claims " + std::to_string(count) + " values, past the " +
                              std::to_string(kPgColumnLimit) + " columns a PostgreSQL table can have"));
  }
  std::size_t at = 2;
  for (std::uint16_t i = 0; i < count; ++i) {
    QV_TRY(std::int32_t length, pg_field_i32(body, at));
    at += 4;
    // A negative length marks NULL and has no bytes after it; a length of 0 is an empty string
    // instead.
    if (length < 0) {
      row.emplace_back(std::nullopt);
      continue;
    }
    if (static_cast<std::size_t>(length) > body.size() - at) {
      return fail(corrupt_error("a DataRow value runs past the message"));
    }
    row.emplace_back(as_text(body.subspan(at, static_cast<std::size_t>(length))));
    at += static_cast<std::size_t>(length);
  }
  return {};
}

Result<std::uint64_t> pg_simple_query(Stream& stream, std::string_view sql, const PgReceiver& receiver) {
  std::vector<std::uint8_t> body(sql.begin(), sql.end());
  body.push_back(0);
  QV_TRY_VOID(pg_send(stream, 'Q', body));
  std::vector<PgColumn> columns;
  std::vector<std::optional<std::string_view>> row;
  std::uint64_t rows = 0;
  // Both errors are held until 'Z', since returning sooner would leave the rest of this reply in
  // the stream for the next query to read.
  std::optional<DbError> server_error;
  std::optional<DbError> receiver_error;
  for (;;) {
    QV_TRY(auto message, pg_receive(stream));
    switch (message.type) {
      case 'T': {
        QV_TRY(columns, pg_parse_row_description(message.body));
        break;
      }
      case 'D': {
        QV_TRY_VOID(pg_parse_data_row(message.body, row));
        if (rows != UINT64_MAX) ++rows;
        // After the receiver fails, later rows are still parsed and counted but no longer
        // delivered.
        if (!receiver_error) {
          auto delivered = receiver(columns, row);
          if (!delivered) receiver_error = std::move(delivered).error();
        }
        break;
      }
      case 'E':
        server_error = pg_server_error(message.body);
        break;
      case 'C':
      case 'I':
      case 'K':
      case 'N':
      case 'S':
      case 'n':
        break;
      case 'Z':
        // The server's error wins when both are set.
        if (server_error) return fail(std::move(*server_error));
        if (receiver_error) return fail(std::move(*receiver_error));
        return rows;
      default:
        return fail(corrupt_error(std::string("unexpected message '") + message.type + "' while running a query"));
    }
  }
}

PgReceiver pg_collect_rows(PgRowCollector& collector) {
  return [&collector](const std::vector<PgColumn>& columns, PgRow row) -> Result<void> {
    // The receiver runs only for rows, so a result without rows leaves the columns empty. The
    // collector is held by reference and must outlive the receiver.
    if (collector.columns.empty()) collector.columns = columns;
    auto& copy = collector.rows.emplace_back();
    copy.reserve(row.size());
    for (const auto& value : row) {
      copy.emplace_back(value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
    }
    return {};
  };
}

}  // namespace qv::remote
