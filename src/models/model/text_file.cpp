#include "models/model/text_file.h"

#include <sys/stat.h>

#include "models/error.h"
#include "retrieval/persist/io.h"
#include "vfs/os.h"

namespace qv::models::model {

Result<std::string> read_text_file(const DbPath& path) {
  OsVfs vfs;
  QV_TRY(auto file, retrieval::persist::open_for_reading(vfs, path));
  QV_TRY(retrieval::persist::FileReader in, retrieval::persist::FileReader::open(std::move(file), 0, 1 << 16));
  QV_TRY(std::string text, in.rest());
  if (!utf8::is_valid(text)) return fail(invalid_data("stream did not contain valid UTF-8"));
  return text;
}

Result<void> write_text_file(const DbPath& path, std::string_view bytes) {
  OsVfs vfs;
  OpenOptions o;
  o.kind = FileKind::MainDb;
  o.create = true;
  auto file = vfs.open(path, o);
  if (!file) return fail(from_vfs(file.error()));
  if (auto t = (*file)->truncate(0); !t) return fail(from_vfs(t.error()));
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto w = (*file)->write_all_at(0, ByteSpan(data)); !w) return fail(from_vfs(w.error()));
  return {};
}

bool path_exists(const DbPath& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qv::models::model
