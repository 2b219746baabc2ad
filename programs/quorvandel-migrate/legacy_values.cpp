/*
 * Turns the records of a loaded index into the strings, pairs and bytes that the new tables hold,
 * and counts what the source contains. Names are kept in dictionaries and records hold ids, so an
 * id that names nothing is treated as absent. Labels and attributes are ranges into lists shared
 * by all documents, and are tested before use. The document functions and chunk_live index their
 * record without a bounds test, so callers must pass a position that exists.
 */
#include "legacy_values.h"

#include <bit>
#include <limits>

#include "base/utf8.h"

namespace qv::migrate_program {

namespace {

using retrieval::store::Dictionary;

// A record without an id and an id unknown to the dictionary both give nullopt.
std::optional<std::string> entry(const Dictionary& dictionary, std::optional<std::uint32_t> id) {
  if (!id) return std::nullopt;
  if (const std::string* text = dictionary.value(*id)) return *text;
  return std::nullopt;
}

// The end is exclusive: with length 5, 3 to 5 is valid and 3 to 6 is not, while equal bounds mean
// an empty range. Requiring start <= end also keeps end - start from wrapping.
bool in_range(std::uint32_t start, std::uint32_t end, std::size_t length) { return start <= end && end <= length; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b finds the overflow without causing it, as that subtraction cannot go
  // below zero.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// The source column is NOT NULL, so a missing name becomes an empty string; the three optional
// fields below go to columns that accept NULL.
std::string document_source(const Store& store, std::uint32_t document) {
  return entry(store.source_names, store.documents[document].source).value_or(std::string());
}

std::optional<std::string> document_space_key(const Store& store, std::uint32_t document) {
  return entry(store.space_keys, store.documents[document].space_key);
}

std::optional<std::string> document_author(const Store& store, std::uint32_t document) {
  return entry(store.authors, store.documents[document].author);
}

std::optional<std::string> document_author_id(const Store& store, std::uint32_t document) {
  return entry(store.author_ids, store.documents[document].author_id);
}

std::vector<std::string> document_labels(const Store& store, std::uint32_t document) {
  const auto& doc = store.documents[document];
  std::vector<std::string> labels;
  if (!in_range(doc.labels_start, doc.labels_end, store.document_labels.size())) return labels;
  for (std::uint32_t i = doc.labels_start; i < doc.labels_end; ++i) {
    if (const std::string* label = store.label_names.value(store.document_labels[i])) labels.push_back(*label);
  }
  return labels;
}

std::vector<std::pair<std::string, std::string>> document_attributes(const Store& store, std::uint32_t document) {
  const auto& doc = store.documents[document];
  std::vector<std::pair<std::string, std::string>> attributes;
  if (!in_range(doc.attributes_start, doc.attributes_end, store.attribute_pairs.size())) return attributes;
  for (std::uint32_t i = doc.attributes_start; i < doc.attributes_end; ++i) {
    const auto& pair = store.attribute_pairs[i];
    const std::string* name = store.attribute_names.value(pair.name);
    // The name id also selects the dictionary of values: a pair with name 2 and value 7 means
    // entry 7 of the dictionary at index 2.
    if (name == nullptr || pair.name >= store.attribute_values.size()) continue;
    const std::string* value = store.attribute_values[pair.name].value(pair.value);
    if (value == nullptr) continue;
    attributes.emplace_back(*name, *value);
  }
  return attributes;
}

std::vector<std::string> document_flags(const Store& store, std::uint32_t document) {
  const std::uint32_t bits = store.documents[document].flags;
  std::vector<std::string> flags;
  const auto& names = store.flag_names.values();
  // Bit i belongs to name i, so bits 101 in binary give names 0 and 2. A set bit without a name
  // adds nothing.
  for (std::size_t i = 0; i < names.size() && i < retrieval::store::kMaxFlags; ++i) {
    if ((bits >> i) & 1u) flags.push_back(names[i]);
  }
  return flags;
}

std::string chunk_heading(const Store& store, std::uint32_t chunk) {
  std::string heading;
  for (auto part : store.heading_path(chunk)) {
    // Tests the text built so far, not the position, so empty parts at the start bring no
    // separator: "", "A", "B" gives "A > B".
    if (!heading.empty()) heading += " > ";
    heading += part;
  }
  return heading;
}

std::string chunk_content(const Store& store, std::uint32_t chunk) {
  std::string text = store.content(chunk);
  // Text that is not UTF-8 is dropped whole, not repaired; the empty string still satisfies the
  // NOT NULL content column.
  if (!utf8::well_formed(text)) return {};
  return text;
}

std::string chunk_external_id(const Store& store, std::uint32_t chunk) {
  return chunk < store.chunk_external_ids.size() ? store.chunk_external_ids[chunk] : std::string();
}

// A chunk whose document number lies outside the list counts as live. The views point at literals,
// so they stay valid.
std::string_view chunk_live(const Store& store, std::uint32_t chunk) {
  const std::uint32_t document = store.chunks[chunk].document;
  return document < store.documents.size() && store.documents[document].deleted ? "0" : "1";
}

std::optional<std::vector<std::uint8_t>> chunk_vector_blob(const retrieval::vectors::VectorSet& vectors,
                                                           std::uint64_t dims, std::uint32_t chunk) {
  if (dims == 0 || chunk >= vectors.count()) return std::nullopt;
  return float_blob(vectors.copy_of(chunk));
}

std::vector<std::uint8_t> float_blob(std::span<const float> values) {
  std::vector<std::uint8_t> blob;
  blob.reserve(values.size() * 4);
  for (float value : values) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Shifting out the lowest byte first gives the same order on any machine: 1.0f is 0x3F800000
    // and becomes 00 00 80 3F.
    for (int b = 0; b < 4; ++b) blob.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  return blob;
}

// Counts from ranges and bits without looking up names, so an id that document_labels would skip
// is still counted here. A malformed range adds nothing.
SourceCounts source_counts(const Store& store) {
  SourceCounts counts;
  counts.documents = store.documents.size();
  counts.chunks = store.chunks.size();
  for (const auto& doc : store.documents) {
    if (in_range(doc.labels_start, doc.labels_end, store.document_labels.size())) {
      counts.labels = saturating_add(counts.labels, doc.labels_end - doc.labels_start);
    }
    if (in_range(doc.attributes_start, doc.attributes_end, store.attribute_pairs.size())) {
      counts.attributes = saturating_add(counts.attributes, doc.attributes_end - doc.attributes_start);
    }
    counts.flags = saturating_add(counts.flags, static_cast<std::uint64_t>(std::popcount(doc.flags)));
  }
  return counts;
}

}  // namespace qv::migrate_program
