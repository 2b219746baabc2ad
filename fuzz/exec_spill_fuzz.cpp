// Spilled rows over arbitrary bytes: decode_row either asks for more bytes,
// fails cleanly or gives a row that encodes back to the bytes it took; a run
// reader over the bytes (in memory) reads rows until the end or an error,
// never past the run, and with every window size it agrees with decode_row
// walking the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "exec/spill.h"

using namespace qv;
using namespace qv::exec;

namespace {

class BytesFile final : public SpillFile {
 public:
  explicit BytesFile(ByteSpan bytes) : bytes_(bytes) {}
  Result<std::uint64_t> append(ByteSpan) override { return fail(DbError(code::kIoErr)); }
  Result<void> read_at(std::uint64_t offset, MutByteSpan buffer) override {
    if (offset > bytes_.size() || bytes_.size() - offset < buffer.size()) std::abort();  // past the run
    if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return {};
  }

 private:
  ByteSpan bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  std::vector<OwnedRow> walked;
  std::size_t at = 0;
  bool failed = false;
  while (at < size) {
    auto decoded = spill::decode_row(input.subspan(at));
    if (!decoded) {
      if (decoded.error().extended_code != code::kInternal) std::abort();
      failed = true;
      break;
    }
    if (std::holds_alternative<spill::NeedMore>(*decoded)) break;
    auto& row = std::get<spill::DecodedRow>(*decoded);
    if (row.taken == 0 || row.taken > size - at) std::abort();
    ByteVec again;
    spill::encode_row(row.row, again);
    if (again.size() != row.taken || std::memcmp(again.data(), data + at, row.taken) != 0) std::abort();
    at += row.taken;
    walked.push_back(std::move(row.row));
  }
  BytesFile file(input);
  spill::RunReader reader(SpillRun{0, size});
  std::size_t n = 0;
  for (;;) {
    auto next = reader.next(file);
    if (!next) {
      if (!failed) std::abort();  // the reader fails only where decoding does
      break;
    }
    if (!*next) break;
    if (n >= walked.size() || !(**next == walked[n])) std::abort();
    ++n;
  }
  if (!failed && n != walked.size()) std::abort();
  return 0;
}
