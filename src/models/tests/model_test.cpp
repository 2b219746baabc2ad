/*
 * Checks model manifests, the installed-state file, the lookup of home, model and runtime folders,
 * the parsing of device and thread settings, and the planning and filling of ONNX batches. Tests
 * that need files build a tree with temp_dir and put, call the library on it, compare the result
 * or the bytes read by slurp, and delete the tree as their last step. Environment variables belong
 * to the whole process, so the tests that change them do it inside an EnvScope block that puts the
 * old values back on exit. Many error texts are compared word for word, so rewording a library
 * message means editing a table here.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <iterator>
#include <thread>

#include "models/embed_onnx/batches.h"
#include "models/embed_onnx/options.h"
#include "models/error.h"
#include "models/install/install.h"
#include "models/model/manifest.h"

namespace qv::models {
namespace {

namespace fs = std::filesystem;
using model::ModelManifest;

// The process id keeps two runs at the same time apart, and remove_all clears what an earlier
// failed run may have left, since a failed ASSERT returns before a test's own clean-up. Within one
// process only the name tells folders apart, so a second call with the same name wipes the first
// one's files.
fs::path temp_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("qv_model_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Replaces any existing file at p. The stream is a temporary, so it is flushed and closed at the
// end of its statement and the library can read the full text as soon as put returns.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Binary mode keeps the bytes as they are for exact comparison. A file that can't be opened gives
// an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sets or clears environment variables for one scope, restoring them after.
class EnvScope {
 public:
  // A null value clears the variable. List each name once: a second entry for the same name would
  // save the value set by the first, and the destructor, which runs in list order, would leave
  // that one behind.
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied into a string before setenv runs, because the pointer from getenv
      // may stop being valid once the variable changes. A variable that was unset is kept as
      // nullopt, which is different from one set to an empty string.
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  // Also runs when a failed ASSERT returns early from the test, so one failure doesn't leak its
  // environment into the tests that follow.
  ~EnvScope() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Leaves out the optional fields, so the values checked in the first test are the parser's
// defaults and not something read from the text.
constexpr const char* kMinimal =
    R"({"id":"m","dims":4,"mrl_widths":[2],"prefixes":{"query":"q: ","document":"d: ","clustering":"","classification":""},"pooling":"cls","max_tokens":16})";

TEST(ModelManifest, ReadsDefaultsAndRefusesBadDocuments) {
  auto m = ModelManifest::parse(kMinimal);
  ASSERT_TRUE(m) << text_of(m.error());
  EXPECT_EQ(m->kind, model::ModelKind::BiEncoder);
  EXPECT_FALSE(m->layer_norm);
  EXPECT_EQ(m->model_file, "model.onnx");
  EXPECT_TRUE(m->token_type_ids);
  EXPECT_TRUE(m->runnable);
  EXPECT_EQ(m->output, model::Output::TokenEmbeddings);
  EXPECT_FALSE(m->recipe_git_sha);
  EXPECT_FALSE(m->source);

  struct Case {
    std::string text;
    std::string message;  // empty: it reads
  };
  const std::string p = R"("prefixes":{"query":"","document":"","clustering":"","classification":""})";
  // Besides objects, the parser takes a positional array in field order. Seven elements, up to
  // max_tokens, are enough and the remaining fields take defaults, while six stop short of
  // max_tokens and are refused. Unknown fields such as `extra` are skipped, but a repeated field,
  // a null where a string is due, a negative count and a leading byte order mark are errors.
  const std::vector<Case> cases = {
      {R"({"id":"m","mrl_widths":[],)" + p + R"(,"max_tokens":1})", "missing field `dims`"},
      {R"({"id":"m","dims":1,"mrl_widths":[],)" + p + R"(,"pooling":"max","max_tokens":1})",
       "unknown variant `max`, expected one of `mean`, `cls`, `last_token`"},
      {R"({"id":"m","id":"n","dims":1,"mrl_widths":[],)" + p + R"(,"pooling":"cls","max_tokens":1})",
       "duplicate field `id`"},
      {R"({"id":"m","dims":1,"mrl_widths":[],)" + p + R"(,"pooling":"cls","max_tokens":1,"extra":[1],"recipe_git_sha":null})", ""},
      {R"({"id":"m","dims":1,"mrl_widths":[],)" + p + R"(,"pooling":"cls","max_tokens":1,"model_file":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"m","dims":-1,"mrl_widths":[],)" + p + R"(,"pooling":"cls","max_tokens":1})",
       "invalid type: integer `-1`, expected u64"},
      {R"(["m",1,[],["","","",""],"cls","bi_encoder",9])", ""},
      {R"(["m",1,[],["","","",""],"cls","bi_encoder"])", "invalid length 6, expected struct ModelManifest with 18 elements"},
      {"\xEF\xBB\xBF" + std::string(kMinimal), "expected value at line 1 column 1"},
      {std::string(kMinimal) + " x", ""},
  };
  for (const Case& c : cases) {
    auto r = ModelManifest::parse(c.text);
    // This case has an empty message like the ones that read, so it must be picked out first. Only
    // the refusal is checked, not its wording.
    if (c.text.ends_with(" x")) {
      EXPECT_FALSE(r) << "trailing text";
    } else if (c.message.empty()) {
      // gtest evaluates the streamed operands only when the expectation fails, so r.error() is not
      // touched on a result that holds a value.
      EXPECT_TRUE(r) << c.text << ": " << text_of(r.error());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(text_of(r.error()), c.message);
    }
  }
}

// Writes two manifests in turn to the same folder, which also shows that write replaces an
// existing model.json. The first is compared as a whole, the second only at the places where the
// output depends on the values.
TEST(ModelManifest, WritesByteExactAndReadsBack) {
  fs::path dir = temp_dir("manifest");
  ModelManifest rr = ModelManifest::gte_reranker_modernbert_base();
  ASSERT_TRUE(rr.write(DbPath::from(dir.string())));
  const std::string written = slurp(dir / "model.json");
  // Pins field order, two-space indentation and the lack of a final newline. `runnable` is absent
  // because it is true here; it is written only when false, as the second manifest below shows.
  EXPECT_EQ(written, R"({
  "id": "gte-reranker-modernbert-base",
  "dims": 1,
  "mrl_widths": [
    1
  ],
  "prefixes": {
    "query": "",
    "document": "",
    "clustering": "",
    "classification": ""
  },
  "pooling": "cls",
  "kind": "cross_encoder",
  "max_tokens": 1024,
  "layer_norm": false,
  "model_file": "model.onnx",
  "token_type_ids": false,
  "backend": "onnx",
  "output": "token_embeddings",
  "output_name": "",
  "tokenizer_sha256": "",
  "weights_sha256": "",
  "recipe_git_sha": null,
  "source": "https://huggingface.co/Alibaba-NLP/gte-reranker-modernbert-base"
})");
  auto back = ModelManifest::read(DbPath::from(dir.string()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rr);

  // Changes the values that alter the layout: a false `runnable` appears between `backend` and
  // `output`, an empty list stays on one line, and non-ASCII text is written as raw UTF-8 instead
  // of an escape. `kind` is left out for a bi-encoder, so reading back has to restore it from the
  // default for the manifests to compare equal.
  ModelManifest m = ModelManifest::nomic_v1_5();
  m.runnable = false;
  m.mrl_widths.clear();
  m.prefixes.query = "qüery ";
  ASSERT_TRUE(m.write(DbPath::from(dir.string())));
  const std::string text = slurp(dir / "model.json");
  EXPECT_NE(text.find("\"backend\": \"onnx\",\n  \"runnable\": false,\n  \"output\""), std::string::npos);
  EXPECT_NE(text.find("\"mrl_widths\": [],"), std::string::npos);
  EXPECT_NE(text.find("qüery"), std::string::npos);
  EXPECT_EQ(text.find("\"kind\""), std::string::npos);
  back = ModelManifest::read(DbPath::from(dir.string()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // A failed read names the full path of model.json and says whether opening or parsing went
  // wrong. Only the start is compared, as the rest comes from the system or the JSON parser.
  auto missing = ModelManifest::read(DbPath::from((dir / "nowhere").string()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(text_of(missing.error()).starts_with("reading " + (dir / "nowhere" / "model.json").string()));
  put(dir / "model.json", "{");
  auto bad = ModelManifest::read(DbPath::from(dir.string()));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(text_of(bad.error()).starts_with("parsing " + (dir / "model.json").string() + ": "));
  fs::remove_all(dir);
}

// The canonical bytes stand for what a model computes, so fields that don't affect that must leave
// them unchanged, and fields that do must alter them.
TEST(ModelManifest, CanonicalBytesAndWidths) {
  ModelManifest e = ModelManifest::nomic_v1_5();
  auto bytes = e.canonical_bytes();
  // Ends with the recipe item: an 8-byte zero count.
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_TRUE(std::all_of(bytes.end() - 8, bytes.end(), [](std::uint8_t b) { return b == 0; }));
  // Begins with the id's count and text.
  EXPECT_EQ(bytes[0], 21);
  // Strings are stored as an 8-byte little-endian count followed by their bytes. The id has 21
  // characters, so its text fills bytes 8 to 28.
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 29), "nomic-embed-text-v1.5");

  ModelManifest r = ModelManifest::gte_reranker_modernbert_base();
  auto rb = r.canonical_bytes();
  // A cross-encoder has its kind added as one more counted string at the very end: 13, then the 13
  // letters of `cross_encoder`. The bi-encoder above ends with the recipe item instead, so no kind
  // is written for it.
  std::vector<std::uint8_t> tail = {13, 0, 0, 0, 0, 0, 0, 0};
  for (char c : std::string("cross_encoder")) tail.push_back(static_cast<std::uint8_t>(c));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), rb.end() - tail.size()));

  // `source` and `runnable` stay out of the bytes, and an empty recipe string encodes like a
  // missing one, because both give a zero count. `output_name` does take part.
  ModelManifest changed = e;
  changed.source = "elsewhere";
  changed.runnable = false;
  EXPECT_EQ(changed.canonical_bytes(), bytes);
  changed.recipe_git_sha = "";
  EXPECT_EQ(changed.canonical_bytes(), bytes);
  changed.output_name = "x";
  EXPECT_NE(changed.canonical_bytes(), bytes);

  EXPECT_EQ(e.widths(), (std::vector<std::uint64_t>{64, 128, 256, 512, 768}));
  ModelManifest w = e;
  // widths() drops zero, duplicates and anything above dims, then adds dims itself and returns the
  // list in ascending order. With 768 dims, 1024 is too wide and 0 is dropped, which leaves 256
  // and 768. With dims set to 0 no listed width fits and only the 0 from dims remains.
  w.mrl_widths = {1024, 0, 256, 256};
  EXPECT_EQ(w.widths(), (std::vector<std::uint64_t>{256, 768}));
  w.dims = 0;
  EXPECT_EQ(w.widths(), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(e.query_prefix("cats"), "search_query: cats");
}

TEST(InstallState, ReadsWritesAndReplaces) {
  // temp_dir creates only the outer folder, so the first write_state has to create `a` and `b`
  // itself.
  fs::path home = temp_dir("state") / "a" / "b";
  install::State empty;
  ASSERT_TRUE(install::write_state(DbPath::from(home.string()), empty));
  EXPECT_EQ(slurp(home / "embeddings.json"),
            "{\n  \"runtime\": null,\n  \"models\": [],\n  \"residency\": null,\n  \"threads\": null,\n  \"device\": null\n}");
  struct Case {
    std::string text;
    bool reads;
  };
  // Missing fields take defaults, and both the state and the records inside it may be positional
  // arrays. A state array may stop early, as with three of its five elements, but six are too
  // many. The runtime record needs all five of its fields, so the object with four is refused, and
  // `models` may be absent but not null.
  const std::vector<Case> cases = {
      {"{}", true},
      {R"({"models":null})", false},
      {R"({"runtime":{"version":"1","archive":"a","library":"l","verified":true}})", false},
      {R"({"runtime":["1","a","l",true,false],"models":[["x","d","s",false]],"threads":3})", true},
      {R"(["r"])", false},
      {R"([null,[],"idle:5s"])", true},
      {R"([null,[],null,null,null,null])", false},
      {R"({"device":"cuda","device":"cpu"})", false},
      {R"({"threads":-1})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    put(home / "embeddings.json", c.text);
    EXPECT_EQ(install::read_state(DbPath::from(home.string())).has_value(), c.reads) << c.text;
  }
  install::State s;
  s.put_model({"a", "/a", "src", true});
  s.put_model({"b", "/b", "src", false});
  // Putting an id that is already there removes the old record and appends the new one. That
  // leaves b first and a second, so the new folder is found at index 1.
  s.put_model({"a", "/a2", "src", false});
  ASSERT_EQ(s.models.size(), 2u);
  EXPECT_EQ(s.models[1].dir, "/a2");
  EXPECT_EQ(s.model("a")->dir, "/a2");
  s.runtime = install::InstalledRuntime{"1.22.0", "x.tgz", "/lib", true, false};
  s.threads = 4;
  s.device = "cuda:1";
  ASSERT_TRUE(install::write_state(DbPath::from(home.string()), s));
  EXPECT_EQ(install::read_state(DbPath::from(home.string())), s);
  fs::remove_all(home.parent_path().parent_path());
}

// Another process's reader meets the old state or the new one, never an
// empty or half-written file, and no temporary file stays behind.
TEST(InstallState, ReplacedWholeWhileReadersRead) {
  fs::path home = temp_dir("replaced");
  const DbPath home_path = DbPath::from(home.string());
  install::State s;
  // Two hundred records make the file long enough for a reader to catch a rewrite done in place
  // partway through. The first write comes before the reader starts, so there is a complete file
  // from the first read on.
  for (int i = 0; i < 200; ++i) s.put_model({"m" + std::to_string(i), "/models/m", "source", true});
  ASSERT_TRUE(install::write_state(home_path, s));
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!install::read_state(home_path)) unreadable.fetch_add(1);
    }
  });
  for (int i = 0; i < 60; ++i) {
    s.threads = static_cast<std::uint64_t>(i + 1);
    ASSERT_TRUE(install::write_state(home_path, s));
  }
  // The flag has to be set before join, because the reader loops until it sees it and join would
  // otherwise wait for ever.
  done.store(true);
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  // One entry in the folder means only embeddings.json is left after 61 writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
  fs::remove_all(home);
}

// The platform's own place for an application's data under a home directory.
fs::path data_home_under(const fs::path& user_home) {
#if defined(__APPLE__)
  return user_home / "Library" / "Application Support" / "quorvandel";
#else
  return user_home / ".local" / "share" / "quorvandel";
#endif
}

TEST(Install, HomeAndModelLookups) {
  fs::path root = temp_dir("home");
  {
    // A blank override counts as unset, so the lookup moves on to the folder under HOME. The null
    // entry clears XDG_DATA_HOME, which would otherwise take part on platforms other than macOS.
    EnvScope env{{"QUORVANDEL_HOME", "   "}, {"XDG_DATA_HOME", nullptr}, {"HOME", root.c_str()}};
    EXPECT_EQ(install::home()->bytes(), data_home_under(root).string());
  }
#if !defined(__APPLE__)
  {
    // XDG_DATA_HOME names the data folder when it is absolute; a relative one is ignored.
    EnvScope env{{"QUORVANDEL_HOME", nullptr}, {"XDG_DATA_HOME", (root / "data").c_str()}, {"HOME", root.c_str()}};
    EXPECT_EQ(install::home()->bytes(), (root / "data" / "quorvandel").string());
  }
  {
    EnvScope env{{"QUORVANDEL_HOME", nullptr}, {"XDG_DATA_HOME", "data"}, {"HOME", root.c_str()}};
    EXPECT_EQ(install::home()->bytes(), data_home_under(root).string());
  }
#endif
  {
    // Without either variable the account's home directory decides; never the
    // working directory.
    EnvScope env{{"QUORVANDEL_HOME", nullptr}, {"XDG_DATA_HOME", nullptr}, {"HOME", nullptr}};
    auto h = install::home();
    // getpwuid returns a pointer to shared storage that a later call may overwrite, so home() runs
    // first and the entry is used straight away.
    const struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_TRUE(pw && pw->pw_dir);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->bytes(), data_home_under(pw->pw_dir).string());
  }
  fs::path a = root / "onnx";
  put(a / "tokenizer.json", "{}");
  put(a / "model.onnx", "");
  fs::path models = root / "qh" / "models";
  put(models / "gte-reranker-modernbert-base" / "tokenizer.json", "{}");
  // This is not a full manifest, and ModelManifest::parse would refuse it. The lookup needs only
  // `model_file` from it, to know which file must exist beside the tokenizer.
  put(models / "gte-reranker-modernbert-base" / "model.json", R"({"model_file":"other.onnx"})");
  {
    EnvScope env{{"QUORVANDEL_HOME", (root / "qh").c_str()}, {"QUORVANDEL_ONNX_DIR", a.c_str()},
                 {"QUORVANDEL_MODEL_ROOTS", nullptr}, {"HOME", root.c_str()}};
    // The single-folder variable answers for the first model but not for the reranker, although
    // that folder holds both files. The reranker is looked for under the home's `models` folder,
    // where it is refused until the file named by its model.json exists.
    EXPECT_EQ(install::model_dir("nomic-embed-text-v1.5")->bytes(), a.string());
    EXPECT_FALSE(install::model_dir("gte-reranker-modernbert-base"));
    put(models / "gte-reranker-modernbert-base" / "other.onnx", "");
    EXPECT_EQ(install::model_dir("gte-reranker-modernbert-base")->bytes(),
              (models / "gte-reranker-modernbert-base").string());
    // An unreadable model.json rules the folder out, even though other.onnx is still there.
    put(models / "gte-reranker-modernbert-base" / "model.json", "not json");
    EXPECT_FALSE(install::model_dir("gte-reranker-modernbert-base"));
  }
  fs::path r1 = root / "r1";
  put(r1 / "x" / "tokenizer.json", "{}");
  put(r1 / "x" / "model.onnx", "");
  put(root / ".cache" / "quorvandel-models" / "y" / "tokenizer.json", "{}");
  put(root / ".cache" / "quorvandel-models" / "y" / "model.onnx", "");
  put(root / "r2" / "z" / "tokenizer.json", "{}");
  put(root / "r2" / "z" / "model.onnx", "");
  {
    // Entries are separated by colons and trimmed, blank ones are skipped, and a leading `~/`
    // stands for HOME. The cache folder under HOME is searched as well as the listed roots, which
    // is why y is found without being named.
    std::string roots = "  " + r1.string() + " : :~/r2";
    EnvScope env{{"QUORVANDEL_HOME", (root / "qh").c_str()}, {"QUORVANDEL_ONNX_DIR", nullptr},
                 {"QUORVANDEL_MODEL_ROOTS", roots.c_str()}, {"HOME", root.c_str()}};
    EXPECT_EQ(install::model_dir("x")->bytes(), (r1 / "x").string());
    EXPECT_EQ(install::model_dir("y")->bytes(), (root / ".cache" / "quorvandel-models" / "y").string());
    EXPECT_EQ(install::model_dir("z")->bytes(), (root / "r2" / "z").string());
    EXPECT_FALSE(install::model_dir("w"));
  }
  fs::remove_all(root);
}

TEST(Install, ExpandHome) {
  struct Case {
    const char* home;
    const char* profile;
    const char* text;
    std::optional<std::string> want;
  };
  // HOME is tried before USERPROFILE, and a blank value counts as unset. Only a leading `~/` is
  // expanded, so a lone `~` and `~user/x` come back as they are. The result is empty only when an
  // expansion is needed and neither variable gives a folder.
  const Case cases[] = {
      {"/h", "/p", "~/models", "/h/models"},
      {nullptr, "/p", "~/models", "/p/models"},
      {" ", nullptr, "~/models", std::nullopt},
      {"/h", nullptr, "~", "~"},
      {"/h", nullptr, "~user/x", "~user/x"},
      {"/h", nullptr, "", ""},
      {"/h", nullptr, "/abs", "/abs"},
  };
  for (const Case& c : cases) {
    EnvScope env{{"HOME", c.home}, {"USERPROFILE", c.profile}};
    auto got = install::expand_home(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) { EXPECT_EQ(got->bytes(), *c.want) << c.text; }
  }
}

TEST(Install, RuntimeLibraryChoosesTheNewestVersion) {
  fs::path home = temp_dir("runtime");
  const char* real = QV_TEST_ORT_LIBRARY;
  // Links to the real library when the build names one that exists, and otherwise writes an empty
  // file. The choice depends on the folder name and on the file being there.
  auto lib_in = [&](const std::string& version) {
    fs::path lib = home / "runtime" / ("onnxruntime-" + version) / "lib" / install::kRuntimeLibraryName;
    fs::create_directories(lib.parent_path());
    if (real && fs::exists(real)) fs::create_symlink(real, lib);
    else put(lib, "");
    return lib;
  };
  // Versions compare as numbers, so 1.22.0 beats 1.9.0, which would win as text. 1.22 gives {1,
  // 22}, a prefix of {1, 22, 0}, and sorts below it. The 1.23.0 folder would be newest but has no
  // library in it, so it is passed over, as is the folder without a version.
  lib_in("1.9.0");
  fs::path chosen = lib_in("1.22.0");
  lib_in("1.22");
  fs::create_directories(home / "runtime" / "onnxruntime-1.23.0" / "lib");
  fs::create_directories(home / "runtime" / "onnxruntime-");
  {
    EnvScope env{{"QUORVANDEL_HOME", home.c_str()}, {"ORT_DYLIB_PATH", " "}};
    EXPECT_EQ(install::runtime_library()->bytes(), chosen.string());
  }
  {
    // An explicit path that doesn't exist is an error and doesn't fall back to the installed
    // runtime, while the blank value above counts as unset.
    EnvScope env{{"QUORVANDEL_HOME", home.c_str()}, {"ORT_DYLIB_PATH", (home / "missing.so").c_str()}};
    EXPECT_FALSE(install::runtime_library());
  }
  // Dots and hyphens both separate parts, and a part that isn't a number counts as 0, so `rc2`
  // becomes the last 0. A leading plus sign is accepted.
  EXPECT_EQ(install::version_numbers("1.22.0-rc2"), (std::vector<std::uint64_t>{1, 22, 0, 0}));
  EXPECT_EQ(install::version_numbers("x.+7"), (std::vector<std::uint64_t>{0, 7}));
  fs::remove_all(home);
}

TEST(Install, DeviceAndThreadParsers) {
  EXPECT_EQ(install::parse_device("  CUDA:1 ").value(), "cuda:1");
  EXPECT_EQ(install::parse_device("cpu").value(), "cpu");
  // The text is trimmed and lower-cased before it is checked, but spaces inside it are refused.
  // The error quotes the cleaned text, so `GPU` is reported as 'gpu'.
  for (const char* bad : {"cuda:", "cuda:x", "cuda: 1", "gpu"}) EXPECT_FALSE(install::parse_device(bad)) << bad;
  EXPECT_EQ(install::parse_device("GPU").error(),
            "the device must be cpu, cuda or cuda:N where N is a card number, not 'gpu'");
  EXPECT_EQ(install::parse_threads("+4").value(), 4u);
  EXPECT_EQ(install::parse_threads(" 8 ").value(), 8u);
  // The 25-digit number doesn't fit in 64 bits and must be refused, not wrapped.
  for (const char* bad : {"0", "-1", "+", "4 cores", "1234567890123456789012345"}) {
    EXPECT_FALSE(install::parse_threads(bad)) << bad;
  }
  EXPECT_EQ(install::parse_threads(" 0 ").error(), "the thread count must be a whole number of at least 1, not '0'");

  fs::path home = temp_dir("configured");
  install::State s;
  s.device = "cuda";
  // Zero is stored without complaint, since write_state doesn't check the range.
  // configured_threads ignores it later and reports the default.
  s.threads = 0;
  ASSERT_TRUE(install::write_state(DbPath::from(home.string()), s));
  {
    EnvScope env{{"QUORVANDEL_HOME", home.c_str()}, {"QUORVANDEL_EMBED_DEVICE", "gpu"}, {"QUORVANDEL_EMBED_THREADS", nullptr}};
    // Capture covers only configured_device, so the comparison below sees one warning. The bad
    // variable is reported and skipped, and the recorded `cuda` is used in its place.
    testing::internal::CaptureStderr();
    auto d = install::configured_device();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.device, "cuda");
    EXPECT_EQ(d.source, install::SettingSource::Recorded);
    EXPECT_EQ(err, "quorvandel: ignoring QUORVANDEL_EMBED_DEVICE: the device must be cpu, cuda or cuda:N where N is a "
                   "card number, not 'gpu'\n");
    auto t = install::configured_threads();
    EXPECT_FALSE(t.threads);
    EXPECT_EQ(t.source, install::SettingSource::Default);
    embed_onnx::OnnxOptions o;
    // With no usable configured count, the 3 set by the caller has to survive, while the recorded
    // device replaces the default one.
    o.threads = 3;
    auto configured = embed_onnx::OnnxOptions::with_configured_machine(o);
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->threads, 3u);
    EXPECT_TRUE(configured->device.is_cuda());
  }
  fs::remove_all(home);
}

TEST(OnnxOptions, FromManifestsAndParsers) {
  auto o = embed_onnx::OnnxOptions::for_model(ModelManifest::nomic_v1_5());
  // The default options and the bi-encoder's manifest must describe the same model, so a change to
  // one needs the same change in the other.
  EXPECT_EQ(o, embed_onnx::OnnxOptions{});
  auto r = embed_onnx::OnnxOptions::for_model(ModelManifest::gte_reranker_modernbert_base());
  EXPECT_EQ(r.dims, 1u);
  EXPECT_EQ(r.max_tokens, 1024u);
  EXPECT_EQ(r.pooling, model::Pooling::Cls);
  EXPECT_EQ(r.prefixes, model::Prefixes{});

  using embed_onnx::Device;
  EXPECT_EQ(Device::parse(" CPU ").value(), Device::cpu());
  EXPECT_EQ(Device::parse("Cuda").value(), Device::cuda(0));
  EXPECT_EQ(Device::parse("cuda:+2").value(), Device::cuda(2));
  // This parser takes signed ordinals, including negative ones, and leaves it to others to judge
  // whether such a card exists. A plain `cuda` means card 0.
  EXPECT_EQ(Device::parse("cuda:-1").value(), Device::cuda(-1));
  EXPECT_EQ(Device::parse("cuda").value().label(), "cuda:0");
  // 2147483648 is one above the largest 32-bit signed value. The message quotes only what follows
  // the colon, so substr(5) cuts off `cuda:`, and for the first case nothing is left before the
  // words.
  for (const char* bad : {"cuda:", "cuda:x", "cuda:2147483648"}) {
    auto d = Device::parse(bad);
    ASSERT_FALSE(d);
    EXPECT_TRUE(text_of(d.error()).starts_with(std::string(bad).substr(5) + " is not a card ordinal")) << bad;
  }
  EXPECT_EQ(text_of(Device::parse("gpu").error()), "unknown device gpu, expected cpu, cuda or cuda:N");
  EXPECT_EQ(text_of(Device::parse("").error()), "unknown device , expected cpu, cuda or cuda:N");

  using embed_onnx::Optimization;
  EXPECT_EQ(embed_onnx::parse_optimization("ALL").value(), Optimization::All);
  EXPECT_EQ(embed_onnx::parse_optimization(" level2 ").value(), Optimization::Extended);
  EXPECT_EQ(embed_onnx::parse_optimization("none").value(), Optimization::Disable);
  EXPECT_EQ(text_of(embed_onnx::parse_optimization("max").error()),
            "unknown optimization level max, expected disable, basic, extended or all");
}

TEST(Batches, PlansByLengthAndBudget) {
  using embed_onnx::Plan;
  using embed_onnx::plan_batches;
  std::vector<std::uint64_t> a = {5, 3, 5, 1};
  // Indices are sorted by length, with ties in input order: 3 (length 1), 1 (length 3), then 0 and
  // 2 (length 5 each). They are then cut into batches of two.
  EXPECT_EQ(plan_batches(a, 2, 1000000), (Plan{{3, 1}, {0, 2}}));
  std::vector<std::uint64_t> forty(40, 10);
  auto p = plan_batches(forty, 16, 24000000);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].size(), 8u);
  std::vector<std::uint64_t> big = {3000, 3000, 3000};
  // A batch costs its rows times the square of its longest length. Two rows of 3000 cost 18
  // million and fit in 24 million, while a third would make 27 million, so it starts a new batch.
  // In the next case six rows of 1900 cost 21.66 million and seven would cost 25.27 million.
  EXPECT_EQ(plan_batches(big, 16, 24000000), (Plan{{0, 1}, {2}}));
  std::vector<std::uint64_t> nineteen(7, 1900);
  EXPECT_EQ(plan_batches(nineteen, 16, 24000000)[0].size(), 6u);
  // A batch size of 0 acts as 1, which gives one batch for each of the four texts.
  EXPECT_EQ(plan_batches(a, 0, 1000000).size(), 4u);
  EXPECT_TRUE(plan_batches({}, 16, 1).empty());
  // The square of 2^40 is 2^80, beyond 64 bits. Wrapped arithmetic would give 0 and put both texts
  // in one batch. Each gets its own instead, because a text over the budget still has to be run.
  std::vector<std::uint64_t> huge = {std::uint64_t{1} << 40, std::uint64_t{1} << 40};
  EXPECT_EQ(plan_batches(huge, 16, 24000000).size(), 2u);
}

TEST(Batches, BuildsTheDeclaredInputs) {
  using ort::DeclaredInput;
  auto in = [](std::string name, std::vector<std::int64_t> shape = {-1, -1}, bool tensor = true) {
    return DeclaredInput{std::move(name), tensor, kElementInt64, std::move(shape)};
  };
  std::vector<std::int64_t> mask = {1, 1, 0, 1, 1, 1};
  // Two rows of three tokens, with the last token of the first row masked out as padding. Only the
  // declared inputs differ between calls.
  auto build = [&](std::vector<DeclaredInput> d) {
    return embed_onnx::build_inputs(d, 2, 3, {1, 2, 0, 3, 4, 5}, mask, {0, 0, 0, 0, 0, 0});
  };
  auto ok = build({in("input_ids"), in("attention_mask"), in("position_ids"), in("attention_mask")});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 4u);
  // Tensors come back in the declared order, so index 2 is position_ids. Positions count 0, 1, 2
  // in each row and don't look at the mask. Declaring attention_mask twice is allowed, unlike the
  // two inputs refused below.
  EXPECT_EQ(std::get<Int64Tensor>((*ok)[2].tensor).data, (std::vector<std::int64_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(std::get<Int64Tensor>((*ok)[0].tensor).shape, (std::vector<std::int64_t>{2, 3}));
  auto past = build({in("input_ids"), in("past_key_values.0.key", {-1, 8, -1, 64})});
  ASSERT_TRUE(past);
  // The past tensor is empty: its first dimension becomes the row count, its third becomes 0, and
  // the fixed 8 and 64 are kept. The head dimensions can't be derived from the batch, so a dynamic
  // one is refused below.
  EXPECT_EQ(std::get<FloatTensor>((*past)[1].tensor).shape, (std::vector<std::int64_t>{2, 8, 0, 64}));

  struct Case {
    std::vector<DeclaredInput> declared;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{in("input_ids"), in("input_ids")}, "input_ids was declared twice"},
      {{in("input_ids"), in("token_type_ids"), in("token_type_ids")}, "token_type_ids was declared twice"},
      {{in("input_ids"), in("past_key_values.0.key", {-1, -1, -1, 64})},
       "building the empty past-key-value tensor past_key_values.0.key: past_key_values.0.key leaves dimension 1 "
       "dynamic, so there is no way to know how wide the model's attention heads are"},
      {{in("input_ids"), in("past_key_values.0.key", {-1, 8, -1})},
       "building the empty past-key-value tensor past_key_values.0.key: past_key_values.0.key has 3 dimensions; a "
       "past-key-value tensor has four"},
      {{in("input_ids"), in("past_key_values.1", {}, false)},
       "building the empty past-key-value tensor past_key_values.1: past_key_values.1 is not a tensor"},
      {{in("pixel_values")},
       "the export declares an input this embedder does not know how to fill: pixel_values. Re-export it for feature "
       "extraction, or teach build_inputs what it means - guessing at a tensor the model will read is how an arm "
       "silently embeds noise"},
      {{in("attention_mask"), in("token_type_ids")},
       R"(the export declares no input_ids; its inputs are ["attention_mask", "token_type_ids"])"},
  };
  for (const Case& c : cases) {
    auto r = build(c.declared);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(text_of(r.error()), c.message);
  }
}

}  // namespace
}  // namespace qv::models
