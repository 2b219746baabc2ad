/*
 * Saves a document store to a file and rebuilds it. The file holds no tags or table of offsets:
 * write_body and read_body name the same fields in the same order, and that order is the whole
 * format. Counts come before the items they cover, and the reader limits what it allocates on a
 * count alone. The text is the exception to loading: the reader skips over it and the rebuilt
 * store refers to its place in the file.
 */
#include <algorithm>
#include <limits>

#include "retrieval/error.h"
#include "retrieval/persist/files.h"
#include "retrieval/persist/header.h"

namespace qv::retrieval::persist {

namespace {

// Marks an absent id. A real id of this value would read back as absent, so ids must stay below
// it.
constexpr std::uint32_t kNone = 0xFFFFFFFF;
// Chunk records read at a time: 32768 records of 32 bytes fill a buffer of 1048576 bytes.
constexpr std::size_t kChunkBatch = 32768;
// Limits the room reserved for a count that the file has not yet backed with data.
constexpr std::size_t kReserveCap = 1024;

std::uint32_t optional_id(const std::optional<std::uint32_t>& v) { return v.value_or(kNone); }
std::optional<std::uint32_t> id_or_none(std::uint32_t v) {
  if (v == kNone) return std::nullopt;
  return v;
}

Result<void> write_body(FileWriter& out, const store::Store& s) {
  QV_TRY_VOID(out.u64(s.documents.size()));
  for (const store::Document& d : s.documents) {
    QV_TRY_VOID(out.u32(d.source));
    QV_TRY_VOID(out.u32(optional_id(d.space_key)));
    QV_TRY_VOID(out.u32(optional_id(d.author)));
    QV_TRY_VOID(out.u32(optional_id(d.author_id)));
    QV_TRY_VOID(out.i64(d.updated_at));
    QV_TRY_VOID(out.u32(d.labels_start));
    QV_TRY_VOID(out.u32(d.labels_end));
    QV_TRY_VOID(out.u32(d.attributes_start));
    QV_TRY_VOID(out.u32(d.attributes_end));
    QV_TRY_VOID(out.u32(d.flags));
    QV_TRY_VOID(out.u32(d.chunk_count));
    QV_TRY_VOID(out.u8(d.deleted ? 1 : 0));
    QV_TRY_VOID(out.string(d.title));
    QV_TRY_VOID(out.string(d.url));
    QV_TRY_VOID(out.string(d.external_id));
  }
  QV_TRY_VOID(out.u64(s.chunks.size()));
  for (const store::Chunk& c : s.chunks) {
    // Four u32 fields fill bytes 0 to 15 and two u64 fields bytes 16 to 31. The reader uses the
    // same offsets and the same record size.
    std::uint8_t rec[32];
    bytes::store_le(rec, 4, c.document);
    bytes::store_le(rec + 4, 4, c.chunk_index);
    bytes::store_le(rec + 8, 4, c.heading_start);
    bytes::store_le(rec + 12, 4, c.heading_end);
    bytes::store_le(rec + 16, 8, c.text_start);
    bytes::store_le(rec + 24, 8, c.text_end);
    QV_TRY_VOID(out.write(rec));
  }
  QV_TRY_VOID(out.string_list(s.chunk_external_ids));
  // Nothing in the file says which dictionary is which, so this list must match the one in
  // read_body entry for entry.
  for (const store::Dictionary* d : {&s.source_names, &s.space_keys, &s.authors, &s.author_ids, &s.label_names,
                                     &s.heading_names, &s.flag_names, &s.attribute_names}) {
    QV_TRY_VOID(out.string_list(d->values()));
  }
  QV_TRY_VOID(out.u64(s.attribute_values.size()));
  for (const auto& d : s.attribute_values) QV_TRY_VOID(out.string_list(d.values()));
  QV_TRY_VOID(out.u32_list(s.document_labels));
  // The pairs are stored as one flat u32 list, hence the doubled count: 3 pairs are written as a
  // length of 6, then name, value, name, value and so on.
  QV_TRY_VOID(out.u64(2 * s.attribute_pairs.size()));
  for (const auto& p : s.attribute_pairs) {
    QV_TRY_VOID(out.u32(p.name));
    QV_TRY_VOID(out.u32(p.value));
  }
  QV_TRY_VOID(out.u32_list(s.chunk_headings));
  // The whole text is gathered in memory first, since its length goes ahead of it and lets the
  // reader skip it.
  QV_TRY(std::string text, s.text.to_text());
  QV_TRY_VOID(out.u64(text.size()));
  QV_TRY_VOID(out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  QV_TRY_VOID(out.u32_list(s.live_chunks_by_source));
  QV_TRY_VOID(out.u32(s.live_chunk_count));
  QV_TRY_VOID(out.u32(s.deleted_chunk_count));
  QV_TRY_VOID(out.u64(s.chunks_by_source.size()));
  for (const auto& list : s.chunks_by_source) QV_TRY_VOID(out.u32_list(list));
  return {};
}

// Only the values are stored; the dictionary is rebuilt from them in file order.
Result<store::Dictionary> read_dictionary(FileReader& in) {
  QV_TRY(auto values, in.string_list());
  return store::Dictionary::from_values(std::move(values));
}

Result<store::Store> read_body(FileReader& in) {
  store::Store s;
  QV_TRY(std::uint64_t documents, in.u64());
  // A false document count costs little here: the loop fails at the first record the file cannot
  // supply.
  s.documents.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(documents, kReserveCap)));
  for (std::uint64_t i = 0; i < documents; ++i) {
    // The fixed part of a document: eleven u32 fields take 44 bytes, but with the u64 time at
    // offset 16 and the deleted byte at the end the total is 4 * 10 + 8 + 1 = 49. The three
    // strings follow it.
    std::uint8_t rec[49];
    QV_TRY_VOID(in.read(rec, sizeof rec));
    store::Document d;
    d.source = static_cast<std::uint32_t>(bytes::load_le(rec, 4));
    d.space_key = id_or_none(static_cast<std::uint32_t>(bytes::load_le(rec + 4, 4)));
    d.author = id_or_none(static_cast<std::uint32_t>(bytes::load_le(rec + 8, 4)));
    d.author_id = id_or_none(static_cast<std::uint32_t>(bytes::load_le(rec + 12, 4)));
    d.updated_at = static_cast<std::int64_t>(bytes::load_le(rec + 16, 8));
    d.labels_start = static_cast<std::uint32_t>(bytes::load_le(rec + 24, 4));
    d.labels_end = static_cast<std::uint32_t>(bytes::load_le(rec + 28, 4));
    d.attributes_start = static_cast<std::uint32_t>(bytes::load_le(rec + 32, 4));
    d.attributes_end = static_cast<std::uint32_t>(bytes::load_le(rec + 36, 4));
    d.flags = static_cast<std::uint32_t>(bytes::load_le(rec + 40, 4));
    d.chunk_count = static_cast<std::uint32_t>(bytes::load_le(rec + 44, 4));
    d.deleted = rec[48] != 0;
    QV_TRY(d.title, in.string());
    QV_TRY(d.url, in.string());
    QV_TRY(d.external_id, in.string());
    s.documents.push_back(std::move(d));
  }
  QV_TRY(std::uint64_t chunks, in.u64());
  std::vector<std::uint8_t> batch;
  // Reads in batches so that memory grows only with data that is really there. For 40000 chunks
  // the first pass takes 32768 and the second 7232; a count beyond the file's end fails at the
  // batch that comes up short.
  while (s.chunks.size() < chunks) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunks - s.chunks.size(), kChunkBatch));
    batch.resize(n * 32);
    QV_TRY_VOID(in.read(batch.data(), batch.size()));
    s.chunks.reserve(s.chunks.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* rec = batch.data() + 32 * i;
      store::Chunk c;
      c.document = static_cast<std::uint32_t>(bytes::load_le(rec, 4));
      c.chunk_index = static_cast<std::uint32_t>(bytes::load_le(rec + 4, 4));
      c.heading_start = static_cast<std::uint32_t>(bytes::load_le(rec + 8, 4));
      c.heading_end = static_cast<std::uint32_t>(bytes::load_le(rec + 12, 4));
      c.text_start = bytes::load_le(rec + 16, 8);
      c.text_end = bytes::load_le(rec + 24, 8);
      s.chunks.push_back(c);
    }
  }
  QV_TRY(s.chunk_external_ids, in.string_list());
  for (store::Dictionary* d : {&s.source_names, &s.space_keys, &s.authors, &s.author_ids, &s.label_names,
                               &s.heading_names, &s.flag_names, &s.attribute_names}) {
    // Fills the store's own field through the pointer, in the order they were written.
    QV_TRY(*d, read_dictionary(in));
  }
  QV_TRY(std::uint64_t attribute_dicts, in.u64());
  s.attribute_values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(attribute_dicts, kReserveCap)));
  for (std::uint64_t i = 0; i < attribute_dicts; ++i) {
    QV_TRY(auto d, read_dictionary(in));
    s.attribute_values.push_back(std::move(d));
  }
  QV_TRY(s.document_labels, in.u32_list());
  QV_TRY(auto pairs, in.u32_list());
  s.attribute_pairs.reserve(pairs.size() / 2);
  // Rebuilds the pairs from the flat list. Testing i + 1 keeps the second index inside the list
  // even when its length is odd.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) s.attribute_pairs.push_back({pairs[i], pairs[i + 1]});
  QV_TRY(s.chunk_headings, in.u32_list());
  QV_TRY(std::uint64_t text_length, in.u64());
  // Must be taken before the skip, which moves the position to the end of the text.
  const std::uint64_t text_at = in.position();
  const std::uint64_t present = in.skip(text_length);
  // The text is not read here, so a file cut short inside it has to be caught by how many bytes
  // the skip covered.
  if (present < text_length) {
    return fail(end_of_data("the store claims " + std::to_string(text_length) + " bytes of text and the file holds " +
                            std::to_string(present)));
  }
  s.text = store::TextArena::on_disk(in.file(), text_at, text_length);
  QV_TRY(s.live_chunks_by_source, in.u32_list());
  QV_TRY(s.live_chunk_count, in.u32());
  QV_TRY(s.deleted_chunk_count, in.u32());
  QV_TRY(std::uint64_t sources, in.u64());
  s.chunks_by_source.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sources, kReserveCap)));
  for (std::uint64_t i = 0; i < sources; ++i) {
    QV_TRY(auto list, in.u32_list());
    s.chunks_by_source.push_back(std::move(list));
  }
  return s;
}

}  // namespace

Result<void> write_store(Vfs& vfs, const DbPath& path, const store::Store& store) {
  QV_TRY(FileWriter out, create_file(vfs, path));
  QV_TRY_VOID(write_header(out, SectionKind::Store));
  // Wraps a failure with what was being done and returns before finish_file, which is reached only
  // once the whole body is written.
  if (auto r = write_body(out, store); !r) return fail(wrap("writing the store", r.error()));
  return finish_file(out, path);
}

// Starts at the document count, so the caller must already have read past the header that
// write_store puts first.
Result<store::Store> read_store_body(FileReader& in) { return wrapped("reading the store", read_body(in)); }

}  // namespace qv::retrieval::persist
