#pragma once
// Legacy index directories for the index migration's tests, built and
// saved by the retrieval index itself: documents with labels, attributes
// and flags, tombstones, headings, an external-id list shorter than the
// chunk list and a label id outside its dictionary.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <filesystem>
#include <string>
#include <vector>

#include "retrieval/index/index.h"
#include "retrieval/persist/directory.h"
#include "vfs/os.h"

namespace qv::migrate_program::testing {

struct LegacyShape {
  std::size_t chunks = 20;
  std::size_t dims = 8;
  float heading_boost = 0.0f;
  bool stray_label = false;  // the last document names a label id outside the dictionary
  std::string word_salt;     // changes every chunk's text
};

inline std::string word_of(std::size_t n) {
  static const char* kWords[] = {"amber", "basil", "cedar", "delta", "ember", "fjord", "grove", "harbor",
                                 "iris",  "juniper", "kelp", "lumen", "moss", "nectar", "opal", "pine"};
  return kWords[n % 16];
}

// Builds the index and saves it as a directory at `dir`; the loaded copy.
inline retrieval::index::Index build_legacy_index(const std::filesystem::path& dir, const LegacyShape& shape) {
  namespace ri = retrieval::index;
  namespace rs = retrieval::store;
  auto config = ri::IndexConfig::defaults();
  config.dims = shape.dims;
  config.lexical_heading_boost = shape.heading_boost;
  ri::Index index(config);
  std::vector<rs::NewChunk> chunks;
  ri::Vectors vectors;
  for (std::size_t i = 0; i < shape.chunks; ++i) {
    rs::NewChunk c;
    const std::size_t doc = i / 3;
    c.source = doc % 4 == 0 ? "wiki" : "tickets";
    c.external_id = "doc-" + std::to_string(doc);
    c.title = "Title " + std::to_string(doc);
    c.url = doc % 2 == 0 ? "https://example.org/" + std::to_string(doc) : "";
    c.content = word_of(i) + " " + word_of(i * 7 + 3) + " " + word_of(i * 5 + 1) + " chunk" + std::to_string(i) +
                " " + word_of(i + 2) + shape.word_salt;
    c.headings = {"Part " + std::to_string(doc % 3), "Section " + std::to_string(i % 2)};
    if (i % 5 == 0) c.headings.clear();
    c.labels = {"label-" + std::to_string(doc % 3)};
    if (doc % 2 == 0) c.labels.push_back("even");
    c.attributes = {{"team", {doc % 2 == 0 ? "red" : "blue"}}};
    c.flags = doc % 3 == 0 ? std::vector<std::string>{"pinned", "draft"} : std::vector<std::string>{"draft"};
    if (doc % 2 == 1) c.space_key = "SPACE" + std::to_string(doc % 3);
    if (doc % 4 != 1) c.author = "author " + std::to_string(doc % 5);
    c.updated_at = doc % 3 == 2 ? std::nullopt : std::optional<std::int64_t>(1700000000 + doc);
    c.chunk_external_id = "c" + std::to_string(i);
    c.chunk_index = static_cast<std::uint32_t>(i % 3);
    chunks.push_back(std::move(c));
    std::mt19937 random(static_cast<std::uint32_t>(i + 1));
    std::uniform_real_distribution<float> component(-1.0f, 1.0f);
    std::vector<float> v(shape.dims);
    for (auto& value : v) value = component(random);
    vectors.push_back(std::move(v));
  }
  auto added = index.add(std::move(chunks), vectors);
  EXPECT_TRUE(added) << added.error().message();
  index.commit();
  // Two documents deleted: doc-1 (chunks 3 to 5) and doc-4.
  index.tombstone("tickets", "doc-1");
  index.tombstone("wiki", "doc-4");
  auto& store = index.store_mut();
  // The external-id list stops short of the last chunk.
  if (!store.chunk_external_ids.empty()) store.chunk_external_ids.pop_back();
  if (shape.stray_label && !store.documents.empty() &&
      store.documents.back().labels_end == store.document_labels.size()) {
    store.document_labels.push_back(9999);
    store.documents.back().labels_end += 1;
  }
  OsVfs vfs;
  std::filesystem::create_directories(dir);
  auto saved = retrieval::persist::save(vfs, index, DbPath::from(dir.string()));
  EXPECT_TRUE(saved) << saved.error().message();
  auto loaded = retrieval::persist::load_with(vfs, DbPath::from(dir.string()), std::nullopt);
  EXPECT_TRUE(loaded) << loaded.error().message();
  (void)loaded->make_text_resident();
  return std::move(*loaded);
}

}  // namespace qv::migrate_program::testing
