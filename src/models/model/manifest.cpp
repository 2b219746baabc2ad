/*
 * Converts a model manifest between the text of model.json, a ModelManifest and a canonical byte
 * string. read loads the file and hands its text to parse, which builds a JSON tree and fills the
 * manifest by field index; write stores what to_json produces. canonical_bytes is a separate
 * encoding that covers fewer fields than the JSON does. The name tables serve both reading and
 * writing, so each must keep the order of its enum.
 */
#include "models/model/manifest.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "models/error.h"
#include "models/model/json_record.h"
#include "models/model/text_file.h"

namespace qv::models::model {

namespace {

// In this table and the three after it, a name's position is the numeric value of its enumerator:
// from_tree casts the index to the enum and the *_text functions index by the enum. Reordering one
// side alone would change what stored files mean.
constexpr std::array<std::string_view, 3> kPoolings = {"mean", "cls", "last_token"};
constexpr std::array<std::string_view, 2> kKinds = {"bi_encoder", "cross_encoder"};
constexpr std::array<std::string_view, 2> kBackends = {"onnx", "llama_cpp"};
constexpr std::array<std::string_view, 2> kOutputs = {"token_embeddings", "sentence_embedding"};

// The positions are the numbers from_tree passes to the getters, and also the element order of a
// manifest written as an array. A field inserted in the middle shifts every later number.
constexpr std::array<std::string_view, 18> kFields = {
    "id",         "dims",           "mrl_widths", "prefixes", "pooling", "kind",
    "max_tokens", "layer_norm",     "model_file", "token_type_ids", "backend", "runnable",
    "output",     "output_name",    "tokenizer_sha256", "weights_sha256", "recipe_git_sha", "source"};
constexpr std::array<std::string_view, 4> kPrefixFields = {"query", "document", "clustering", "classification"};

Result<Prefixes> read_prefixes(const JsonNode& node) {
  // All four prefixes must be given, as keys or as elements; an empty string is a valid one.
  QV_TRY(JsonRecord r, JsonRecord::open(node, kPrefixFields, 4, "struct Prefixes with 4 elements"));
  Prefixes p;
  QV_TRY(p.query, r.string(0));
  QV_TRY(p.document, r.string(1));
  QV_TRY(p.clustering, r.string(2));
  QV_TRY(p.classification, r.string(3));
  return p;
}

Result<ModelManifest> from_tree(const JsonNode& node) {
  // An array needs 7 elements to reach max_tokens at index 6, the last field without a fallback.
  // kind, at index 5, may be left out of an object but not of an array.
  QV_TRY(JsonRecord r, JsonRecord::open(node, kFields, 7, "struct ModelManifest with 18 elements"));
  ModelManifest m;
  QV_TRY(m.id, r.string(0));
  QV_TRY(m.dims, r.u64(1));
  QV_TRY(const JsonNode* widths, r.required(2));
  // Object nodes keep their values in items too, so without this test the values of an object
  // would be read as widths.
  if (widths->kind != JsonNode::Kind::Array) return fail(error("invalid type: " + widths->describe() + ", expected a sequence"));
  for (const JsonNode& w : widths->items) {
    QV_TRY(std::uint64_t v, json_u64(w));
    m.mrl_widths.push_back(v);
  }
  QV_TRY(const JsonNode* prefixes, r.required(3));
  QV_TRY(m.prefixes, read_prefixes(*prefixes));
  QV_TRY(std::size_t pooling, r.variant(4, kPoolings));
  m.pooling = static_cast<Pooling>(pooling);
  // Read ahead of kind although it comes later in the list, so when both are bad the error names
  // max_tokens.
  QV_TRY(m.max_tokens, r.u64(6));
  // Fallback 0 is the first name of the table: an absent kind means bi_encoder, and further down
  // an absent backend means onnx and an absent output token_embeddings.
  QV_TRY(std::size_t kind, r.variant(5, kKinds, 0));
  m.kind = static_cast<ModelKind>(kind);
  QV_TRY(m.layer_norm, r.boolean(7, false));
  QV_TRY(m.model_file, r.string(8, default_model_file()));
  QV_TRY(m.token_type_ids, r.boolean(9, true));
  QV_TRY(std::size_t backend, r.variant(10, kBackends, 0));
  m.backend = static_cast<Backend>(backend);
  QV_TRY(m.runnable, r.boolean(11, true));
  QV_TRY(std::size_t output, r.variant(12, kOutputs, 0));
  m.output = static_cast<Output>(output);
  QV_TRY(m.output_name, r.string(13, ""));
  QV_TRY(m.tokenizer_sha256, r.string(14, ""));
  QV_TRY(m.weights_sha256, r.string(15, ""));
  QV_TRY(m.recipe_git_sha, r.nullable_string(16));
  QV_TRY(m.source, r.nullable_string(17));
  return m;
}

// Writes the length as eight bytes, lowest first, then the text. "cls" becomes 3, seven zero
// bytes, then the three letters. The length keeps neighbours apart: "ab" then "c" differs from "a"
// then "bc".
void put_item(std::vector<std::uint8_t>& out, std::string_view text) {
  std::uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), text.begin(), text.end());
}

// None is written as an explicit null, which nullable_string reads back as none.
nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The view points into static text, so it stays valid for the whole run. The enum value must lie
// within the table, as the index is not checked.
std::string_view pooling_text(Pooling p) { return kPoolings[static_cast<std::size_t>(p)]; }
std::string_view kind_text(ModelKind k) { return kKinds[static_cast<std::size_t>(k)]; }
std::string_view backend_text(Backend b) { return kBackends[static_cast<std::size_t>(b)]; }
std::string_view output_text(Output o) { return kOutputs[static_cast<std::size_t>(o)]; }

std::string default_model_file() { return "model.onnx"; }

Prefixes Prefixes::query_only(std::string prefix) { return Prefixes{std::move(prefix), "", "", ""}; }

Prefixes Prefixes::nomic() {
  return Prefixes{"search_query: ", "search_document: ", "clustering: ", "classification: "};
}

Result<ModelManifest> ModelManifest::parse(std::string_view text) {
  // The JSON reader would pass over a byte-order mark; model.json has none.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(error("expected value at line 1 column 1"));
  QV_TRY(JsonNode tree, retrieval::persist::parse_json(text));
  return from_tree(tree);
}

Result<ModelManifest> ModelManifest::read(const DbPath& directory) {
  DbPath path = directory.join("model.json");
  auto text = read_text_file(path);
  // Wrapping adds the path and tells a file that could not be read from one whose content was
  // refused.
  if (!text) return fail(wrap("reading " + path.display(), text.error()));
  auto m = parse(*text);
  if (!m) return fail(wrap("parsing " + path.display(), m.error()));
  return m;
}

Result<std::string> ModelManifest::to_json() const {
  using J = nlohmann::ordered_json;
  // dump throws on a string that is not valid UTF-8; the catch turns that into a Result error. The
  // ordered JSON type keeps the keys in the order assigned here.
  try {
    J j = J::object();
    j["id"] = id;
    j["dims"] = dims;
    j["mrl_widths"] = J::array();
    for (std::uint64_t w : mrl_widths) j["mrl_widths"].push_back(w);
    j["prefixes"] = J{{"query", prefixes.query},
                      {"document", prefixes.document},
                      {"clustering", prefixes.clustering},
                      {"classification", prefixes.classification}};
    j["pooling"] = pooling_text(pooling);
    // Written only when it differs from the fallback in from_tree, so leaving it out loses nothing
    // on reading. The same holds for runnable below.
    if (kind == ModelKind::CrossEncoder) j["kind"] = kind_text(kind);
    j["max_tokens"] = max_tokens;
    j["layer_norm"] = layer_norm;
    j["model_file"] = model_file;
    j["token_type_ids"] = token_type_ids;
    j["backend"] = backend_text(backend);
    if (!runnable) j["runnable"] = false;
    j["output"] = output_text(output);
    j["output_name"] = output_name;
    j["tokenizer_sha256"] = tokenizer_sha256;
    j["weights_sha256"] = weights_sha256;
    j["recipe_git_sha"] = optional_text(recipe_git_sha);
    j["source"] = optional_text(source);
    return j.dump(2);
  } catch (const std::exception& e) {
    return fail(error(std::string("serializing the manifest: ") + e.what()));
  }
}

Result<void> ModelManifest::write(const DbPath& directory) const {
  // Serializing comes first, so a manifest that cannot be serialized fails before the file is
  // touched.
  QV_TRY(std::string text, to_json());
  DbPath path = directory.join("model.json");
  if (auto w = write_text_file(path, text); !w) return fail(wrap("writing " + path.display(), w.error()));
  return {};
}

// The order and spelling of the items are the format: changing either changes the bytes of
// existing manifests. runnable and source are left out, so they can change without affecting the
// result.
std::vector<std::uint8_t> ModelManifest::canonical_bytes() const {
  std::vector<std::uint8_t> out;
  std::string widths_text;
  for (std::size_t i = 0; i < mrl_widths.size(); ++i) {
    // Widths are joined as stored, neither sorted nor filtered as widths() does: {128, 64} gives
    // "128,64", which differs from "64,128".
    if (i) widths_text += ',';
    widths_text += std::to_string(mrl_widths[i]);
  }
  put_item(out, id);
  put_item(out, std::to_string(dims));
  put_item(out, widths_text);
  put_item(out, prefixes.query);
  put_item(out, prefixes.document);
  put_item(out, prefixes.clustering);
  put_item(out, prefixes.classification);
  put_item(out, pooling_text(pooling));
  put_item(out, std::to_string(max_tokens));
  put_item(out, layer_norm ? "true" : "false");
  put_item(out, model_file);
  put_item(out, token_type_ids ? "true" : "false");
  put_item(out, backend_text(backend));
  put_item(out, output_text(output));
  put_item(out, output_name);
  put_item(out, tokenizer_sha256);
  put_item(out, weights_sha256);
  // No value and an empty one encode alike, as eight zero bytes.
  put_item(out, recipe_git_sha.value_or(""));
  // Added only for a cross-encoder, as a 19th item; a bi-encoder's bytes hold 18 items and no
  // mention of kind.
  if (kind == ModelKind::CrossEncoder) put_item(out, "cross_encoder");
  return out;
}

std::vector<std::uint64_t> ModelManifest::widths() const {
  std::vector<std::uint64_t> out;
  for (std::uint64_t w : mrl_widths) {
    // Drops widths of 0 or above dims; dims itself is then added even if not listed. With dims
    // 768, {512, 0, 1024, 64, 512} ends as {64, 512, 768}.
    if (w >= 1 && w <= dims) out.push_back(w);
  }
  out.push_back(dims);
  // unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ModelManifest ModelManifest::nomic_v1_5() {
  // Fields not assigned here keep the defaults of ModelManifest; the same goes for the manifest
  // below.
  ModelManifest m;
  m.id = "nomic-embed-text-v1.5";
  m.dims = 768;
  m.mrl_widths = {64, 128, 256, 512, 768};
  m.prefixes = Prefixes::nomic();
  m.pooling = Pooling::Mean;
  m.max_tokens = 1900;
  m.token_type_ids = true;
  m.source = "https://huggingface.co/nomic-ai/nomic-embed-text-v1.5";
  return m;
}

ModelManifest ModelManifest::gte_reranker_modernbert_base() {
  ModelManifest m;
  m.id = "gte-reranker-modernbert-base";
  // With dims 1, widths() yields just {1}.
  m.dims = 1;
  m.mrl_widths = {1};
  m.pooling = Pooling::Cls;
  // This value makes to_json write the kind key and canonical_bytes add its last item.
  m.kind = ModelKind::CrossEncoder;
  m.max_tokens = 1024;
  m.token_type_ids = false;
  m.source = "https://huggingface.co/Alibaba-NLP/gte-reranker-modernbert-base";
  return m;
}

}  // namespace qv::models::model
