#pragma once
// The model layer's tiny embedding model as an installed embedder: its
// WordPiece tokenizer over a dozen words and the embedder's manifest at the
// tiny model's width, written with the standard library alone, so that
// benchmarks and program tests need not link the model layer.

#include <cstddef>
#include <filesystem>
#include <fstream>

namespace qv::search::testing {

// A WordPiece tokenizer over a dozen words.
inline constexpr const char* kTokenizer = R"({
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "special": true}, {"id": 1, "content": "[UNK]", "special": true},
    {"id": 2, "content": "[CLS]", "special": true}, {"id": 3, "content": "[SEP]", "special": true}],
  "normalizer": {"type": "BertNormalizer", "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
  "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "the": 4, "cat": 5, "##s": 6, "sat": 7,
                      ".": 8, "on": 9, "mat": 10, "a": 11, "dog": 12}}
})";

// The width the tiny embedder's manifest gives.
inline constexpr std::size_t kTinyDims = 6;

// The embedder's built-in manifest with the tiny model's width.
inline constexpr const char* kTinyManifest =
    R"({"id": "nomic-embed-text-v1.5", "dims": 6, "mrl_widths": [6], "prefixes": {"query": "search_query: ",
  "document": "search_document: ", "clustering": "clustering: ", "classification": "classification: "},
  "pooling": "mean", "max_tokens": 1900, "layer_norm": false, "model_file": "model.onnx",
  "token_type_ids": true, "backend": "onnx", "output": "token_embeddings", "output_name": "",
  "tokenizer_sha256": "", "weights_sha256": "", "recipe_git_sha": null, "source": null})";

// Makes `directory` (with its parents) an installed embedder: `model` copied
// as model.onnx, the tokenizer and the manifest beside it.
inline void write_tiny_embedder(const std::filesystem::path& directory, const std::filesystem::path& model) {
  std::filesystem::create_directories(directory);
  std::filesystem::copy_file(model, directory / "model.onnx", std::filesystem::copy_options::overwrite_existing);
  std::ofstream(directory / "tokenizer.json") << kTokenizer;
  std::ofstream(directory / "model.json") << kTinyManifest;
}

}  // namespace qv::search::testing
