// setup-embeddings through the command table: the argument phase, recorded
// settings, the report and the install flow against a served release archive
// and model files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/hash.h"
#include "cli/command_table.h"
#include "cli/run_step.h"
#include "cli/shell.h"
#include "models/install/install.h"
#include "remote/testing/http_server.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using remote::testing::HttpTestServer;
using remote::testing::TestDir;

// The variables the engine's lookups read, cleared or pointed into the test's home.
const char* const kVariables[] = {"QUORVANDEL_EMBED_RESIDENCY", "QUORVANDEL_EMBED_THREADS", "QUORVANDEL_EMBED_DEVICE",
                                  "QUORVANDEL_ONNX_DIR",        "QUORVANDEL_MODEL_ROOTS",   "ORT_DYLIB_PATH"};

// The engine takes its folders, hosts and overrides from environment variables, which the whole
// process shares. SetUp therefore points them into this test's own directory and server before a
// command runs, and TearDown has to undo that for whichever test comes next. Each test gets a new
// directory, server and shell, so recorded settings do not carry over from one to another.
class SetupEmbeddings : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value set on the developer's machine would otherwise override recorded settings and change
    // the expected report.
    for (const char* v : kVariables) ::unsetenv(v);
    // The folder is named but not created, so a test can check that a command left it absent.
    home = (dir.path / "home").string();
    ::setenv("QUORVANDEL_HOME", home.c_str(), 1);
    // The text is copied into a string because the pointer from getenv may no longer hold the old
    // value once setenv has replaced it.
    user_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::setenv("HOME", (dir.path / "user").string().c_str(), 1);
    ::setenv("QUORVANDEL_HTTP", "builtin", 1);
    fs::create_directories(dir.path / "server");
    server = std::make_unique<HttpTestServer>((dir.path / "server").string());
    // This is an ASSERT because the lines after it build the host variables from the server's
    // origin.
    ASSERT_TRUE(server->running());
    ::setenv("QUORVANDEL_RUNTIME_HOST", server->origin().c_str(), 1);
    ::setenv("QUORVANDEL_MODEL_HOST", server->origin().c_str(), 1);
  }
  // The two host variables are not unset but pointed at a loopback port, since this test's server
  // is going away and a later fetch in the same process should not be sent to another machine.
  void TearDown() override {
    ::setenv("HOME", user_home.c_str(), 1);
    ::unsetenv("QUORVANDEL_HTTP");
    ::unsetenv("QUORVANDEL_HOME");
    ::setenv("QUORVANDEL_RUNTIME_HOST", "http://127.0.0.1:9", 1);
    ::setenv("QUORVANDEL_MODEL_HOST", "http://127.0.0.1:9", 1);
  }

  // Going through the command table and run_step tests the argument handling together with the
  // command. The lookup is dereferenced directly, so the name must stay in the table.
  CommandResult run(Arguments arguments) { return run_step(*find_command("setup-embeddings"), shell, arguments); }
  // The check is an EXPECT because ASSERT needs a function that returns void. After a failure an
  // empty output is returned, so the caller's own checks still run and nothing reads a value that
  // is not there.
  CommandOutput ok(Arguments arguments) {
    CommandResult result = run(std::move(arguments));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_text());
    return result ? std::move(*result) : CommandOutput{};
  }
  // The mirror of ok(): a command that wrongly succeeds has its text printed and yields a default
  // error.
  CommandError fails(Arguments arguments) {
    CommandResult result = run(std::move(arguments));
    EXPECT_FALSE(result.has_value()) << (result ? result->text : "");
    return result ? CommandError{} : std::move(result.error());
  }
  static std::string field(const CommandOutput& out, std::string_view name) {
    for (const auto& [n, v] : out.fields) {
      if (n == name) return v.compact();
    }
    return "<none>";
  }
  // The order is that of the output, so a comparison pins the order of the fields as well as their
  // names.
  static std::vector<std::string> names(const CommandOutput& out) {
    std::vector<std::string> result;
    for (const auto& [n, v] : out.fields) result.push_back(n);
    return result;
  }

  // Serves an archive of the version at the release path, holding `library`
  // as its main library; gives the archive's digest.
  std::string serve_release(const std::string& version, const std::string& library) {
    // The same name serves as the archive's top folder and, with .tgz added, as its file name. For
    // version 9.9.9 it is onnxruntime-linux-x64-9.9.9.
    const std::string top = "onnxruntime-linux-x64-" + version;
    const fs::path tree = dir.path / ("tree-" + version) / top / "lib";
    fs::create_directories(tree);
    fs::copy_file(library, tree / ("libonnxruntime.so." + version), fs::copy_options::overwrite_existing);
    std::ofstream(tree / "libonnxruntime_providers_shared.so") << "providers";
    const std::string archive = (dir.path / (top + ".tgz")).string();
    // With -C the paths in the archive start at the top folder instead of repeating the temporary
    // directory. The single quotes keep a path with spaces in one piece.
    EXPECT_EQ(std::system(("tar -czf '" + archive + "' -C '" + (dir.path / ("tree-" + version)).string() + "' " + top)
                              .c_str()),
              0);
    // Routes add up over a test, and a second archive of the same version takes the place of the
    // first.
    routes["/microsoft/onnxruntime/releases/download/v" + version + "/" + top + ".tgz"] = archive;
    serve();
    std::ifstream in(archive, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The digest has to be computed from the finished file, because tar records file times and the
    // bytes differ from run to run.
    return hash::sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The whole map is sent each time, so a new route does not lose the earlier ones. A size above 1
  // means something follows the opening brace, and then a comma is due. Paths go in unescaped, so
  // they must not hold quotes or backslashes.
  void serve() {
    std::string json = "{";
    for (const auto& [path, file] : routes) json += (json.size() > 1 ? "," : "") + ("\"" + path + "\": {\"file\": \"" + file + "\"}");
    server->set_routes(json + "}");
  }

  // Members are destroyed in reverse order, so the server, declared later, is gone before the
  // directory object it was given a path from.
  TestDir dir;
  std::string home, user_home;
  std::unique_ptr<HttpTestServer> server;
  std::map<std::string, std::string> routes;
  Shell shell = std::move(*Shell::open(":memory:", false));
};

TEST_F(SetupEmbeddings, ReportOnAFreshMachine) {
  // No arguments at all asks for the report, and it ends with the hint on what to install.
  const CommandOutput out = ok({});
  EXPECT_EQ(out.text,
            "Install root: " + home +
                "\nONNX Runtime: not installed. Run: quorvandel setup-embeddings runtime"
                "\nnomic-embed-text-v1.5: not installed. Run: quorvandel setup-embeddings model"
                "\nResidency profile: idle:300s"
                "\n  loaded on use and dropped after 300s idle: the first query in a burst pays about 0.8 s and the "
                "rest pay 12 to 36 ms"
                "\nThreads: ONNX Runtime's own choice (default). QUORVANDEL_EMBED_THREADS overrides it for one process"
                "\nDevice: cpu (default). QUORVANDEL_EMBED_DEVICE overrides it for one process"
                "\ngte-reranker-modernbert-base: not installed. Run: quorvandel setup-embeddings reranker (about 600 "
                "MB, needed only for rerank() and a search that names question)"
                "\n\nTo install what is missing, naming what you want so a 620 MB download is never a surprise:"
                "\n  quorvandel setup-embeddings all");
  // Both the names and their order are part of what callers of the JSON see, so a new field must
  // be added here too.
  EXPECT_EQ(names(out), (std::vector<std::string>{"root", "ready", "residency", "threads", "device", "runtime", "model",
                                                  "reranker_installed", "reranker"}));
  EXPECT_EQ(field(out, "ready"), "false");
  EXPECT_EQ(field(out, "threads"), R"({"value":null,"source":"default"})");
  EXPECT_EQ(field(out, "runtime"), "null");
  // Reporting must not record anything: the defaults shown above are not written to a state file.
  EXPECT_FALSE(fs::exists(home + "/embeddings.json"));
  // --status, or blanks for a component: the same report, the hint only for blanks.
  EXPECT_EQ(ok({{"status", Json::boolean(true)}}).text.find("To install"), std::string::npos);
  EXPECT_NE(ok({{"component", Json::text("   ")}}).text.find("To install"), std::string::npos);
}

TEST_F(SetupEmbeddings, RecordsSettingsAndRefusesBadOnes) {
  // Settings without a component are recorded and answered with the report, which already shows
  // the new values. The device is put in lower case on the way, from CUDA:1 to cuda:1.
  const CommandOutput out = ok({{"residency", Json::text("idle:90s")},
                                {"threads", Json::integer(4)},
                                {"device", Json::text("CUDA:1")}});
  EXPECT_NE(out.text.find("Residency profile: idle:90s\n  loaded on use and dropped after 90s idle"), std::string::npos);
  EXPECT_NE(out.text.find("Threads: 4 (recorded by setup-embeddings)"), std::string::npos);
  EXPECT_NE(out.text.find("Device: cuda:1 (recorded by setup-embeddings)"), std::string::npos);
  // The count was given as an integer, but the field holds it as text, next to where it came from.
  EXPECT_EQ(field(out, "threads"), R"({"value":"4","source":"recorded by setup-embeddings"})");
  ok({{"threads", Json::real(4.5)}});  // ignored
  // The 4 from the first call is still there: a fraction is neither rounded nor refused, and does
  // not clear the old value.
  EXPECT_EQ(models::install::read_state(DbPath::from(home))->threads, 4u);
  ::setenv("QUORVANDEL_EMBED_THREADS", "2", 1);
  // The variable wins over the recorded 4 for as long as it is set, and the source names it.
  EXPECT_EQ(field(ok({}), "threads"), R"({"value":"2","source":"environment variable"})");
  ::unsetenv("QUORVANDEL_EMBED_THREADS");
  struct Case {
    Arguments arguments;
    std::string message;
  };
  // Components are trimmed and put in lower case before they are compared, which is why " Runtimes
  // " is quoted as 'runtimes'. A version becomes part of a download path and a folder name, so one
  // with slashes is refused before either is built.
  const std::vector<Case> cases = {
      {{{"threads", Json::integer(0)}}, "the thread count must be a whole number of at least 1, not '0'"},
      {{{"device", Json::text("gpu")}}, "the device must be cpu, cuda or cuda:N where N is a card number, not 'gpu'"},
      {{{"component", Json::text(" Runtimes ")}}, "'runtimes' is not a component. Use all, runtime, model or reranker."},
      {{{"component", Json::text("runtime")}, {"from", Json::text("/tmp")}},
       "--from installs the model or the reranker from a folder; the runtime is downloaded. Use 'setup-embeddings "
       "model --from <folder>', or leave out --from."},
      {{{"component", Json::text("runtime")}, {"onnxruntime-version", Json::text("1.22.0/../../x")}},
       "'1.22.0/../../x' is not a version this command fetches. Nothing was installed"},
  };
  for (const Case& c : cases) {
    const CommandError error = fails(c.arguments);
    EXPECT_EQ(error.kind, ErrorKind::InvalidState);
    EXPECT_EQ(error.message, c.message);
  }
  // An empty request log shows that the bad arguments were refused before anything was fetched.
  EXPECT_EQ(server->requests(), "");
}

TEST_F(SetupEmbeddings, ThePinnedArchiveRefusesAnotherFile) {
  const std::string library = dir.write("fake.so", std::string(5000, 'f'));
  // The command below names no version, so this one must match the default, whose digest is built
  // in. The served archive cannot have that digest.
  const std::string digest = serve_release("1.22.0", library);
  // The name of the library is accepted for the runtime component, again after trimming and
  // without regard to case.
  const CommandError error = fails({{"component", Json::text(" ONNXRUNTIME")}});
  EXPECT_EQ(error.kind, ErrorKind::InvalidState);
  EXPECT_NE(error.message.find("onnxruntime-linux-x64-1.22.0.tgz does not have the digest this build expects.\n"
                               "  expected 8344d55f93d5bc5021ce342db50f62079daf39aaafb5d311a451846228be49b3\n"
                               "  received " + digest + "\n"),
            std::string::npos)
      << error.message;
  const std::string library_name(models::install::kRuntimeLibraryName);
  // The refusal leaves neither an installed library nor a state file, so a later report does not
  // find a half-finished install.
  EXPECT_FALSE(fs::exists(home + "/runtime/onnxruntime-1.22.0/lib/" + library_name));
  EXPECT_FALSE(fs::exists(home + "/embeddings.json"));
  // The model's pins refuse the served tiny files the same way, naming both digests.
  fs::create_directories(dir.path / "hub");
  const std::string weights = dir.write("hub/model.onnx", "not the weights");
  // The route must match the path the command asks the model host for; without it the fetch would
  // fail before any digest is compared.
  routes["/nomic-ai/nomic-embed-text-v1.5/resolve/main/onnx/model.onnx"] = weights;
  serve();
  const CommandError model = fails({{"component", Json::text("model")}});
  EXPECT_NE(model.message.find("  expected 147d5aa88c2101237358e17796cf3a227cead1ec304ec34b465bb08e9d952965\n"),
            std::string::npos)
      << model.message;
}

TEST_F(SetupEmbeddings, AnUnpinnedRuntimeInstalledAndReported) {
  const std::string library = dir.write("fake.so", std::string(5000, 'g'));
  // The returned digest is not needed here, because this version has no built-in one to compare
  // with.
  serve_release("9.9.9", library);
  // Settings given along with a component are recorded in the same run, but the answer is the
  // summary of the install, not the report.
  const CommandOutput out = ok({{"component", Json::text("runtime")},
                                {"onnxruntime-version", Json::text("9.9.9")},
                                {"residency", Json::text("on-demand")},
                                {"threads", Json::integer(4)},
                                {"device", Json::text("cuda")}});
  const std::string lib = home + "/runtime/onnxruntime-9.9.9/lib/" + std::string(models::install::kRuntimeLibraryName);
  EXPECT_EQ(out.text, "ONNX Runtime 9.9.9 -> " + lib +
                          "  (digest not pinned in this build)\nresidency profile: on-demand\nthreads: 4\ndevice: cuda\n"
                          "\nInstalled under " + home +
                          ".\nNothing to export: the engine finds both of these on its own. Check it with\n"
                          "  quorvandel --db test.tvb query \"SELECT length(embed('hello'))\"");
  // Threads and device appear in the text alone; of the three settings, the residency is the one
  // that also gets a field.
  EXPECT_EQ(names(out), (std::vector<std::string>{"root", "runtime", "residency"}));
  EXPECT_EQ(field(out, "residency"), "\"on-demand\"");
  // The folder for downloads is gone once the install has succeeded.
  EXPECT_FALSE(fs::exists(home + "/downloads"));
  const auto state = models::install::read_state(DbPath::from(home));
  ASSERT_TRUE(state && state->runtime);
  // The missing check is recorded with the install, so later reports can repeat the note about the
  // digest.
  EXPECT_FALSE(state->runtime->verified);
  EXPECT_EQ(state->runtime->library, lib);
  // The report finds it through the install state alone, with the note.
  EXPECT_NE(ok({{"status", Json::boolean(true)}}).text.find("ONNX Runtime: " + lib +
                                                            " (9.9.9)  (digest not pinned in this build)"),
            std::string::npos);
}

TEST_F(SetupEmbeddings, InstallsOnlyUnderTheRoot) {
  fs::create_directories(dir.path / "jail");
  // The root is set after SetUp chose the home folder, which lies beside the jail and therefore
  // outside it.
  shell.root = *confine::Root::at((dir.path / "jail").string());
  // Even the bare report is refused, since it concerns a folder outside the root, and the home
  // folder is not created on the way.
  const CommandError home_outside = fails({});
  EXPECT_EQ(home_outside.kind, ErrorKind::OutsideRoot);
  EXPECT_FALSE(fs::exists(home));
}

}  // namespace
}  // namespace qv::cli
