/*
 * Finds log segment files numbered past the end of a replay whose contents start before that end.
 * It lists the files named after the database in its directory, takes sequence numbers from their
 * names, and opens only the later ones to read their headers. Files are only read, and a failure
 * on one drops that file alone.
 */
#include "stray_segments.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "vfs/os/platform.h"
#include "vfs/path.h"
#include "wal/segment.h"

namespace qv::front {

namespace {

// The first log position a segment file's header records, or none when the
// file cannot be read or its header does not decode.
std::optional<std::uint64_t> first_lsn_of_file(const DbPath& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<std::uint8_t, wal::segment::kHeaderSize> header{};
  std::size_t got = 0;
  // One read may return fewer bytes than asked, so reading goes on until the header is full, the
  // file ends or an error comes.
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < header.size()) return std::nullopt;
  return wal::segment::first_lsn_of(header);
}

}  // namespace

std::vector<std::uint64_t> stray_log_segments(std::string_view database_path, std::uint64_t end_sequence,
                                              std::uint64_t end_lsn) {
  if (end_sequence == 0 && end_lsn == 0) return {};
  const DbPath database = DbPath::from(database_path);
  const std::optional<DbPath> directory = database.containing_directory();
  if (!directory) return {};
  const std::string file_name = wal::segment::file_name_of(database);
  auto names = os::names_starting_with(*directory, file_name);
  if (!names) return {};

  std::vector<std::uint64_t> sequences;
  for (const std::string& name : *names) {
    if (auto sequence = wal::segment::sequence_of_segment_name(file_name, name)) sequences.push_back(*sequence);
  }
  std::sort(sequences.begin(), sequences.end());

  std::vector<std::uint64_t> strays;
  for (std::uint64_t sequence : sequences) {
    if (sequence <= end_sequence) continue;
    const DbPath segment = directory->join(wal::segment::segment_name(file_name, sequence));
    const std::optional<std::uint64_t> first_lsn = first_lsn_of_file(segment);
    // With ends 4 and 900, segment 5 starting at 700 is listed; one starting at 900 is not.
    if (first_lsn && *first_lsn < end_lsn) strays.push_back(sequence);
  }
  return strays;
}

}  // namespace qv::front
