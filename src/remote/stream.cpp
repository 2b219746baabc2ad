/*
 * Opens TCP connections within a time limit and moves bytes over a plain socket or a TLS session.
 * tcp_connect resolves the address, connects, sets the socket's time-outs and returns a Stream
 * that owns the descriptor. The reading methods share buffer_ and position_, so bytes received
 * beyond one call's need serve the next, and they all receive through read_some, which picks the
 * transport and applies the deadline. Writes are not buffered. Transport failures surface as
 * cantopen errors, while a stream that ends too early or breaks a size limit gives a corrupt
 * error.
 */
#include "remote/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/utf8.h"
#include "remote/errors.h"
#include "remote/tls.h"

namespace qv::remote {

namespace {

// How much a short read asks the transport for at once.
constexpr std::size_t kReadAhead = 65536;

// Reported for reads and writes in the Abandoned state, which is also the state a moved-from
// stream is left in.
constexpr std::string_view kAbandoned = "this connection was abandoned part way through a TLS upgrade";

#if defined(MSG_NOSIGNAL)
// Sending to a peer that has gone then returns EPIPE instead of raising SIGPIPE, which by default
// ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

IoError os_io_error(int number) { return IoError{number, os_error_text(number)}; }
// Number 0 never equals EINTR, so the retry loops treat these failures as final.
IoError own_io_error(std::string_view text) { return IoError{0, std::string(text)}; }

// The address list for the text: a numeric address with port as it stands,
// else the resolver's answer for host and port.
struct Resolved {
  // Owned by this struct. The socket addresses inside the list stay valid only while it lives, so
  // it must outlast the connect.
  addrinfo* list = nullptr;
  ~Resolved() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

Result<void> resolve(std::string_view address, Resolved& out) {
  auto resolution_failed = [&](std::string why) {
    return fail(cantopen_error(std::string(address) + " could not be resolved: " + why));
  };
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:5432"
  // splits into "[::1]" and "5432".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return resolution_failed("invalid socket address");
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  bool numeric = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // getaddrinfo expects the bare address, without the brackets.
    host = host.substr(1, host.size() - 2);
    numeric = true;
  } else {
    in_addr probe{};
    numeric = inet_pton(AF_INET, host.c_str(), &probe) == 1;
  }
  std::uint32_t port = 0;
  // The order matters: length and digits are checked first so that stoul can neither throw nor
  // overflow. At most 99999 reaches the range check.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (port = static_cast<std::uint32_t>(std::stoul(port_text))) > 65535) {
    return resolution_failed("invalid port value");
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // Keeps the resolver from doing a name lookup, so a malformed address in brackets fails at once.
  if (numeric) hints.ai_flags = AI_NUMERICHOST;
  hints.ai_flags |= AI_NUMERICSERV;
  int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &out.list);
  if (rc != 0) {
    // For this code alone the real reason is in errno.
    if (rc == EAI_SYSTEM) return resolution_failed(os_error_text(errno));
    return resolution_failed(gai_strerror(rc));
  }
  if (out.list == nullptr) return fail(cantopen_error(std::string(address) + " resolved to no address"));
  return {};
}

// Starts the connect without blocking and waits for it; 0 or an errno value
// (ETIMEDOUT standing for the deadline, with its own text).
std::expected<void, IoError> connect_within(int fd, const sockaddr* address, socklen_t length,
                                            std::uint64_t timeout_secs) {
  // The descriptor is non-blocking only for the connect call. The old flags are put back
  // afterwards because later reads and writes rely on blocking calls with socket time-outs.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(os_io_error(errno));
  int rc = ::connect(fd, address, length);
  // Saved before the next fcntl, which may overwrite errno.
  int connect_errno = rc == 0 ? 0 : errno;
  if (fcntl(fd, F_SETFL, flags) < 0) return std::unexpected(os_io_error(errno));
  if (rc == 0) return {};
  if (connect_errno != EINPROGRESS) return std::unexpected(os_io_error(connect_errno));
  // Fixed once, so that a poll restarted after a signal does not start the wait over.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(own_io_error("connection timed out"));
    // poll takes an int of milliseconds. A longer wait, such as 3,000,000 seconds, is cut to
    // INT_MAX and the loop goes round again.
    long long wait_ms = std::clamp<long long>(left.count(), 1, INT_MAX);
    pollfd waiting{fd, POLLOUT, 0};
    int ready = poll(&waiting, 1, static_cast<int>(wait_ms));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_io_error(errno));
    }
    // The check at the top of the loop decides whether time is really up.
    if (ready == 0) continue;
    int pending = 0;
    socklen_t pending_length = sizeof pending;
    // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_length) < 0) return std::unexpected(os_io_error(errno));
    if (pending != 0) return std::unexpected(os_io_error(pending));
    if ((waiting.revents & (POLLHUP | POLLERR)) != 0) return std::unexpected(own_io_error("no error set after POLLHUP"));
    return {};
  }
}

}  // namespace

bool IoError::interrupted() const { return number == EINTR; }

std::string server_address(std::string_view host, std::uint16_t port) {
  std::string out;
  // A colon marks an IPv6 address: "::1" with port 5432 becomes "[::1]:5432", the form resolve can
  // split again.
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

Result<Stream> tcp_connect(std::string_view address, std::uint64_t timeout_secs) {
  // Zero would make the connect expire at once, yet as a socket time-out it would mean waiting
  // without limit.
  timeout_secs = std::max<std::uint64_t>(timeout_secs, 1);
  Resolved resolved;
  QV_TRY_VOID(resolve(address, resolved));
  const addrinfo* first = resolved.list;
  auto unreachable = [&](const IoError& error) {
    return fail(cantopen_error(std::string(address) + " could not be reached: " + error.text));
  };
  int fd = ::socket(first->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unreachable(os_io_error(errno));
  // The stream takes the descriptor before the connect, so each failure return below closes it
  // through the destructor.
  Stream stream(fd);
  if (auto connected = connect_within(fd, first->ai_addr, first->ai_addrlen, timeout_secs); !connected) {
    return unreachable(connected.error());
  }
  timeval limit{};
  // The cap of 2^30 seconds fits even a 32-bit time_t.
  limit.tv_sec = static_cast<time_t>(std::min<std::uint64_t>(timeout_secs, 1u << 30));
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) {
    return fail(cantopen_error(std::string(address) + ": " + os_error_text(errno)));
  }
  // Small requests go out at once instead of waiting to be merged. A failure here costs only
  // speed, so the result is ignored.
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // read_some needs this value when a deadline makes it set the receive time-out anew.
  stream.receive_timeout_secs_ = timeout_secs;
  return stream;
}

Stream::Stream(int socket) : socket_(socket) {}

Stream::~Stream() { close_transport(); }

Stream::Stream(Stream&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      peer_(std::move(other.peer_)),
      transport_(other.transport_),
      position_(other.position_),
      socket_(std::exchange(other.socket_, -1)),
      tls_(std::move(other.tls_)),
      deadline_(other.deadline_),
      receive_timeout_secs_(other.receive_timeout_secs_) {
  // With this state the destructor of the moved-from stream closes nothing, and reads or writes on
  // it fail with the abandoned text.
  other.transport_ = StreamTransport::Abandoned;
  // buffered() subtracts the position from the buffer's size, so a position left over an emptied
  // buffer would wrap to a huge count.
  other.position_ = 0;
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far has to be closed before it is overwritten. The self-check above
    // keeps a stream from closing itself here.
    close_transport();
    buffer_ = std::move(other.buffer_);
    peer_ = std::move(other.peer_);
    transport_ = std::exchange(other.transport_, StreamTransport::Abandoned);
    position_ = std::exchange(other.position_, 0);
    socket_ = std::exchange(other.socket_, -1);
    tls_ = std::move(other.tls_);
    deadline_ = other.deadline_;
    receive_timeout_secs_ = other.receive_timeout_secs_;
  }
  return *this;
}

// Closes by ownership: under TLS the channel closes the descriptor, so socket_ is not closed as
// well. A second close could hit a number the process has already reused.
void Stream::close_transport() {
  if (transport_ == StreamTransport::Tls) {
    tls_.reset();  // frees the connection object and the context, then closes the socket
  } else if (transport_ == StreamTransport::Plain && socket_ >= 0) {
    ::close(socket_);
  }
  socket_ = -1;
}

// Makes a single receive and does not retry, so callers must handle interruption themselves. A
// result of 0 means that the peer ended the stream.
std::expected<std::size_t, IoError> Stream::read_some(std::uint8_t* destination, std::size_t capacity) {
  if (deadline_) {
    // The socket waits no longer than what is left before the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(own_io_error("connection timed out"));
    const int fd = transport_ == StreamTransport::Tls ? tls_->socket() : socket_;
    std::chrono::microseconds wait = left;
    // The shorter limit wins: with a 30-second time-out and 45 seconds left it waits 30, with 5
    // left it waits 5.
    if (receive_timeout_secs_ > 0) wait = std::min<std::chrono::microseconds>(wait, std::chrono::seconds(receive_timeout_secs_));
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(wait.count() / 1000000);
    // An all-zero timeval means no time-out at all, so at least one microsecond is kept when the
    // seconds are 0. A wait of 2,500,000 microseconds becomes 2 seconds and 500,000 microseconds.
    limit.tv_usec = static_cast<suseconds_t>(std::max<long long>(wait.count() % 1000000, limit.tv_sec == 0 ? 1 : 0));
    if (fd >= 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  switch (transport_) {
    case StreamTransport::Plain: {
      ssize_t got = ::recv(socket_, destination, capacity, 0);
      if (got < 0) return std::unexpected(os_io_error(errno));
      return static_cast<std::size_t>(got);
    }
    case StreamTransport::Tls: {
      // The channel counts in int, so a larger capacity is cut down and the caller's loop fetches
      // the rest.
      int count = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
      int got = tls_->read(destination, count);
      if (got < 0) return std::unexpected(own_io_error("the TLS session could not be read"));
      return static_cast<std::size_t>(got);
    }
    case StreamTransport::Abandoned:
      break;
  }
  return std::unexpected(own_io_error(kAbandoned));
}

Result<std::vector<std::uint8_t>> Stream::read_bytes(std::uint64_t count) {
  // Checked before any allocation, since the count may come straight from a message header.
  if (count > kReadCeiling) {
    return fail(corrupt_error("the server announced a " + std::to_string(count) + "-byte message, over the " +
                              std::to_string(kReadCeiling) +
                              "-byte ceiling this client will hold; the stream is not this protocol"));
  }
  // The array grows as the bytes arrive, by at most what has arrived so far:
  // a length a peer only claims costs no memory until its bytes come.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<std::uint64_t>(count, kReadAhead)));
  std::size_t got = 0;
  while (got < count) {
    // Buffered bytes came first on the wire, so they are used up before anything new is received.
    if (buffered() > 0) {
      std::size_t take = std::min<std::size_t>(buffered(), count - got);
      if (out.size() < got + take) out.resize(got + take);
      std::memcpy(out.data() + got, buffer_.data() + position_, take);
      position_ += take;
      got += take;
      continue;
    }
    // A short read goes through the buffer, so that a message's small
    // header and body cost one receive between them; a long one goes straight
    // into the array.
    bool ahead = count - got < kReadAhead;
    // Nothing is lost by overwriting the buffer, because this point is reached only when all of it
    // has been consumed.
    if (ahead) buffer_.resize(kReadAhead);
    std::size_t step = 0;
    if (!ahead) {
      // Steps double with what has arrived. For 1,000,000 bytes and full receives they are 65536,
      // 65536, 131072, 262144 and the last 475712.
      step = static_cast<std::size_t>(std::min<std::uint64_t>(count - got, std::max<std::size_t>(got, kReadAhead)));
      if (out.size() < got + step) out.resize(got + step);
    }
    auto read = ahead ? read_some(buffer_.data(), kReadAhead) : read_some(out.data() + got, step);
    if (ahead) {
      // Cut to what really arrived, or to nothing on an error, so that the filler bytes are never
      // taken for data.
      buffer_.resize(read ? *read : 0);
      position_ = 0;
    }
    if (!read) {
      // Progress is kept in got, so the next round resumes where this one stopped.
      if (read.error().interrupted()) continue;
      return fail(cantopen_error("the connection failed after " + std::to_string(got) + " of " +
                                 std::to_string(count) + " bytes: " + read.error().text));
    }
    if (*read == 0) {
      return fail(corrupt_error("the server closed the connection after " + std::to_string(got) + " of " +
                                std::to_string(count) + " bytes"));
    }
    // Read-ahead bytes are not counted yet; the next round copies them out of the buffer and
    // counts them there.
    if (!ahead) got += *read;
  }
  out.resize(static_cast<std::size_t>(count));
  return out;
}

// Hands out buffered bytes without waiting for more, so a result smaller than the capacity does
// not mean the end of the stream.
Result<std::size_t> Stream::read_into(std::uint8_t* destination, std::size_t capacity) {
  if (buffered() > 0) {
    std::size_t take = std::min(capacity, buffered());
    std::memcpy(destination, buffer_.data() + position_, take);
    position_ += take;
    return take;
  }
  for (;;) {
    auto read = read_some(destination, capacity);
    if (read) return *read;
    if (read.error().interrupted()) continue;
    return fail(cantopen_error("the connection failed: " + read.error().text));
  }
}

// Takes bytes one at a time from a buffer refilled in blocks of up to 4096. What follows the line
// feed stays buffered for the next read, whichever method makes it.
Result<std::string> Stream::read_line() {
  std::string line;
  for (;;) {
    if (buffered() == 0) {
      std::vector<std::uint8_t> block(4096);
      auto read = read_some(block.data(), block.size());
      if (!read) return fail(cantopen_error("the connection failed: " + read.error().text));
      if (*read == 0) return fail(corrupt_error("the server closed the connection where a message was expected"));
      block.resize(*read);
      // Replaced only after a successful receive; until then the old buffer and position still
      // agree that nothing is left.
      buffer_ = std::move(block);
      position_ = 0;
    }
    std::uint8_t byte = buffer_[position_++];
    if (byte == '\n') {
      // Only one carriage return is dropped, so a line ending in two keeps the first.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return utf8::repair(line);
    }
    // Tested before the byte is added: a line may hold exactly 8192 bytes, counting a carriage
    // return, if the line feed comes next.
    if (line.size() >= kLineLimit) {
      return fail(corrupt_error("a line ran past " + std::to_string(kLineLimit) +
                                " bytes with no end to it; this is not an HTTP response"));
    }
    line.push_back(static_cast<char>(byte));
  }
}

// Repeats until everything is handed over, since one send may take only a part. An empty span
// succeeds without touching the transport.
Result<void> Stream::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    std::expected<std::size_t, IoError> step;
    switch (transport_) {
      case StreamTransport::Plain: {
        ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, kSendFlags);
        if (n < 0) {
          step = std::unexpected(os_io_error(errno));
        } else if (n == 0) {
          // Without this case a send that takes nothing would repeat forever.
          step = std::unexpected(own_io_error("failed to write whole buffer"));
        } else {
          step = static_cast<std::size_t>(n);
        }
        break;
      }
      case StreamTransport::Tls: {
        int count = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, INT_MAX));
        int n = tls_->write(bytes.data() + sent, count);
        if (n > 0) {
          step = static_cast<std::size_t>(n);
        } else {
          step = std::unexpected(own_io_error("the TLS session could not be written"));
        }
        break;
      }
      case StreamTransport::Abandoned:
        step = std::unexpected(own_io_error(kAbandoned));
        break;
    }
    if (!step) {
      // sent has not moved, so the same remainder is offered again.
      if (step.error().interrupted()) continue;
      return fail(cantopen_error("the connection could not be written: " + step.error().text));
    }
    sent += *step;
  }
  return {};
}

// Ends traffic in both directions but leaves the descriptor open; closing it remains the
// destructor's work.
void Stream::shutdown() {
  if (transport_ == StreamTransport::Plain) {
    (void)::shutdown(socket_, SHUT_RDWR);
  } else if (transport_ == StreamTransport::Tls) {
    // Has to come first, because nothing can be sent once the socket is shut down.
    tls_->close_notify();
    (void)::shutdown(tls_->socket(), SHUT_RDWR);
  }
}

}  // namespace qv::remote
