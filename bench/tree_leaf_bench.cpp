// Leaf pages: key search in full 8 KiB and 64 KiB leaves (integer and text
// keys), key encoding of typical rows, and decoding one column of a full leaf.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tree/keyenc.h"
#include "tree/leaf/encode.h"
#include "tree/leaf/read.h"

namespace qv::tree {
namespace {

// Fills one leaf page with generated rows and times key search and column decoding on it; two
// further runs time key encoding without a leaf. make_leaf returns a FullLeaf, which keeps the
// source rows beside the page image so that search() can pick keys known to be in the page. The
// first count entries of rows are the ones packed into the image, and the rest must not be used as
// probes or row numbers.
struct FullLeaf {
  std::vector<std::string> texts;
  std::vector<OwnedRow> rows;
  ByteVec image;
  std::size_t count = 0;
};

// A leaf filled to 95% with (key, text, real) rows.
FullLeaf make_leaf(std::uint32_t page_size, bool text_keys) {
  ColumnSpec key;
  key.type = text_keys ? PhysicalType::Text : PhysicalType::Int64;
  ColumnSpec text;
  text.type = PhysicalType::Text;
  ColumnSpec real;
  real.type = PhysicalType::Float64;
  auto b = LeafBuilder::make(page_size, 1, {key, text, real}, 1);
  FullLeaf leaf;
  for (int i = 0; i < 70000; ++i) {
    char k[16];
    // Keys have to rise from row to row. Zero padding makes text order agree with number order: i
    // = 5 gives 15 or "user00000015". Four letters, eight digits and the final zero take 13 of the
    // 16 bytes.
    std::snprintf(k, sizeof k, "user%08d", i * 3);
    leaf.rows.push_back({text_keys ? OwnedDatum::text(k) : OwnedDatum::integer(i * 3),
                         OwnedDatum::text("row value"), OwnedDatum::real(i * 0.5)});
  }
  const OwnedRowList src(leaf.rows);
  auto packed = b->pack_rows(src, 0, 0.95, nullptr);
  leaf.image = (*packed)->image;
  // The packer decides how many of the 70,000 rows offered fit, and reports that number here.
  leaf.count = (*packed)->rows;
  return leaf;
}

void search(benchmark::State& state, std::uint32_t page_size, bool text_keys) {
  const FullLeaf full = make_leaf(page_size, text_keys);
  const LeafRef leaf = *LeafRef::parse(full.image);
  std::mt19937_64 rng(1);
  std::vector<OwnedDatum> probes;
  // Probes come from the packed rows and from column 0, the key, so every search is for a key that
  // is present. They are drawn before timing starts.
  for (int i = 0; i < 1024; ++i) probes.push_back(full.rows[rng() % full.count][0]);
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index from 1023 back to 0. It works because 1024 is a power of two and
    // has to change with the number of probes.
    const Datum p[] = {probes[i++ & 1023].view()};
    benchmark::DoNotOptimize(leaf.search(p));
  }
  // Shows how many rows were searched, since that differs with page size and key type.
  state.counters["rows"] = static_cast<double>(full.count);
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchInt8K(benchmark::State& s) { search(s, 8192, false); }
void BM_SearchInt64K(benchmark::State& s) { search(s, 65536, false); }
void BM_SearchText8K(benchmark::State& s) { search(s, 8192, true); }
void BM_SearchText64K(benchmark::State& s) { search(s, 65536, true); }
BENCHMARK(BM_SearchInt8K);
BENCHMARK(BM_SearchInt64K);
BENCHMARK(BM_SearchText8K);
BENCHMARK(BM_SearchText64K);

void BM_EncodeKeys(benchmark::State& state) {
  const Datum row[] = {Datum::integer(123456789), Datum::text("customer name"), Datum::real(12.5)};
  // Collations and orders run parallel to row, one entry per column, so here the text column is
  // NoCase and has order 1.
  const Collation collations[] = {Collation::Binary, Collation::NoCase, Collation::Binary};
  const std::uint8_t orders[] = {0, 1, 0};
  const KeyEncoding e(KeyEncoding::Tagged);
  for (auto _ : state) benchmark::DoNotOptimize(e.encode_ordered(row, collations, orders));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeKeys);

void BM_EncodeIntegerKey(benchmark::State& state) {
  const Datum row[] = {Datum::integer(987654321)};
  // This row has one integer and uses the Integer form, while the mixed row above uses Tagged.
  const KeyEncoding e(KeyEncoding::Integer);
  for (auto _ : state) benchmark::DoNotOptimize(e.encode(row));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeIntegerKey);

// Rows per second when one column of a full leaf is decoded.
void decode_column(benchmark::State& state, std::size_t column) {
  const FullLeaf full = make_leaf(65536, false);
  const LeafRef leaf = *LeafRef::parse(full.image);
  // The column is looked up once before the loop, so the time covers reading values and not
  // finding the column.
  const MiniColumn col = *leaf.column(column);
  for (auto _ : state) {
    for (std::uint32_t r = 0; r < full.count; ++r) benchmark::DoNotOptimize(col.value(r));
  }
  // An item is one decoded value, and an iteration decodes the column for all packed rows.
  state.SetItemsProcessed(state.iterations() * full.count);
}
// The column numbers follow the order in make_leaf: 0 is the integer key, 1 the text and 2 the
// real. The text is "row value" in every row, so its decoding always yields nine characters.
void BM_DecodeIntColumn(benchmark::State& s) { decode_column(s, 0); }
void BM_DecodeTextColumn(benchmark::State& s) { decode_column(s, 1); }
void BM_DecodeRealColumn(benchmark::State& s) { decode_column(s, 2); }
BENCHMARK(BM_DecodeIntColumn);
BENCHMARK(BM_DecodeTextColumn);
BENCHMARK(BM_DecodeRealColumn);

}  // namespace
}  // namespace qv::tree
