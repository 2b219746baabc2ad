#pragma once
// A PostgreSQL connection: TLS by SSLRequest, the start-up message and the
// authentication methods (trust, cleartext, md5, SCRAM-SHA-256), inside a
// read-only snapshot transaction; it is the PostgreSQL migration source.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remote/connection_url.h"
#include "remote/migration_source.h"
#include "remote/stream.h"

namespace qv::remote {

class PgConnection final : public MigrationSource {
 public:
  PgConnection(Stream stream, ConnectionUrl url);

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
  bool in_transaction = false;
};

// Asks for TLS on a fresh connection and upgrades the stream when the server agrees.
Result<void> pg_request_tls(Stream& stream, const ConnectionUrl& url);
// Start-up, authentication and the read-only transaction.
Result<std::unique_ptr<PgConnection>> connect_postgres(Stream stream, const ConnectionUrl& url);
// The start-up message and authentication, up to the first ReadyForQuery.
Result<void> pg_startup(PgConnection& connection);
// The URL's password, else a non-empty PGPASSWORD.
Result<std::string> pg_password(const PgConnection& connection, std::string_view method);

// The SCRAM-SHA-256 numbers of one exchange, for the exchange and its tests.
struct ScramProof {
  std::string client_final;   // client-final-message with its proof
  std::vector<std::uint8_t> server_signature;
};
// Computes the client's final message and the server signature it must see,
// or the code-11 error for a server-first-message this client refuses.
Result<ScramProof> scram_client_final(std::string_view password, std::string_view client_nonce,
                                      std::string_view server_first);
// Key/value pairs of a SCRAM message; the last value of a repeated key counts.
std::optional<std::string> scram_attribute(std::string_view message, char key);
// The "md5..." answer of a password, a user name and a 4-byte salt.
std::string pg_md5_answer(std::string_view password, std::string_view user, std::span<const std::uint8_t> salt);

// The most SCRAM iterations this client will run.
inline constexpr std::uint64_t kScramIterationLimit = 10'000'000;

}  // namespace qv::remote
