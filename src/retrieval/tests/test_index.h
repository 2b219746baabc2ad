/*
 * Builds repeatable test data, from a bare configuration through generated chunks and vectors to a
 * committed index. The fields of a chunk follow from its number, while its words and vector come
 * from a seeded generator.
 */
#pragma once
// A small committed index for the persistence tests.

#include <random>
#include <string>

#include "retrieval/index/index.h"

namespace qv::retrieval::test {

// One build thread keeps thread scheduling from influencing how the graph is built.
inline index::IndexConfig config(std::size_t dims = 4) {
  index::IndexConfig c;
  c.dims = dims;
  c.hnsw.build_threads = 1;
  return c;
}

// n chunks over documents of three chunks, with headings, labels,
// attributes, flags and authors, random vectors.
inline std::pair<std::vector<store::NewChunk>, index::Vectors> chunks(std::size_t n, std::size_t dims,
                                                                      std::uint32_t seed, std::size_t first = 0) {
  // Text and vectors draw from the same generator in turn, six words and then dims floats per
  // chunk. Changing dims therefore also changes the words of every chunk after the first.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  const char* words[] = {"alpha", "beta", "gamma", "delta", "omega", "zeta", "theta", "kappa"};
  std::vector<store::NewChunk> list;
  index::Vectors vecs;
  // Numbering starts at first, so a second batch can continue the ids of an earlier one: with
  // first = 3 it opens with doc1.
  for (std::size_t i = first; i < first + n; ++i) {
    store::NewChunk c;
    // The source alternates per chunk, so chunks 0, 1 and 2 of doc0 carry docs, wiki and docs.
    c.source = i % 2 ? "wiki" : "docs";
    c.external_id = "doc" + std::to_string(i / 3);
    c.chunk_index = static_cast<std::uint32_t>(i % 3);
    c.headings = {"Top", words[i % 8]};
    for (int w = 0; w < 6; ++w) c.content += std::string(words[rng() % 8]) + " ";
    c.title = "Title " + std::to_string(i / 3);
    c.labels = {i % 4 ? "x" : "y"};
    c.attributes = {{"lang", {i % 3 ? "en" : "de"}}};
    c.flags = {i % 5 ? "a" : "b"};
    // Even chunks have no author, and multiples of 7 keep the default time, so both optional
    // fields occur set and unset.
    if (i % 2) c.author = "Ann";
    if (i % 7) c.updated_at = static_cast<std::int64_t>(i);
    c.chunk_external_id = "c" + std::to_string(i);
    list.push_back(std::move(c));
    std::vector<float> v(dims);
    for (auto& x : v) x = g(rng);
    vecs.push_back(std::move(v));
  }
  return {std::move(list), std::move(vecs)};
}

inline index::Index committed(std::size_t n, std::size_t dims = 4) {
  index::Index idx(config(dims));
  auto [list, vecs] = chunks(n, dims, 1);
  (void)idx.add(std::move(list), vecs);
  idx.commit();
  return idx;
}

}  // namespace qv::retrieval::test
