/*
 * Locates the install home, the runtime library and the model directories, and reads and writes
 * the JSON state file kept in that home. Lookups go from the most explicit source to the least:
 * environment variables first, then the recorded state or the install home, then a scan or a
 * default. Nothing is cached, so each query reads the environment and files afresh. A state file
 * that cannot be read counts as no state, while write_state reports its failures.
 */
#include "models/install/install.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "models/error.h"
#include "models/model/environment.h"
#include "models/model/json_record.h"
#include "models/model/manifest.h"
#include "models/model/text_file.h"
#include "vfs/os.h"

namespace qv::models::install {

using model::env_setting;
using model::JsonNode;
using model::JsonRecord;

namespace {

// The readers address fields by their position in these arrays, so index 3 of kStateFields is
// "threads". Reordering an array means changing the matching indices, and the key names must agree
// with those written by to_json.
constexpr std::array<std::string_view, 5> kStateFields = {"runtime", "models", "residency", "threads", "device"};
constexpr std::array<std::string_view, 5> kRuntimeFields = {"version", "archive", "library", "verified", "gpu"};
constexpr std::array<std::string_view, 4> kModelFields = {"id", "dir", "source", "verified"};

Result<InstalledRuntime> read_runtime(const JsonNode& node) {
  QV_TRY(JsonRecord r, JsonRecord::open(node, kRuntimeFields, 5, "struct InstalledRuntime with 5 elements"));
  InstalledRuntime rt;
  QV_TRY(rt.version, r.string(0));
  QV_TRY(rt.archive, r.string(1));
  QV_TRY(rt.library, r.string(2));
  QV_TRY(rt.verified, r.boolean(3));
  QV_TRY(rt.gpu, r.boolean(4));
  return rt;
}

Result<InstalledModel> read_model(const JsonNode& node) {
  QV_TRY(JsonRecord r, JsonRecord::open(node, kModelFields, 4, "struct InstalledModel with 4 elements"));
  InstalledModel m;
  QV_TRY(m.id, r.string(0));
  QV_TRY(m.dir, r.string(1));
  QV_TRY(m.source, r.string(2));
  QV_TRY(m.verified, r.boolean(3));
  return m;
}

// An absent value is written as null, so its key is still present in the file.
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

DbPath home_under(std::string_view user_home) {
#if defined(__APPLE__)
  return DbPath::from(user_home).join("Library").join("Application Support").join("quorvandel");
#else
  return DbPath::from(user_home).join(".local").join("share").join("quorvandel");
#endif
}

// The fallback for when HOME is not set. getpwuid_r returns 0 with a null result for an unknown
// user, so both are tested. The entry's strings live in the local buffer, which is why the
// directory is copied before returning.
std::optional<std::string> account_home() {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || model::is_blank(found->pw_dir)) return std::nullopt;
  return std::string(found->pw_dir);
}

// "a" < "a.b": element by element, then the longer list.
bool version_greater(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  // The arguments are swapped: a is greater when b sorts before it. 1.22.0 beats 1.9.3 because 22
  // > 9, and equal versions give false.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

void ignoring(const char* name, const std::string& why) {
  std::fprintf(stderr, "quorvandel: ignoring %s: %s\n", name, why.c_str());
}

}  // namespace

std::string_view source_text(SettingSource s) {
  switch (s) {
    case SettingSource::Environment: return "environment variable";
    case SettingSource::Recorded: return "recorded by setup-embeddings";
    case SettingSource::Default: return "default";
  }
  return "default";
}

// The pointer refers into the models vector, so put_model or any other change to that vector can
// leave it dangling.
const InstalledModel* State::model(std::string_view id) const {
  for (const InstalledModel& m : models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Replaces by id: older records with the same id go and the new one is added at the end. Taking
// the record by value keeps it intact even when the caller passes an element of models.
void State::put_model(InstalledModel record) {
  std::erase_if(models, [&](const InstalledModel& m) { return m.id == record.id; });
  models.push_back(std::move(record));
}

// A runtime that is absent or null reads as none, but a models value that is not an array is an
// error. One bad model record fails the whole parse, so a caller never gets a partial list.
Result<State> State::parse(std::string_view text) {
  QV_TRY(JsonNode tree, retrieval::persist::parse_json(text));
  QV_TRY(JsonRecord r, JsonRecord::open(tree, kStateFields, 0, "struct State"));
  State s;
  if (const JsonNode* rt = r.get(0); rt && rt->kind != JsonNode::Kind::Null) {
    QV_TRY(s.runtime, read_runtime(*rt));
  }
  if (const JsonNode* models = r.get(1)) {
    if (models->kind != JsonNode::Kind::Array) {
      return fail(error("invalid type: " + models->describe() + ", expected a sequence"));
    }
    for (const JsonNode& m : models->items) {
      QV_TRY(InstalledModel record, read_model(m));
      s.models.push_back(std::move(record));
    }
  }
  QV_TRY(s.residency, r.nullable_string(2));
  QV_TRY(s.threads, r.nullable_u64(3));
  QV_TRY(s.device, r.nullable_string(4));
  return s;
}

Result<std::string> State::to_json() const {
  using J = nlohmann::ordered_json;
  // dump throws on strings that are not valid UTF-8, and the catch turns that into an ordinary
  // failure. The ordered type keeps the keys in the sequence they are assigned here.
  try {
    J j = J::object();
    if (runtime) {
      j["runtime"] = J{{"version", runtime->version},
                       {"archive", runtime->archive},
                       {"library", runtime->library},
                       {"verified", runtime->verified},
                       {"gpu", runtime->gpu}};
    } else {
      j["runtime"] = nullptr;
    }
    j["models"] = J::array();
    for (const InstalledModel& m : models) {
      j["models"].push_back(J{{"id", m.id}, {"dir", m.dir}, {"source", m.source}, {"verified", m.verified}});
    }
    j["residency"] = nullable(residency);
    j["threads"] = nullable(threads);
    j["device"] = nullable(device);
    return j.dump(2);
  } catch (const std::exception& e) {
    return fail(invalid_data(e.what()));
  }
}

std::optional<DbPath> home() {
  // This variable names the home itself, so nothing is appended. XDG_DATA_HOME names a parent:
  // /data gives /data/quorvandel.
  if (auto h = env_setting("QUORVANDEL_HOME")) return DbPath::from(*h);
#if !defined(__APPLE__)
  // A relative XDG_DATA_HOME is to be ignored, as the base-directory rules say.
  if (auto data = env_setting("XDG_DATA_HOME"); data && data->starts_with('/'))
    return DbPath::from(*data).join("quorvandel");
#endif
  if (auto h = env_setting("HOME")) return home_under(*h);
  if (auto h = account_home()) return home_under(*h);
  return std::nullopt;
}

DbPath state_path(const DbPath& home) { return home.join("embeddings.json"); }
DbPath models_root(const DbPath& home) { return home.join("models"); }
DbPath runtime_root(const DbPath& home) { return home.join("runtime"); }
DbPath downloads_dir(const DbPath& home) { return home.join("downloads"); }
// Version 1.22.0 gives runtime/onnxruntime-1.22.0 under the home. runtime_library scans for the
// same prefix, so the two must change together.
DbPath runtime_dir(const DbPath& home, std::string_view version) {
  return runtime_root(home).join("onnxruntime-" + std::string(version));
}

// A missing file, an unreadable one and malformed JSON all give the same empty result, so callers
// cannot tell them apart.
std::optional<State> read_state(const DbPath& home) {
  auto text = model::read_text_file(state_path(home));
  if (!text) return std::nullopt;
  auto state = State::parse(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::optional<State> read_configured_state() {
  auto h = home();
  if (!h) return std::nullopt;
  return read_state(*h);
}

Result<void> write_state(const DbPath& home, const State& state) {
  OsVfs vfs;
  if (auto c = vfs.create_directory(home, true); !c) return fail(from_vfs(c.error()));
  // The text is built before the file is touched, so a state that cannot be serialized leaves the
  // old file as it was.
  QV_TRY(std::string text, state.to_json());
  return model::write_text_file(state_path(home), text);
}

Result<void> write_state(const State& state) {
  auto h = home();
  if (!h) return fail(error("no install home: neither QUORVANDEL_HOME nor a home directory is known"));
  return write_state(*h, state);
}

bool complete_model(const DbPath& directory) {
  if (!model::path_exists(directory.join("tokenizer.json"))) return false;
  std::string file = model::default_model_file();
  if (auto text = model::read_text_file(directory.join("model.json"))) {
    if (auto tree = retrieval::persist::parse_json(*text); tree && tree->kind == JsonNode::Kind::Object) {
      for (std::size_t i = 0; i < tree->keys.size(); ++i) {
        if (tree->keys[i] == "model_file" && tree->items[i].kind == JsonNode::Kind::String) {
          file = tree->items[i].text;
          break;
        }
      }
    }
  }
  return model::path_exists(directory.join(file));
}

// Expands a leading "~/" and nothing else: "~/a/b" becomes a/b under the home directory, while "~"
// alone or "~user/a" is taken as written. The result is empty only when expansion is needed and
// neither variable is set.
std::optional<DbPath> expand_home(std::string_view text) {
  if (text.starts_with("~/")) {
    std::optional<std::string> base = env_setting("HOME");
    if (!base) base = env_setting("USERPROFILE");
    if (!base) return std::nullopt;
    return DbPath::from(*base).join(text.substr(2));
  }
  return DbPath::from(text);
}

// Tries QUORVANDEL_ONNX_DIR, the install home, the listed roots and then the cache directory, and
// returns the first complete match. An incomplete directory is passed over and the search goes on.
std::optional<DbPath> model_dir(std::string_view name) {
  if (auto dir = env_setting("QUORVANDEL_ONNX_DIR")) {
    DbPath d = DbPath::from(*dir);
    auto manifest = model::ModelManifest::read(d);
    // The manifest's id decides whether the directory holds the wanted model. Without a readable
    // manifest it answers to this one name.
    bool named = manifest ? manifest->id == name : name == "nomic-embed-text-v1.5";
    if (named && complete_model(d)) return d;
  }
  if (auto h = home()) {
    DbPath d = models_root(*h).join(name);
    if (complete_model(d)) return d;
  }
  std::vector<DbPath> roots;
  if (auto list = env_setting("QUORVANDEL_MODEL_ROOTS")) {
    std::string_view rest = *list;
    while (true) {
      std::size_t colon = rest.find(':');
      // On the last piece colon is npos and substr takes all that is left. Empty pieces are
      // skipped, so "/a::/b" gives the two roots /a and /b.
      std::string_view piece = model::trim(rest.substr(0, colon));
      if (!piece.empty()) {
        if (auto p = expand_home(piece)) roots.push_back(*p);
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Added last, so that a listed root with the same model wins.
  if (auto cache = expand_home("~/.cache/quorvandel-models")) roots.push_back(*cache);
  for (const DbPath& root : roots) {
    DbPath d = root.join(name);
    if (complete_model(d)) return d;
  }
  return std::nullopt;
}

// Splits at dots and hyphens: "1.22.0" gives 1, 22, 0. A piece that does not parse as a number
// counts as 0, which keeps the later pieces in their positions. There is at least one element,
// even for empty text.
std::vector<std::uint64_t> version_numbers(std::string_view version) {
  std::vector<std::uint64_t> out;
  while (true) {
    std::size_t cut = version.find_first_of(".-");
    out.push_back(model::parse_unsigned(version.substr(0, cut)).value_or(0));
    if (cut == std::string_view::npos) break;
    version.remove_prefix(cut + 1);
  }
  return out;
}

std::optional<DbPath> runtime_library() {
  if (auto path = env_setting("ORT_DYLIB_PATH")) {
    DbPath p = DbPath::from(*path);
    if (model::path_exists(p)) return p;
    // A set variable that points nowhere ends the search, so an explicit choice is not silently
    // replaced by another library.
    return std::nullopt;
  }
  auto h = home();
  if (!h) return std::nullopt;
  // The recorded library is preferred over a newer one on disk. If its file is gone, the scan
  // below takes over.
  if (auto state = read_state(*h); state && state->runtime) {
    DbPath lib = DbPath::from(state->runtime->library);
    if (model::path_exists(lib)) return lib;
  }
  OsVfs vfs;
  DbPath root = runtime_root(*h);
  auto entries = vfs.list_directory(root);
  if (!entries) return std::nullopt;
  std::optional<DbPath> kept;
  std::vector<std::uint64_t> kept_version;
  for (const DirectoryEntry& e : *entries) {
    std::string name = DbPath::from(e.name).display();
    // 12 is the length of "onnxruntime-", and the same number cuts the version out of the name
    // below.
    if (name.size() < 12 || !name.starts_with("onnxruntime-")) continue;
    DbPath candidate = root.join(e.name).join("lib").join(std::string(kRuntimeLibraryName));
    // Tested before the versions are compared, so a newer directory without its library cannot
    // displace an older one that has it.
    if (!model::path_exists(candidate)) continue;
    std::vector<std::uint64_t> v = version_numbers(std::string_view(name).substr(12));
    // The comparison is strict, so of two equal versions the first one listed is kept.
    if (!kept || version_greater(v, kept_version)) {
      kept = candidate;
      kept_version = std::move(v);
    }
  }
  return kept;
}

// Returns the normalized text: " CUDA:1 " becomes "cuda:1". The error carries the same trimmed,
// lowercase form.
std::expected<std::string, std::string> parse_device(std::string_view text) {
  std::string t = model::ascii_lower(model::trim(text));
  bool ok = t == "cpu" || t == "cuda";
  // The length test rejects a bare "cuda:", in which the digit search would find nothing wrong.
  if (!ok && t.starts_with("cuda:") && t.size() > 5) {
    ok = t.find_first_not_of("0123456789", 5) == std::string::npos;
  }
  if (ok) return t;
  return std::unexpected("the device must be cpu, cuda or cuda:N where N is a card number, not '" + t + "'");
}

std::expected<std::uint64_t, std::string> parse_threads(std::string_view text) {
  std::string_view t = model::trim(text);
  auto v = model::parse_unsigned(t);
  if (v && *v > 0) return *v;
  return std::unexpected("the thread count must be a whole number of at least 1, not '" + std::string(t) + "'");
}

// An invalid environment value is reported on stderr and then treated as unset. An invalid
// recorded value is passed over without a message, leaving "cpu".
DeviceSetting configured_device() {
  if (auto v = env_setting("QUORVANDEL_EMBED_DEVICE")) {
    auto d = parse_device(*v);
    if (d) return {*d, SettingSource::Environment};
    ignoring("QUORVANDEL_EMBED_DEVICE", d.error());
  }
  if (auto state = read_configured_state(); state && state->device) {
    if (auto d = parse_device(*state->device)) return {*d, SettingSource::Recorded};
  }
  return {"cpu", SettingSource::Default};
}

ThreadsSetting configured_threads() {
  if (auto v = env_setting("QUORVANDEL_EMBED_THREADS")) {
    auto t = parse_threads(*v);
    if (t) return {*t, SettingSource::Environment};
    ignoring("QUORVANDEL_EMBED_THREADS", t.error());
  }
  // A recorded 0 is treated as not set, in line with parse_threads, which refuses 0. The default
  // carries no number at all, so callers must handle an empty value.
  if (auto state = read_configured_state(); state && state->threads && *state->threads != 0) {
    return {*state->threads, SettingSource::Recorded};
  }
  return {std::nullopt, SettingSource::Default};
}

}  // namespace qv::models::install
