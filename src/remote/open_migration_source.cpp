#include "remote/open_migration_source.h"

#include <algorithm>
#include <chrono>

#include "remote/mysql_connection.h"
#include "remote/pg_connection.h"
#include "remote/stream.h"

namespace qv::remote {

Result<OpenedSource> open_migration_source(const ConnectionUrl& url, bool insecure_plaintext) {
  QV_TRY(Transport transport, transport_policy(url, insecure_plaintext));
  const std::uint64_t timeout = connect_timeout_secs(url.parameters);
  QV_TRY(auto stream, tcp_connect(server_address(url.host, url.port), timeout));
  // The connect time-out bounds the whole start of the session, as psql's
  // does: a server that answers a byte at a time cannot hold it open. Each
  // receive after it still waits at most the time-out.
  stream.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::uint64_t>(timeout, 1)));
  OpenedSource opened;
  opened.transport = transport;
  if (url.kind == ServerKind::Mysql) {
    auto connection = std::make_unique<MysqlConnection>(std::move(stream), url.clone());
    QV_TRY_VOID(connection->handshake(transport));
    QV_TRY_VOID(connection->open());
    connection->stream.set_deadline(std::nullopt);
    opened.source = std::move(connection);
  } else {
    if (transport == Transport::VerifiedTls) QV_TRY_VOID(pg_request_tls(stream, url));
    QV_TRY(auto connection, connect_postgres(std::move(stream), url));
    connection->stream.set_deadline(std::nullopt);
    opened.source = std::move(connection);
  }
  opened.peer = opened.source->peer();
  return opened;
}

}  // namespace qv::remote
