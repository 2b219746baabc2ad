/*
 * Lets several database files commit or fail together by means of one journal and a marker per
 * file. SuperJournal takes the writing side: create, then mark for each participant, then commit
 * or abandon. On the next open doubtful_transactions tells which transactions to discard, and
 * settle_doubtful clears up once that is done. Both sides turn paths into absolute ones first, so
 * that they arrive at the same marker names and can compare journal paths byte for byte.
 */
#include "engine/multi_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "engine/errors.h"

namespace qv::engine::multi {
namespace {

// One hook for the whole process, made on first use, so it does not depend on the order in which
// static objects are set up.
std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

std::string os_error(int error) { return std::strerror(error); }

DbError cannot(std::string_view what, const std::string& path, int error) {
  return misuse_error("cannot " + std::string(what) + " " + path + ": " + os_error(error));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the directory's entries (a file made or removed) durable.
Result<void> sync_directory(const std::string& path) {
  const std::string dir = directory_of(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(cannot("sync", dir, errno));
  const int synced = ::fsync(fd);
  // Kept before the close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (synced != 0) return fail(cannot("sync", dir, error));
  return {};
}

std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A line feed at the end adds no empty line: "a\nb\n" gives "a" and "b". An empty line in the
// middle is kept, and the views borrow from the text.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// An optional plus sign, then decimal digits only, without overflow.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct MarkerLine {
  std::uint64_t txn = 0;
  std::string journal;
};

// The well-formed lines of a marker; none when it cannot be read.
std::optional<std::vector<MarkerLine>> read_marker(const std::string& path) {
  const std::optional<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  std::vector<MarkerLine> out;
  for (std::string_view line : lines_of(*text)) {
    // Splits at the first tab, so a tab inside the journal's path survives. Lines without a tab or
    // with a bad number are skipped.
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::optional<std::uint64_t> txn = parse_number(line.substr(0, tab));
    if (!txn) continue;
    out.push_back(MarkerLine{*txn, std::string(line.substr(tab + 1))});
  }
  return out;
}

// Whether some file the journal lists still has a marker naming it; a
// journal or marker that cannot be read counts as named.
bool journal_still_named(const std::string& journal) {
  // Doubt is settled in favour of keeping the journal, since removing it while a marker still
  // names it would turn a discarded transaction into a committed one.
  const std::optional<std::string> listed = read_file(journal);
  if (!listed) return true;
  for (std::string_view participant : lines_of(*listed)) {
    if (participant.empty()) continue;
    const std::string marker = marker_path(participant);
    if (!exists(marker)) continue;
    const std::optional<std::vector<MarkerLine>> lines = read_marker(marker);
    if (!lines) return true;
    for (const MarkerLine& line : *lines)
      if (line.journal == journal) return true;
  }
  return false;
}

}  // namespace

std::string marker_path(std::string_view database_path) { return std::string(database_path) + "-mjref"; }

std::string journal_path(std::string_view base, std::uint64_t txn) {
  char hex[32];
  // Transaction 26 gives "-mj0000001a"; larger numbers grow to at most sixteen digits, which the
  // buffer holds.
  std::snprintf(hex, sizeof hex, "%08llx", static_cast<unsigned long long>(txn));
  return std::string(base) + "-mj" + hex;
}

std::string absolute_path(std::string_view path) {
  // A path from the root that names no empty, "." or ".." part is its own
  // normal form already: it is taken as it stands.
  if (!path.empty() && path.front() == '/') {
    bool plain = true;
    // Checks the parts between slashes. The last round looks at what follows the final slash, so
    // "/a/" ends in an empty part and goes the long way, as does "/" itself.
    for (std::size_t start = 1; plain && start <= path.size();) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      const std::string_view part = path.substr(start, slash - start);
      plain = !part.empty() && part != "." && part != "..";
      start = slash + 1;
    }
    if (plain) return std::string(path);
  }
  std::error_code error;
  std::filesystem::path made = std::filesystem::absolute(std::filesystem::path(std::string(path)), error);
  return error ? std::string(path) : made.lexically_normal().string();
}

Result<void> write_synced_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(cannot("write", path, errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is reported as an I/O error, as trying again might never end. A
    // partial write goes on with the remaining bytes.
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(cannot("write", path, error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(cannot("sync", path, error));
  }
  ::close(fd);
  return {};
}

Result<SuperJournal> SuperJournal::create(std::string_view base, std::uint64_t txn,
                                          const std::vector<std::string>& participants) {
  SuperJournal journal(journal_path(absolute_path(base), txn));
  std::string listed;
  for (const std::string& p : participants) listed += absolute_path(p) + "\n";
  // The journal and its directory entry are durable before any marker can name it; a marker whose
  // journal is missing reads as committed.
  QV_TRY_VOID(write_synced_file(journal.path_, listed));
  QV_TRY_VOID(sync_directory(journal.path_));
  after_step("journal");
  return journal;
}

Result<void> SuperJournal::mark(const std::string& participant, std::uint64_t txn) {
  const std::string marker = marker_path(absolute_path(participant));
  // Noted before the write, so that abandon also removes a marker that was left half written.
  markers_.push_back(marker);
  QV_TRY_VOID(write_synced_file(marker, std::to_string(txn) + "\t" + path_ + "\n"));
  QV_TRY_VOID(sync_directory(marker));
  after_step("marker");
  return {};
}

Result<void> SuperJournal::commit() && {
  // If the removal fails, journal and markers both stay, and the transactions remain in doubt.
  if (::unlink(path_.c_str()) != 0) {
    const int error = errno;
    return fail(misuse_error("cannot commit across databases: " + path_ + " could not be removed: " + os_error(error)));
  }
  // The removal is the commit point: it is durable before success is told.
  QV_TRY_VOID(sync_directory(path_));
  after_step("removed");
  // Failures are ignored here: a leftover marker names a journal that is gone, so it puts nothing
  // in doubt and doubtful_transactions removes it.
  for (const std::string& marker : markers_) (void)::unlink(marker.c_str());
  after_step("markers removed");
  return {};
}

void SuperJournal::abandon() && {
  // The markers go before the journal. In the other order, a stop halfway would leave markers
  // without a journal, which is how a commit looks.
  for (const std::string& marker : markers_) (void)::unlink(marker.c_str());
  (void)::unlink(path_.c_str());
}

std::set<std::uint64_t> doubtful_transactions(std::string_view database_path) {
  std::set<std::uint64_t> out;
  const std::string marker = marker_path(absolute_path(database_path));
  if (!exists(marker)) return out;
  const std::optional<std::vector<MarkerLine>> lines = read_marker(marker);
  if (!lines) return out;
  for (const MarkerLine& line : *lines)
    if (exists(line.journal)) out.insert(line.txn);
  // With no journal left, the transactions it names count as committed and the marker has no more
  // use.
  if (out.empty()) (void)::unlink(marker.c_str());
  return out;
}

void settle_doubtful(std::string_view database_path) {
  const std::string marker = marker_path(absolute_path(database_path));
  if (!exists(marker)) return;
  const std::optional<std::vector<MarkerLine>> lines = read_marker(marker);
  if (!lines) return;
  // The database's own marker must be gone first, or journal_still_named would find it and keep
  // the journal. If its removal cannot be made durable, the journals are left alone.
  if (::unlink(marker.c_str()) != 0 || !sync_directory(marker)) return;
  for (const MarkerLine& line : *lines)
    if (exists(line.journal) && !journal_still_named(line.journal)) {
      (void)::unlink(line.journal.c_str());
      (void)sync_directory(line.journal);
    }
}

void set_step_hook(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }

void after_step(std::string_view step) {
  // The test is needed because calling an empty std::function throws.
  if (step_hook()) step_hook()(step);
}

}  // namespace qv::engine::multi
