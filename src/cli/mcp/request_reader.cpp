/*
 * Cuts a file descriptor into lines on a detached thread and sends them through the channel. Each
 * line is parsed once here, only to pick out cancellations, which go straight to the marks and
 * never enter the queue. Every way out of the reading loop closes the sending side, so the request
 * loop cannot wait for a reader that has left.
 */
#include "cli/mcp/request_reader.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/json.h"
#include "cli/text.h"

namespace qv::cli::mcp {

namespace {

// The reader parses requests up to 1000 levels deep; a stack of its own keeps
// that off whatever the platform gives threads by default.
constexpr std::size_t kReaderStackBytes = 8u << 20;

bool is_ascii_blank(const std::string& line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

// The key a "notifications/cancelled" names: its params' requestId, else "".
std::string cancelled_key(const Json& message) {
  const Json* params = message.get("params");
  if (params && params->is_object())
    if (const Json* id = params->get("requestId")) return id->key_text();
  return std::string();
}

bool is_cancellation(const Json& message) {
  if (!message.is_object()) return false;
  const Json* method = message.get("method");
  return method && method->is_text() && method->as_text() == "notifications/cancelled";
}

class Input {
 public:
  explicit Input(int fd) : fd_(fd), buffer_(kReaderBufferBytes) {}
  enum class Got : unsigned char { Byte, End };
  Got next(char& byte) {
    if (at_ == filled_) {
      ssize_t n;
      do n = ::read(fd_, buffer_.data(), buffer_.size());
      while (n < 0 && errno == EINTR);
      // A read error is treated like the end of the input.
      if (n <= 0) return Got::End;
      filled_ = static_cast<std::size_t>(n);
      at_ = 0;
    }
    byte = buffer_[at_++];
    return Got::Byte;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

void* reader_thread(void* argument) {
  std::unique_ptr<ReaderState> state(static_cast<ReaderState*>(argument));
  read_requests(*state);
  return nullptr;
}

}  // namespace

void read_requests(const ReaderState& state) {
  Input input(state.input_fd);
  std::string line;
  for (;;) {
    line.clear();
    bool ended = false;
    for (;;) {
      char byte;
      if (input.next(byte) == Input::Got::End) {
        ended = true;
        break;
      }
      if (byte == '\n') break;
      // The test runs before the byte is added, so a line of exactly 1048576 bytes passes and one
      // more byte is too long. Reading then stops, as the rest of that line could not be told from
      // a new request.
      if (line.size() >= kRequestLineLimit) {
        state.channel->send(Incoming{Incoming::Kind::TooLong, {}});
        state.channel->close_sending();
        return;
      }
      line.push_back(byte);
    }
    if (is_ascii_blank(line)) {
      // A last line without a line feed is handled as usual first; the next round reads the end
      // again with an empty line and sends End from here.
      if (!ended) continue;
      state.channel->send(Incoming{Incoming::Kind::End, {}});
      state.channel->close_sending();
      return;
    }
    std::string text = text::lossy(line);
    // Text that does not parse is still sent on, so that the request loop can answer with the
    // parse error.
    if (std::expected<Json, std::string> parsed = Json::parse(text); parsed && is_cancellation(*parsed)) {
      state.marks->cancel(cancelled_key(*parsed), state.cancel_flag);
      continue;
    }
    if (!state.channel->send(Incoming{Incoming::Kind::Line, std::move(text)})) {
      state.channel->close_sending();
      return;
    }
  }
}

std::optional<std::string> start_request_reader(ReaderState state) {
  auto owned = std::make_unique<ReaderState>(std::move(state));
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return std::strerror(error);
  pthread_attr_setstacksize(&attributes, kReaderStackBytes);
  // Nobody joins the thread, so it may outlive the server; its shared pointers keep the channel
  // and marks alive until it returns.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, reader_thread, owned.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::strerror(error);
  // Once the thread exists it owns the state and may already have freed it, so the pointer is
  // given up without being touched. On a failed start the unique_ptr still frees it.
  owned.release();
  return std::nullopt;
}

}  // namespace qv::cli::mcp
