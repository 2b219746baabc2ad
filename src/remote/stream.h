#pragma once
// One client connection: a TCP socket, upgradable in place to verified TLS,
// with the read buffer that line reads fill and the verified peer's text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::remote {

class TlsChannel;

// What the bytes of a stream travel over.
enum class StreamTransport : std::uint8_t { Plain = 0, Tls = 1, Abandoned = 2 };

// A failed transport call: the system's error number (0 for the TLS and
// abandoned states' own failures) and the text shown for it.
struct IoError {
  int number = 0;
  std::string text;
  bool interrupted() const;
};

// The most bytes one announced message may claim.
inline constexpr std::uint64_t kReadCeiling = 268'435'456;
// The longest line read_line accepts.
inline constexpr std::size_t kLineLimit = 8192;

class Stream {
 public:
  // A plain stream over a connected socket, which it now owns.
  explicit Stream(int socket);
  ~Stream();
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Exactly `count` bytes, or an error; nothing is read past the ceiling.
  Result<std::vector<std::uint8_t>> read_bytes(std::uint64_t count);
  // Up to `capacity` bytes into `destination`; 0 when the peer ended the stream.
  Result<std::size_t> read_into(std::uint8_t* destination, std::size_t capacity);
  // One line without its line feed (and one carriage return before it).
  Result<std::string> read_line();
  Result<void> write_all(std::span<const std::uint8_t> bytes);
  Result<void> write_all(std::string_view bytes) {
    return write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  void shutdown();

  // One receive from the transport.
  std::expected<std::size_t, IoError> read_some(std::uint8_t* destination, std::size_t capacity);

  // From now on every receive fails once the time point has passed, however
  // steadily bytes trickle in; none lifts it. The connect time-out bounds the
  // whole start of a session so, not only each receive.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

  StreamTransport transport() const { return transport_; }
  const std::optional<std::string>& peer() const { return peer_; }
  // Bytes received and not yet consumed.
  std::size_t buffered() const { return buffer_.size() - position_; }
  // The socket of a plain stream (-1 otherwise).
  int socket() const { return transport_ == StreamTransport::Plain ? socket_ : -1; }

 private:
  friend Result<Stream> tcp_connect(std::string_view address, std::uint64_t timeout_secs);
  friend Result<void> tls_connect_with(const struct OpenSslLibrary& library, Stream& stream, std::string_view host,
                                       std::optional<std::string_view> roots_file);
  void close_transport();

  std::vector<std::uint8_t> buffer_;
  std::optional<std::string> peer_;
  StreamTransport transport_ = StreamTransport::Plain;
  std::size_t position_ = 0;
  int socket_ = -1;
  std::unique_ptr<TlsChannel> tls_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // The receive time-out the socket was given at the connect.
  std::uint64_t receive_timeout_secs_ = 0;
};

// Connects to "<host>:<port>" (or "[<host>]:<port>") with a connect time-out
// of `timeout_secs` seconds (at least 1), which also bounds every read and write.
Result<Stream> tcp_connect(std::string_view address, std::uint64_t timeout_secs);

// "<host>:<port>", the host in brackets when it holds a colon.
std::string server_address(std::string_view host, std::uint16_t port);

}  // namespace qv::remote
