#pragma once
// PostgreSQL's frontend/backend messages (protocol 3.0): framing, bounded
// field reads, the server's ErrorResponse, and the simple query.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote/stream.h"

namespace qv::remote {

struct PgMessage {
  char type = 0;
  std::vector<std::uint8_t> body;
};

struct PgColumn {
  std::string name;
  std::uint32_t type_oid = 0;
};

// One DataRow's values, borrowed from the message; absent is SQL NULL.
using PgRow = std::span<const std::optional<std::string_view>>;
using PgReceiver = std::function<Result<void>(const std::vector<PgColumn>& columns, PgRow row)>;

// The most columns (and DataRow values) a PostgreSQL table can have.
inline constexpr std::uint32_t kPgColumnLimit = 1600;

Result<void> pg_send(Stream& stream, char type, std::span<const std::uint8_t> body);
Result<PgMessage> pg_receive(Stream& stream);
Result<std::int32_t> pg_field_i32(std::span<const std::uint8_t> body, std::size_t offset);
DbError pg_server_error(std::span<const std::uint8_t> body);

// Runs one SQL text; the number of DataRows received.
Result<std::uint64_t> pg_simple_query(Stream& stream, std::string_view sql, const PgReceiver& receiver);

// Keeps a whole result: the columns of the first row and a copy of every row.
struct PgRowCollector {
  std::vector<PgColumn> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};
PgReceiver pg_collect_rows(PgRowCollector& collector);

// The parsed bodies, for the query runner and its tests.
Result<std::vector<PgColumn>> pg_parse_row_description(std::span<const std::uint8_t> body);
Result<void> pg_parse_data_row(std::span<const std::uint8_t> body, std::vector<std::optional<std::string_view>>& row);

}  // namespace qv::remote
