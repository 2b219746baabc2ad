/*
 * Turns rows and log entries into index segments, loads stored segments back and folds one into
 * another. A stored generation is either a packed index or a delta that may name a base;
 * walk_chain follows those bases down, and load_generation replays the deltas upward over the
 * packed index at the bottom. Row ids serve as decimal document keys, which row_id_of reads back.
 * Loading through load_checked also compares the metric and refills missing facet values from the
 * rows. Folding tombstones a key in the target before adding the newer copy, so one live copy per
 * row remains.
 */
#include "search/segments.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "retrieval/error.h"
#include "search/error.h"
#include "search/packed_index.h"

namespace qv::search::merge {

namespace {

DbError failure(std::string text) { return error(code::kError, sentence(text)); }

DbError unreadable(std::uint64_t generation, std::string_view why) {
  return failure("unreadable segment " + std::to_string(generation) + ": " + std::string(why));
}

DbError index_failure(const DbError& e) { return error(code::kError, retrieval::text_of(e)); }

// The chain below a generation, top first: each delta parsed, and the
// generation at the bottom that holds a packed index (none when the last
// delta builds on nothing), its bytes kept as the packed index is read from
// them, with room for `room_for` vectors more. Walked without recursion; a
// chain that comes back to a generation it passed is unreadable.
struct Chain {
  struct Link {
    std::uint64_t generation;
    retrieval::persist::SegmentDelta delta;
  };
  std::vector<Link> deltas;
  std::optional<std::uint64_t> packed;
  std::optional<GenerationBytes> packed_bytes;
};

// Collects the chain from the top down. complete demands that the top delta carry totals;
// read_packed is for callers that will load the index, and it decides both whether the packed
// bytes are kept and whether an absent generation is an error.
Result<Chain> walk_chain(vtab::ModuleHost& host, const store::Store& store, std::uint64_t generation, bool complete,
                         bool read_packed, std::size_t room_for = 0) {
  Chain chain;
  std::set<std::uint64_t> seen;
  std::uint64_t g = generation;
  for (;;) {
    // insert reports false for a generation already visited: 9 built on 7 built on 9 fails on the
    // second 9, with 7 named as the unreadable segment, rather than looping forever.
    if (!seen.insert(g).second) {
      return fail(unreadable(chain.deltas.empty() ? g : chain.deltas.back().generation,
                             "its chain of deltas comes back to generation " + std::to_string(g)));
    }
    GenerationBytes bytes(room_for);
    QV_TRY(bool stored, store.read_generation_into(host, g, bytes));
    if (!stored) {
      // A caller that only lists ids gets the chain found so far, as an absent base must not stop
      // it; a load cannot do without the generation.
      if (!read_packed) return chain;
      return fail(failure("segment " + std::to_string(g) + " is named but not stored"));
    }
    if (!bytes.is_segment_delta()) {
      chain.packed = g;
      if (read_packed) chain.packed_bytes.emplace(std::move(bytes));
      return chain;
    }
    auto delta = retrieval::persist::parse_segment_delta(bytes.bytes());
    if (!delta) return fail(unreadable(g, retrieval::text_of(delta.error())));
    // Only the top generation is tested; a delta further down may lack totals.
    if (g == generation && complete && !delta->totals) {
      return fail(failure("segment " + std::to_string(g) +
                          " has not finished merging and cannot be read as a complete segment"));
    }
    const std::optional<std::uint64_t> base = delta->base;
    chain.deltas.push_back({g, std::move(*delta)});
    if (!base) return chain;
    g = *base;
  }
}

// Rebuilds the attributes as names with lists of values, joining pairs that share a name: (color,
// red) and (color, blue) give one color entry with red and blue. Pairs that point outside the name
// or value tables are skipped.
retrieval::store::Attributes document_attributes(const retrieval::store::Store& s, const retrieval::store::Document& d) {
  retrieval::store::Attributes out;
  for (std::uint32_t p = d.attributes_start; p < d.attributes_end && p < s.attribute_pairs.size(); ++p) {
    const auto& pair = s.attribute_pairs[p];
    if (pair.name >= s.attribute_names.size() || pair.name >= s.attribute_values.size()) continue;
    const std::string& name = s.attribute_names.values()[pair.name];
    const auto& values = s.attribute_values[pair.name].values();
    if (pair.value >= values.size()) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& a) { return a.first == name; });
    if (it == out.end()) {
      out.emplace_back(name, std::vector<std::string>{});
      it = out.end() - 1;
    }
    it->second.push_back(values[pair.value]);
  }
  return out;
}

// The live chunks of an index with their row ids.
template <class Visit>
void for_each_live_chunk(const retrieval::index::Index& index, Visit visit) {
  const auto& s = index.store();
  for (std::uint32_t c = 0; c < s.chunks.size(); ++c) {
    const std::uint32_t d = s.chunks[c].document;
    // A chunk whose document number is out of range or deleted is passed over, as is one whose key
    // does not read as a row id.
    if (d >= s.documents.size() || s.documents[d].deleted) continue;
    auto id = row_id_of(s.documents[d].external_id);
    if (id) visit(c, d, *id);
  }
}

}  // namespace

// Reads the whole key as a signed 64-bit integer; an empty key, a bare sign, a stray character or
// a value out of range gives nothing.
std::optional<std::int64_t> row_id_of(std::string_view key) {
  bool negative = false;
  if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
    negative = key.front() == '-';
    key.remove_prefix(1);
  }
  if (key.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a digit 5 still fits
    // in 64 bits and a 6 does not.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The negative side reaches one further, so -9223372036854775808 is accepted while the same
  // digits without the sign are not.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  // Negating as unsigned covers that lowest value too, where negating a signed 64-bit integer
  // would overflow.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

Result<std::vector<Segment>> live_segments(vtab::ModuleHost& host, const store::Store& store) {
  QV_TRY(auto stored, store.read_segments(host));
  if (stored) return std::move(*stored);
  // With no stored segment list, the state describes a single base segment spanning the log from 0
  // to covered; generation 0 means that nothing has been built.
  QV_TRY(std::int64_t generation, store.state(host, "generation"));
  if (generation == 0) return std::vector<Segment>{};
  QV_TRY(std::int64_t covered, store.state(host, "covered"));
  QV_TRY(std::int64_t chunks, store.state(host, "chunks"));
  return std::vector<Segment>{Segment{static_cast<std::uint64_t>(generation), kBaseLevel, 0,
                                      static_cast<std::uint64_t>(covered), static_cast<std::uint64_t>(chunks), {}}};
}

// Makes one chunk of a row. Columns that are not facets are joined by newlines, and with two or
// more of them the first is also the title and heading: "Pears" and "Ripe in autumn" give the two
// lines as content, under the title "Pears". Facet columns become attributes and stay out of the
// content.
retrieval::store::NewChunk chunk_of(std::int64_t id, const Row& row, const Options& options) {
  retrieval::store::NewChunk c;
  c.source = std::string(kSource);
  c.external_id = std::to_string(id);
  std::vector<const std::string*> texts;
  for (std::size_t i = 0; i < row.columns.size(); ++i) {
    if (!options.is_facet(i)) texts.push_back(&row.columns[i]);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) c.content += '\n';
    c.content += *texts[i];
  }
  if (texts.size() >= 2) c.title = *texts[0];
  if (!c.title.empty()) c.headings.push_back(c.title);
  for (std::size_t f : options.facets) {
    if (f >= row.columns.size()) continue;
    if (auto name = options.facet_name(f)) c.attributes.emplace_back(*name, std::vector<std::string>{row.columns[f]});
  }
  return c;
}

Result<std::vector<float>> embedding_of(const Row& row, std::uint64_t dims) {
  const std::size_t width = dims == 0 ? 1 : static_cast<std::size_t>(dims);
  // A row without a vector gets zeros, so chunks and vectors stay paired; a width of 0 counts as
  // 1.
  if (row.vector.empty()) return std::vector<float>(width, 0.0f);
  if (row.vector.size() != width) {
    return fail(failure("this index has " + std::to_string(width) + " dimensions, and a row's vector has " +
                        std::to_string(row.vector.size())));
  }
  return row.vector;
}

std::vector<std::int64_t> live_ids_of(const retrieval::index::Index& index) {
  std::vector<std::int64_t> out;
  for_each_live_chunk(index, [&](std::uint32_t, std::uint32_t, std::int64_t id) { out.push_back(id); });
  return out;
}

retrieval::index::Index empty_index(const Options& options) {
  retrieval::index::Index index(configuration(options));
  index.commit();
  return index;
}

// Folds a run of log entries into one segment. The last entry for an id decides: write 7, write 9,
// delete 7 leaves 9 to be indexed and 7 dead. Content comes from the stored row, since a log entry
// carries a digest but no text.
Result<BatchBuild> build_segment_from_batch(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                                            const std::vector<DeltaEntry>& entries) {
  std::vector<std::pair<std::int64_t, bool>> last;
  std::unordered_map<std::int64_t, std::size_t> where;
  for (const DeltaEntry& e : entries) {
    const std::int64_t id = static_cast<std::int64_t>(e.id);
    auto [it, fresh] = where.emplace(id, last.size());
    if (fresh) {
      last.emplace_back(id, e.deleted);
    } else {
      last[it->second].second = e.deleted;
    }
  }
  std::vector<std::int64_t> dead;
  std::vector<retrieval::store::NewChunk> chunks;
  retrieval::index::Vectors vectors;
  for (const auto& [id, deleted] : last) {
    if (deleted) {
      dead.push_back(id);
      continue;
    }
    QV_TRY(auto row, store.read_row(host, id));
    // A row that has gone since the entry was logged counts as deleted.
    if (!row) {
      dead.push_back(id);
      continue;
    }
    QV_TRY(auto v, embedding_of(*row, options.dims));
    chunks.push_back(chunk_of(id, *row, options));
    vectors.push_back(std::move(v));
  }
  retrieval::index::Index index(configuration(options));
  const std::size_t count = chunks.size();
  if (count) {
    if (auto r = index.add(std::move(chunks), vectors); !r) return fail(index_failure(r.error()));
  }
  index.commit();
  std::sort(dead.begin(), dead.end());
  return BatchBuild{std::move(index), std::move(dead), count};
}

Result<RowsBuild> build_from_rows(vtab::ModuleHost& host, const store::Store& store, const Options& options) {
  std::vector<retrieval::store::NewChunk> chunks;
  retrieval::index::Vectors vectors;
  std::uint64_t rows = 0;
  QV_TRY_VOID(store.scan_content(host, [&](std::int64_t rowid, const shadow::Row& values) -> Result<bool> {
    const Row row = store::decode_row(values, store.column_count());
    QV_TRY(auto v, embedding_of(row, options.dims));
    chunks.push_back(chunk_of(rowid, row, options));
    vectors.push_back(std::move(v));
    ++rows;
    return true;
  }));
  retrieval::index::Index index(configuration(options));
  if (!chunks.empty()) {
    if (auto r = index.add(std::move(chunks), vectors); !r) return fail(index_failure(r.error()));
  }
  index.commit();
  return RowsBuild{std::move(index), rows};
}

Result<retrieval::index::Index> load_generation(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                                           std::uint64_t generation, bool complete, std::size_t room_for) {
  QV_TRY(Chain chain, walk_chain(host, store, generation, complete, true, room_for));
  std::optional<retrieval::index::Index> index;
  if (chain.packed) {
    auto packed = chain.packed_bytes->read_index();
    if (!packed) return fail(unreadable(*chain.packed, retrieval::text_of(packed.error())));
    index.emplace(std::move(*packed));
  } else {
    index.emplace(empty_index(options));
  }
  // The chain lists the top delta first, so it is replayed backwards: a delta has to be applied to
  // the base it was made from.
  for (auto link = chain.deltas.rbegin(); link != chain.deltas.rend(); ++link) {
    auto applied = retrieval::persist::apply_segment_delta(std::move(*index), link->delta);
    if (!applied) return fail(index_failure(applied.error()));
    index.emplace(std::move(*applied));
    if (link->delta.totals) {
      const auto [chunks, documents] = *link->delta.totals;
      const std::size_t have_chunks = index->store().chunk_count(), have_documents = index->store().document_count();
      if (chunks != have_chunks || documents != have_documents) {
        return fail(failure("segment " + std::to_string(link->generation) + " claims " + std::to_string(chunks) +
                            " chunks and " + std::to_string(documents) + " documents, its replayed content holds " +
                            std::to_string(have_chunks) + " and " + std::to_string(have_documents)));
      }
    }
  }
  return std::move(*index);
}

Result<void> check_generation_metric(const retrieval::index::Index& index, const Options& options) {
  const bool l2 = index.config().metric == retrieval::distance::Metric::L2;
  const options::Metric stored = l2 ? options::Metric::L2 : options::Metric::Cosine;
  if (stored == options.metric) return {};
  return fail(failure("this generation was built under metric " + std::string(stored.text()) + ", the table now declares " +
                      std::string(options.metric.text()) + " - rebuild the index"));
}

// Gives facet attributes to live documents that have none, taking them from the current rows.
// Candidates are gathered first because setting attributes while walking the same store could
// disturb the walk.
Result<void> restore_facets(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                            retrieval::index::Index& index) {
  if (options.facets.empty()) return {};
  std::vector<std::pair<std::uint32_t, std::int64_t>> bare;
  const auto& s = index.store();
  for_each_live_chunk(index, [&](std::uint32_t, std::uint32_t d, std::int64_t id) {
    if (s.documents[d].attributes_start == s.documents[d].attributes_end) bare.emplace_back(d, id);
  });
  for (const auto& [document, id] : bare) {
    QV_TRY(auto row, store.read_row(host, id));
    if (!row) continue;
    index.set_document_attributes(document, chunk_of(id, *row, options).attributes);
  }
  return {};
}

namespace {

Result<retrieval::index::Index> load_checked(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                                        std::uint64_t generation, bool complete, std::size_t room_for = 0) {
  // The metric is compared before the facets are restored, so a refused index costs no row reads
  // for them.
  QV_TRY(retrieval::index::Index index, load_generation(host, store, options, generation, complete, room_for));
  QV_TRY_VOID(check_generation_metric(index, options));
  QV_TRY_VOID(restore_facets(host, store, options, index));
  return index;
}

}  // namespace

Result<retrieval::index::Index> load_segment(vtab::ModuleHost& host, const store::Store& store, const Options& options,
                                        std::uint64_t generation, std::size_t room_for) {
  return load_checked(host, store, options, generation, true, room_for);
}

// Accepts a top delta without totals, which is how a merge that has not finished leaves it.
Result<retrieval::index::Index> load_segment_resumable(vtab::ModuleHost& host, const store::Store& store,
                                                  const Options& options, std::uint64_t generation) {
  return load_checked(host, store, options, generation, false);
}

// Copies the live chunks out as new chunks. chunks, copied and, when requested, vectors run in
// parallel: entry i of each describes the same chunk. The title is taken from the first heading,
// where chunk_of put it.
LiveCopies live_copies(const retrieval::index::Index& source, bool with_vectors) {
  LiveCopies out;
  const auto& s = source.store();
  for_each_live_chunk(source, [&](std::uint32_t c, std::uint32_t d, std::int64_t id) {
    out.copied.push_back(c);
    retrieval::store::NewChunk chunk;
    chunk.source = std::string(kSource);
    chunk.external_id = std::to_string(id);
    for (std::string_view h : s.heading_path(c)) chunk.headings.emplace_back(h);
    chunk.title = chunk.headings.empty() ? std::string() : chunk.headings.front();
    chunk.content = s.content(c);
    chunk.attributes = document_attributes(s, s.documents[d]);
    out.chunks.push_back(std::move(chunk));
    if (with_vectors) out.vectors.push_back(source.vectors().copy_of(c));
  });
  return out;
}

Result<FoldRecord> fold_segment_recording(retrieval::index::Index& target, const retrieval::index::Index& source,
                                          const std::vector<std::uint64_t>& dead) {
  FoldRecord record;
  auto [chunks, vectors, copied] = live_copies(source);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The older copy goes first, so the append leaves a single live copy of the key. The record
    // takes its copies here, before the chunks are moved away below.
    target.tombstone(kSource, chunks[i].external_id);
    record.upserted.push_back({chunks[i], vectors[i]});
  }
  if (!chunks.empty()) {
    auto appended = target.append_copies(std::move(chunks), vectors, source, copied);
    if (!appended) return fail(index_failure(appended.error()));
    record.appended = appended->chunks;
  }
  for (std::uint64_t id : dead) {
    // A dead id is held unsigned; the cast back restores negative ids, so that -5 is looked up
    // under the key "-5".
    const std::string key = std::to_string(static_cast<std::int64_t>(id));
    target.tombstone(kSource, key);
    record.tombstoned.emplace_back(std::string(kSource), key);
  }
  return record;
}

Result<std::size_t> fold_segment(retrieval::index::Index& target, const retrieval::index::Index& source,
                                 const std::vector<std::uint64_t>& dead) {
  QV_TRY(FoldRecord record, fold_segment_recording(target, source, dead));
  return record.appended;
}

// Finds the ids that the merged segment must still mark dead: those the inputs named, live or
// dead, that are not live in the result. Inputs with dead id 3 and live ids 4 and 5, merged to a
// live 5 alone, give 3 and 4, in ascending order.
std::vector<std::int64_t> dead_after_merge(const retrieval::index::Index& merged, const std::vector<MergeInput>& inputs) {
  std::set<std::int64_t> named;
  for (const MergeInput& in : inputs) {
    for (std::uint64_t id : in.dead_ids) named.insert(static_cast<std::int64_t>(id));
    named.insert(in.live_ids.begin(), in.live_ids.end());
  }
  for (std::int64_t id : live_ids_of(merged)) named.erase(id);
  return std::vector<std::int64_t>(named.begin(), named.end());
}

// Lists the generations a segment depends on without loading an index: 9 on 7 on a packed 4 gives
// 9, 7, 4. With nothing stored, the id itself is returned.
Result<std::vector<std::uint64_t>> chain_ids(vtab::ModuleHost& host, const store::Store& store,
                                             std::uint64_t generation) {
  QV_TRY(Chain chain, walk_chain(host, store, generation, false, false));
  std::vector<std::uint64_t> out;
  for (const auto& link : chain.deltas) out.push_back(link.generation);
  if (chain.packed) out.push_back(*chain.packed);
  if (out.empty()) out.push_back(generation);
  // A delta whose base is absent still names it.
  if (!chain.deltas.empty() && !chain.packed && chain.deltas.back().delta.base) {
    out.push_back(*chain.deltas.back().delta.base);
  }
  return out;
}

}  // namespace qv::search::merge
