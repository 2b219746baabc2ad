/*
 * Saves and loads the lexical section: two totals, three u32 lists, a term count, then each term
 * with its posting count and 12-byte postings. The writer and read_body() must keep the same field
 * order and widths, since nothing in the data labels a field. Reading starts after the header,
 * which the caller must already have consumed.
 */
#include <algorithm>

#include "retrieval/error.h"
#include "retrieval/persist/files.h"
#include "retrieval/persist/header.h"

namespace qv::retrieval::persist {

namespace {

// The most whole 12-byte postings that fit in 1,048,576 bytes, so no record is split between
// batches.
constexpr std::size_t kPostingBatch = 87381;  // 1,048,572 bytes

Result<bm25::Bm25Index> read_body(FileReader& in) {
  bm25::Bm25Index idx;
  QV_TRY(idx.chunk_count, in.u64());
  QV_TRY(idx.total_terms, in.u64());
  QV_TRY(idx.chunk_terms, in.u32_list());
  QV_TRY(idx.heading_terms, in.u32_list());
  QV_TRY(idx.positions, in.u32_list());
  QV_TRY(std::uint64_t terms, in.u64());
  std::vector<bm25::Posting> postings;
  std::vector<std::uint8_t> raw;
  for (std::uint64_t t = 0; t < terms; ++t) {
    QV_TRY(std::string term, in.string());
    QV_TRY(std::uint64_t count, in.u64());
    postings.clear();
    while (postings.size() < count) {
      // A term with 100,000 postings is read as 87,381 and then 12,619. Memory grows only after a
      // batch has really been read, so a false count ends at the end of the data.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - postings.size(), kPostingBatch));
      raw.resize(12 * n);
      QV_TRY_VOID(in.read(raw.data(), raw.size()));
      try {
        postings.reserve(postings.size() + n);
      } catch (const std::bad_alloc&) {
        return fail(invalid_data("a record buffer could not be grown"));
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = raw.data() + 12 * i;
        postings.push_back({static_cast<std::uint32_t>(bytes::load_le(p, 4)),
                            static_cast<std::uint32_t>(bytes::load_le(p + 4, 4)),
                            static_cast<std::uint32_t>(bytes::load_le(p + 8, 4))});
      }
    }
    idx.postings.push_flat(term, postings);
  }
  return idx;
}

}  // namespace

Result<void> write_lexical(Vfs& vfs, const DbPath& path, const index::Index& index) {
  QV_TRY(FileWriter out, create_file(vfs, path));
  QV_TRY_VOID(write_header(out, SectionKind::Lexical));
  if (!index.lexical()) return fail(error("commit the index before saving it"));
  const bm25::Bm25Index& l = *index.lexical();
  QV_TRY_VOID(out.u64(l.chunk_count));
  QV_TRY_VOID(out.u64(l.total_terms));
  QV_TRY_VOID(out.u32_list(l.chunk_terms));
  QV_TRY_VOID(out.u32_list(l.heading_terms));
  QV_TRY_VOID(out.u32_list(l.positions));
  QV_TRY_VOID(out.u64(l.postings.term_count()));
  // The visiting callbacks return nothing and so cannot stop the walk. The first failure is kept
  // here, and later terms are passed over without writing; r does the same for the postings of one
  // term.
  Result<void> status;
  l.postings.for_each_term([&](std::string_view term, const bm25::PostingList& list) {
    if (!status) return;
    // The inner lambda gives QV_TRY_VOID a function to return from, turning an early exit into a
    // status.
    status = [&]() -> Result<void> {
      QV_TRY_VOID(out.string(term));
      QV_TRY_VOID(out.u64(list.size()));
      std::uint8_t rec[12];
      Result<void> r;
      list.for_each([&](const bm25::Posting& p) {
        if (!r) return;
        bytes::store_le(rec, 4, p.chunk);
        bytes::store_le(rec + 4, 4, p.first_position);
        bytes::store_le(rec + 8, 4, p.frequency);
        r = out.write(rec);
      });
      return r;
    }();
  });
  QV_TRY_VOID(status);
  return finish_file(out, path);
}

Result<bm25::Bm25Index> read_lexical_body(FileReader& in) { return wrapped("reading the lexical index", read_body(in)); }

}  // namespace qv::retrieval::persist
