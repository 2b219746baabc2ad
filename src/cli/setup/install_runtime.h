#pragma once
// The ONNX Runtime library installed from its release archive: the archive
// of this build's platform fetched (checked against its pinned digest for the
// pinned version), read in memory, and its libraries written into
// "<root>/runtime/onnxruntime-<version>/lib".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "models/install/install.h"

namespace qv::cli::setup {

// The version whose archives this build pins.
inline constexpr std::string_view kPinnedRuntimeVersion = "1.22.0";
// The name the model layer loads the main library by: the platform's own.
inline constexpr std::string_view kRuntimeLibraryName = models::install::kRuntimeLibraryName;
inline constexpr std::string_view kRuntimeHostVariable = "QUORVANDEL_RUNTIME_HOST";

// One release archive: platform, build and name pattern ("{version}"), with
// the SHA-256 of the pinned version's archive (empty when none is pinned).
struct RuntimeArchive {
  std::string os;
  std::string processor;
  bool gpu = false;
  std::string pattern;
  std::string sha256;
};

// Where the archives come from: the rows, the release location (the URL is
// "<location>/v<version>/<archive>") and this build's platform.
struct RuntimeSource {
  std::vector<RuntimeArchive> rows;
  std::string location;
  std::string os;
  std::string processor;
  // This build's table, from QUORVANDEL_RUNTIME_HOST (default the project's
  // release host over https).
  static RuntimeSource build();
};

// Whether the version text is one this command puts into a URL and a
// directory name: ASCII letters, digits, ".", "-", "+" and "_" only.
bool fetchable_version(std::string_view version);

// Installs (or, with keep_existing, keeps) the runtime under the install root.
std::expected<models::install::InstalledRuntime, CommandError> install_runtime(const std::string& root,
                                                                               std::string_view version, bool gpu,
                                                                               bool keep_existing,
                                                                               const RuntimeSource& source);

// The destination name a member of the archive installs under, none when it
// is not one of the libraries installed.
std::optional<std::string> runtime_member_destination(std::string_view member_name);

}  // namespace qv::cli::setup
