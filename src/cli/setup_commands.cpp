// setup-embeddings: the settings it records, the report of what is installed,
// and the installation of the runtime, the embedding model and the reranker.
#include <filesystem>

#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/setup/install_models.h"
#include "cli/setup/install_runtime.h"
#include "cli/setup/setup_reports.h"
#include "cli/shell.h"
#include "cli/text.h"
#include "models/error.h"
#include "models/install/install.h"
#include "models/residency/residency.h"
#include "remote/text_numbers.h"

namespace qv::cli {

namespace {

namespace install = models::install;
using models::residency::Residency;

constexpr std::string_view kCommand = "setup-embeddings";
constexpr std::string_view kModelName = "nomic-embed-text-v1.5";
constexpr std::string_view kRerankerName = "gte-reranker-modernbert-base";

// A value of another type counts as not given: the result is null both when the argument is absent
// and when its tag differs. One null check is therefore enough before the matching accessor is
// used.
const Json* argument_of(const Arguments& arguments, std::string_view name, Json::Tag tag) {
  const Json* value = argument(arguments, name);
  return value != nullptr && value->tag() == tag ? value : nullptr;
}

// What the argument phase worked out.
struct SetupRequest {
  std::string root;
  // Empty when no component was named, which leads to the report instead of an installation.
  std::string component;
  // Residency, threads and device are set only when given, so an unset one leaves the recorded
  // setting as it is.
  std::optional<Residency> residency;
  std::optional<std::uint64_t> threads;
  std::optional<std::string> device;
  bool status = false;
};

// The first refusal ends the command before report or install_components runs, so a bad value here
// leaves the recorded state untouched.
std::expected<SetupRequest, CommandError> read_request(Shell& shell, const Arguments& arguments) {
  SetupRequest request;
  if (const Json* dir = argument_of(arguments, "dir", Json::Tag::Text)) {
    // The resolved path, not the text given, is the install root from here on.
    auto resolved = confine_path(shell.root, dir->as_text());
    if (!resolved) return std::unexpected(resolved.error());
    request.root = *resolved;
  } else {
    const std::optional<DbPath> home = install::home();
    if (!home) return std::unexpected(setup::install_error("no home directory is known for the install root; pass --dir"));
    // The installers write by direct file calls: under --root the home must lie inside it too.
    auto resolved = confine_path(shell.root, home->display());
    if (!resolved) return std::unexpected(resolved.error());
    request.root = *resolved;
  }
  if (const Json* component = argument_of(arguments, "component", Json::Tag::Text)) {
    // A component of white space alone is trimmed to empty, so it asks for the report too.
    request.component = std::string(remote::trim_white_space(component->as_text()));
  }
  if (const Json* residency = argument_of(arguments, "residency", Json::Tag::Text)) {
    auto parsed = Residency::parse(residency->as_text());
    if (!parsed) return std::unexpected(setup::install_error(std::string(parsed.error().message())));
    request.residency = *parsed;
  }
  // No tag is asked for: whole_number decides which values count, and one it does not accept
  // leaves threads unset.
  if (const Json* threads = argument(arguments, "threads")) {
    if (const std::optional<std::int64_t> whole = whole_number(*threads)) {
      // The number goes back into text because parse_threads reads text; its rules and its message
      // then apply here as well.
      auto parsed = install::parse_threads(std::to_string(*whole));
      if (!parsed) return std::unexpected(setup::install_error(parsed.error()));
      request.threads = *parsed;
    }
  }
  if (const Json* device = argument_of(arguments, "device", Json::Tag::Text)) {
    auto parsed = install::parse_device(device->as_text());
    if (!parsed) return std::unexpected(setup::install_error(parsed.error()));
    request.device = *parsed;
  }
  const Json* status = argument_of(arguments, "status", Json::Tag::Bool);
  request.status = status != nullptr && status->as_bool();
  return request;
}

// When read_state yields nothing an empty state stands in, so callers need no separate path for a
// first run.
install::State state_at(const std::string& root) {
  return install::read_state(DbPath::from(root)).value_or(install::State{});
}

std::expected<void, CommandError> write_state_at(const std::string& root, const install::State& state) {
  auto written = install::write_state(DbPath::from(root), state);
  if (!written) return std::unexpected(setup::state_write_error(std::string(models::text_of(written.error()))));
  return {};
}

std::string residency_description(const Residency& residency) {
  switch (residency.kind) {
    case Residency::Kind::Resident:
      return "  loaded on first use and kept, which is about 1.9 GB held and 12 to 36 ms a query";
    case Residency::Kind::OnDemand:
      return "  loaded per call and dropped, which is nothing held and about 0.8 s a query";
    case Residency::Kind::Idle: break;
  }
  // Idle leaves the switch and ends here, as its text carries a number: 300 idle seconds give
  // "dropped after 300s idle".
  return "  loaded on use and dropped after " + std::to_string(residency.idle_seconds) +
         "s idle: the first query in a burst pays about 0.8 s and the rest pay 12 to 36 ms";
}

Json optional_model_json(const install::State& state, std::string_view id) {
  const install::InstalledModel* model = state.model(id);
  return model != nullptr ? setup::model_status_json(*model) : Json::null();
}

// Settings given along with a report are recorded first and then reported. Without any, this
// function writes nothing.
CommandResult report(const SetupRequest& request) {
  if (request.residency || request.threads || request.device) {
    // The state is read, changed and written back whole, so settings not named in this call keep
    // their recorded values.
    install::State state = state_at(request.root);
    if (request.residency) state.residency = request.residency->label();
    if (request.threads) state.threads = *request.threads;
    if (request.device) state.device = *request.device;
    if (auto written = write_state_at(request.root, state); !written) return std::unexpected(written.error());
  }
  // Read again after the write, so the report shows what is on record and not merely what was
  // asked for.
  const install::State state = state_at(request.root);
  // The state above belongs to the request's root, but the lookups from here to the device are not
  // given that root. Do not assume that both describe the same folder.
  const std::optional<DbPath> library = install::runtime_library();
  const std::optional<DbPath> model = install::model_dir(kModelName);
  const std::optional<DbPath> reranker = install::model_dir(kRerankerName);
  const Residency residency = Residency::configured();
  const install::ThreadsSetting threads = install::configured_threads();
  const install::DeviceSetting device = install::configured_device();
  std::vector<std::string> lines;
  lines.push_back("Install root: " + request.root);
  if (!library) {
    lines.push_back("ONNX Runtime: not installed. Run: quorvandel setup-embeddings runtime");
  } else {
    // A library can be found with no runtime on record. The version is then printed as unknown and
    // the digest note is left out, since only a record tells whether the digest was checked.
    const std::string version = state.runtime ? state.runtime->version : "unknown version";
    const std::string note = state.runtime && !state.runtime->verified ? "  (digest not pinned in this build)" : "";
    lines.push_back("ONNX Runtime: " + library->display() + " (" + version + ")" + note);
  }
  lines.push_back(model ? std::string(kModelName) + ": " + model->display()
                        : std::string(kModelName) + ": not installed. Run: quorvandel setup-embeddings model");
  lines.push_back("Residency profile: " + residency.label());
  lines.push_back(residency_description(residency));
  // With no thread count configured, the text names the runtime's own choice and the JSON field
  // below carries null.
  lines.push_back("Threads: " + (threads.threads ? std::to_string(*threads.threads) : "ONNX Runtime's own choice") +
                  " (" + std::string(install::source_text(threads.source)) +
                  "). QUORVANDEL_EMBED_THREADS overrides it for one process");
  lines.push_back("Device: " + device.device + " (" + std::string(install::source_text(device.source)) +
                  "). QUORVANDEL_EMBED_DEVICE overrides it for one process");
  lines.push_back(reranker ? std::string(kRerankerName) + ": " + reranker->display()
                           : std::string(kRerankerName) +
                                 ": not installed. Run: quorvandel setup-embeddings reranker (about 600 MB, needed "
                                 "only for rerank() and a search that names question)");
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
  // Only the bare command gets the hint; asking for the status, or naming a component, leaves it
  // out.
  if (request.component.empty() && !request.status) {
    text += "\n\nTo install what is missing, naming what you want so a 620 MB download is never a surprise:\n"
            "  quorvandel setup-embeddings all";
  }
  // The ready field needs the runtime library and the embedding model. The reranker is optional
  // and has its own field, so its absence does not make ready false.
  return CommandOutput::make(std::string(kCommand), std::move(text))
      .with_field("root", Json::text(request.root))
      .with_field("ready", Json::boolean(library.has_value() && model.has_value()))
      .with_field("residency", Json::text(residency.label()))
      .with_field("threads", setup::setting_json(threads.threads ? std::optional<std::string>(std::to_string(*threads.threads))
                                                                 : std::nullopt,
                                                 threads.source))
      .with_field("device", setup::setting_json(device.device, device.source))
      .with_field("runtime", state.runtime ? setup::runtime_status_json(*state.runtime) : Json::null())
      .with_field("model", optional_model_json(state, kModelName))
      .with_field("reranker_installed", Json::boolean(reranker.has_value()))
      .with_field("reranker", optional_model_json(state, kRerankerName));
}

// All stands for the runtime and the embedding model. The reranker is installed only when it is
// named.
enum class Component : std::uint8_t { All, Runtime, Model, Reranker };

// The words are compared as lower case, so the caller folds the text first: "Runtime" arrives here
// as "runtime".
std::optional<Component> component_of(std::string_view word) {
  if (word == "all" || word == "both") return Component::All;
  if (word == "runtime" || word == "onnx" || word == "onnxruntime") return Component::Runtime;
  if (word == "model" || word == "weights" || word == "embeddings") return Component::Model;
  if (word == "reranker" || word == "rerank" || word == "cross-encoder") return Component::Reranker;
  return std::nullopt;
}

// Each installer's result goes into one state in memory, which is written once after the last of
// them. An error on the way returns before that write.
CommandResult install_components(Shell& shell, const Arguments& arguments, const SetupRequest& request) {
  const std::string word = remote::ascii_lower(request.component);
  const std::optional<Component> component = component_of(word);
  if (!component) {
    return std::unexpected(setup::install_error("'" + word + "' is not a component. Use all, runtime, model or reranker."));
  }
  const Json* version_arg = argument_of(arguments, "onnxruntime-version", Json::Tag::Text);
  const std::string version = version_arg != nullptr ? version_arg->as_text() : std::string(setup::kPinnedRuntimeVersion);
  const Json* gpu_arg = argument_of(arguments, "gpu", Json::Tag::Bool);
  const Json* force_arg = argument_of(arguments, "force", Json::Tag::Bool);
  const bool gpu = gpu_arg != nullptr && gpu_arg->as_bool();
  const bool force = force_arg != nullptr && force_arg->as_bool();
  std::optional<std::string> folder;
  if (const Json* from = argument_of(arguments, "from", Json::Tag::Text)) {
    // Only the runtime on its own refuses a folder. With all, the folder serves the model, and
    // install_runtime is not given it.
    if (*component == Component::Runtime) {
      return std::unexpected(setup::install_error(
          "--from installs the model or the reranker from a folder; the runtime is downloaded. Use "
          "'setup-embeddings model --from <folder>', or leave out --from."));
    }
    auto resolved = confine_path(shell.root, from->as_text());
    if (!resolved) return std::unexpected(resolved.error());
    folder = *resolved;
  }
  // Starting from the recorded state keeps the other components on record: installing the reranker
  // leaves the runtime's entry as it was.
  install::State state = state_at(request.root);
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, Json>> fields;
  if (*component == Component::All || *component == Component::Runtime) {
    // keep_existing is the opposite of --force, so a runtime already installed may be kept unless
    // the user forces a new one.
    auto runtime = setup::install_runtime(request.root, version, gpu, !force, setup::RuntimeSource::build());
    if (!runtime) return std::unexpected(runtime.error());
    lines.push_back("ONNX Runtime " + runtime->version + " -> " + runtime->library +
                    (runtime->verified ? "" : "  (digest not pinned in this build)"));
    fields.emplace_back("runtime", setup::runtime_status_json(*runtime));
    state.runtime = *runtime;
  }
  // Shared by the embedding model and the reranker, adding to the lines, fields and state above by
  // reference. The model is moved into the state last, because the line and the JSON still read
  // from it.
  const auto install_model = [&](const setup::ModelSpec& spec, std::string field) -> std::expected<void, CommandError> {
    auto model = setup::install_models(request.root, spec, force, folder);
    if (!model) return std::unexpected(model.error());
    lines.push_back(model->id + " -> " + model->dir);
    fields.emplace_back(std::move(field), setup::model_status_json(*model));
    state.put_model(std::move(*model));
    return {};
  };
  if (*component == Component::All || *component == Component::Model) {
    if (auto done = install_model(setup::ModelSpec::nomic(), "model"); !done) return std::unexpected(done.error());
  }
  if (*component == Component::Reranker) {
    if (auto done = install_model(setup::ModelSpec::reranker(), "reranker"); !done) return std::unexpected(done.error());
  }
  // Settings given with an installation are recorded in the same write as the components.
  if (request.residency) {
    state.residency = request.residency->label();
    lines.push_back("residency profile: " + *state.residency);
  }
  if (request.threads) state.threads = *request.threads;
  if (request.device) state.device = *request.device;
  if (request.threads) lines.push_back("threads: " + std::to_string(*request.threads));
  if (request.device) lines.push_back("device: " + *request.device);
  // This reports the recorded profile, not the one in force for the process. With none on record,
  // or a label that does not parse, the field shows idle with 300 seconds.
  const std::optional<Residency> recorded =
      state.residency ? setup::residency_from_arg(*state.residency) : std::nullopt;
  fields.emplace_back("residency", Json::text(recorded.value_or(Residency::idle(300)).label()));
  // Written before the success text is built, so a failed write fails the command even though the
  // installers have finished.
  if (auto written = write_state_at(request.root, state); !written) return std::unexpected(written.error());
  std::error_code ignored;
  // remove does not descend into a folder, and the error code form does not throw, so a missing or
  // still filled folder does not fail the installation.
  std::filesystem::remove(request.root + "/downloads", ignored);  // only when empty
  lines.push_back("");
  lines.push_back("Installed under " + request.root + ".");
  lines.push_back("Nothing to export: the engine finds both of these on its own. Check it with");
  lines.push_back("  quorvandel --db test.tvb query \"SELECT length(embed('hello'))\"");
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
  CommandOutput output = CommandOutput::make(std::string(kCommand), std::move(text))
                             .with_field("root", Json::text(request.root));
  // The object is returned after this loop, so the loop relies on with_field changing it in place
  // and not carrying its contents away.
  for (auto& [name, value] : fields) (void)std::move(output).with_field(std::move(name), std::move(value));
  return output;
}

}  // namespace

// A request for the status wins over a component: naming the runtime together with --status
// reports and installs nothing.
CommandResult handle_setup_embeddings(Shell& shell, const Arguments& arguments) {
  auto request = read_request(shell, arguments);
  if (!request) return std::unexpected(request.error());
  if (request->status || request->component.empty()) return report(*request);
  return install_components(shell, arguments, *request);
}

}  // namespace qv::cli
