#pragma once
// The chunk and document store of a retrieval index: documents with their
// descriptive fields, chunks with their text and headings, every repeated
// text interned. Nothing is ever removed: deleting a document marks it.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "retrieval/store/dictionary.h"
#include "retrieval/store/text_arena.h"

namespace qv::retrieval::store {

// The smallest 64-bit value stands for an absent updated_at.
inline constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

struct Document {
  std::string title;
  std::string url;
  std::string external_id;
  std::optional<std::uint32_t> space_key;
  std::optional<std::uint32_t> author;
  std::optional<std::uint32_t> author_id;
  std::int64_t updated_at = kNoTime;
  std::uint32_t labels_start = 0, labels_end = 0;
  std::uint32_t attributes_start = 0, attributes_end = 0;
  std::uint32_t source = 0;
  std::uint32_t flags = 0;
  std::uint32_t chunk_count = 0;
  bool deleted = false;
  friend bool operator==(const Document&, const Document&) = default;
};

struct Chunk {
  std::uint64_t text_start = 0, text_end = 0;
  std::uint32_t heading_start = 0, heading_end = 0;
  std::uint32_t document = 0;
  std::uint32_t chunk_index = 0;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One chunk to add, with the fields of its document.
struct NewChunk {
  std::optional<std::int64_t> updated_at;
  std::string source;
  std::string external_id;
  std::vector<std::string> headings;
  std::string content;
  std::string title;
  std::string url;
  std::vector<std::string> labels;
  Attributes attributes;
  std::vector<std::string> flags;
  std::optional<std::string> space_key;
  std::optional<std::string> author;
  std::optional<std::string> author_id;
  std::optional<std::string> chunk_external_id;
  std::uint32_t chunk_index = 0;
  bool deleted = false;
};

struct AttributePair {
  std::uint32_t name = 0;
  std::uint32_t value = 0;
  friend bool operator==(const AttributePair&, const AttributePair&) = default;
};

inline constexpr std::size_t kMaxFlags = 32;

class Store {
 public:
  // Adds the chunks in order; the new chunk ids. The flag-name limit is
  // checked for the whole list first: a list that would need a 33rd flag name
  // changes nothing.
  Result<std::vector<std::uint32_t>> add_chunks(std::vector<NewChunk> chunks);
  // The live document with this key.
  std::optional<std::uint32_t> find_document(std::string_view source, std::string_view external_id);
  // Marks the document deleted; the chunks it took out of the live counts.
  std::uint32_t tombstone_document(std::uint32_t document);
  // Replaces the document's attributes (the old pairs stay, unreferenced).
  void set_attributes(std::uint32_t document, const Attributes& attributes);

  std::vector<std::string_view> heading_path(std::uint32_t chunk) const;
  std::string content(std::uint32_t chunk) const;
  const Dictionary* attribute_dictionary(std::string_view name) const;
  std::optional<std::uint32_t> flag_bit(std::string_view name) const;
  Result<void> make_text_resident() { return text.make_resident(); }

  std::size_t chunk_count() const { return chunks.size(); }
  std::size_t document_count() const { return documents.size(); }

  std::vector<Document> documents;
  std::vector<Chunk> chunks;
  Dictionary source_names;
  Dictionary space_keys;
  Dictionary authors;
  Dictionary author_ids;
  Dictionary label_names;
  Dictionary heading_names;
  Dictionary flag_names;
  Dictionary attribute_names;
  std::vector<Dictionary> attribute_values;
  std::vector<std::uint32_t> document_labels;
  std::vector<AttributePair> attribute_pairs;
  std::vector<std::uint32_t> chunk_headings;
  std::vector<std::string> chunk_external_ids;
  std::vector<std::uint32_t> live_chunks_by_source;
  std::vector<std::vector<std::uint32_t>> chunks_by_source;
  TextArena text;
  std::uint32_t live_chunk_count = 0;
  std::uint32_t deleted_chunk_count = 0;

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::string>& k) const {
      return std::hash<std::string>{}(k.second) * 31 + k.first;
    }
  };
  using KeyMap = std::unordered_map<std::pair<std::uint32_t, std::string>, std::uint32_t, KeyHash>;

  void index_keys();
  Result<void> check_flag_limit(const std::vector<NewChunk>& chunks);
  std::pair<std::uint32_t, std::uint32_t> append_attributes(const Attributes& attributes);

  KeyMap live_documents_;
  KeyMap deleted_documents_;
  bool keys_indexed_ = false;
};

}  // namespace qv::retrieval::store
