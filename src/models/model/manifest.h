#pragma once
// The manifest of a model directory, model.json: what the model is, how wide
// its embeddings are, its task prefixes, pooling, graph file and output, and
// the digests of its files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vfs/path.h"

namespace qv::models::model {

enum class Pooling : std::uint8_t { Mean = 0, Cls = 1, LastToken = 2 };
enum class ModelKind : std::uint8_t { BiEncoder = 0, CrossEncoder = 1 };
enum class Backend : std::uint8_t { Onnx = 0, LlamaCpp = 1 };
enum class Output : std::uint8_t { TokenEmbeddings = 0, SentenceEmbedding = 1 };

std::string_view pooling_text(Pooling p);
std::string_view kind_text(ModelKind k);
std::string_view backend_text(Backend b);
std::string_view output_text(Output o);

// "model.onnx", the graph file a manifest names when it names none.
std::string default_model_file();

struct Prefixes {
  std::string query, document, clustering, classification;

  static Prefixes query_only(std::string prefix);
  static Prefixes nomic();
  friend bool operator==(const Prefixes&, const Prefixes&) = default;
};

struct ModelManifest {
  std::string id;
  std::uint64_t dims = 0;
  std::vector<std::uint64_t> mrl_widths;
  Prefixes prefixes;
  Pooling pooling = Pooling::Mean;
  ModelKind kind = ModelKind::BiEncoder;
  std::uint64_t max_tokens = 0;
  bool layer_norm = false;
  std::string model_file = default_model_file();
  bool token_type_ids = true;
  Backend backend = Backend::Onnx;
  bool runnable = true;
  Output output = Output::TokenEmbeddings;
  std::string output_name;
  std::string tokenizer_sha256;
  std::string weights_sha256;
  std::optional<std::string> recipe_git_sha;
  std::optional<std::string> source;

  // The directory's model.json: "reading {}" over the I/O error, or
  // "parsing {}" over the JSON reader's error.
  static Result<ModelManifest> read(const DbPath& directory);
  // The manifest parsed from the text of a model.json.
  static Result<ModelManifest> parse(std::string_view text);
  // Replaces the directory's model.json by a rename ("writing {}").
  Result<void> write(const DbPath& directory) const;
  // The indented JSON that write puts in model.json.
  Result<std::string> to_json() const;
  std::vector<std::uint8_t> canonical_bytes() const;
  // The usable embedding widths: strictly ascending, dims always among them.
  std::vector<std::uint64_t> widths() const;
  std::string query_prefix(std::string_view text) const { return prefixes.query + std::string(text); }
  std::string document_prefix(std::string_view text) const { return prefixes.document + std::string(text); }

  static ModelManifest nomic_v1_5();
  static ModelManifest gte_reranker_modernbert_base();

  friend bool operator==(const ModelManifest&, const ModelManifest&) = default;
};

}  // namespace qv::models::model
