/*
 * Fetches an ONNX Runtime release archive and places its shared libraries in a directory of their
 * own per version. The row for the platform gives the archive name and digest; the archive is
 * downloaded, read into members, and filtered and renamed by runtime_member_destination. Each
 * chosen destination is tested before the first library is written. The last check looks for the
 * main library under the same fixed name as the check for a kept runtime. Only the pinned version,
 * and only with a digest in its row, is reported as verified.
 */
#include "cli/setup/install_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cli/setup/archive_members.h"
#include "cli/setup/install_files.h"
#include "cli/setup/setup_reports.h"
#include "remote/download.h"
#include "remote/errors.h"

namespace qv::cli::setup {

namespace {

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a `to` that contains `from` does not loop for
  // ever. `from` must not be empty, since an empty string is found at every position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool exists(const std::string& path) {
  struct stat st;
  // Any stat failure reads as absent, and a link counts only when its target exists.
  return ::stat(path.c_str(), &st) == 0;
}

std::string file_name_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool plain_components(std::string_view name) {
  std::size_t at = 0;
  // The bound is `<=` so that the empty part after a trailing slash is still seen: "lib/" has size
  // 4, the second round starts at 4 and refuses the empty part. An empty name fails the same way.
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(at, end - at);
    // Names that begin with a dot are refused as a group, hidden files included.
    if (part.empty() || part == "." || part == ".." || part.starts_with(".")) return false;
    at = end + 1;
  }
  return true;
}

// The destination name as it is joined to the library directory, or the refusal.
std::expected<std::string, CommandError> tested_destination(const std::string& name) {
  // Backslashes become slashes before the tests, so "..\x.dll" is split into parts and refused.
  // The colon test below covers drive letters such as "C:".
  const std::string forward = replaced(name, "\\", "/");
  if (forward.starts_with("/") || forward.find(':') != std::string::npos) {
    return std::unexpected(install_error("the archive holds a member named " + name +
                                         ", which is an absolute path. Nothing was extracted"));
  }
  if (!plain_components(forward)) {
    return std::unexpected(install_error("the archive holds a member named " + name +
                                         ", which walks outside the directory it is being extracted into. Nothing "
                                         "was extracted"));
  }
  return forward;
}

// Chosen at compile time and spelled as in the rows of RuntimeSource::build, since install_runtime
// compares the strings exactly. A platform that is neither macOS nor Windows counts as linux.
std::string build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string build_processor() {
#if defined(__aarch64__)
  return "aarch64";
#else
  // Any processor other than 64-bit ARM counts as x86_64.
  return "x86_64";
#endif
}

}  // namespace

RuntimeSource RuntimeSource::build() {
  // The only published digest this build carries; the others refuse the
  // pinned version until they are added.
  constexpr std::string_view kLinuxX64 = "8344d55f93d5bc5021ce342db50f62079daf39aaafb5d311a451846228be49b3";
  RuntimeSource source;
  // The six pairs that build_os and build_processor can give each have a row without GPU, so with
  // this table the lookup fails only when a GPU build is asked for. Both macOS rows name the same
  // universal archive.
  source.rows = {
      {"windows", "x86_64", false, "onnxruntime-win-x64-{version}.zip", ""},
      {"windows", "aarch64", false, "onnxruntime-win-arm64-{version}.zip", ""},
      {"windows", "x86_64", true, "onnxruntime-win-x64-gpu-{version}.zip", ""},
      {"macos", "x86_64", false, "onnxruntime-osx-universal2-{version}.tgz", ""},
      {"macos", "aarch64", false, "onnxruntime-osx-universal2-{version}.tgz", ""},
      {"linux", "x86_64", false, "onnxruntime-linux-x64-{version}.tgz", std::string(kLinuxX64)},
      {"linux", "aarch64", false, "onnxruntime-linux-aarch64-{version}.tgz", ""},
      {"linux", "x86_64", true, "onnxruntime-linux-x64-gpu-{version}.tgz", ""},
  };
  const char* host = std::getenv(std::string(kRuntimeHostVariable).c_str());
  source.location = std::string(host != nullptr && *host != '\0' ? host : "https://github.com") +
                    "/microsoft/onnxruntime/releases/download";
  source.os = build_os();
  source.processor = build_processor();
  return source;
}

bool fetchable_version(std::string_view version) {
  // No slash, backslash or percent sign passes, so the version stays inside one path component
  // wherever install_runtime inserts it, behind a prefix such as "v" or "onnxruntime-".
  for (const char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> runtime_member_destination(std::string_view member_name) {
  // Debug symbol bundles of macOS hold files named like the libraries themselves, which would
  // otherwise be taken for the real ones.
  if (member_name.find(".dSYM/") != std::string_view::npos) return std::nullopt;
  const std::string file = file_name_of(member_name);
  const std::string_view f = file;
  const bool library = f.ends_with(".dll") || f.ends_with(".dylib") || f.find(".so") != std::string_view::npos;
  if (!library) return std::nullopt;
  // The main library gets one fixed name whatever its version suffix: libonnxruntime.so.1.2.3 and
  // onnxruntime.dll both become kRuntimeLibraryName. If several members map to one destination,
  // the later one in the archive replaces the earlier.
  if (f.find("providers") == std::string_view::npos &&
      (f == "onnxruntime.dll" || (f.size() > 16 && f.starts_with("libonnxruntime.so")) ||
       (f.starts_with("libonnxruntime.") && f.ends_with(".dylib")) || f == "libonnxruntime.dylib")) {
    return std::string(kRuntimeLibraryName);
  }
  if (f.find("onnxruntime_providers") == std::string_view::npos) return std::nullopt;
  // Provider libraries lose only the version: libonnxruntime_providers_cuda.so.1.2.3 becomes
  // libonnxruntime_providers_cuda.so.
  if (const std::size_t so = f.find(".so"); so != std::string_view::npos) return file.substr(0, so) + ".so";
  if (f.ends_with(".dylib")) {
    std::string_view stem = f;
    while (stem.ends_with(".dylib")) stem.remove_suffix(6);
    // The stem is cut at its first dot, so libonnxruntime_providers_x.1.2.dylib becomes
    // libonnxruntime_providers_x.dylib; without a dot the whole stem stays.
    return std::string(stem.substr(0, stem.find('.'))) + ".dylib";
  }
  return file;
}

std::expected<models::install::InstalledRuntime, CommandError> install_runtime(const std::string& root,
                                                                               std::string_view version, bool gpu,
                                                                               bool keep_existing,
                                                                               const RuntimeSource& source) {
  const RuntimeArchive* row = nullptr;
  for (const RuntimeArchive& r : source.rows) {
    if (r.os == source.os && r.processor == source.processor && r.gpu == gpu) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    return std::unexpected(install_error("there is no CUDA build of ONNX Runtime for " + source.os + " on " +
                                         source.processor + ". Run the command without --gpu."));
  }
  // The version goes into a URL, a file name and a directory name.
  if (!fetchable_version(version)) {
    return std::unexpected(install_error("'" + std::string(version) +
                                         "' is not a version this command fetches. Nothing was installed"));
  }
  const std::string archive = replaced(row->pattern, "{version}", version);
  const std::string runtime_dir = root + "/runtime/onnxruntime-" + std::string(version);
  const std::string library_dir = runtime_dir + "/lib";
  const std::string library = library_dir + "/" + std::string(kRuntimeLibraryName);
  const bool pinned = version == kPinnedRuntimeVersion;
  models::install::InstalledRuntime record{std::string(version), archive, library, false, gpu};
  // Comes before the digest rule, so an installed runtime is reported even where the row has no
  // digest. Only the presence of the main library is tested, not its bytes or the provider
  // libraries.
  if (keep_existing && exists(library)) {
    // A kept runtime is vouched for only when it is the pinned version.
    record.verified = pinned && !row->sha256.empty();
    return record;
  }
  if (pinned && row->sha256.empty()) {
    return std::unexpected(
        install_error("no SHA-256 of " + archive + " is pinned in this build. Nothing was installed"));
  }
  // A version other than the pinned one is downloaded without a digest and ends with `verified`
  // false. The view points into `source`, which must outlive the call.
  const std::optional<std::string_view> expected =
      pinned ? std::optional<std::string_view>(row->sha256) : std::nullopt;
  const std::string url = source.location + "/v" + std::string(version) + "/" + archive;
  const std::string download_file = root + "/downloads/" + archive;
  remote::Progress progress;
  auto downloaded = remote::download(url, download_file, expected, progress);
  if (!downloaded) return std::unexpected(install_error_from_db(downloaded.error()));
  std::vector<std::uint8_t> bytes;
  {
    std::ifstream in(downloaded->path, std::ios::binary);
    if (!in) return std::unexpected(install_error(downloaded->path + " could not be read: " + remote::os_error_text(errno)));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      return std::unexpected(install_error(downloaded->path + " could not be read: " + remote::os_error_text(errno)));
    }
  }
  auto members = read_archive_members(bytes);
  // The members hold copies of their data, so nothing below needs the archive bytes.
  bytes = {};
  if (!members) return std::unexpected(install_error_from_db(members.error()));
  struct Selected {
    // Points into `members`, which must stay unchanged while the selection is in use.
    const ArchiveMember* member;
    std::string destination;
  };
  std::vector<Selected> selected;
  for (const ArchiveMember& m : *members) {
    if (auto destination = runtime_member_destination(m.name)) selected.push_back({&m, std::move(*destination)});
  }
  if (selected.empty()) {
    return std::unexpected(install_error(archive + " holds no " + std::string(kRuntimeLibraryName) +
                                         " - it is not an ONNX Runtime release, or its layout has changed"));
  }
  if (auto made = create_directories(library_dir); !made) {
    return std::unexpected(create_dir_error(library_dir, made.error()));
  }
  // A separate pass before any write, so a refused name late in the archive leaves the installed
  // libraries untouched.
  for (Selected& s : selected) {
    auto tested = tested_destination(s.destination);
    if (!tested) return std::unexpected(tested.error());
    s.destination = std::move(*tested);
  }
  for (const Selected& s : selected) {
    const std::string target = library_dir + "/" + s.destination;
    // runtime_member_destination keeps only what follows the last slash, so a slash found here was
    // a backslash in the archive's name.
    if (const std::size_t slash = s.destination.rfind('/'); slash != std::string::npos) {
      const std::string directory = library_dir + "/" + s.destination.substr(0, slash);
      if (auto made = create_directories(directory); !made) {
        return std::unexpected(create_dir_error(directory, made.error()));
      }
    }
    // Replaced by a rename, never rewritten in place: a process that has the
    // old library loaded keeps running on it.
    if (auto written = replace_file(target, s.member->data); !written) {
      return std::unexpected(install_error(target + " could not be written: " + written.error()));
    }
    // replace_file creates files with 0666 less the umask, so the execute bits have to be added
    // afterwards: 0644 becomes 0755. The mask 07777 drops the file type bits that st_mode also
    // carries.
    if (s.member->executable) {
      struct stat st;
      if (::stat(target.c_str(), &st) == 0) {
        while (::chmod(target.c_str(), (st.st_mode & 07777) | 0755) != 0 && errno == EINTR) {
        }
      }
    }
  }
  remote::sync_directory(library_dir);
  (void)::unlink(downloaded->path.c_str());
  // A selection of provider libraries alone passes the emptiness test above, so the main library
  // is looked for by name.
  if (!exists(library)) {
    return std::unexpected(install_error(archive + " was extracted and " + library + " is still not there"));
  }
  record.verified = expected.has_value();
  return record;
}

}  // namespace qv::cli::setup
