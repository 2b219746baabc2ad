// MySQL packets, error packets and text queries.

#include <cstring>

#include "base/utf8.h"
#include "remote/errors.h"
#include "remote/mysql_connection.h"

namespace qv::remote {

namespace {

constexpr std::size_t kFullPacket = 16'777'215;

std::string_view as_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A length-encoded integer at `at`; absent when its bytes run past the end.
std::optional<std::uint64_t> lenenc(std::span<const std::uint8_t> payload, std::size_t& at) {
  if (at >= payload.size()) return std::nullopt;
  std::uint8_t first = payload[at];
  std::size_t extra = first < 0xFB ? 0 : first == 0xFC ? 2 : first == 0xFD ? 3 : first == 0xFE ? 8 : 0;
  if (first < 0xFB) {
    ++at;
    return first;
  }
  if (extra == 0) {  // 0xFB or 0xFF: not an integer here
    ++at;
    return 0;
  }
  if (payload.size() - at - 1 < extra) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < extra; ++i) value |= std::uint64_t{payload[at + 1 + i]} << (8 * i);
  at += 1 + extra;
  return value;
}

}  // namespace

MysqlConnection::MysqlConnection(Stream stream_in, ConnectionUrl url_in)
    : stream(std::move(stream_in)), url(std::move(url_in)) {}

Result<std::vector<std::uint8_t>> MysqlConnection::read_packet() {
  std::vector<std::uint8_t> payload;
  for (;;) {
    QV_TRY(auto header, stream.read_bytes(4));
    std::size_t length = header[0] | (std::size_t{header[1]} << 8) | (std::size_t{header[2]} << 16);
    sequence = static_cast<std::uint8_t>(header[3] + 1);
    if (payload.size() + length > kMysqlPayloadLimit) {
      return fail(corrupt_error("the server sent a payload of more than " + std::to_string(kMysqlPayloadLimit) +
                                " bytes, past the largest packet a MySQL server sends"));
    }
    QV_TRY(auto piece, stream.read_bytes(length));
    if (payload.empty()) {
      payload = std::move(piece);
    } else {
      payload.insert(payload.end(), piece.begin(), piece.end());
    }
    if (length != kFullPacket) return payload;
  }
}

Result<void> MysqlConnection::write_packet(std::span<const std::uint8_t> payload) {
  std::size_t at = 0;
  for (;;) {
    std::size_t length = std::min(kFullPacket, payload.size() - at);
    std::vector<std::uint8_t> packet;
    packet.reserve(length + 4);
    packet.push_back(static_cast<std::uint8_t>(length));
    packet.push_back(static_cast<std::uint8_t>(length >> 8));
    packet.push_back(static_cast<std::uint8_t>(length >> 16));
    packet.push_back(sequence++);
    packet.insert(packet.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                  payload.begin() + static_cast<std::ptrdiff_t>(at + length));
    QV_TRY_VOID(stream.write_all(packet));
    at += length;
    if (length < kFullPacket) return {};
  }
}

DbError mysql_error(std::span<const std::uint8_t> payload) {
  std::uint16_t code = 0;
  if (payload.size() >= 3) code = static_cast<std::uint16_t>(payload[1] | (payload[2] << 8));
  std::string state;
  std::size_t message_start = 3;
  if (payload.size() > 3 && payload[3] == '#') {
    if (payload.size() >= 9) state = utf8::repair(as_view(payload.subspan(4, 5)));
    message_start = 9;
  }
  std::string message =
      message_start < payload.size() ? utf8::repair(as_view(payload.subspan(message_start))) : std::string();
  std::string text = "mysql " + std::to_string(code);
  if (!state.empty()) text += " (" + state + ")";
  return misuse_error(text + ": " + message);
}

std::string read_cstring(std::span<const std::uint8_t> payload, std::size_t& position) {
  if (position >= payload.size()) {
    position = payload.size();
    return {};
  }
  std::size_t end = position;
  while (end < payload.size() && payload[end] != 0) ++end;
  std::string text = utf8::repair(as_view(payload.subspan(position, end - position)));
  position = end < payload.size() ? end + 1 : end;
  return text;
}

Result<std::uint64_t> MysqlConnection::query(std::string_view sql, const MysqlRowConsumer& consumer) {
  sequence = 0;
  std::vector<std::uint8_t> command;
  command.reserve(sql.size() + 1);
  command.push_back(0x03);
  command.insert(command.end(), sql.begin(), sql.end());
  QV_TRY_VOID(write_packet(command));
  QV_TRY(auto first, read_packet());
  const char* no_count = "the result set did not begin with a column count";
  if (first.empty()) return fail(remote_error(code::kCorrupt, no_count));
  if (first[0] == 0x00) return 0;
  if (first[0] == 0xFB) {
    return fail(misuse_error("the server asked for a LOCAL INFILE upload, which a read-only migration never sends"));
  }
  if (first[0] == 0xFF) return fail(mysql_error(first));
  std::size_t at = 0;
  auto count = lenenc(first, at);
  if (!count) return fail(remote_error(code::kCorrupt, no_count));
  if (*count > kMysqlColumnLimit) {
    return fail(remote_error(code::kCorrupt, "the result set claims " + std::to_string(*count) +
                                                 " columns, past the 4096 a MySQL server can have"));
  }
  std::vector<MysqlColumn> columns;
  columns.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    QV_TRY(auto definition, read_packet());
    std::span<const std::uint8_t> packet(definition);
    std::size_t walk = 0;
    MysqlColumn column;
    for (int field = 0; field < 6; ++field) {
      std::size_t length_at = walk;
      auto length = lenenc(packet, walk);
      if (!length) {
        walk = packet.size();
        break;
      }
      if (*length > packet.size() - walk) {
        walk = packet.size();
        break;
      }
      if (field == 4) column.name = utf8::repair(as_view(packet.subspan(walk, *length)));
      (void)length_at;
      walk += *length;
    }
    (void)lenenc(packet, walk);  // the length of the fixed fields
    auto byte_at = [&](std::size_t i) -> std::uint8_t { return i < packet.size() ? packet[i] : 0; };
    column.character_set = static_cast<std::uint16_t>(byte_at(walk) | (byte_at(walk + 1) << 8));
    std::size_t type_at = walk + 2 + 4;
    if (type_at >= packet.size()) return fail(remote_error(code::kCorrupt, "a column definition carried no type"));
    column.column_type = packet[type_at];
    column.flags = static_cast<std::uint16_t>(byte_at(type_at + 1) | (byte_at(type_at + 2) << 8));
    columns.push_back(std::move(column));
  }
  if ((capabilities & kClientDeprecateEof) == 0) {
    QV_TRY(auto eof, read_packet());
    if (eof.empty() || eof[0] != 0xFE) {
      return fail(remote_error(code::kCorrupt,
                               "the column definitions were not followed by the EOF this server's capabilities promised"));
    }
  }
  std::vector<std::optional<std::string_view>> row;
  row.reserve(columns.size());
  std::uint64_t delivered = 0;
  for (;;) {
    QV_TRY(auto packet, read_packet());
    if (!packet.empty() && packet[0] == 0xFE && packet.size() < 9) return delivered;
    if (!packet.empty() && packet[0] == 0xFF) return fail(mysql_error(packet));
    std::span<const std::uint8_t> bytes(packet);
    row.clear();
    std::size_t walk = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (walk >= bytes.size()) return fail(remote_error(code::kCorrupt, "a row ended before all of its columns"));
      if (bytes[walk] == 0xFB) {
        ++walk;
        row.emplace_back(std::nullopt);
        continue;
      }
      auto length = lenenc(bytes, walk);
      if (!length || *length > bytes.size() - walk) {
        return fail(remote_error(code::kCorrupt, "a row value runs past the packet"));
      }
      row.emplace_back(as_view(bytes.subspan(walk, *length)));
      walk += *length;
    }
    QV_TRY_VOID(consumer(columns, row));
    ++delivered;
  }
}

Result<MysqlResultSet> MysqlConnection::query_all(std::string_view sql) {
  MysqlResultSet result;
  QV_TRY_VOID(query(sql, [&](const std::vector<MysqlColumn>& columns, MysqlRow row) -> Result<void> {
    if (result.rows.empty()) result.columns = columns;
    auto& copy = result.rows.emplace_back();
    for (const auto& value : row) copy.emplace_back(value ? std::optional<std::string>(std::string(*value)) : std::nullopt);
    return {};
  }));
  return result;
}

}  // namespace qv::remote
