#include "remote/tls.h"

#include <unistd.h>

#include "base/utf8.h"
#include "remote/errors.h"

namespace qv::remote {

namespace {

constexpr int kVerifyPeer = 1;
constexpr int kCtrlSetMinProtoVersion = 123;
constexpr long kTls12Version = 0x0303;
constexpr int kCtrlSetTlsextHostname = 55;
constexpr long kNameTypeHostName = 0;

std::string unavailable(std::string_view reason) {
  return "this migration asks for verified TLS and no TLS implementation is reachable here: " + std::string(reason) +
         ". Install the platform's TLS library, or - only for a loopback address or a network you trust - write "
         "sslmode=disable in the URL and pass --insecure-plaintext.";
}

std::string certificate(std::string_view host, std::string_view reason) {
  return "the TLS certificate " + std::string(host) + " presented did not verify: " + std::string(reason) +
         ". Nothing was sent - the connection stopped before this migration wrote a password. Fix the certificate, "
         "or name its authority with sslrootcert=<file> if it is a private one.";
}

std::string load_advice() {
#if defined(__APPLE__)
  return " (on macOS: brew install openssl@3)";
#else
  return " (on Debian: apt-get install libssl3)";
#endif
}

std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += ", ";
    out += path;
  }
  return out;
}

}  // namespace

TlsChannel::TlsChannel(std::string peer, const OpenSslLibrary& library, void* connection, void* context, int socket)
    : peer_(std::move(peer)), library_(&library), connection_(connection), context_(context), socket_(socket) {}

TlsChannel::~TlsChannel() {
  library_->SSL_free(connection_);
  library_->SSL_CTX_free(context_);
  ::close(socket_);
}

int TlsChannel::read(std::uint8_t* destination, int count) { return library_->SSL_read(connection_, destination, count); }

int TlsChannel::write(const std::uint8_t* bytes, int count) { return library_->SSL_write(connection_, bytes, count); }

void TlsChannel::close_notify() { (void)library_->SSL_shutdown(connection_); }

std::string verify_failure_text(const OpenSslLibrary& library, long result) {
  const char* text = library.X509_verify_cert_error_string != nullptr ? library.X509_verify_cert_error_string(result)
                                                                       : nullptr;
  std::string name = text != nullptr ? utf8::repair(text) : "verification result " + std::to_string(result);
  if (result >= 62 && result <= 64) {
    return "it was issued for a different name than the one this migration connected to (" + name +
           "). Connect by the name on the certificate";
  }
  return name +
         ". If the server uses a private authority, name it with sslrootcert=<file>; if the name is wrong, connect by "
         "the name on the certificate";
}

std::string verify_failure_text(long result) { return verify_failure_text(OpenSslLibrary::get(), result); }

Result<void> tls_connect(Stream& stream, std::string_view host, std::optional<std::string_view> roots_file) {
  return tls_connect_with(OpenSslLibrary::get(), stream, host, roots_file);
}

Result<void> tls_connect_with(const OpenSslLibrary& library, Stream& stream, std::string_view host,
                              std::optional<std::string_view> roots_file) {
  if (stream.buffered() > 0) {
    return fail(corrupt_error(
        "the server sent bytes after agreeing to TLS and before the handshake, which this client will not read"));
  }
  StreamTransport was = std::exchange(stream.transport_, StreamTransport::Abandoned);
  if (was != StreamTransport::Plain) {
    stream.transport_ = was;
    return fail(corrupt_error("this connection is already encrypted"));
  }
  // From here a failure leaves the stream abandoned with its socket closed.
  int socket = std::exchange(stream.socket_, -1);
  void* context = nullptr;
  void* connection = nullptr;
  auto failed = [&](DbError error) {
    if (connection != nullptr) library.SSL_free(connection);
    if (context != nullptr) library.SSL_CTX_free(context);
    ::close(socket);
    return fail(std::move(error));
  };
  if (host.empty()) {
    return failed(misuse_error("verified TLS needs a host name to check the certificate against, and this URL names none"));
  }
  if (!library.usable) {
    return failed(misuse_error(unavailable("none of " + joined(library.search_paths) + " could be loaded" + load_advice())));
  }
  if (host.find('\0') != std::string_view::npos) {
    return failed(misuse_error(certificate(host, "the host name contains a NUL byte")));
  }
  std::string host_text(host);
  context = library.SSL_CTX_new(library.TLS_client_method());
  if (context == nullptr) return failed(misuse_error(unavailable("a TLS context could not be made")));
  if (library.SSL_CTX_set_default_verify_paths(context) != 1 && !roots_file) {
    return failed(misuse_error(unavailable(
        "this machine's certificate authority store could not be read, so no certificate could be verified against it")));
  }
  if (roots_file) {
    if (roots_file->find('\0') != std::string_view::npos) {
      return failed(misuse_error(certificate(host, "the sslrootcert path contains a NUL byte")));
    }
    std::string path(*roots_file);
    if (library.SSL_CTX_load_verify_locations(context, path.c_str(), nullptr) != 1) {
      return failed(misuse_error(certificate(host, "the authority file " + path + " could not be read")));
    }
  }
  library.SSL_CTX_set_verify(context, kVerifyPeer, nullptr);
  (void)library.SSL_CTX_ctrl(context, kCtrlSetMinProtoVersion, kTls12Version, nullptr);
  connection = library.SSL_new(context);
  if (connection == nullptr) return failed(misuse_error(unavailable("a TLS connection could not be made")));
  if (library.SSL_set_fd(connection, socket) != 1) {
    return failed(misuse_error(unavailable("the socket could not be given to TLS")));
  }
  if (library.SSL_set1_host(connection, host_text.c_str()) != 1) {
    return failed(misuse_error(certificate(host, "the host name could not be given to the certificate check")));
  }
  (void)library.SSL_ctrl(connection, kCtrlSetTlsextHostname, kNameTypeHostName, host_text.data());
  int handshake = library.SSL_connect(connection);
  long verified = library.SSL_get_verify_result(connection);
  std::string version = "TLS";
  if (handshake == 1) {
    const char* name = library.SSL_get_version(connection);
    if (name != nullptr) version = name;
    if (verified != 0) return failed(misuse_error(certificate(host, verify_failure_text(library, verified))));
  } else {
    std::string reason = verified != 0 ? verify_failure_text(library, verified)
                                       : "the TLS handshake failed. A server speaking its protocol in the clear on "
                                         "this port answers a handshake with its own greeting, which is what this "
                                         "looks like";
    return failed(misuse_error(certificate(host, reason)));
  }
  std::string peer = "a certificate trusted by this machine, for " + host_text + ", over " + version;
  stream.peer_ = peer;
  stream.tls_ = std::make_unique<TlsChannel>(std::move(peer), library, connection, context, socket);
  stream.buffer_.clear();
  stream.position_ = 0;
  stream.transport_ = StreamTransport::Tls;
  return {};
}

}  // namespace qv::remote
