/*
 * Stores an index's configuration as JSON text behind the section header and turns that text back
 * into a configuration, starting where the header check stopped.
 */
#include "retrieval/error.h"
#include "retrieval/persist/files.h"
#include "retrieval/persist/header.h"
#include "retrieval/persist/saved_config.h"

namespace qv::retrieval::persist {

Result<void> write_config(Vfs& vfs, const DbPath& path, const index::Index& index) {
  QV_TRY(FileWriter out, create_file(vfs, path));
  QV_TRY_VOID(write_header(out, SectionKind::Config));
  const std::string json = SavedConfig::from(index.config()).to_json();
  QV_TRY_VOID(out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())));
  return finish_file(out, path);
}

Result<index::IndexConfig> read_config_body(FileReader& in) {
  // The JSON has no stored length and runs to the end of the file, so nothing may follow it.
  QV_TRY(std::string text, in.rest());
  auto saved = SavedConfig::deserialize(text);
  if (!saved) return fail(wrap("reading the config", saved.error()));
  return saved->to_config();
}

}  // namespace qv::retrieval::persist
