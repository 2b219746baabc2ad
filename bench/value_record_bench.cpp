// Record decoding and value comparison, the hot paths of reading rows and
// ordering keys.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "value/compare.h"
#include "value/record.h"

namespace {

using namespace qv;

// The text and blob are static because the values borrow their bytes, which must still exist after
// the row is returned.
std::vector<Value> typical_row() {
  static const std::string name = "Quorvandel record benchmark row";
  static const std::string payload(200, 'x');
  return {Value::integer(42),
          Value::integer(1'700'000'000'123),
          Value::real(3.25),
          Value::borrowed_text(name),
          Value::null(),
          Value::borrowed_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())),
          Value::integer(-7)};
}

void BM_RecordEncode(benchmark::State& state) {
  const std::vector<Value> row = typical_row();
  for (auto _ : state) {
    auto bytes = record::encode_record(row, TextEncoding::Utf8, 4);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RecordEncode);

void BM_RecordParseAndDecode(benchmark::State& state) {
  const ByteVec bytes = record::encode_record(typical_row(), TextEncoding::Utf8, 4).value();
  const Limits limits;
  std::vector<RecordField> fields;
  for (auto _ : state) {
    auto header = RecordRef::parse_into(bytes, limits, fields);
    benchmark::DoNotOptimize(header);
    for (const RecordField& f : fields) {
      // A field's offset counts from the start of the whole record, so the span is cut from all of
      // bytes.
      auto v = record::decode_field(f.serial_type, ByteSpan(bytes).subspan(f.offset, f.length), TextEncoding::Utf8);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RecordParseAndDecode);

void BM_RecordCompare(benchmark::State& state) {
  auto row = typical_row();
  const ByteVec a = record::encode_record(row, TextEncoding::Utf8, 4).value();
  // Only the last of the seven columns differs, -7 against -6, so the order rests on the seventh
  // after six equal ones.
  row[6] = Value::integer(-6);
  const ByteVec b = record::encode_record(row, TextEncoding::Utf8, 4).value();
  const RecordRef ra = RecordRef::parse(a, TextEncoding::Utf8).value();
  const RecordRef rb = RecordRef::parse(b, TextEncoding::Utf8).value();
  const KeyInfo key_info = KeyInfo::binary(7);
  for (auto _ : state) {
    auto o = record::compare_records(ra, rb, key_info);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_RecordCompare);

// Sorting-style comparisons over a shuffled set of one class of values.
std::vector<Value> values_of(int kind, std::vector<std::string>& texts) {
  std::mt19937_64 rng(7);
  std::vector<Value> out;
  for (int i = 0; i < 1024; ++i) {
    if (kind == 0) {
      out.push_back(Value::integer(static_cast<std::int64_t>(rng())));
    } else if (kind == 1) {
      // The shift leaves 52 bits, so the integers convert to double exactly; dividing by 3.0 gives
      // reals with fractions, as 10 becomes 3.33, in an overlapping range.
      out.push_back(rng() % 2 ? Value::integer(static_cast<std::int64_t>(rng() >> 12))
                              : Value::real(static_cast<double>(rng() >> 12) / 3.0));
    } else {
      // The shared 14-character prefix puts the first difference late, and the two endings differ
      // in case and trailing spaces, which NoCase and RTrim have to deal with.
      texts.push_back("Common Prefix " + std::to_string(rng() % 100000) + (rng() % 2 ? " tail" : " TAIL  "));
    }
  }
  // Borrowing waits until all texts are in place, because a push_back that reallocates would move
  // the strings. For kinds 0 and 1 the caller's vector is empty and this adds nothing.
  for (const std::string& t : texts) out.push_back(Value::borrowed_text(t));
  return out;
}

void BM_CompareValues(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Collation collation = static_cast<Collation::Tag>(state.range(1));
  // Declared before values so that it is destroyed after them, since the text values borrow from
  // it.
  std::vector<std::string> texts;
  texts.reserve(1024);
  const std::vector<Value> values = values_of(kind, texts);
  std::size_t i = 0;
  for (auto _ : state) {
    // The indexes differ by 6i + 1, which is odd and so never a multiple of 1024: no value meets
    // itself. With i = 200 the pair is 200 and 1401 & 1023 = 377.
    const auto o = compare::compare_values(values[i & 1023], values[(i * 7 + 1) & 1023], collation);
    benchmark::DoNotOptimize(o);
    ++i;
  }
}
// kind: 0 integers, 1 integers against reals, 2 text; then the collation tag.
BENCHMARK(BM_CompareValues)
    ->Args({0, Collation::Binary})
    ->Args({1, Collation::Binary})
    ->Args({2, Collation::Binary})
    ->Args({2, Collation::NoCase})
    ->Args({2, Collation::RTrim})
    ->Args({2, Collation::Uint});

}  // namespace
