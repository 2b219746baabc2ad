/*
 * Fetches a URL over HTTP/1.1 and hands back a reply whose body is still unread on the open
 * connection. http_get connects, adds TLS for https, sends the request and reads the head, and
 * starts over on a new connection for each redirect it follows. The framing found in the head then
 * moves with the stream into an HttpResponse, whose read calls yield the body piece by piece and
 * use that framing to tell a complete body from a broken one. Failures of the URL, the connection
 * or the protocol come back as error results.
 */
#include "remote/http_client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/quoted_text.h"
#include "base/utf8.h"
#include "remote/errors.h"
#include "remote/text_numbers.h"
#include "remote/tls.h"

namespace qv::remote {

namespace {

// The first white-space-separated word of the text and the rest after it.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  text = trim_white_space(text);
  std::size_t at = 0;
  while (at < text.size()) {
    // Steps by whole UTF-8 characters so that white space of more than one byte also ends the
    // word. An invalid sequence counts as part of the word. The rest keeps its leading white
    // space, which a further first_word call trims.
    const utf8::Decoded c = utf8::decode_at(text, at);
    if (c.valid && trim_white_space(text.substr(at, c.length)).empty()) break;
    at += c.length;
  }
  return {text.substr(0, at), text.substr(at)};
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_digit(c);
    // The bound is tested before the shift: a value above the maximum divided by 16 would lose its
    // top bits. "1a" gives 1, then 1 * 16 + 10 = 26; an empty text, a lone "+" or a non-hex
    // character gives nullopt.
    if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// True for the empty text as well, so the port code in HttpUrl::parse has to test for that itself.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view scheme_of(const HttpUrl& url) { return url.https ? "https" : "http"; }

// The head of a reply: status, redirect target, framing and range total.
struct ReplyHead {
  std::uint16_t status = 0;
  std::optional<std::string> location;
  std::optional<std::uint64_t> range_total;
  Framing framing;
};

Result<ReplyHead> read_head(Stream& stream) {
  ReplyHead head;
  QV_TRY(const std::string status_line, stream.read_line());
  const auto [version, rest] = first_word(status_line);
  if (!version.starts_with("HTTP/")) {
    return fail(corrupt_error("the reply began " + quoted_text(status_line) + ", which is not an HTTP status line"));
  }
  const auto code = parse_unsigned_decimal(first_word(rest).first);
  // The status is stored in 16 bits, so a larger number is refused here rather than cut down by
  // the cast.
  if (!code || *code > 0xFFFF) {
    return fail(corrupt_error("the reply began " + quoted_text(status_line) + " with no status code"));
  }
  head.status = static_cast<std::uint16_t>(*code);
  for (std::size_t lines = 0; lines < kHttpHeaderLines; ++lines) {
    QV_TRY(const std::string line, stream.read_line());
    // The blank line ends the head and leaves the stream at the first body byte, where
    // HttpResponse::read takes over.
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = ascii_lower(trim_white_space(std::string_view(line).substr(0, colon)));
    const std::string_view value = trim_white_space(std::string_view(line).substr(colon + 1));
    if (name == "location") {
      head.location = std::string(value);
    } else if (name == "content-range") {
      // The full size follows the last slash: "bytes 600-999/1000" gives 1000. With "*" there the
      // size is unknown, and range_total stays empty.
      const std::size_t slash = value.rfind('/');
      const std::string_view total = trim_white_space(slash == std::string_view::npos ? value : value.substr(slash + 1));
      head.range_total = parse_unsigned_decimal(total);
    } else if (name == "content-length") {
      if (const auto length = parse_unsigned_decimal(value)) head.framing = {FramingKind::Counted, *length};
    } else if (name == "transfer-encoding") {
      if (ascii_lower(value).find("chunked") != std::string::npos) head.framing = {FramingKind::Chunked, 0};
    }
  }
  return head;
}

// Asks for the identity encoding because nothing here decompresses, and for the connection to
// close because each request gets its own. The range is open-ended: an offset of 600 sends
// "bytes=600-", while 0 sends no Range line and asks for the whole file.
std::string request_for(const HttpUrl& url, std::uint64_t resume_offset) {
  std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host + "\r\nUser-Agent: " +
                        std::string(kHttpUserAgent) +
                        "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
  if (resume_offset > 0) request += "Range: bytes=" + std::to_string(resume_offset) + "-\r\n";
  request += "\r\n";
  return request;
}

}  // namespace

Result<HttpUrl> HttpUrl::parse(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  HttpUrl url;
  std::string_view rest;
  if (trimmed.starts_with("https://")) {
    url.https = true;
    rest = trimmed.substr(8);
  } else if (trimmed.starts_with("http://")) {
    rest = trimmed.substr(7);
  } else {
    return fail(misuse_error(std::string(trimmed) + " is not an http or https URL, and this client speaks nothing else"));
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Looks at the authority alone, so an "@" in the path is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return fail(misuse_error("this client does not send credentials, and the URL carries some"));
  }
  url.port = url.https ? 443 : 80;
  url.host = std::string(authority);
  const std::size_t colon = authority.rfind(':');
  // A last colon not followed by digits alone is left in the host: "[::1]" ends in "1]" and so
  // keeps the default port. "host:" does enter the branch and is refused for its empty port.
  if (colon != std::string_view::npos && all_digits(authority.substr(colon + 1))) {
    const std::string_view digits = authority.substr(colon + 1);
    const auto port = parse_unsigned_decimal(digits);
    if (digits.empty() || !port || *port > 0xFFFF) {
      return fail(misuse_error(std::string(digits) + " is not a port number"));
    }
    url.port = static_cast<std::uint16_t>(*port);
    url.host = std::string(authority.substr(0, colon));
  }
  if (url.host.empty()) return fail(misuse_error(std::string(trimmed) + " names no host"));
  return url;
}

std::string HttpUrl::display_text() const {
  const std::uint16_t default_port = https ? 443 : 80;
  std::string out = std::string(scheme_of(*this)) + "://" + host;
  if (port != default_port) out += ":" + std::to_string(port);
  return out + path;
}

// Resolves a redirect target against the URL that gave it. A target starting with "//" takes the
// base's scheme, one starting with "/" replaces the path, and another relative one replaces what
// follows the last slash: "/a/b.bin" with "c.bin" gives "/a/c.bin". Scheme, host and port carry
// over in the last two cases.
Result<HttpUrl> HttpUrl::join(const HttpUrl& base, std::string_view location) {
  location = trim_white_space(location);
  if (location.starts_with("http://") || location.starts_with("https://")) return parse(location);
  if (location.starts_with("//")) return parse(std::string(scheme_of(base)) + ":" + std::string(location));
  HttpUrl url = base;
  if (location.starts_with("/")) {
    url.path = std::string(location);
    return url;
  }
  const std::size_t last = base.path.rfind('/');
  url.path = (last == std::string::npos ? std::string("/") : base.path.substr(0, last + 1)) + std::string(location);
  return url;
}

// Each hop sends the same resume offset, so the range reaches the server that finally answers with
// the body. That last status must be 200 or 206.
Result<HttpReply> http_get(const HttpUrl& first, std::uint64_t resume_offset) {
  HttpUrl url = first;
  int redirects = 0;
  for (;;) {
    QV_TRY(Stream stream, tcp_connect(server_address(url.host, url.port), kHttpConnectTimeoutSecs));
    if (url.https) {
      QV_TRY_VOID(tls_connect(stream, url.host, std::nullopt));
    }
    QV_TRY_VOID(stream.write_all(request_for(url, resume_offset)));
    QV_TRY(ReplyHead head, read_head(stream));
    if (head.status >= 300 && head.status <= 399) {
      stream.shutdown();
      if (!head.location) {
        return fail(corrupt_error(url.display_text() + " answered " + std::to_string(head.status) +
                                  " with no Location to go to"));
      }
      QV_TRY(HttpUrl next, HttpUrl::join(url, *head.location));
      // Leaving TLS would hand the rest of the download to whoever sits on the
      // path, whatever the host.
      if (url.https && !next.https) {
        return fail(misuse_error(url.display_text() + " redirected to " + next.display_text() +
                                 ", which is not encrypted; nothing was fetched"));
      }
      // Incremented before the comparison, so exactly kHttpRedirects hops are followed and the
      // next one fails.
      if (++redirects > kHttpRedirects) {
        return fail(misuse_error(first.display_text() + " redirected more than " + std::to_string(kHttpRedirects) +
                                 " times"));
      }
      url = std::move(next);
      continue;
    }
    if (head.status != 200 && head.status != 206) {
      stream.shutdown();
      return fail(misuse_error(url.display_text() + " answered HTTP " + std::to_string(head.status) +
                               ". Nothing was fetched"));
    }
    // The announced size is that of the whole file, not of this body. A 206 without a range total
    // counts just the remainder, so the offset is added: 400 bytes after an offset of 600 announce
    // 1000. The sum stops at the maximum instead of wrapping to a small size.
    std::optional<std::uint64_t> announced = head.range_total;
    if (!announced && head.framing.kind == FramingKind::Counted) {
      announced = head.framing.length;
      if (head.status == 206 && resume_offset > 0) {
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - head.framing.length;
        announced = resume_offset > room ? std::numeric_limits<std::uint64_t>::max()
                                         : head.framing.length + resume_offset;
      }
    }
    // A 200 in answer to a range request carries the file from byte 0, so the caller must not
    // append it to the bytes it already has.
    const bool restart = resume_offset > 0 && head.status != 206;
    return HttpReply{announced, HttpResponse(head.framing, std::move(stream), head.status), restart};
  }
}

HttpResponse::HttpResponse(Framing framing, Stream stream, std::uint16_t status)
    : framing_(framing), stream_(std::move(stream)), status_(status) {}

// May be called repeatedly. Afterwards read returns 0, the same value as at the end of the body.
void HttpResponse::close() {
  if (stream_) stream_->shutdown();
  stream_.reset();
}

// The destination must have room for kHttpReadPiece bytes, though a call may deliver fewer.
Result<std::size_t> HttpResponse::read(std::uint8_t* destination) {
  if (!stream_) return 0;
  switch (framing_.kind) {
    case FramingKind::UntilClose: {
      // Closing the connection is the only end mark in this framing, so 0 is a normal end here and
      // an error in the other two.
      QV_TRY(const std::size_t n, stream_->read_into(destination, kHttpReadPiece));
      received_ += n;
      return n;
    }
    case FramingKind::Counted: {
      if (received_ >= framing_.length) return 0;
      // Never asks for more than the body still owes: with 90 of 100 bytes received, at most 10.
      // The minimum is taken in 64 bits, before the cast to size_t.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(framing_.length - received_, kHttpReadPiece));
      QV_TRY(const std::size_t n, stream_->read_into(destination, want));
      if (n == 0) {
        return fail(corrupt_error("the server closed the connection after " + std::to_string(received_) + " of " +
                                  std::to_string(framing_.length) + " body bytes"));
      }
      received_ += n;
      return n;
    }
    case FramingKind::Chunked: {
      if (finished_) return 0;
      if (chunk_left_ == 0) {
        // A chunk's data is followed by a line end of its own, which must be consumed before the
        // next length line. Before the first chunk nothing has been received and there is none to
        // skip.
        if (received_ > 0) {
          QV_TRY_VOID(stream_->read_line());
        }
        QV_TRY(const std::string size_line, stream_->read_line());
        // Drops a chunk extension: "1A;name=x" leaves "1A", a chunk of 26 bytes.
        const std::string_view size_text = trim_white_space(std::string_view(size_line).substr(0, size_line.find(';')));
        const auto size = parse_hex(size_text);
        if (!size) return fail(corrupt_error(std::string(size_text) + " is not a chunk length"));
        if (*size == 0) {
          for (;;) {
            QV_TRY(const std::string trailer, stream_->read_line());
            if (trailer.empty()) break;
          }
          // Remembered so that a later call returns 0 without reading past the end of the body.
          finished_ = true;
          return 0;
        }
        chunk_left_ = *size;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, kHttpReadPiece));
      QV_TRY(const std::size_t n, stream_->read_into(destination, want));
      if (n == 0) return fail(corrupt_error("the server closed the connection mid-chunk"));
      // A chunk larger than one piece, or a short read, carries over to the next call through
      // chunk_left_.
      chunk_left_ -= n;
      received_ += n;
      return n;
    }
  }
  return 0;
}

}  // namespace qv::remote
