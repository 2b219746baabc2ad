#pragma once
// Opening a server as a migration source: transport, connection, handshake
// and snapshot by the URL's kind.

#include <memory>

#include "base/result.h"
#include "remote/connection_url.h"
#include "remote/migration_source.h"
#include "remote/transport.h"

namespace qv::remote {

struct OpenedSource {
  std::unique_ptr<MigrationSource> source;
  Transport transport = Transport::Plaintext;
  std::optional<std::string> peer;
};

// Decides the transport, connects with the URL's time-out, authenticates and
// opens the read-only snapshot; a failure releases the half-open connection.
Result<OpenedSource> open_migration_source(const ConnectionUrl& url, bool insecure_plaintext);

}  // namespace qv::remote
