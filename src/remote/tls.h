#pragma once
// Upgrading a connected stream to verified TLS: the certificate chain against
// the machine's store (and an optional roots file), the host name, TLS 1.2 at least.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remote/openssl_library.h"
#include "remote/stream.h"

namespace qv::remote {

// What a stream in the Tls state owns: the connection object, the context and
// the socket, freed and closed in that order.
class TlsChannel {
 public:
  TlsChannel(std::string peer, const OpenSslLibrary& library, void* connection, void* context, int socket);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  int read(std::uint8_t* destination, int count);
  int write(const std::uint8_t* bytes, int count);
  void close_notify();
  int socket() const { return socket_; }
  const std::string& peer() const { return peer_; }

 private:
  std::string peer_;
  const OpenSslLibrary* library_;
  void* connection_;
  void* context_;
  int socket_;
};

// The upgrade through the process-wide library.
Result<void> tls_connect(Stream& stream, std::string_view host, std::optional<std::string_view> roots_file);
// The upgrade through a given library table, which must outlive the stream.
Result<void> tls_connect_with(const OpenSslLibrary& library, Stream& stream, std::string_view host,
                              std::optional<std::string_view> roots_file);

// The explanation of a certificate verification result, in the words of the
// given library (or of the process-wide one).
std::string verify_failure_text(const OpenSslLibrary& library, long result);
std::string verify_failure_text(long result);

}  // namespace qv::remote
