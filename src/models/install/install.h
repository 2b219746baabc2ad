#pragma once
// The install home: installed models, installed ONNX Runtime builds, the
// install state embeddings.json, and the embedding device and thread count in
// force. Every operation reads the environment and the disk anew.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vfs/path.h"

namespace qv::models::install {

struct InstalledRuntime {
  std::string version, archive, library;
  bool verified = false, gpu = false;
  friend bool operator==(const InstalledRuntime&, const InstalledRuntime&) = default;
};

struct InstalledModel {
  std::string id, dir, source;
  bool verified = false;
  friend bool operator==(const InstalledModel&, const InstalledModel&) = default;
};

struct State {
  std::optional<InstalledRuntime> runtime;
  std::vector<InstalledModel> models;
  std::optional<std::string> residency;
  std::optional<std::uint64_t> threads;
  std::optional<std::string> device;

  // The first record of that id, byte for byte.
  const InstalledModel* model(std::string_view id) const;
  // Replaces every record of the record's id with it, at the end.
  void put_model(InstalledModel record);
  // The indented JSON that write_state writes.
  Result<std::string> to_json() const;
  static Result<State> parse(std::string_view text);
  friend bool operator==(const State&, const State&) = default;
};

enum class SettingSource : std::uint8_t { Environment = 0, Recorded = 1, Default = 2 };
std::string_view source_text(SettingSource s);

// The file name the runtime's main library is installed and loaded under:
// the platform's own.
#if defined(__APPLE__)
inline constexpr std::string_view kRuntimeLibraryName = "libonnxruntime.dylib";
#elif defined(_WIN32)
inline constexpr std::string_view kRuntimeLibraryName = "onnxruntime.dll";
#else
inline constexpr std::string_view kRuntimeLibraryName = "libonnxruntime.so";
#endif

// The install home, in the platform's own place for an application's data:
// QUORVANDEL_HOME; else, on macOS, HOME/Library/Application Support/quorvandel,
// and elsewhere $XDG_DATA_HOME/quorvandel (an absolute XDG_DATA_HOME only) or
// HOME/.local/share/quorvandel; else the same under the account's home
// directory from the password database; none when no home directory is known
// (never a path relative to the working directory, where a stray
// embeddings.json would pick the runtime loaded).
std::optional<DbPath> home();
DbPath state_path(const DbPath& home);
DbPath models_root(const DbPath& home);
DbPath runtime_root(const DbPath& home);
DbPath downloads_dir(const DbPath& home);
DbPath runtime_dir(const DbPath& home, std::string_view version);

std::optional<State> read_state(const DbPath& home);
// Creates the home with its parents, then replaces embeddings.json by a rename.
Result<void> write_state(const DbPath& home, const State& state);
// write_state under home(); fails when there is no home.
Result<void> write_state(const State& state);
// read_state under home(), none without a home.
std::optional<State> read_configured_state();

bool complete_model(const DbPath& directory);
std::optional<DbPath> model_dir(std::string_view name);
std::optional<DbPath> runtime_library();
// The numbers of a runtime version text split at "." and "-".
std::vector<std::uint64_t> version_numbers(std::string_view version);

std::expected<std::string, std::string> parse_device(std::string_view text);
std::expected<std::uint64_t, std::string> parse_threads(std::string_view text);

struct DeviceSetting {
  std::string device;
  SettingSource source;
};
struct ThreadsSetting {
  std::optional<std::uint64_t> threads;
  SettingSource source;
};
DeviceSetting configured_device();
ThreadsSetting configured_threads();

std::optional<DbPath> expand_home(std::string_view text);

}  // namespace qv::models::install
