// The DEFLATE decoder: stored, fixed-Huffman and dynamic-Huffman blocks.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/deflate.h"
#include "base/deflate_tables.h"
#include "base/error.h"

namespace qv::deflate {

namespace {

using namespace tables;

enum class Fault : std::uint8_t {
  None,
  EndsInsideCode,
  EndsInsideStored,
  StoredLengthContradicted,
  NoSuchBlockType,
  RepeatWithNothing,
  NoSuchCodeLengthSymbol,
  CodeTooLong,
  NoSuchLengthCode,
  NoSuchDistanceCode,
  MatchBeforeOutput,
  CodeWithNoSymbol,
  OutputTooLarge,
};

DbError fault_error(Fault fault, std::size_t max_output) {
  if (fault == Fault::OutputTooLarge) {
    return DbError::detailed(code::kTooBig, "deflate: the output would be larger than the limit of " +
                                                std::to_string(max_output) + " bytes");
  }
  const char* detail = "";
  switch (fault) {
    case Fault::None: break;
    case Fault::EndsInsideCode: detail = "deflate: the stream ends inside a code"; break;
    case Fault::EndsInsideStored: detail = "deflate: the stream ends inside a stored block"; break;
    case Fault::StoredLengthContradicted: detail = "deflate: a stored block's length is contradicted"; break;
    case Fault::NoSuchBlockType: detail = "deflate: a block type that does not exist"; break;
    case Fault::RepeatWithNothing: detail = "deflate: a repeat with nothing to repeat"; break;
    case Fault::NoSuchCodeLengthSymbol: detail = "deflate: a code-length symbol that does not exist"; break;
    case Fault::CodeTooLong: detail = "deflate: a code longer than fifteen bits"; break;
    case Fault::NoSuchLengthCode: detail = "deflate: a length code that does not exist"; break;
    case Fault::NoSuchDistanceCode: detail = "deflate: a distance code that does not exist"; break;
    case Fault::MatchBeforeOutput: detail = "deflate: a match reaches before the output"; break;
    case Fault::CodeWithNoSymbol: detail = "deflate: a code with no symbol"; break;
    case Fault::OutputTooLarge: break;
  }
  return DbError::detailed(code::kCorrupt, detail);
}

constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kFastBits = 10;
constexpr unsigned kSymbolMask = 0x1FF;
// The most output room a decoder takes before it has written anything.
constexpr std::size_t kFirstOutput = 64 * 1024;

// A canonical Huffman table: code counts per length and the symbols sorted by
// (length, symbol). `fast` resolves codes of up to kFastBits bits from the next
// input bits at once: each entry is (length << 9) | symbol, or 0 when the code
// there is longer (or unassigned) and must be read bit by bit.
struct Huffman {
  std::array<std::uint16_t, kMaxCodeBits + 1> count{};
  std::array<std::uint16_t, 288> symbol{};
  std::array<std::uint16_t, 1u << kFastBits> fast{};
};

// Which alphabet a table codes: the code-length code must be complete; a
// literal/length or distance code may also be empty or a single one-bit code.
enum class Alphabet : std::uint8_t { CodeLengths, LiteralsOrDistances };

// The length set must make a prefix code: over-subscribed sets (more codes of
// some length than are left) and incomplete ones (codes left without a
// symbol) are refused: what such a block decodes to is anyone's guess.
bool is_sound_code(const Huffman& h, Alphabet alphabet) {
  std::int32_t left = 1;
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
    left = (left << 1) - h.count[len];
    if (left < 0) return false;
  }
  if (left == 0) return true;
  if (alphabet == Alphabet::CodeLengths) return false;
  for (unsigned len = 2; len <= kMaxCodeBits; ++len) {
    if (h.count[len] != 0) return false;
  }
  return true;
}

void build_table(Huffman& h, const std::uint8_t* lengths, std::size_t n) {
  h.count.fill(0);
  for (std::size_t s = 0; s < n; ++s) ++h.count[lengths[s]];
  std::array<std::uint16_t, kMaxCodeBits + 2> offset{};
  for (unsigned len = 1; len <= kMaxCodeBits; ++len) offset[len + 1] = offset[len] + h.count[len];
  for (std::size_t s = 0; s < n; ++s) {
    if (lengths[s] != 0) h.symbol[offset[lengths[s]]++] = static_cast<std::uint16_t>(s);
  }
  // Codes are assigned as the bit-by-bit reader in decode_slow sees them, so
  // both paths agree on every table, the incomplete fixed distance code too.
  h.fast.fill(0);
  std::uint32_t first = 0;
  std::uint32_t index = 0;
  for (unsigned len = 1; len <= kFastBits; ++len) {
    for (std::uint32_t i = 0; i < h.count[len]; ++i) {
      const std::uint32_t code = first + i;
      if (code >= (1u << len)) break;
      const auto entry = static_cast<std::uint16_t>(len << 9 | h.symbol[index + i]);
      for (std::uint32_t r = reverse_bits(code, len); r < (1u << kFastBits); r += 1u << len) h.fast[r] = entry;
    }
    index += h.count[len];
    first = (first + h.count[len]) << 1;
  }
}

const Huffman& fixed_literal_table() {
  static const Huffman table = [] {
    std::array<std::uint8_t, 288> lengths{};
    for (std::size_t s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    Huffman h;
    build_table(h, lengths.data(), lengths.size());
    return h;
  }();
  return table;
}

const Huffman& fixed_distance_table() {
  static const Huffman table = [] {
    std::array<std::uint8_t, 30> lengths{};
    lengths.fill(5);
    Huffman h;
    build_table(h, lengths.data(), lengths.size());
    return h;
  }();
  return table;
}

class Decoder {
 public:
  // The output starts small and grows geometrically, never past `max_output`.
  Decoder(std::span<const std::uint8_t> input, std::size_t max_output)
      : in_(input.data()), size_(input.size()), max_output_(max_output) {
    out_.resize(std::min(max_output, std::clamp<std::size_t>(input.size() * 2, 64, kFirstOutput)));
  }

  Fault run() {
    for (;;) {
      std::uint32_t header = 0;
      if (Fault f = bits(3, header); f != Fault::None) return f;
      Fault f = Fault::None;
      switch (header >> 1) {
        case 0: f = stored_block(); break;
        case 1: f = codes(fixed_literal_table(), fixed_distance_table()); break;
        case 2: f = dynamic_block(); break;
        default: return Fault::NoSuchBlockType;
      }
      if (f != Fault::None) return f;
      if (header & 1) return Fault::None;
    }
  }

  Inflated finish() && {
    out_.resize(length_);
    return Inflated{std::move(out_), pos_ - bit_count_ / 8};
  }

 private:
  // Tops the bit buffer up to at least 56 bits while input lasts.
  void refill() {
    if (size_ - pos_ >= 8) {
      std::uint64_t word = 0;
      for (unsigned i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
      bit_buffer_ |= word << bit_count_;
      pos_ += (63 - bit_count_) >> 3;
      bit_count_ |= 56;
      return;
    }
    while (bit_count_ <= 56 && pos_ < size_) {
      bit_buffer_ |= static_cast<std::uint64_t>(in_[pos_++]) << bit_count_;
      bit_count_ += 8;
    }
  }

  void drop(unsigned n) {
    bit_buffer_ >>= n;
    bit_count_ -= n;
  }

  // Reads n (at most 16) bits, least significant first.
  Fault bits(unsigned n, std::uint32_t& value) {
    if (bit_count_ < n) {
      refill();
      if (bit_count_ < n) return Fault::EndsInsideCode;
    }
    value = static_cast<std::uint32_t>(bit_buffer_ & ((1u << n) - 1));
    drop(n);
    return Fault::None;
  }

  // One symbol of the table; negative values are faults.
  int decode(const Huffman& h) {
    if (bit_count_ < kMaxCodeBits) refill();
    const std::uint16_t entry = h.fast[bit_buffer_ & ((1u << kFastBits) - 1)];
    if (entry != 0 && (entry >> 9) <= bit_count_) {
      drop(entry >> 9);
      return entry & kSymbolMask;
    }
    return decode_slow(h);
  }

  // Canonical decoding one bit at a time: after each bit the code so far is
  // compared with the range of codes of that length.
  int decode_slow(const Huffman& h) {
    std::int32_t code = 0;
    std::int32_t first = 0;
    std::int32_t index = 0;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
      if (bit_count_ == 0) {
        refill();
        if (bit_count_ == 0) return -static_cast<int>(Fault::EndsInsideCode);
      }
      code |= static_cast<std::int32_t>(bit_buffer_ & 1);
      drop(1);
      const std::int32_t count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -static_cast<int>(Fault::CodeTooLong);
  }

  // Room for n more bytes, or OutputTooLarge when they would pass the limit.
  Fault reserve_output(std::size_t n) {
    if (out_.size() - length_ >= n) return Fault::None;
    if (n > max_output_ - length_) return Fault::OutputTooLarge;
    out_.resize(std::min(max_output_, std::max(out_.size() * 2, length_ + n)));
    return Fault::None;
  }

  Fault stored_block() {
    // Back to the byte boundary: the rest of the current byte is skipped and
    // the whole bytes still buffered go back to the input.
    pos_ -= bit_count_ / 8;
    bit_buffer_ = 0;
    bit_count_ = 0;
    if (size_ - pos_ < 4) return Fault::EndsInsideStored;
    const std::uint32_t len = in_[pos_] | static_cast<std::uint32_t>(in_[pos_ + 1]) << 8;
    const std::uint32_t nlen = in_[pos_ + 2] | static_cast<std::uint32_t>(in_[pos_ + 3]) << 8;
    if ((len ^ 0xFFFFu) != nlen) return Fault::StoredLengthContradicted;
    pos_ += 4;
    if (size_ - pos_ < len) return Fault::EndsInsideStored;
    if (Fault f = reserve_output(len); f != Fault::None) return f;
    if (len != 0) std::memcpy(out_.data() + length_, in_ + pos_, len);
    length_ += len;
    pos_ += len;
    return Fault::None;
  }

  Fault dynamic_block() {
    std::uint32_t hlit = 0, hdist = 0, hclen = 0;
    if (Fault f = bits(5, hlit); f != Fault::None) return f;
    if (Fault f = bits(5, hdist); f != Fault::None) return f;
    if (Fault f = bits(4, hclen); f != Fault::None) return f;
    hlit += 257;
    hdist += 1;
    hclen += 4;

    std::array<std::uint8_t, 19> code_length_lengths{};
    for (std::uint32_t i = 0; i < hclen; ++i) {
      std::uint32_t len = 0;
      if (Fault f = bits(3, len); f != Fault::None) return f;
      code_length_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(len);
    }
    Huffman code_lengths;
    build_table(code_lengths, code_length_lengths.data(), code_length_lengths.size());
    if (!is_sound_code(code_lengths, Alphabet::CodeLengths)) return Fault::CodeWithNoSymbol;

    std::array<std::uint8_t, 288 + 32> lengths{};
    const std::uint32_t total = hlit + hdist;
    std::uint32_t have = 0;
    while (have < total) {
      const int symbol = decode(code_lengths);
      if (symbol < 0) return static_cast<Fault>(-symbol);
      if (symbol < 16) {
        lengths[have++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      std::uint8_t repeated = 0;
      std::uint32_t times = 0;
      if (symbol == 16) {
        if (have == 0) return Fault::RepeatWithNothing;
        repeated = lengths[have - 1];
        if (Fault f = bits(2, times); f != Fault::None) return f;
        times += 3;
      } else if (symbol == 17) {
        if (Fault f = bits(3, times); f != Fault::None) return f;
        times += 3;
      } else if (symbol == 18) {
        if (Fault f = bits(7, times); f != Fault::None) return f;
        times += 11;
      } else {
        return Fault::NoSuchCodeLengthSymbol;
      }
      // A repeat that runs past the count is accepted; the surplus is dropped.
      for (; times > 0 && have < total; --times) lengths[have++] = repeated;
    }

    Huffman literals;
    Huffman distances;
    build_table(literals, lengths.data(), hlit);
    build_table(distances, lengths.data() + hlit, hdist);
    if (!is_sound_code(literals, Alphabet::LiteralsOrDistances) ||
        !is_sound_code(distances, Alphabet::LiteralsOrDistances)) {
      return Fault::CodeWithNoSymbol;
    }
    return codes(literals, distances);
  }

  Fault codes(const Huffman& literals, const Huffman& distances) {
    for (;;) {
      int symbol = decode(literals);
      if (symbol < 256) {
        if (symbol < 0) return static_cast<Fault>(-symbol);
        if (length_ == out_.size()) {
          if (Fault f = reserve_output(1); f != Fault::None) return f;
        }
        out_[length_++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      if (symbol == 256) return Fault::None;
      symbol -= 257;
      if (symbol >= static_cast<int>(kLengthBase.size())) return Fault::NoSuchLengthCode;
      std::uint32_t extra = 0;
      if (Fault f = bits(kLengthExtra[symbol], extra); f != Fault::None) return f;
      const std::size_t length = kLengthBase[symbol] + extra;

      const int distance_symbol = decode(distances);
      if (distance_symbol < 0) return static_cast<Fault>(-distance_symbol);
      if (distance_symbol >= static_cast<int>(kDistanceBase.size())) return Fault::NoSuchDistanceCode;
      if (Fault f = bits(kDistanceExtra[distance_symbol], extra); f != Fault::None) return f;
      const std::size_t distance = kDistanceBase[distance_symbol] + extra;
      if (distance > length_) return Fault::MatchBeforeOutput;

      if (Fault f = reserve_output(length); f != Fault::None) return f;
      std::uint8_t* to = out_.data() + length_;
      const std::uint8_t* from = to - distance;
      if (distance >= length) {
        std::memcpy(to, from, length);
      } else {
        // Overlapping copy: repeats the most recent bytes.
        for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
      }
      length_ += length;
    }
  }

  const std::uint8_t* in_;
  std::size_t size_;
  std::size_t max_output_;
  std::size_t pos_ = 0;
  std::uint64_t bit_buffer_ = 0;
  unsigned bit_count_ = 0;
  std::vector<std::uint8_t> out_;
  std::size_t length_ = 0;
};

}  // namespace

Result<Inflated> inflate_counted(std::span<const std::uint8_t> bytes, std::size_t max_output) {
  Decoder decoder(bytes, max_output);
  if (Fault f = decoder.run(); f != Fault::None) return fail(fault_error(f, max_output));
  return std::move(decoder).finish();
}

Result<std::vector<std::uint8_t>> inflate(std::span<const std::uint8_t> bytes, std::size_t max_output) {
  QV_TRY(auto inflated, inflate_counted(bytes, max_output));
  return std::move(inflated.bytes);
}

}  // namespace qv::deflate
