/*
 * Describes the built-in models as lists of files with digests and brings such a list into a model
 * directory. A ModelSpec carries the addresses, the files and a function that yields the base
 * manifest; install_models takes the files either from a local folder or through remote::download.
 * With a folder, the digests of all sources are checked before the first copy, whereas downloads
 * are handled one file at a time. In both cases a target that already matches its pin is left
 * alone unless `force` is set, and the manifest is written only after the files.
 */
#include "cli/setup/install_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/hash.h"
#include "cli/setup/install_files.h"
#include "cli/setup/setup_reports.h"
#include "models/error.h"
#include "remote/download.h"
#include "remote/text_numbers.h"

namespace qv::cli::setup {

namespace {

std::string model_host() {
  const char* host = std::getenv(std::string(kModelHostVariable).c_str());
  // An empty variable counts as unset. The value replaces scheme and host together, as the callers
  // append a path that starts with a slash.
  return host != nullptr && *host != '\0' ? host : "https://huggingface.co";
}

// The five files of both models, with the pins this build knows.
std::vector<ModelFile> five_files(std::string_view weights, std::uint64_t weights_size, std::string_view tokenizer,
                                  std::uint64_t tokenizer_size) {
  return {
      {"onnx/model.onnx", "model.onnx", std::string(weights), weights_size},
      {"tokenizer.json", "tokenizer.json", std::string(tokenizer), tokenizer_size},
      {"tokenizer_config.json", "tokenizer_config.json", "", 0},
      {"special_tokens_map.json", "special_tokens_map.json", "", 0},
      {"config.json", "config.json", "", 0},
  };
}

// The lower-case SHA-256 of the file read in 1 MiB pieces; none when it cannot be read.
std::optional<std::string> file_digest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256 digest;
  std::vector<std::uint8_t> piece(1'048'576);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return digest.hex();
}

bool same_digest(std::string_view a, std::string_view b) {
  // Pins may be written in either letter case. An empty pin matches no file, as a SHA-256 in hex
  // has 64 characters.
  return a.size() == b.size() && remote::ascii_lower(a) == remote::ascii_lower(b);
}

bool regular_file(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes and a directory does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

CommandError unpinned(const ModelFile& file) {
  return install_error("no SHA-256 of " + file.installed_name + " is pinned in this build. Nothing was installed");
}

const ModelFile* file_named(const ModelSpec& spec, std::string_view name) {
  for (const ModelFile& f : spec.files) {
    // The pointer refers into spec.files and holds only as long as that list is left unchanged.
    if (f.installed_name == name) return &f;
  }
  return nullptr;
}

}  // namespace

ModelSpec ModelSpec::nomic() {
  const std::string host = model_host();
  // The download base follows the `main` branch, whose content can change, so the pins decide
  // which bytes count as this model.
  return {"nomic-embed-text-v1.5", host + "/nomic-ai/nomic-embed-text-v1.5/resolve/main",
          host + "/nomic-ai/nomic-embed-text-v1.5",
          five_files("147d5aa88c2101237358e17796cf3a227cead1ec304ec34b465bb08e9d952965", 547'310'275,
                     "d241a60d5e8f04cc1b2b3e9ef7a4921b27bf526d9f6050ab90f9267a1f9e5c66", 711'661),
          models::model::ModelManifest::nomic_v1_5};
}

ModelSpec ModelSpec::reranker() {
  const std::string host = model_host();
  // The download base names one fixed revision, while `source`, which goes into the manifest,
  // names the repository alone.
  return {"gte-reranker-modernbert-base",
          host + "/Alibaba-NLP/gte-reranker-modernbert-base/resolve/f7481e6055501a30fb19d090657df9ec1f79ab2c",
          host + "/Alibaba-NLP/gte-reranker-modernbert-base", five_files("", 0, "", 0),
          models::model::ModelManifest::gte_reranker_modernbert_base};
}

bool file_matches_pin(const std::string& path, const ModelFile& file) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // The size comes first because it is cheap: weights cut short are turned away here without
  // hashing some 547 MB.
  if (static_cast<std::uint64_t>(st.st_size) != file.size) return false;
  const auto digest = file_digest(path);
  return digest && same_digest(*digest, file.sha256);
}

std::expected<models::install::InstalledModel, CommandError> install_models(const std::string& root,
                                                                            const ModelSpec& spec, bool force,
                                                                            const std::optional<std::string>& folder) {
  const std::string directory = root + "/models/" + spec.name;
  if (auto made = create_directories(directory); !made) {
    return std::unexpected(create_dir_error(directory, made.error()));
  }
  if (folder) {
    // sources[i] belongs to spec.files[i], and the copy loop relies on that order. Nothing is
    // copied until each entry has been found and its digest compared, so a wrong file late in the
    // list leaves the installed ones as they were.
    std::vector<std::string> sources;
    for (const ModelFile& file : spec.files) {
      if (file.sha256.empty()) return std::unexpected(unpinned(file));
      std::string source = *folder + "/" + file.installed_name;
      // A flat folder and a copy of the repository layout both work: for the weights, model.onnx
      // is tried first and then onnx/model.onnx.
      if (!regular_file(source)) source = *folder + "/" + file.repository_path;
      if (!regular_file(source)) {
        return std::unexpected(install_error(file.installed_name + " is not in " + *folder + " (looked for " +
                                             file.installed_name + " and " + file.repository_path +
                                             "). Nothing was installed"));
      }
      const auto digest = file_digest(source);
      if (!digest) return std::unexpected(install_error(source + " could not be read. Nothing was installed"));
      if (!same_digest(*digest, file.sha256)) {
        return std::unexpected(install_error(source + " is not the file this build installs: its SHA-256 is " +
                                             *digest + ", and " + spec.name + " needs " + file.sha256 +
                                             ". Nothing was installed"));
      }
      sources.push_back(std::move(source));
    }
    for (std::size_t i = 0; i < spec.files.size(); ++i) {
      const ModelFile& file = spec.files[i];
      const std::string target = directory + "/" + file.installed_name;
      // Lets a repeated run skip finished files. If a copy fails, the targets done before it stay
      // and this run writes no manifest.
      if (!force && file_matches_pin(target, file)) continue;
      if (auto copied = replace_with_copy(target, sources[i]); !copied) {
        return std::unexpected(install_error(sources[i] + " could not be copied to " + target + ": " + copied.error()));
      }
    }
  } else {
    for (const ModelFile& file : spec.files) {
      const std::string target = directory + "/" + file.installed_name;
      if (file.sha256.empty()) return std::unexpected(unpinned(file));
      if (!force && file_matches_pin(target, file)) continue;
      remote::Progress progress;
      // A size of 0 means that none is known, so it is passed as no value rather than as a length
      // of zero.
      const std::optional<std::uint64_t> pinned = file.size == 0 ? std::nullopt : std::optional<std::uint64_t>(file.size);
      auto fetched =
          remote::download(spec.download_base + "/" + file.repository_path, target, file.sha256, progress, pinned);
      if (!fetched) return std::unexpected(install_error_from_db(fetched.error()));
    }
  }
  models::model::ModelManifest manifest = spec.manifest();
  const ModelFile* weights = file_named(spec, "model.onnx");
  const ModelFile* tokenizer = file_named(spec, "tokenizer.json");
  // The digests come from the pins, not from a new hash of the installed files. A spec without one
  // of these two names records an empty digest.
  manifest.weights_sha256 = weights != nullptr ? weights->sha256 : "";
  manifest.tokenizer_sha256 = tokenizer != nullptr ? tokenizer->sha256 : "";
  manifest.source = spec.source;
  // Written after the files, so a run that stops earlier does not leave a new manifest describing
  // weights that did not arrive.
  if (auto written = manifest.write(DbPath::from(directory)); !written) {
    return std::unexpected(install_error("the model manifest: " + models::text_of(written.error())));
  }
  // Follows the manifest, the last name added to the directory, so that its entry is covered as
  // well.
  remote::sync_directory(directory);
  return models::install::InstalledModel{spec.name, directory, spec.source, true};
}

}  // namespace qv::cli::setup
