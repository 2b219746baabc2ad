#pragma once
// The built-in HTTP/1.1 download client: one GET per hop over a stream
// (verified TLS for https), redirects followed, resume by byte range, the
// body handed out however it is framed. No body, credentials or cookies are
// ever sent, and no connection is reused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remote/stream.h"

namespace qv::remote {

inline constexpr std::uint64_t kHttpConnectTimeoutSecs = 60;
inline constexpr std::size_t kHttpHeaderLines = 100;
inline constexpr std::size_t kHttpReadPiece = 262'144;
inline constexpr int kHttpRedirects = 8;
inline constexpr std::string_view kHttpUserAgent = "quorvandel/2.2.0";

struct HttpUrl {
  std::string host;  // as written
  std::string path;  // from the first "/" after the host, query and fragment kept
  std::uint16_t port = 80;
  bool https = false;

  static Result<HttpUrl> parse(std::string_view text);
  // "<scheme>://<host>[:<port>]<path>", the port only when it is not the scheme's.
  std::string display_text() const;
  // Where a redirect to `location` leads from `base`.
  static Result<HttpUrl> join(const HttpUrl& base, std::string_view location);
  friend bool operator==(const HttpUrl&, const HttpUrl&) = default;
};

// How a reply's body ends.
enum class FramingKind : std::uint8_t { Counted, Chunked, UntilClose };
struct Framing {
  FramingKind kind = FramingKind::UntilClose;
  std::uint64_t length = 0;  // for Counted
};

// The open body of a 200 or 206 reply.
class HttpResponse {
 public:
  HttpResponse(Framing framing, Stream stream, std::uint16_t status);
  // Up to kHttpReadPiece body bytes into `destination`; 0 at the end of the body.
  Result<std::size_t> read(std::uint8_t* destination);
  // Shuts the connection down both ways and closes it.
  void close();

  Framing framing() const { return framing_; }
  std::uint16_t status() const { return status_; }
  std::uint64_t received() const { return received_; }

 private:
  Framing framing_;
  std::optional<Stream> stream_;
  std::uint64_t received_ = 0;
  std::uint64_t chunk_left_ = 0;
  std::uint16_t status_;
  bool finished_ = false;
};

struct HttpReply {
  std::optional<std::uint64_t> announced;  // the size the finished file must have
  HttpResponse response;
  bool restart = false;  // a resume was asked for and the whole file comes instead
};

// GETs the URL, from byte `resume_offset` on when it is above 0.
Result<HttpReply> http_get(const HttpUrl& url, std::uint64_t resume_offset);

}  // namespace qv::remote
