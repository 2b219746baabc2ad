#include "remote/open_migration_source.h"

#include "remote/mysql_connection.h"
#include "remote/pg_connection.h"
#include "remote/stream.h"

namespace qv::remote {

Result<OpenedSource> open_migration_source(const ConnectionUrl& url, bool insecure_plaintext) {
  QV_TRY(Transport transport, transport_policy(url, insecure_plaintext));
  QV_TRY(auto stream, tcp_connect(server_address(url.host, url.port), connect_timeout_secs(url.parameters)));
  OpenedSource opened;
  opened.transport = transport;
  if (url.kind == ServerKind::Mysql) {
    auto connection = std::make_unique<MysqlConnection>(std::move(stream), url.clone());
    QV_TRY_VOID(connection->handshake(transport));
    QV_TRY_VOID(connection->open());
    opened.source = std::move(connection);
  } else {
    if (transport == Transport::VerifiedTls) QV_TRY_VOID(pg_request_tls(stream, url));
    QV_TRY(auto connection, connect_postgres(std::move(stream), url));
    opened.source = std::move(connection);
  }
  opened.peer = opened.source->peer();
  return opened;
}

}  // namespace qv::remote
