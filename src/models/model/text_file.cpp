/*
 * Loads whole files as checked UTF-8 text, and replaces a file by writing a sibling, flushing it
 * and renaming it over the target.
 */
#include "models/model/text_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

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
  // A reader (another process, or this one after a crash) sees the old file
  // or the new one whole, never an empty or half-written one.
  OsVfs vfs;
  // The process id in the suffix gives each writing process a temporary file of its own.
  const DbPath temporary = path.with_suffix(".tmp-" + std::to_string(::getpid()));
  OpenOptions o;
  o.kind = FileKind::MainDb;
  o.create = true;
  auto file = vfs.open(temporary, o);
  if (!file) return fail(from_vfs(file.error()));
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // A temporary left by an earlier run may be longer than the new bytes, so it is emptied first.
  // After a failed step the later ones are skipped and the cleanup below runs.
  auto written = (*file)->truncate(0);
  if (written) written = (*file)->write_all_at(0, ByteSpan(data));
  if (written) written = (*file)->sync(1);
  file->reset();
  if (written) written = vfs.rename(temporary, path);
  if (!written) {
    (void)vfs.delete_file(temporary, false);
    return fail(from_vfs(written.error()));
  }
  // The rename lasts through a power loss once the directory is flushed too. The new file is
  // already in place, so a failure here is not reported.
  if (auto directory = path.containing_directory()) (void)vfs.sync_directory(*directory);
  return {};
}

bool path_exists(const DbPath& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qv::models::model
