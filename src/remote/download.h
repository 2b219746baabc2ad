#pragma once
// One file fetched from an http or https URL into its destination: written to
// "<destination>.part" (continued when the transport can), hashed while it is
// written, refused when its length differs from the announced one or its
// SHA-256 from the expected one, synced, then renamed over the destination.
// The bytes come from /usr/bin/curl, or from the built-in client when
// QUORVANDEL_HTTP says "builtin".

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "remote/download_progress.h"
#include "remote/http_client.h"

namespace qv::remote {

inline constexpr std::string_view kCurlProgram = "/usr/bin/curl";
inline constexpr std::string_view kHttpVariable = "QUORVANDEL_HTTP";

enum class DownloadTransport : std::uint8_t { Curl, Builtin };

// The transport QUORVANDEL_HTTP chooses.
DownloadTransport chosen_transport();

// The arguments both curl calls begin with.
std::vector<std::string> curl_arguments(std::string_view url_text);

// A running curl child writing the body to its standard output.
class CurlTransfer {
 public:
  CurlTransfer(std::string url, pid_t pid, int output, int errors);
  ~CurlTransfer();
  CurlTransfer(CurlTransfer&& other) noexcept;
  CurlTransfer& operator=(CurlTransfer&&) = delete;
  CurlTransfer(const CurlTransfer&) = delete;

  Result<std::size_t> read(std::uint8_t* destination);
  void abort();
  Result<void> finish();

 private:
  void close_pipes();
  std::string url_;
  pid_t pid_ = -1;
  bool waited_ = false;
  int output_ = -1;
  int errors_ = -1;
};

class DownloadResponse {
 public:
  DownloadResponse(std::optional<std::uint64_t> announced, bool restart, std::variant<HttpResponse, CurlTransfer> body);
  // Up to kHttpReadPiece bytes; 0 at the end.
  Result<std::size_t> read(std::uint8_t* destination);
  // Ends a transfer that will not be read to its end.
  void abort();
  // Ends a transfer read to its end.
  Result<void> finish();

  std::optional<std::uint64_t> announced;
  bool restart = false;

 private:
  std::variant<HttpResponse, CurlTransfer> body_;
};

// The transfer of the URL from `resume_offset` on; curl transfers run
// `curl_program`.
Result<DownloadResponse> open_download(std::string_view url_text, const HttpUrl& url, std::uint64_t resume_offset,
                                       DownloadTransport transport, std::string_view curl_program = kCurlProgram);

struct Downloaded {
  std::string path;
  std::string sha256;  // lower-case hexadecimal
  std::uint64_t bytes = 0;
  bool resumed = false;
  bool restarted = false;
};

// Flushes the directory's entries (a rename in it) to the device; failures
// are ignored. The empty path is the working directory.
void sync_directory(const std::string& directory);

// The most bytes a download takes when neither its pinned size nor the
// server's announcement says how many to expect.
inline constexpr std::uint64_t kDownloadCeiling = 8ull << 30;

// Fetches the URL into the destination; `expected_sha256` (either case) when
// the file's digest is known, `pinned_bytes` when its size is. A body longer
// than the pinned size, than the server announced, or than kDownloadCeiling
// is cut off and refused.
Result<Downloaded> download(std::string_view url_text, const std::string& destination,
                            std::optional<std::string_view> expected_sha256, Progress& progress,
                            std::optional<std::uint64_t> pinned_bytes = std::nullopt);

}  // namespace qv::remote
