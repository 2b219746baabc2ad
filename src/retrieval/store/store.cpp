/*
 * Appends documents, chunks and their interned fields to growing arrays and keeps the live and
 * deleted counts in step. add_chunks makes sure the key maps exist, checks the flag limit, then
 * finds or creates the document of each chunk and records the chunk under it. Documents and chunks
 * refer to labels, attributes and headings by half-open ranges into shared arrays. The key maps
 * are built from documents on first use and updated from then on by add_chunks and
 * tombstone_document.
 */
#include "retrieval/store/store.h"

#include <algorithm>

#include <set>

#include "retrieval/error.h"

namespace qv::retrieval::store {

namespace {

// Stays at the maximum instead of wrapping to 0.
std::uint32_t saturating_increment(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

std::uint32_t size32(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

// Live and deleted documents have separate maps, so a key can be live again after its deletion. If
// a key repeats within one map, the highest id wins. Once keys_indexed_ is set, changes made
// directly to documents are not picked up.
void Store::index_keys() {
  live_documents_.clear();
  deleted_documents_.clear();
  live_documents_.reserve(documents.size());
  for (std::size_t id = 0; id < documents.size(); ++id) {
    const Document& d = documents[id];
    auto& map = d.deleted ? deleted_documents_ : live_documents_;
    map[{d.source, d.external_id}] = size32(id);
  }
  keys_indexed_ = true;
}

Result<void> Store::check_flag_limit(const std::vector<NewChunk>& list) {
  // A list that names no flag adds none.
  if (std::all_of(list.begin(), list.end(), [](const NewChunk& c) { return c.flags.empty(); })) return {};
  // Which records create a document follows from the key maps and from the
  // records before them in the list.
  std::set<std::tuple<bool, std::string_view, std::string_view>> created;
  // Holds views into the list's strings, so the list must stay unchanged during the check.
  std::set<std::string_view> new_flags;
  for (const NewChunk& c : list) {
    bool exists = created.count({c.deleted, c.source, c.external_id}) != 0;
    if (!exists) {
      if (auto sid = source_names.get(c.source)) {
        const auto& map = c.deleted ? deleted_documents_ : live_documents_;
        exists = map.count({*sid, c.external_id}) != 0;
      }
    }
    // Only the record that creates a document gets its flags stored, so the flags of later records
    // for it do not count.
    if (exists) continue;
    created.insert({c.deleted, c.source, c.external_id});
    for (const std::string& f : c.flags) {
      if (flag_names.get(f) || new_flags.count(f) != 0) continue;
      new_flags.insert(f);
      const std::size_t position = flag_names.size() + new_flags.size();
      // With 31 names known, the first new one has position 32 and passes; the second has 33 and
      // fails.
      if (position > kMaxFlags) {
        return fail(error("a store holds at most 32 distinct flag names, and '" + f + "' is the " +
                          std::to_string(position) + "th"));
      }
    }
  }
  return {};
}

// Writes one pair per value, so a name with two values takes two pairs, and returns the half-open
// range written. Each name has its own value dictionary, so a value id means something only
// together with its name id.
std::pair<std::uint32_t, std::uint32_t> Store::append_attributes(const Attributes& attributes) {
  const auto start = size32(attribute_pairs.size());
  for (const auto& [name, values] : attributes) {
    const std::uint32_t name_id = attribute_names.intern(name);
    if (attribute_values.size() <= name_id) attribute_values.resize(std::size_t{name_id} + 1);
    for (const std::string& v : values) attribute_pairs.push_back({name_id, attribute_values[name_id].intern(v)});
  }
  return {start, size32(attribute_pairs.size())};
}

Result<std::vector<std::uint32_t>> Store::add_chunks(std::vector<NewChunk> list) {
  // The flag check reads the key maps, so they must be built before it.
  if (!keys_indexed_) index_keys();
  QV_TRY_VOID(check_flag_limit(list));
  std::vector<std::uint32_t> ids;
  ids.reserve(list.size());
  for (NewChunk& c : list) {
    const std::uint32_t source = source_names.intern(c.source);
    auto& map = c.deleted ? deleted_documents_ : live_documents_;
    std::uint32_t doc_id;
    // A known document keeps the fields of the record that created it; a later record adds only
    // its chunk.
    if (auto it = map.find({source, c.external_id}); it != map.end()) {
      doc_id = it->second;
    } else {
      Document d;
      d.labels_start = size32(document_labels.size());
      for (const std::string& l : c.labels) document_labels.push_back(label_names.intern(l));
      d.labels_end = size32(document_labels.size());
      std::tie(d.attributes_start, d.attributes_end) = append_attributes(c.attributes);
      for (const std::string& f : c.flags) d.flags |= 1u << flag_names.intern(f);  // below 32: checked above
      if (c.space_key) d.space_key = space_keys.intern(*c.space_key);
      if (c.author) d.author = authors.intern(*c.author);
      if (c.author_id) d.author_id = author_ids.intern(*c.author_id);
      d.title = std::move(c.title);
      d.url = std::move(c.url);
      // Copied here because the string itself is moved into the map key below.
      d.external_id = c.external_id;
      d.updated_at = c.updated_at.value_or(kNoTime);
      d.source = source;
      d.deleted = c.deleted;
      doc_id = size32(documents.size());
      documents.push_back(std::move(d));
      map.emplace(std::make_pair(source, std::move(c.external_id)), doc_id);
    }
    Chunk chunk;
    chunk.heading_start = size32(chunk_headings.size());
    for (const std::string& h : c.headings) chunk_headings.push_back(heading_names.intern(h));
    chunk.heading_end = size32(chunk_headings.size());
    std::tie(chunk.text_start, chunk.text_end) = text.push(c.content);
    chunk.document = doc_id;
    chunk.chunk_index = c.chunk_index;
    const std::uint32_t chunk_id = size32(chunks.size());
    // chunks_by_source lists chunks of deleted documents too; only the live counts leave them out.
    if (chunks_by_source.size() <= source) chunks_by_source.resize(std::size_t{source} + 1);
    chunks_by_source[source].push_back(chunk_id);
    // Taken after the push_back above, which may move the documents in memory.
    Document& d = documents[doc_id];
    d.chunk_count = saturating_increment(d.chunk_count);
    if (d.deleted) {
      deleted_chunk_count = saturating_increment(deleted_chunk_count);
    } else {
      if (live_chunks_by_source.size() <= source) live_chunks_by_source.resize(std::size_t{source} + 1, 0);
      live_chunks_by_source[source] = saturating_increment(live_chunks_by_source[source]);
      live_chunk_count = saturating_increment(live_chunk_count);
    }
    chunks.push_back(chunk);
    // Written for every chunk, empty when there is no id, so that the position stays equal to the
    // chunk id.
    chunk_external_ids.push_back(c.chunk_external_id.value_or(std::string()));
    ids.push_back(chunk_id);
  }
  return ids;
}

std::optional<std::uint32_t> Store::find_document(std::string_view source, std::string_view external_id) {
  if (!keys_indexed_) index_keys();
  auto sid = source_names.get(source);
  if (!sid) return std::nullopt;
  auto it = live_documents_.find({*sid, std::string(external_id)});
  if (it == live_documents_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t Store::tombstone_document(std::uint32_t document) {
  // A second call for the same document returns 0 here, so its chunks are not subtracted twice.
  if (document >= documents.size() || documents[document].deleted) return 0;
  Document& d = documents[document];
  d.deleted = true;
  const std::uint32_t n = d.chunk_count;
  if (d.source < live_chunks_by_source.size()) {
    std::uint32_t& per = live_chunks_by_source[d.source];
    per = per > n ? per - n : 0;
  }
  live_chunk_count = live_chunk_count > n ? live_chunk_count - n : 0;
  // Compares with the maximum minus n, since adding first could wrap around.
  deleted_chunk_count = deleted_chunk_count > std::numeric_limits<std::uint32_t>::max() - n
                            ? std::numeric_limits<std::uint32_t>::max()
                            : deleted_chunk_count + n;
  if (keys_indexed_) {
    std::pair<std::uint32_t, std::string> key{d.source, d.external_id};
    live_documents_.erase(key);
    // Overwrites the entry of an earlier deleted document with the same key; that document itself
    // stays in documents.
    deleted_documents_[std::move(key)] = document;
  }
  return n;
}

void Store::set_attributes(std::uint32_t document, const Attributes& attributes) {
  // The pairs go to a fresh range at the end, so a longer list cannot overwrite the pairs of
  // another document.
  auto range = append_attributes(attributes);
  if (document < documents.size()) {
    documents[document].attributes_start = range.first;
    documents[document].attributes_end = range.second;
  }
}

// The views point into heading_names, so they must not be held while headings are added. A range
// that does not fit chunk_headings gives an empty path, and an id without a value is skipped.
std::vector<std::string_view> Store::heading_path(std::uint32_t chunk) const {
  std::vector<std::string_view> out;
  if (chunk >= chunks.size()) return out;
  const Chunk& c = chunks[chunk];
  if (c.heading_end < c.heading_start || c.heading_end > chunk_headings.size()) return out;
  for (std::uint32_t i = c.heading_start; i < c.heading_end; ++i) {
    if (const std::string* h = heading_names.value(chunk_headings[i])) out.push_back(*h);
  }
  return out;
}

std::string Store::content(std::uint32_t chunk) const {
  if (chunk >= chunks.size()) return {};
  return text.slice(chunks[chunk].text_start, chunks[chunk].text_end);
}

// The pointer leads into attribute_values, which may move when a new attribute name is added, so
// it should not be kept across additions.
const Dictionary* Store::attribute_dictionary(std::string_view name) const {
  auto id = attribute_names.get(name);
  if (!id || *id >= attribute_values.size()) return nullptr;
  return &attribute_values[*id];
}

std::optional<std::uint32_t> Store::flag_bit(std::string_view name) const {
  auto id = flag_names.get(name);
  // The third name interned has id 2 and mask 4. An id of 32 or more has no bit, and shifting by
  // it would be undefined.
  if (!id || *id >= kMaxFlags) return std::nullopt;
  return 1u << *id;
}

}  // namespace qv::retrieval::store
