// Release archive bytes: reading never faults, fails only with its own
// refusals (or the inflater's and the tar field's), and every member it gives
// stays within the member ceiling.
#include <cstdint>
#include <cstdlib>

#include "cli/setup/archive_members.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  auto members = cli::setup::read_archive_members(std::span<const std::uint8_t>(data, size));
  if (!members) {
    if (members.error().message().empty() && members.error().detail().empty()) std::abort();
    return 0;
  }
  for (const cli::setup::ArchiveMember& m : *members) {
    if (m.data.size() > cli::setup::kMemberCeiling) std::abort();
  }
  return 0;
}
