// Runtime and model installation against the scripted HTTP server and local
// folders, with this test's own archive rows and pins.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "base/hash.h"
#include "cli/setup/install_models.h"
#include "cli/setup/install_runtime.h"
#include "cli/setup/setup_reports.h"
#include "remote/testing/http_server.h"

namespace qv::cli::setup {
namespace {

namespace fs = std::filesystem;
using remote::testing::HttpTestServer;
using remote::testing::TestDir;

// Installs the runtime and the model into a temporary home and compares the files on disk, byte by
// byte, with what was served. pack_release() builds an archive with tar and adds a route for it,
// serve() hands the whole route table to the local server, and source() gives the installer a
// table that points there with the digest under test. ModelInstalls does the same for model files,
// with pins computed from their contents. Counting GET lines in the server's log shows what was
// fetched; the counts add up over a test. Routes must be served before an install runs.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lower layers take a span of bytes, hence the cast. The result serves both as the pin given to
// the installer and as the digest expected in its messages.
std::string digest_of(std::string_view bytes) {
  return hash::sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Moves on by one character after each find, so overlapping matches would count too. "GET " cannot
// overlap itself, which makes this the number of requests.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The command goes through the shell, so callers put paths in single quotes. A failure ends only
// this helper, not the test that called it.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class Installs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path / "server");
    server = std::make_unique<HttpTestServer>((dir.path / "server").string());
    // A fatal failure in SetUp keeps the test body from running, so no test waits on a server that
    // is not there.
    ASSERT_TRUE(server->running());
    ::setenv("QUORVANDEL_HTTP", "builtin", 1);
    // Only named here, not created: the installer makes the folder itself, and one test checks
    // that a refusal leaves it absent.
    root = (dir.path / "home").string();
  }
  void TearDown() override { ::unsetenv("QUORVANDEL_HTTP"); }

  // A release archive of the version in the served folder, from a tree
  // shaped like the published ones; gives its digest.
  std::string pack_release(const std::string& version, const std::string& library_bytes) {
    const std::string top = "onnxruntime-linux-x64-" + version;
    const fs::path tree = dir.path / "tree" / top;
    // A second release of the same version would otherwise find the old links, and create_symlink
    // throws when the name is taken.
    fs::remove_all(dir.path / "tree");
    fs::create_directories(tree / "lib");
    fs::create_directories(tree / "include");
    // The unnamed stream closes at the end of the statement, so the bytes are on disk before tar
    // reads them.
    std::ofstream(tree / "lib" / ("libonnxruntime.so." + version), std::ios::binary) << library_bytes;
    ::chmod((tree / "lib" / ("libonnxruntime.so." + version)).c_str(), 0775);
    // For 9.9.9 the chain is libonnxruntime.so to libonnxruntime.so.1 to libonnxruntime.so.9.9.9,
    // and only the last is a real file.
    fs::create_symlink("libonnxruntime.so." + version, tree / "lib" / "libonnxruntime.so.1");
    fs::create_symlink("libonnxruntime.so.1", tree / "lib" / "libonnxruntime.so");
    std::ofstream(tree / "lib" / "libonnxruntime_providers_shared.so", std::ios::binary) << "providers";
    // A file the installer has no use for, so that the tests can see it left out.
    std::ofstream(tree / "include" / "onnxruntime_c_api.h") << "// header";
    fs::create_directories(dir.path / "releases" / ("v" + version));
    const std::string archive = (dir.path / "releases" / ("v" + version) / (top + ".tgz")).string();
    // tar runs inside the tree folder so that member names start with the release name and not
    // with a temporary path.
    run("cd '" + (dir.path / "tree").string() + "' && tar -czf '" + archive + "' " + top);
    // Packing the same version again reuses this route and overwrites the archive behind it, which
    // is how a test changes what a later fetch returns.
    routes["/rel/v" + version + "/" + top + ".tgz"] = archive;
    serve();
    // The digest covers the packed archive, not the library inside it, because the archive is what
    // gets pinned.
    return digest_of(read_file(archive));
  }

  // Sends all routes gathered so far, not just the newest. Paths go into the JSON without
  // escaping, so they must not contain quotes or backslashes.
  void serve() {
    std::string json = "{";
    for (const auto& [path, file] : routes) {
      // The size is 1 while only the opening brace is there, so the first entry gets no comma
      // before it.
      if (json.size() > 1) json += ",";
      json += "\"" + path + "\": {\"file\": \"" + file + "\"}";
    }
    server->set_routes(json + "}");
  }

  // Starts from the build's own table and gives every row the same digest; an empty one means that
  // nothing is pinned. System and processor are fixed so that the archive name stays the linux-x64
  // one on whatever machine runs the test.
  RuntimeSource source(std::string pinned_digest = "") const {
    RuntimeSource s = RuntimeSource::build();
    for (RuntimeArchive& row : s.rows) row.sha256 = pinned_digest;
    s.location = server->origin() + "/rel";
    s.os = "linux";
    s.processor = "x86_64";
    return s;
  }

  // Follows version_, so a test that installs another version sets that first.
  std::string library() const {
    return root + "/runtime/onnxruntime-" + version_ + "/lib/" + std::string(kRuntimeLibraryName);
  }

  TestDir dir;
  std::unique_ptr<HttpTestServer> server;
  std::map<std::string, std::string> routes;
  std::string root;
  // The build's table does not pin this version, so it installs but is reported as not verified.
  // The pinned-version test switches to 1.22.0.
  std::string version_ = "9.9.9";
};

TEST(RuntimeMembers, DestinationNames) {
  // Every platform's main library installs under this platform's name for it.
  const std::string main(kRuntimeLibraryName);
  // An empty second value means the member is not installed. Version numbers are dropped from
  // provider names on either side of the ending: .so.1.22 becomes .so and .1.22.0.dylib becomes
  // .dylib. The dSYM entry has a matching file name but does not sit directly in lib, so it is
  // left out. The name with a backslash comes through unchanged; extraction is what refuses it, as
  // a later test shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"onnxruntime-linux-x64-1.22.0/lib/libonnxruntime.so.1.22.0", main},
      {"x/lib/libonnxruntime.so.1", main},
      {"x/lib/libonnxruntime.1.22.0.dylib", main},
      {"x/lib/libonnxruntime.dylib", main},
      {"x/lib/onnxruntime.dll", main},
      {"x/lib/libonnxruntime_providers_shared.so", "libonnxruntime_providers_shared.so"},
      {"x/lib/libonnxruntime_providers_cuda.so.1.22", "libonnxruntime_providers_cuda.so"},
      {"x/lib/libonnxruntime_providers_cuda.1.22.0.dylib", "libonnxruntime_providers_cuda.dylib"},
      {"x/lib/onnxruntime_providers_cuda.dll", "onnxruntime_providers_cuda.dll"},
      {"x/lib/..\\libonnxruntime_providers_evil.so", "..\\libonnxruntime_providers_evil.so"},
      {"x/lib/libonnxruntime.dylib.dSYM/Contents/Resources/DWARF/libonnxruntime.dylib", ""},
      {"x/lib/libonnxruntime.so", main},
      {"x/include/onnxruntime_c_api.h", ""},
      {"x/lib/libother.so", ""},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(runtime_member_destination(name).value_or(""), want) << name;
  }
}

TEST_F(Installs, RuntimeFetchedKeptAndForced) {
  // The two library versions differ in length as well as content, so a file only partly
  // overwritten would show.
  const std::string library_v1(70'000, 'L');
  pack_release(version_, library_v1);
  auto installed = install_runtime(root, version_, false, true, source());
  ASSERT_TRUE(installed) << installed.error().message;
  // The last two values are verified and gpu, both false: nothing is pinned for 9.9.9, and the cpu
  // build was asked for.
  EXPECT_EQ(*installed, (models::install::InstalledRuntime{version_, "onnxruntime-linux-x64-9.9.9.tgz", library(),
                                                           false, false}));
  EXPECT_EQ(read_file(library()), library_v1);
  // Compares the mode with itself plus 0755, so those bits must all be set while extra ones, such
  // as group write, are allowed.
  EXPECT_TRUE(fs::status(library()).permissions() == (fs::status(library()).permissions() | fs::perms(0755)));
  EXPECT_EQ(read_file(fs::path(library()).parent_path() / "libonnxruntime_providers_shared.so"), "providers");
  // The downloaded archive is removed once its members are installed.
  EXPECT_TRUE(fs::is_empty(root + "/downloads"));
  // Two entries: the library and the shared provider. The archive's links and its header are not
  // among them.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(library()).parent_path()), fs::directory_iterator()), 2);
  EXPECT_EQ(count_of(server->requests(), "GET "), 1u);

  // Kept: nothing fetched, and an unpinned version is never called verified.
  auto kept = install_runtime(root, version_, false, true, source());
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->verified);
  // Still one GET, the one from the first install.
  EXPECT_EQ(count_of(server->requests(), "GET "), 1u);

  // Forced while a process has the old library open: it keeps reading the old
  // file, the path holds the new one.
  const int loaded = ::open(library().c_str(), O_RDONLY);
  ASSERT_GE(loaded, 0);
  const std::string library_v2(50'000, 'M');
  pack_release(version_, library_v2);
  // The fourth argument is now false, which fetches and installs even though the library is
  // already there.
  auto forced = install_runtime(root, version_, false, false, source());
  ASSERT_TRUE(forced) << forced.error().message;
  EXPECT_EQ(read_file(library()), library_v2);
  std::string old(library_v1.size(), '\0');
  // Reads through the old descriptor from offset 0. It still refers to the first file, although
  // the path now leads to the second.
  EXPECT_EQ(::pread(loaded, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
  ::close(loaded);
  EXPECT_EQ(old, library_v1);
  // No temporary file stays beside the libraries.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(library()).parent_path()), fs::directory_iterator()), 2);
}

TEST_F(Installs, PinnedVersionVerifiedOrRefused) {
  version_ = "1.22.0";
  const std::string digest = pack_release(version_, std::string(1000, 'p'));
  // No digest pinned for the pinned version: refused before any fetch.
  auto unpinned = install_runtime(root, version_, false, true, source(""));
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().kind, ErrorKind::InvalidState);
  EXPECT_EQ(unpinned.error().message,
            "no SHA-256 of onnxruntime-linux-x64-1.22.0.tgz is pinned in this build. Nothing was installed");
  EXPECT_EQ(count_of(server->requests(), "GET "), 0u);
  // Another digest pinned: the driver's refusal with both digests.
  auto wrong = install_runtime(root, version_, false, true, source(std::string(64, 'a')));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("  expected " + std::string(64, 'a') + "\n  received " + digest + "\n"),
            std::string::npos)
      << wrong.error().message;
  EXPECT_FALSE(fs::exists(library()));
  // Its own digest: verified, and verified again when kept.
  auto right = install_runtime(root, version_, false, true, source(digest));
  ASSERT_TRUE(right) << right.error().message;
  EXPECT_TRUE(right->verified);
  auto kept = install_runtime(root, version_, false, true, source(digest));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->verified);
}

TEST_F(Installs, RuntimeRefusals) {
  RuntimeSource arm = source();
  arm.processor = "aarch64";
  // The third argument asks for the GPU build, for which there is no archive on this processor.
  auto gpu = install_runtime(root, "1.22.0", true, true, arm);
  ASSERT_FALSE(gpu);
  EXPECT_EQ(gpu.error().message, "there is no CUDA build of ONNX Runtime for linux on aarch64. Run the command without --gpu.");
  // The version becomes part of both the URL and the install folder, so a slash, a space or a line
  // break in it would change where the request or the files go.
  for (const std::string version : {"1.22.0/../../x", "1.22\r\nHost: evil", "1 2", "v/1"}) {
    auto refused = install_runtime(root, version, false, true, source());
    ASSERT_FALSE(refused) << version;
    EXPECT_EQ(refused.error().message, "'" + version + "' is not a version this command fetches. Nothing was installed");
  }
  // These refusals come before the first change on disk: even the home folder was not created.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(count_of(server->requests(), "GET "), 0u);

  // Archives that are not releases: headers only; a provider walking out (a zip).
  fs::create_directories(dir.path / "bad" / "onnxruntime-linux-x64-0.1" / "include");
  std::ofstream(dir.path / "bad" / "onnxruntime-linux-x64-0.1" / "include" / "a.h") << "h";
  const std::string headers = (dir.path / "headers.tgz").string();
  run("cd '" + (dir.path / "bad").string() + "' && tar -czf '" + headers + "' onnxruntime-linux-x64-0.1");
  routes["/rel/v0.1/onnxruntime-linux-x64-0.1.tgz"] = headers;
  const std::string evil = (dir.path / "evil.zip").string();
  // The backslashes pass through three readers. Eight in this source make four in the command, the
  // shell's double quotes turn them into two, and Python's string into one, so the member is named
  // x/lib/..\libonnxruntime_providers_evil.so.
  run("/usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('" + evil +
      "', 'w'); z.writestr('x/lib/libonnxruntime.so.0.2', b'lib'); "
      "z.writestr('x/lib/..\\\\\\\\libonnxruntime_providers_evil.so', b'evil'); z.close()\"");
  // A zip served under a .tgz name. The refusal expected below names one of its members, so it is
  // opened as a zip all the same.
  routes["/rel/v0.2/onnxruntime-linux-x64-0.2.tgz"] = evil;
  serve();
  auto no_library = install_runtime(root, "0.1", false, true, source());
  ASSERT_FALSE(no_library);
  EXPECT_EQ(no_library.error().message, "onnxruntime-linux-x64-0.1.tgz holds no " + std::string(kRuntimeLibraryName) +
                                            " - it is not an ONNX Runtime release, or its layout has changed");
  EXPECT_FALSE(fs::exists(root + "/runtime/onnxruntime-0.1/lib"));
  auto walks = install_runtime(root, "0.2", false, true, source());
  ASSERT_FALSE(walks);
  EXPECT_EQ(walks.error().message, "the archive holds a member named ..\\libonnxruntime_providers_evil.so, which walks "
                                   "outside the directory it is being extracted into. Nothing was extracted");
  // The zip also holds a proper library, listed first. The empty folder shows that one bad member
  // keeps the good one out as well.
  EXPECT_TRUE(fs::is_empty(root + "/runtime/onnxruntime-0.2/lib"));
  // Where the file would land if the backslash were taken as a folder separator: one level above
  // lib.
  EXPECT_FALSE(fs::exists(root + "/runtime/onnxruntime-0.2/libonnxruntime_providers_evil.so"));
}

// ---- models ---------------------------------------------------------------

struct ServedModel {
  // Digests and sizes in it are computed from contents, so the two must be changed together.
  ModelSpec spec;
  std::map<std::string, std::string> contents;  // by repository path
};

class ModelInstalls : public Installs {
 protected:
  ServedModel served_model() {
    ServedModel m;
    // Small bodies replace the real files; the installer compares only size and digest with the
    // spec, so made-up weights will do.
    m.contents = {{"onnx/model.onnx", std::string(300'000, 'w')},
                  {"tokenizer.json", R"({"model": {}})"},
                  {"tokenizer_config.json", "{}"},
                  {"special_tokens_map.json", R"({"cls": "[CLS]"})"},
                  {"config.json", R"({"hidden": 6})"}};
    // Keeps the file list and installed names of the real spec and replaces just the addresses,
    // digests and sizes.
    m.spec = ModelSpec::nomic();
    m.spec.download_base = server->origin() + "/hub/main";
    m.spec.source = "https://hub.example/nomic";
    fs::create_directories(dir.path / "hub" / "onnx");
    for (ModelFile& f : m.spec.files) {
      // A file in the spec without an entry in contents would be added here with an empty body, so
      // both lists should name the same files.
      const std::string& body = m.contents[f.repository_path];
      f.sha256 = digest_of(body);
      f.size = body.size();
      const std::string path = (dir.path / "hub" / f.repository_path).string();
      std::ofstream(path, std::ios::binary) << body;
      routes["/hub/main/" + f.repository_path] = path;
    }
    serve();
    return m;
  }
  std::string model_dir() const { return root + "/models/nomic-embed-text-v1.5"; }
};

TEST_F(ModelInstalls, FetchedSkippedRefetchedAndForced) {
  const ServedModel m = served_model();
  auto installed = install_models(root, m.spec, false, std::nullopt);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(*installed, (models::install::InstalledModel{"nomic-embed-text-v1.5", model_dir(),
                                                         "https://hub.example/nomic", true}));
  for (const ModelFile& f : m.spec.files) {
    // The installed name can differ from the repository path: onnx/model.onnx ends up as
    // model.onnx.
    EXPECT_EQ(read_file(model_dir() + "/" + f.installed_name), m.contents.at(f.repository_path));
  }
  auto manifest = models::model::ModelManifest::read(DbPath::from(model_dir()));
  ASSERT_TRUE(manifest);
  // The order of the spec's files matters: the first is the weights, the second the tokenizer.
  EXPECT_EQ(manifest->weights_sha256, m.spec.files[0].sha256);
  EXPECT_EQ(manifest->tokenizer_sha256, m.spec.files[1].sha256);
  EXPECT_EQ(manifest->source, "https://hub.example/nomic");
  EXPECT_EQ(count_of(server->requests(), "GET "), 5u);
  // Intact: nothing fetched, model.json written again.
  fs::remove(model_dir() + "/model.json");
  ASSERT_TRUE(install_models(root, m.spec, false, std::nullopt));
  EXPECT_TRUE(fs::exists(model_dir() + "/model.json"));
  // Still five, so the existing files were checked locally and only the manifest was made anew.
  EXPECT_EQ(count_of(server->requests(), "GET "), 5u);
  // The right size with other bytes: fetched again.
  std::ofstream(model_dir() + "/config.json", std::ios::binary) << R"({"hidden": 7})";
  ASSERT_TRUE(install_models(root, m.spec, false, std::nullopt));
  EXPECT_EQ(read_file(model_dir() + "/config.json"), m.contents.at("config.json"));
  // One more GET, for config.json alone. Its changed content has the same length as the original,
  // so a check of the size would have missed it.
  EXPECT_EQ(count_of(server->requests(), "GET "), 6u);
  // With the third argument true all five files are fetched again although they are intact: 6 + 5
  // = 11.
  ASSERT_TRUE(install_models(root, m.spec, true, std::nullopt));
  EXPECT_EQ(count_of(server->requests(), "GET "), 11u);
  // A file this build pins nothing for is refused before it is fetched.
  ModelSpec unpinned = m.spec;
  unpinned.files[2].sha256.clear();
  auto refused = install_models(root, unpinned, true, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no SHA-256 of tokenizer_config.json is pinned in this build. Nothing was installed");
  // 11 + 2 = 13: the weights and the tokenizer come before the unpinned third file and were
  // fetched again, then the run stopped without asking for the third.
  EXPECT_EQ(count_of(server->requests(), "GET "), 13u);
}

TEST_F(ModelInstalls, FromAFolder) {
  ServedModel m = served_model();
  m.spec.source = "https://hub.example/reranker-page";
  const fs::path folder = dir.path / "folder";
  fs::create_directories(folder / "onnx");
  for (const ModelFile& f : m.spec.files) {
    std::ofstream(folder / f.repository_path, std::ios::binary) << m.contents.at(f.repository_path);
  }
  // A directory named config.json does not count; the repository layout does.
  fs::remove(folder / "config.json");
  fs::create_directories(folder / "config.json");
  auto missing = install_models(root, m.spec, false, folder.string());
  ASSERT_FALSE(missing);
  // The name appears twice because this file has the same installed name and repository path, and
  // the message lists both places that were tried.
  EXPECT_EQ(missing.error().message, "config.json is not in " + folder.string() +
                                         " (looked for config.json and config.json). Nothing was installed");
  // The other four files were present in the folder, yet none of them was installed.
  EXPECT_TRUE(fs::is_empty(model_dir()));
  fs::remove(folder / "config.json");
  std::ofstream(folder / "config.json", std::ios::binary) << m.contents.at("config.json");
  // "model.onnx" beside "onnx/model.onnx" is the one used.
  std::ofstream(folder / "model.onnx", std::ios::binary) << std::string(300'000, 'x');
  auto wrong = install_models(root, m.spec, false, folder.string());
  ASSERT_FALSE(wrong);
  // The wrong file is exactly as long as the right one, so it is the digest that tells them apart.
  // The good copy under onnx is not used as a fallback.
  EXPECT_EQ(wrong.error().message, (folder / "model.onnx").string() +
                                       " is not the file this build installs: its SHA-256 is " +
                                       digest_of(std::string(300'000, 'x')) + ", and nomic-embed-text-v1.5 needs " +
                                       m.spec.files[0].sha256 + ". Nothing was installed");
  EXPECT_TRUE(fs::is_empty(model_dir()));
  fs::remove(folder / "model.onnx");
  auto copied = install_models(root, m.spec, false, folder.string());
  ASSERT_TRUE(copied) << copied.error().message;
  // The source stays the page named in the spec, not the local folder the files were copied from.
  EXPECT_EQ(copied->source, "https://hub.example/reranker-page");
  EXPECT_EQ(read_file(model_dir() + "/model.onnx"), m.contents.at("onnx/model.onnx"));
  EXPECT_EQ(count_of(server->requests(), "GET "), 0u);
  // Six entries: the five model files and model.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(model_dir()), fs::directory_iterator()), 6);
}

TEST(SetupReports, Builders) {
  EXPECT_EQ(runtime_status_json({"9.9", "a.tgz", "/l", false, true}).compact(),
            R"({"version":"9.9","archive":"a.tgz","library":"/l","verified":false,"gpu":true})");
  EXPECT_EQ(model_status_json({"m", "/d", "s", true}).compact(), R"({"id":"m","dir":"/d","source":"s","verified":true})");
  // A setting without a value is written as null, not left out, so the report keeps the same keys.
  EXPECT_EQ(setting_json(std::nullopt, models::install::SettingSource::Default).compact(),
            R"({"value":null,"source":"default"})");
  EXPECT_EQ(setting_json("cpu", models::install::SettingSource::Recorded).compact(),
            R"({"value":"cpu","source":"recorded by setup-embeddings"})");
  // An idle time of zero is refused like an unknown word, while idle:90s gives 90 seconds.
  EXPECT_FALSE(residency_from_arg("idle:0s"));
  EXPECT_FALSE(residency_from_arg("sometimes"));
  EXPECT_EQ(residency_from_arg("idle:90s"), models::residency::Residency::idle(90));
  // When the error carries a detail, that text becomes the message; without one, the general
  // message of its code is used.
  DbError not_http(code::kCorrupt);
  not_http.context_mut().detail = "the reply began \"SSH\", which is not an HTTP status line";
  EXPECT_EQ(install_error_from_db(not_http).message, "the reply began \"SSH\", which is not an HTTP status line");
  EXPECT_EQ(install_error_from_db(DbError(code::kCorrupt)).message, std::string(DbError(code::kCorrupt).message()));
  EXPECT_EQ(create_dir_error("/x", "denied").message, "/x could not be created: denied");
  EXPECT_EQ(state_write_error("full").kind, ErrorKind::InvalidState);
  // Adding a name twice keeps both entries in the order they were added; the second does not
  // replace the first.
  auto output = CommandOutput::make("setup-embeddings", "").with_field("a", Json::integer(1)).with_field("a", Json::integer(2));
  ASSERT_EQ(output.fields.size(), 2u);
  EXPECT_EQ(output.fields[1].second.compact(), "2");
}

}  // namespace
}  // namespace qv::cli::setup
