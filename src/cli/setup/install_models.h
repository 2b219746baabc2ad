#pragma once
// A built-in model installed into "<root>/models/<name>": its files fetched
// from the model hub (or copied from a folder after every one was verified),
// each checked against its pinned size and SHA-256, then its model.json.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "models/install/install.h"
#include "models/model/manifest.h"

namespace qv::cli::setup {

inline constexpr std::string_view kModelHostVariable = "QUORVANDEL_MODEL_HOST";

struct ModelFile {
  std::string repository_path;  // appended to the download base with "/"
  std::string installed_name;
  std::string sha256;  // empty: no digest is pinned, the file is refused
  std::uint64_t size = 0;
};

struct ModelSpec {
  std::string name;
  std::string download_base;
  std::string source;
  std::vector<ModelFile> files;
  std::function<models::model::ModelManifest()> manifest;

  // The built-in models, on the host QUORVANDEL_MODEL_HOST names (default the
  // model hub over https).
  static ModelSpec nomic();
  static ModelSpec reranker();
};

// Whether the file exists with the pinned size and digest.
bool file_matches_pin(const std::string& path, const ModelFile& file);

std::expected<models::install::InstalledModel, CommandError> install_models(const std::string& root,
                                                                            const ModelSpec& spec, bool force,
                                                                            const std::optional<std::string>& folder);

}  // namespace qv::cli::setup
