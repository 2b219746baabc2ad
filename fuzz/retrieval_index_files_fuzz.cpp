// The five bodies of an index generation: the first byte picks the file
// (store, vectors, config, graph, lexical), the rest is its body. A body
// either fails to read or gives structures that reads and searches over
// them walk without going out of bounds.
#include <cstdint>
#include <cstdlib>

#include "retrieval/flat/search.h"
#include "retrieval/persist/files.h"
#include "vfs/memory.h"

namespace {

using namespace qv::retrieval;

// Bounds the chunks, vectors or graph nodes walked for one input, since a count read from the body
// could otherwise make a single run very long.
constexpr std::size_t kSearchLimit = 2000;

// Writes 13 zero bytes ahead of the body, so a reader opened at offset 13 starts on the first body
// byte. The 13 here and in the FileReader::open calls must change together.
std::shared_ptr<qv::VfsFile> file_of(qv::MemoryVfs& vfs, const std::uint8_t* data, std::size_t size) {
  qv::OpenOptions o;
  o.create = true;
  auto f = vfs.open(qv::DbPath::from("/body"), o);
  if (!f) std::abort();
  qv::ByteVec bytes(13, 0);
  bytes.insert(bytes.end(), data, data + size);
  if (!(*f)->write_all_at(0, bytes)) std::abort();
  return std::shared_ptr<qv::VfsFile>(std::move(*f));
}

// Makes a store with the given number of identical chunks, so that its ids line up with a decoded
// graph or lexical index; 3 gives ids 0 to 2.
store::Store store_of(std::size_t chunks) {
  store::Store s;
  std::vector<store::NewChunk> list(chunks);
  for (auto& c : list) c.content = "alpha beta";
  (void)s.add_chunks(std::move(list));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no file to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  qv::MemoryVfs vfs;
  auto file = file_of(vfs, data + 1, size - 1);
  auto in = persist::FileReader::open(file, 13);
  if (!in) std::abort();
  switch (data[0] % 5) {
    case 0: {
      auto s = persist::read_store_body(*in);
      if (!s) return 0;
      for (std::uint32_t i = 0; i < s->chunk_count() && i < kSearchLimit; ++i) {
        (void)s->content(i);
        (void)s->heading_path(i);
      }
      (void)s->text.to_text();
      auto f = filter::CompiledFilter::compile(filter::Filter{}, *s);
      if (s->chunk_count() <= kSearchLimit) {
        // No vector is pushed into this set, so the search runs with a store that may hold chunks
        // the set has no vectors for.
        auto v = vectors::VectorSet(2, distance::Metric::Cosine);
        (void)flat::search(v, *s, f, std::vector<float>{1, 0}, 3);
      }
      break;
    }
    case 1: {
      for (bool resident : {true, false}) {
        // Each pass opens its own reader, so the second read does not depend on where the first
        // one stopped.
        auto in2 = persist::FileReader::open(file, 13);
        auto v = persist::read_vectors_body(*in2, distance::Metric::L2, resident);
        // The width limit bounds the query allocated next: with both limits, a pass compares at
        // most 2000 * 4096 = 8,192,000 components.
        if (!v || v->count() > kSearchLimit || v->width() > 4096) continue;
        std::vector<float> q(v->width(), 0.5f);
        for (std::size_t i = 0; i < v->count(); ++i) (void)v->distance_to(i, q);
      }
      break;
    }
    case 2:
      (void)persist::read_config_body(*in);
      break;
    case 3: {
      auto g = persist::read_graph_body(*in, hnsw::HnswParams{});
      if (!g || g->node_count() > kSearchLimit) return 0;
      store::Store s = store_of(g->node_count());
      vectors::VectorSet v(2, distance::Metric::Cosine);
      // One vector per node, so that a node id is also a valid vector index; node 3 gets (3, 1).
      for (std::size_t i = 0; i < g->node_count(); ++i) (void)v.push(std::vector<float>{float(i), 1});
      auto f = filter::CompiledFilter::compile(filter::Filter{}, s);
      f.admitted = kSearchLimit * 1000;  // walk the graph
      (void)g->search(v, s, f, std::vector<float>{1, 0}, 5, 16);
      // Only this flag differs from the search above; the raised admitted count of 2,000,000 stays
      // in force.
      f.matches_everything = false;
      (void)g->search(v, s, f, std::vector<float>{1, 0}, 5, 16);
      break;
    }
    case 4: {
      auto l = persist::read_lexical_body(*in);
      if (!l) return 0;
      // The body states its own chunk count, so it is capped before anything is allocated: a claim
      // of 5,000,000 builds 2000 chunks.
      store::Store s = store_of(std::min<std::uint64_t>(l->chunk_count, kSearchLimit));
      auto f = filter::CompiledFilter::compile(filter::Filter{}, s);
      const auto tok = tokenize::Tokenizer::defaults();
      bm25::LexicalSearchOptions o;
      o.heading_boost = 1;
      o.prefix = true;
      (void)l->search("alpha beta gamma", s, f, tok, 10, o);
      (void)l->score_ceiling("alpha beta", tok, true);
      break;
    }
  }
  return 0;
}
