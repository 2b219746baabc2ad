/*
 * Carries a PostgreSQL session from a bare stream to an open snapshot transaction. A caller that
 * wants TLS runs pg_request_tls first; connect_postgres then moves the stream into a PgConnection,
 * and pg_startup answers the server's messages in a loop until it is ready for queries. For SCRAM
 * the loop hands control to scram_exchange, which reads its own two replies and takes its numbers
 * from scram_client_final. Failures travel up as Results.
 */
#include "remote/pg_connection.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "base/crypt/kdf.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "remote/digests.h"
#include "remote/errors.h"
#include "remote/pg_wire.h"
#include "remote/text_numbers.h"
#include "remote/tls.h"
#include "vfs/os/platform.h"

namespace qv::remote {

namespace {

// Two 16-bit halves packed like a protocol version: 1234 * 65536 + 5679 = 80877103.
constexpr std::uint32_t kSslRequestCode = 80877103;
// Protocol 3.0 as major * 65536 + minor: 3 * 65536 + 0 = 196608.
constexpr std::uint32_t kProtocolVersion = 196608;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

std::string as_text(std::span<const std::uint8_t> bytes) {
  return utf8::repair(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string client_nonce() {
  std::array<std::uint8_t, 18> bytes{};
  if (!platform::system_randomness(MutByteSpan(bytes.data(), bytes.size()))) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::uint64_t seed = (nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0) ^ static_cast<std::uint64_t>(getpid());
    std::mt19937_64 generator(seed);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  }
  // 18 bytes encode to exactly 24 base64 characters without padding; + and / then become A, which
  // leaves letters and digits only.
  std::string nonce = base64_encode(bytes);
  for (auto& c : nonce) {
    if (c == '+' || c == '/' || c == '=') c = 'A';
  }
  return nonce;
}

std::vector<std::uint8_t> password_message(std::string_view text) {
  std::vector<std::uint8_t> body;
  put_text(body, text);
  return body;
}

Result<void> scram_exchange(PgConnection& connection, std::span<const std::uint8_t> offer) {
  std::vector<std::string> mechanisms;
  // The first four bytes are the request code. The mechanism names follow, each ended by a zero,
  // and an empty name closes the list, so empty pieces are skipped.
  std::size_t at = 4;
  while (at < offer.size()) {
    std::size_t end = at;
    while (end < offer.size() && offer[end] != 0) ++end;
    if (end > at) mechanisms.push_back(as_text(offer.subspan(at, end - at)));
    at = end + 1;
  }
  bool offered = false;
  std::string listed;
  for (const auto& name : mechanisms) {
    offered |= name == "SCRAM-SHA-256";
    if (!listed.empty()) listed += ", ";
    listed += name;
  }
  if (!offered) return fail(misuse_error("the server offered " + listed + " and this client speaks SCRAM-SHA-256"));
  QV_TRY(auto password, pg_password(connection, "scram-sha-256"));
  std::string nonce = client_nonce();
  // The user name stays empty because PostgreSQL takes it from the start-up message.
  // scram_client_final rebuilds this same text for the signed message, so the two must change
  // together.
  std::string first_bare = "n=,r=" + nonce;
  // The "n,," header says that no channel binding is used; its base64 form is the "biws" in the
  // final message.
  std::string first = "n,," + first_bare;
  std::vector<std::uint8_t> initial;
  put_text(initial, "SCRAM-SHA-256");
  put_u32(initial, static_cast<std::uint32_t>(first.size()));
  initial.insert(initial.end(), first.begin(), first.end());
  QV_TRY_VOID(pg_send(connection.stream, 'p', initial));

  QV_TRY(auto challenge, pg_receive(connection.stream));
  if (challenge.type == 'E') return fail(pg_server_error(challenge.body));
  auto challenge_code = pg_field_i32(challenge.body, 0);
  if (challenge.type != 'R' || !challenge_code || *challenge_code != 11) {
    return fail(corrupt_error("the server did not continue the SASL exchange"));
  }
  std::string server_first = as_text(std::span<const std::uint8_t>(challenge.body).subspan(4));
  QV_TRY(auto proof, scram_client_final(password, nonce, server_first));
  QV_TRY_VOID(pg_send(connection.stream, 'p', byte_span(proof.client_final)));

  QV_TRY(auto outcome, pg_receive(connection.stream));
  if (outcome.type == 'E') return fail(pg_server_error(outcome.body));
  auto outcome_code = pg_field_i32(outcome.body, 0);
  if (outcome.type != 'R' || !outcome_code || *outcome_code != 12) {
    return fail(corrupt_error("the server did not finish the SASL exchange"));
  }
  std::string server_final = as_text(std::span<const std::uint8_t>(outcome.body).subspan(4));
  auto signature_text = scram_attribute(server_final, 'v');
  std::optional<std::vector<std::uint8_t>> signature;
  if (signature_text) signature = base64_decode(*signature_text);
  if (!signature) return fail(corrupt_error("the SASL result carried no server signature"));
  // Producing this signature takes a key derived from the password, so a mismatch ends the session
  // even though the server accepted the client's proof.
  if (*signature != proof.server_signature) {
    return fail(corrupt_error(
        "the server's SCRAM signature does not verify; this is not the server that holds this password"));
  }
  return {};
}

}  // namespace

std::optional<std::string> scram_attribute(std::string_view message, char key) {
  std::optional<std::string> found;
  while (true) {
    // Cuts at commas and splits each piece at its first =, so base64 padding stays in the value:
    // in "r=ab,s=QQ==,i=4096" the key s gives "QQ==".
    auto comma = message.find(',');
    std::string_view piece = message.substr(0, comma);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == std::string_view(&key, 1)) {
      found = std::string(piece.substr(eq + 1));
    }
    if (comma == std::string_view::npos) break;
    message = message.substr(comma + 1);
  }
  return found;
}

Result<ScramProof> scram_client_final(std::string_view password, std::string_view client_nonce,
                                      std::string_view server_first) {
  auto combined = scram_attribute(server_first, 'r');
  if (!combined) return fail(corrupt_error("the SASL challenge carried no nonce"));
  // The server must append its part to the client's nonce; another prefix means that the challenge
  // does not answer this exchange.
  if (combined->substr(0, client_nonce.size()) != client_nonce) {
    return fail(corrupt_error("the server's nonce does not extend the one this client sent"));
  }
  auto salt_text = scram_attribute(server_first, 's');
  std::optional<std::vector<std::uint8_t>> salt;
  if (salt_text) salt = base64_decode(*salt_text);
  if (!salt) return fail(corrupt_error("the SASL challenge carried no readable salt"));
  auto iterations_text = scram_attribute(server_first, 'i');
  std::optional<std::uint64_t> iterations;
  if (iterations_text) iterations = parse_unsigned_decimal(*iterations_text);
  if (!iterations || *iterations > UINT32_MAX) {
    return fail(corrupt_error("the SASL challenge carried no iteration count"));
  }
  // The cost of PBKDF2 grows with the count, so the limit is checked before any hashing.
  // 20,000,000 stops here, while 5,000,000,000 does not fit 32 bits and is already refused above.
  if (*iterations > kScramIterationLimit) {
    return fail(corrupt_error("the SASL challenge asks for " + std::to_string(*iterations) + " iterations, past the " +
                              std::to_string(kScramIterationLimit) + " this client will run"));
  }
  std::uint32_t rounds = *iterations == 0 ? 1 : static_cast<std::uint32_t>(*iterations);
  std::string without_proof = "c=biws,r=" + *combined;
  // Both sides sign the same three texts joined by commas: the client's first message without its
  // header, the server's message, and the final message without its proof. One differing byte
  // changes both signatures, so server_first goes in whole rather than rebuilt from its
  // attributes.
  std::string auth_message =
      "n=,r=" + std::string(client_nonce) + "," + std::string(server_first) + "," + without_proof;
  std::array<std::uint8_t, 32> salted{};
  crypt::kdf::pbkdf2_sha256(byte_span(password), *salt, rounds, salted);
  auto client_key = crypt::kdf::hmac_sha256(salted, byte_span("Client Key"));
  auto stored_key = hash::sha256(client_key);
  auto client_signature = crypt::kdf::hmac_sha256(stored_key, byte_span(auth_message));
  std::array<std::uint8_t, 32> client_proof{};
  // The server holds stored_key, computes the same signature, XORs it out of the proof and hashes
  // the result to compare, so the password itself need not be sent.
  for (std::size_t i = 0; i < 32; ++i) client_proof[i] = client_key[i] ^ client_signature[i];
  auto server_key = crypt::kdf::hmac_sha256(salted, byte_span("Server Key"));
  auto server_signature = crypt::kdf::hmac_sha256(server_key, byte_span(auth_message));
  ScramProof proof;
  proof.client_final = without_proof + ",p=" + base64_encode(client_proof);
  proof.server_signature.assign(server_signature.begin(), server_signature.end());
  return proof;
}

// The inner hash, password before user name, is the form the server stores; the outer one ties the
// answer to this challenge's salt.
std::string pg_md5_answer(std::string_view password, std::string_view user, std::span<const std::uint8_t> salt) {
  std::string inner = md5_hex(std::string(password) + std::string(user));
  std::string outer = inner + std::string(reinterpret_cast<const char*>(salt.data()), salt.size());
  return "md5" + md5_hex(outer);
}

PgConnection::PgConnection(Stream stream_in, ConnectionUrl url_in)
    : stream(std::move(stream_in)), url(std::move(url_in)) {}

Result<void> pg_request_tls(Stream& stream, const ConnectionUrl& url) {
  std::vector<std::uint8_t> request;
  // The request has no type byte, and its length of 8 counts both words, itself included.
  put_u32(request, 8);
  put_u32(request, kSslRequestCode);
  QV_TRY_VOID(stream.write_all(request));
  // Exactly one byte answers in plaintext. What follows an 'S' belongs to the TLS handshake and
  // must stay unread for tls_connect.
  QV_TRY(auto answer, stream.read_bytes(1));
  std::string address = server_address(url.host, url.port);
  switch (answer[0]) {
    case 'S': {
      auto roots = sslrootcert_param(url.parameters);
      return tls_connect(stream, url.host, roots ? std::optional<std::string_view>(*roots) : std::nullopt);
    }
    // A refusal is an error rather than a fallback to plaintext, since the caller has already
    // settled on TLS.
    case 'N':
      return fail(misuse_error(
          address +
          " refused a TLS connection, so this migration stopped before it sent a password. Turn TLS on at the server "
          "(PostgreSQL's `ssl = on`), or - only for a loopback address or a network you trust - write sslmode=disable "
          "in the URL and pass --insecure-plaintext."));
    case 'E':
      return fail(misuse_error(address +
                               " answered the TLS request with an error, which is what a server older than 8.0 does. "
                               "This client requires TLS unless it is told otherwise."));
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string byte{kHex[answer[0] >> 4], kHex[answer[0] & 15]};
      return fail(corrupt_error(address + " answered a TLS request with 0x" + byte +
                                ", which is not one of the two bytes the protocol allows"));
    }
  }
}

Result<std::string> pg_password(const PgConnection& connection, std::string_view method) {
  // A password present in the URL wins even when it is empty. Without one, a PGPASSWORD that is
  // not well-formed UTF-8 counts as unset.
  if (connection.url.password) return *connection.url.password;
  const char* environment = std::getenv("PGPASSWORD");
  if (environment != nullptr && *environment != 0 && utf8::well_formed(environment)) return std::string(environment);
  return fail(misuse_error("the server asked for " + std::string(method) +
                           " authentication and the connection URL carries no password. Put it in the URL, or set "
                           "PGPASSWORD."));
}

Result<void> pg_startup(PgConnection& connection) {
  std::vector<std::uint8_t> startup;
  // Room for the length, filled in below once the size is known. This message has no type byte
  // either.
  put_u32(startup, 0);
  put_u32(startup, kProtocolVersion);
  put_text(startup, "user");
  put_text(startup, connection.url.user);
  put_text(startup, "database");
  put_text(startup, connection.url.database);
  put_text(startup, "client_encoding");
  put_text(startup, "UTF8");
  put_text(startup, "application_name");
  put_text(startup, "quorvandel-migrate");
  put_text(startup, "options");
  // Fixes how the server prints bytea, dates and times in this session, whatever its own defaults
  // are.
  put_text(startup, "-c bytea_output=hex -c datestyle=ISO,YMD -c timezone=UTC");
  startup.push_back(0);
  std::uint32_t length = static_cast<std::uint32_t>(startup.size());
  // Writes the length, itself included, over the first four bytes, high byte first: 300 bytes give
  // 00 00 01 2C.
  for (int i = 0; i < 4; ++i) startup[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  QV_TRY_VOID(connection.stream.write_all(startup));
  // The server decides which messages come; only ReadyForQuery ends the loop with success.
  for (;;) {
    QV_TRY(auto message, pg_receive(connection.stream));
    switch (message.type) {
      case 'R': {
        QV_TRY(std::int32_t request, pg_field_i32(message.body, 0));
        switch (request) {
          // Authentication is accepted, but settings and ReadyForQuery are still to come, so the
          // loop goes on.
          case 0:
            break;
          case 3: {
            QV_TRY(auto password, pg_password(connection, "cleartext password"));
            QV_TRY_VOID(pg_send(connection.stream, 'p', password_message(password)));
            break;
          }
          case 5: {
            if (message.body.size() < 8) return fail(corrupt_error("the md5 challenge carried no salt"));
            QV_TRY(auto password, pg_password(connection, "md5 password"));
            auto answer = pg_md5_answer(password, connection.url.user,
                                        std::span<const std::uint8_t>(message.body).subspan(4, 4));
            QV_TRY_VOID(pg_send(connection.stream, 'p', password_message(answer)));
            break;
          }
          case 10:
            QV_TRY_VOID(scram_exchange(connection, message.body));
            break;
          // scram_exchange reads its own 11 and 12, so one seen here arrived outside an exchange.
          case 11:
          case 12:
            return fail(corrupt_error("the server continued a SASL exchange this client did not start"));
          default:
            return fail(misuse_error("the server asked for authentication method " + std::to_string(request) +
                                     ", which this migration client does not implement. It speaks trust, cleartext, "
                                     "md5 and scram-sha-256."));
        }
        break;
      }
      case 'S': {
        // The body is a name and a value, each ended by a zero. For "server_version" and "16.2",
        // name_end is 14 and the value spans bytes 15 to 18.
        std::span<const std::uint8_t> body(message.body);
        std::size_t name_end = 0;
        while (name_end < body.size() && body[name_end] != 0) ++name_end;
        std::string_view name(reinterpret_cast<const char*>(body.data()), name_end);
        if (name == "server_version" && name_end < body.size()) {
          std::size_t value_start = name_end + 1, value_end = value_start;
          while (value_end < body.size() && body[value_end] != 0) ++value_end;
          connection.server_version = as_text(body.subspan(value_start, value_end - value_start));
        }
        break;
      }
      case 'K':
      case 'N':
        break;
      case 'E':
        return fail(pg_server_error(message.body));
      case 'Z':
        return {};
      default:
        return fail(corrupt_error(std::string("unexpected message '") + message.type + "' during authentication"));
    }
  }
}

Result<std::unique_ptr<PgConnection>> connect_postgres(Stream stream, const ConnectionUrl& url) {
  auto connection = std::make_unique<PgConnection>(std::move(stream), url.clone());
  QV_TRY_VOID(pg_startup(*connection));
  PgRowCollector ignored;
  // One snapshot serves the later queries, so the schema, counts and rows agree while others write
  // to the server. The transaction also keeps the cursor of read_rows alive between fetches.
  QV_TRY_VOID(pg_simple_query(connection->stream, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                              pg_collect_rows(ignored)));
  // Set only after BEGIN succeeds, so that finish() commits only a transaction that was opened.
  connection->in_transaction = true;
  return connection;
}

}  // namespace qv::remote
