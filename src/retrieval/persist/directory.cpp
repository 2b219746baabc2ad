/*
 * Saves an index as a new numbered generation, and finds and loads the current one. The pointer
 * file ties the two together: save replaces it only after the new files are written and synced,
 * and clears old generations only after that, while a load starts from the pointer and goes back
 * to it if the generation has vanished. Reading a generation begins with its config, whose values
 * the other sections need.
 */
#include "retrieval/persist/directory.h"

#include <algorithm>
#include <cstdio>

#include "retrieval/error.h"
#include "retrieval/persist/files.h"
#include "retrieval/persist/header.h"
#include "retrieval/unicode.h"
#include "vfs/path.h"

namespace qv::retrieval::persist {

namespace {

// These names must match the ones save writes, since is_readable requires every one of them.
constexpr const char* kFiles[] = {"store.bin", "vectors.bin", "config.bin", "graph.bin", "lexical.bin"};
constexpr int kLoadAttempts = 3;

// Tracks the byte range from the first to the last character that is not white space. end is past
// such a character once one is seen, so 0 can stand for none.
std::string_view trim(std::string_view s) {
  std::size_t start = 0, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const bool white = unicode::is_white_space(unicode::next(s, i));
    if (!white) {
      if (end == 0) start = at;
      end = i;
    }
  }
  return end == 0 ? std::string_view() : s.substr(start, end - start);
}

// Returns the reader placed just after the checked header, where the body readers start.
Result<FileReader> open_reader(Vfs& vfs, const DbPath& path, SectionKind kind) {
  QV_TRY(auto file, open_for_reading(vfs, path));
  QV_TRY(FileReader in, FileReader::open(std::move(file)));
  QV_TRY_VOID(read_header(in, kind));
  return in;
}

// The generations to remove once `published` is current: all below it but
// the highest one below it; none at or above it.
std::vector<std::uint64_t> to_remove(const std::vector<std::uint64_t>& gens, std::uint64_t published) {
  std::optional<std::uint64_t> previous;
  for (std::uint64_t g : gens) {
    if (g < published) previous = g;  // ascending: the last one below wins
  }
  // With generations 1, 2, 3 and 4 and 4 published, previous is 3 and the result is 1 and 2. The
  // one kept lets a load that resolved the pointer just before the save finish.
  std::vector<std::uint64_t> out;
  for (std::uint64_t g : gens) {
    if (g < published && g != previous) out.push_back(g);
  }
  return out;
}

}  // namespace

std::string generation_name(std::uint64_t n) {
  char buf[32];
  // The width is a minimum: 7 gives g000000000007, and a number above 12 digits is printed in
  // full, which the buffer has room for.
  std::snprintf(buf, sizeof buf, "g%012llu", static_cast<unsigned long long>(n));
  return buf;
}

std::optional<std::uint64_t> parse_generation_name(std::string_view name) {
  if (name.empty() || name[0] != 'g') return std::nullopt;
  name.remove_prefix(1);
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before the step that n * 10 + d still fits, so a name with too large a number is
    // rejected instead of wrapping round.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

DbPath generation_path(const DbPath& dir, std::uint64_t n) { return dir.join(generation_name(n)); }

// Every failure gives none, whether the file is missing, over 4096 bytes, not UTF-8 or not a
// generation name. White space around the name is accepted.
std::optional<std::uint64_t> read_current(Vfs& vfs, const DbPath& dir) {
  auto file = open_for_reading(vfs, dir.join("current"));
  if (!file) return std::nullopt;
  auto in = FileReader::open(*file);
  if (!in || in->size() > 4096) return std::nullopt;
  auto text = in->rest();
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return parse_generation_name(trim(*text));
}

std::vector<std::uint64_t> list_generations(Vfs& vfs, const DbPath& dir) {
  std::vector<std::uint64_t> out;
  auto entries = vfs.list_directory(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!utf8::is_valid(e.name)) continue;
    if (auto n = parse_generation_name(e.name)) out.push_back(*n);
  }
  // to_remove relies on ascending order to find the highest generation below the published one.
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> save(Vfs& vfs, const index::Index& index, const DbPath& dir) {
  if (auto r = vfs.create_directory(dir, true); !r) {
    return fail(wrap("creating the index directory", from_vfs(r.error())));
  }
  const std::uint64_t n = read_current(vfs, dir).value_or(0) + 1;
  const DbPath gen = generation_path(dir, n);
  (void)vfs.remove_tree(gen);  // left by a save that failed earlier
  if (auto r = vfs.create_directory(gen, true); !r) {
    return fail(wrap("creating the generation directory", from_vfs(r.error())));
  }
  QV_TRY_VOID(write_store(vfs, gen.join("store.bin"), index.store()));
  QV_TRY_VOID(write_vectors(vfs, gen.join("vectors.bin"), index.vectors()));
  QV_TRY_VOID(write_config(vfs, gen.join("config.bin"), index));
  QV_TRY_VOID(write_graph(vfs, gen.join("graph.bin"), index));
  QV_TRY_VOID(write_lexical(vfs, gen.join("lexical.bin"), index));
  // The generation's entries are durable before anything names it.
  if (auto r = vfs.sync_directory(gen); !r) return fail(from_vfs(r.error()));
  const DbPath tmp = dir.join("current.tmp");
  {
    // The inner scope ends the writer's life before the rename, and finish_file has run on the
    // pointer's text by then.
    QV_TRY(FileWriter out, create_file(vfs, tmp));
    const std::string name = generation_name(n);
    QV_TRY_VOID(out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
    QV_TRY_VOID(finish_file(out, tmp));
  }
  // The rename syncs the index directory.
  if (auto r = vfs.rename(tmp, dir.join("current")); !r) {
    return fail(wrap("publishing the new generation", from_vfs(r.error())));
  }
  // Clearing up comes after the rename, when the new generation is already published, so a failed
  // removal is ignored and does not fail the save.
  const auto first = list_generations(vfs, dir);
  const auto doomed = to_remove(first, n);
  const auto second = list_generations(vfs, dir);
  for (std::uint64_t g : second) {
    if (std::find(doomed.begin(), doomed.end(), g) != doomed.end()) (void)vfs.remove_tree(generation_path(dir, g));
  }
  return {};
}

Result<index::Index> load_generation(Vfs& vfs, const DbPath& gen, std::optional<bool> resident) {
  // Read first and kept outside the block: the metric, the default for resident and the graph
  // parameters come from it.
  index::IndexConfig config;
  {
    QV_TRY(FileReader in, open_reader(vfs, gen.join("config.bin"), SectionKind::Config));
    QV_TRY(config, read_config_body(in));
  }
  QV_TRY(FileReader store_in, open_reader(vfs, gen.join("store.bin"), SectionKind::Store));
  QV_TRY(store::Store store, read_store_body(store_in));
  QV_TRY(FileReader vectors_in, open_reader(vfs, gen.join("vectors.bin"), SectionKind::Vectors));
  const bool in_memory = resident.value_or(config.resident_vectors);
  QV_TRY(vectors::VectorSet vectors, read_vectors_body(vectors_in, config.metric, in_memory));
  QV_TRY(FileReader graph_in, open_reader(vfs, gen.join("graph.bin"), SectionKind::Graph));
  QV_TRY(hnsw::Hnsw graph, read_graph_body(graph_in, config.hnsw));
  QV_TRY(FileReader lexical_in, open_reader(vfs, gen.join("lexical.bin"), SectionKind::Lexical));
  QV_TRY(bm25::Bm25Index lexical, read_lexical_body(lexical_in));
  return index::Index::from_parts(config, std::move(store), std::move(vectors), std::move(graph), std::move(lexical));
}

Result<index::Index> load(Vfs& vfs, const DbPath& dir) { return load_with(vfs, dir, std::nullopt); }

Result<index::Index> load_with(Vfs& vfs, const DbPath& dir, std::optional<bool> resident) {
  DbError last;
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    auto n = read_current(vfs, dir);
    if (!n) return fail(error(dir.display() + " holds no index: there is no current generation pointer"));
    const DbPath gen = generation_path(dir, *n);
    auto loaded = load_generation(vfs, gen, resident);
    if (loaded) return loaded;
    last = std::move(loaded).error();
    // If config.bin is still there, the failure lies in the files and is returned at once. If it
    // is gone, a save has removed the generation: a load that read 4 while saves published 5 and 6
    // finds 4 deleted, and the next attempt reads 6.
    auto still = vfs.access(gen.join("config.bin"), AccessKind::Exists);
    if (still && *still) return fail(std::move(last));
  }
  return fail(std::move(last));
}

// Looks only at the first 12 bytes of each file, the magic and the version. Section kinds and
// bodies are not read, so true does not promise that a load succeeds.
bool is_readable(Vfs& vfs, const DbPath& dir) {
  auto n = read_current(vfs, dir);
  if (!n) return false;
  const DbPath gen = generation_path(dir, *n);
  for (const char* name : kFiles) {
    auto file = open_for_reading(vfs, gen.join(name));
    if (!file) return false;
    std::uint8_t head[12];
    if (!(*file)->read_exact_at(0, head)) return false;
    if (!has_known_magic_and_version(head)) return false;
  }
  return true;
}

}  // namespace qv::retrieval::persist
