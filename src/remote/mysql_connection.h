#pragma once
// A MySQL or MariaDB connection (protocol 10): packets, text queries, the
// handshake and authentication; it is the MySQL migration source.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote/connection_url.h"
#include "remote/migration_source.h"
#include "remote/stream.h"
#include "remote/transport.h"

namespace qv::remote {

struct MysqlColumn {
  std::string name;
  std::uint16_t character_set = 0;
  std::uint16_t flags = 0;
  std::uint8_t column_type = 0;
};

// One row's values, borrowed from the packet; absent is SQL NULL.
using MysqlRow = std::span<const std::optional<std::string_view>>;
using MysqlRowConsumer = std::function<Result<void>(const std::vector<MysqlColumn>& columns, MysqlRow row)>;

struct MysqlResultSet {
  std::vector<MysqlColumn> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// The longest logical payload this client joins from continuation packets.
inline constexpr std::uint64_t kMysqlPayloadLimit = 1'073'741'824;
// The most columns a MySQL result set can have.
inline constexpr std::uint64_t kMysqlColumnLimit = 4096;
// The most replies an authentication exchange may take.
inline constexpr int kMysqlAuthReplyLimit = 16;
inline constexpr std::uint32_t kClientDeprecateEof = 1u << 24;

class MysqlConnection final : public MigrationSource {
 public:
  MysqlConnection(Stream stream, ConnectionUrl url);

  Result<std::vector<std::uint8_t>> read_packet();
  Result<void> write_packet(std::span<const std::uint8_t> payload);
  Result<std::uint64_t> query(std::string_view sql, const MysqlRowConsumer& consumer);
  Result<MysqlResultSet> query_all(std::string_view sql);
  Result<void> handshake(Transport transport);
  // The three statements that pin the snapshot.
  Result<void> open();

  Result<std::vector<SourceTable>> schema() override;
  Result<std::uint64_t> count_rows(const SourceTable& table) override;
  Result<std::uint64_t> read_rows(const SourceTable& table, const RowReceiver& receiver) override;
  std::string server_name() override;
  std::optional<std::string> peer() override;
  Result<std::vector<SourceObject>> other_objects() override;
  void finish() override;

  Stream stream;
  std::string server_version;
  ConnectionUrl url;
  std::uint32_t capabilities = 0;
  std::uint8_t sequence = 0;
  bool in_transaction = false;
};

// The error of an error packet (first byte 0xFF).
DbError mysql_error(std::span<const std::uint8_t> payload);
// The text from `position` to the next NUL (or the end); moves past the NUL.
std::string read_cstring(std::span<const std::uint8_t> payload, std::size_t& position);
// The response the plugin asks for, or a refusal of a plugin this client does not speak.
Result<std::vector<std::uint8_t>> mysql_auth_response(std::string_view plugin, std::span<const std::uint8_t> password,
                                                      std::span<const std::uint8_t> challenge);
// MySQL's column kinds, from DATA_TYPE and COLUMN_TYPE.
ColumnKind mysql_kind(std::string_view data_type, std::string_view column_type);

}  // namespace qv::remote
