/*
 * Turns log records into bytes and back. Encoding visits the body once: `fields` walks it with a
 * Counter to get the length, the ceiling is checked, the sink gives room, and `fields` walks it
 * again with a Writer before the header and checksum go in. Decoding checks length and checksum
 * first, then `read_body` pulls the same fields through a Reader that remembers a failure until
 * the end. Two pairs are kept in step by hand: the field order in `fields` and `read_body`, and
 * the order of `kKinds` and RecordBody.
 */
#include "wal/record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "base/checksum.h"

namespace qv::wal {

namespace {

DbError corrupt(std::string detail) { return DbError::detailed(code::kCorrupt, std::move(detail)); }
DbError misuse(std::string detail) { return DbError::detailed(code::kMisuse, std::move(detail)); }

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Joins lambdas into one visitor. A lambda naming the exact record type wins over the generic
// `auto` one, which therefore catches only the kinds not listed.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The payload fields of each kind of record in their on-disk order, for
// writing or for counting. A `Sink` has u64(v), u32(v), bytes(span) and zeros(n).
template <class Sink>
void fields(const InsertRow& r, Sink& s) {
  // The comma operator runs left to right, so this is the byte order on disk. A 5-byte row gives 8
  // + 8 + 4 + 5 = 25 payload bytes, and the record is padded from 57 to 64.
  s.u64(r.tree), s.u64(r.page), s.bytes(r.row);
}
template <class Sink>
void fields(const DeleteRow& r, Sink& s) {
  s.u64(r.tree), s.u64(r.page), s.bytes(r.key);
}
template <class Sink>
void fields(const DeleteRows& r, Sink& s) {
  s.u64(r.tree), s.u64(r.page), s.bytes(r.keys);
}
template <class Sink>
void fields(const UpdateInPlace& r, Sink& s) {
  s.u64(r.tree), s.u64(r.page), s.u32(r.column), s.bytes(r.key), s.bytes(r.value);
}
template <class Sink>
void fields(const CompactLeaf& r, Sink& s) {
  // `written_against` has to stay last: `read_body` takes it as optional, by what is left after
  // the image.
  s.u64(r.tree), s.u64(r.page), s.bytes(r.image), s.u64(r.written_against);
}
template <class Sink>
void fields(const SplitImages& r, Sink& s) {
  // `flag` is not in the payload; the kind byte carries it.
  s.u64(r.tree), s.u64(r.left), s.u64(r.right), s.u64(r.parent);
  s.bytes(r.left_image), s.bytes(r.right_image), s.bytes(r.parent_image);
}
template <class Sink>
void fields(const SplitLeaf& r, Sink& s) {
  s.u64(r.tree), s.u64(r.left), s.u64(r.right), s.u64(r.parent), s.u64(r.right_sibling);
  s.u64(r.max_cts), s.u64(r.written_against), s.u32(r.kept_left);
  s.bytes(r.separator), s.bytes(r.right_rows);
}
template <class Sink>
void fields(const PageImage& r, Sink& s) {
  s.u64(r.page), s.bytes(r.image);
}
template <class Sink>
void fields(const BulkBuilt& r, Sink& s) {
  s.u64(r.values[0]), s.u64(r.values[1]), s.u64(r.values[2]);
}
template <class Sink>
void fields(const PageWritten& r, Sink& s) {
  s.u64(r.page);
}
template <class Sink>
void fields(const PageFreed& r, Sink& s) {
  s.u64(r.page);
}
template <class Sink>
void fields(const Commit& r, Sink& s) {
  s.u64(r.value);
}
template <class Sink>
void fields(const Abort&, Sink&) {}
template <class Sink>
void fields(const Checkpoint& r, Sink& s) {
  s.u64(r.redo_lsn), s.u64(r.reserved);
}
template <class Sink>
void fields(const Note& r, Sink& s) {
  s.bytes(r.data);
}
template <class Sink>
void fields(const Padding& r, Sink& s) {
  s.zeros(r.count);
}

template <class Sink>
void write_fields(const RecordBody& body, Sink& s) {
  std::visit([&](const auto& r) { fields(r, s); }, body);
}

// Must add exactly what Writer advances by for each call, since the sink's room is sized from this
// count and Writer checks no bounds.
struct Counter {
  std::uint64_t size = 0;
  void u64(std::uint64_t) { size += 8; }
  void u32(std::uint32_t) { size += 4; }
  void bytes(ByteSpan b) { size += 4 + b.size(); }
  void zeros(std::uint64_t n) { size += n; }
};

// Writes the fields into bytes already sized by a Counter pass (and zeroed),
// so that a record costs one resize of the buffer, not one a field.
struct Writer {
  std::uint8_t* at;
  void u64(std::uint64_t v) {
    bytes::store_le64(at, v);
    at += 8;
  }
  void u32(std::uint32_t v) {
    bytes::store_le32(at, v);
    at += 4;
  }
  void bytes(ByteSpan b) {
    // The cast loses nothing: `encode_into` has already held the whole record to `kMaxLength`, far
    // below 32 bits.
    bytes::store_le32(at, static_cast<std::uint32_t>(b.size()));
    if (!b.empty()) std::memcpy(at + 4, b.data(), b.size());
    at += 4 + b.size();
  }
  // Only steps over the bytes; `write_record` has cleared them beforehand.
  void zeros(std::uint64_t n) { at += n; }
};

// Reads payload fields in order; the first field past the end sets `failed`.
struct Reader {
  ByteSpan payload;
  std::size_t at = 0;
  bool failed = false;

  // `at` never passes the end of the payload, so the subtraction cannot wrap. A failure sticks:
  // every later read gives zero or an empty span, which lets callers read all fields and test
  // `failed` once.
  bool has(std::size_t width) {
    if (failed || payload.size() - at < width) {
      failed = true;
      return false;
    }
    return true;
  }
  std::uint64_t u64() {
    if (!has(8)) return 0;
    at += 8;
    return bytes::load_le(payload.data() + at - 8, 8);
  }
  std::uint32_t u32() {
    if (!has(4)) return 0;
    at += 4;
    return static_cast<std::uint32_t>(bytes::load_le(payload.data() + at - 4, 4));
  }
  ByteSpan bytes() {
    const std::uint32_t n = u32();
    // If the length itself could not be read, `n` is 0 and the sticky failure still makes this
    // return empty.
    if (!has(n)) return {};
    at += n;
    return payload.subspan(at - n, n);
  }
};

// The kind byte for each RecordBody alternative, by its index: DeleteRows is third in the variant
// and has byte 17. A new alternative needs its byte at the same position here, and a byte already
// in use must keep its meaning or existing logs decode as something else.
constexpr std::uint8_t kKinds[] = {1, 2, 17, 3, 4, 5, 16, 7, 15, 8, 9, 10, 11, 12, 13, 14};

// Builds an empty variant holding Body just to learn its index, so the byte follows from the type
// alone.
template <class Body>
constexpr std::uint8_t kind_of(const Body&) {
  return kKinds[RecordBody(std::in_place_type<Body>).index()];
}
// Being no template, this overload is preferred for SplitImages, the one body whose kind depends
// on its contents.
constexpr std::uint8_t kind_of(const SplitImages& s) { return s.flag ? 6 : 5; }

// A record's length for a payload of `payload` bytes: the header, the
// payload and zero padding to a multiple of 8.
constexpr std::uint64_t padded_length(std::uint64_t payload) { return (record::kHeaderSize + payload + 7) / 8 * 8; }

DbError past_the_ceiling(std::uint64_t length) {
  return misuse("a log record of " + std::to_string(length) + " bytes is past the " +
                std::to_string(record::kMaxLength) + "-byte ceiling");
}

// Room at the end of a vector. It grows geometrically: a log buffer takes
// record after record, and an exact reserve would copy the whole buffer for
// each one.
class VectorTail final : public RecordSink {
 public:
  explicit VectorTail(ByteVec& out) : out_(out) {}
  std::uint8_t* room(std::uint64_t length) override {
    const std::size_t start = out_.size();
    // With 90 bytes used of a capacity of 100, a 40-byte record reserves max(130, 200) = 200. The
    // growth may move the buffer, so the pointer returned below is good only until the next one.
    if (start + length > out_.capacity()) out_.reserve(std::max<std::size_t>(start + length, out_.capacity() * 2));
    out_.resize(start + length);
    return out_.data() + start;
  }

 private:
  ByteVec& out_;
};

// Writes a record of `length` bytes at `head`: every byte, the padding
// zeroed, so `head` may point at bytes not yet set; the checksum last, over
// the bytes just written.
template <class Body>
void write_record(std::uint8_t* head, std::uint64_t length, const Body& body, std::uint8_t kind, std::uint64_t lsn,
                  std::uint64_t txn, std::uint64_t durable_to) {
  // The last 8 bytes first: the fields overwrite all of them but the padding,
  // and a Padding record's body is zeros throughout.
  bytes::store_le64(head + length - 8, 0);
  // Other bodies leave at most 7 bytes of padding, which the store above covers; a Padding body
  // can be longer than that and Writer skips over it.
  if constexpr (std::is_same_v<Body, Padding>) std::memset(head + record::kHeaderSize, 0, length - record::kHeaderSize);
  Writer writer{head + record::kHeaderSize};
  fields(body, writer);
  bytes::store_le32(head, static_cast<std::uint32_t>(length));
  bytes::store_le64(head + 8, lsn);
  bytes::store_le64(head + 16, txn);
  // The kind byte and the seven bytes of the durable point as one word.
  const std::uint64_t durable = durable_to < (std::uint64_t{1} << 56) ? durable_to : 0;
  // A durable point of 4096 with kind 10 gives 0x10000a: byte 24 holds 10 and the seven bytes
  // after it hold 4096. A point that needs more than 56 bits is written as 0, "not said". In a
  // record without payload this is also the word cleared at the start, so the clearing has to come
  // first.
  bytes::store_le64(head + 24, durable << 8 | kind);
  // Covers everything from byte 8 on. The length and the checksum itself stay outside, which is
  // why `decode` checks the length separately.
  bytes::store_le32(head + 4, checksum::crc32(ByteSpan(head + 8, length - 8)));
}

// A short payload does not fail here: the body comes back with zeros and empty spans, and the
// caller must look at `r.failed` before using it.
Result<RecordBody> read_body(std::uint8_t kind, Reader& r) {
  switch (kind) {
    // Braced initializers are evaluated left to right, so these reads happen in field order;
    // ordinary call arguments would not promise that.
    case 1: return InsertRow{r.u64(), r.u64(), r.bytes()};
    case 2: return DeleteRow{r.u64(), r.u64(), r.bytes()};
    case 17: return DeleteRows{r.u64(), r.u64(), r.bytes()};
    case 3: {
      UpdateInPlace u;
      u.tree = r.u64(), u.page = r.u64(), u.column = r.u32(), u.key = r.bytes(), u.value = r.bytes();
      return u;
    }
    case 4: {
      CompactLeaf c;
      // Alignment padding is at most 7 bytes, so 8 or more left after the image mean the last
      // field is present. Otherwise it stays 0.
      c.tree = r.u64(), c.page = r.u64(), c.image = r.bytes();
      // Older writers ended the payload after the image.
      if (!r.failed && r.payload.size() - r.at >= 8) c.written_against = r.u64();
      return c;
    }
    case 5:
    case 6: {
      SplitImages s;
      s.tree = r.u64(), s.left = r.u64(), s.right = r.u64(), s.parent = r.u64();
      s.left_image = r.bytes(), s.right_image = r.bytes(), s.parent_image = r.bytes();
      s.flag = kind == 6;
      return s;
    }
    case 16: {
      SplitLeaf s;
      s.tree = r.u64(), s.left = r.u64(), s.right = r.u64(), s.parent = r.u64(), s.right_sibling = r.u64();
      s.max_cts = r.u64(), s.written_against = r.u64(), s.kept_left = r.u32();
      s.separator = r.bytes(), s.right_rows = r.bytes();
      return s;
    }
    case 7: {
      PageImage p;
      p.page = r.u64(), p.image = r.bytes();
      return p;
    }
    case 15: {
      BulkBuilt b;
      b.values[0] = r.u64(), b.values[1] = r.u64(), b.values[2] = r.u64();
      return b;
    }
    case 8: return PageWritten{r.u64()};
    case 9: return PageFreed{r.u64()};
    case 10: return Commit{r.u64()};
    case 11: return Abort{};
    case 12: {
      Checkpoint c;
      c.redo_lsn = r.u64(), c.reserved = r.u64();
      return c;
    }
    case 13: return Note{r.bytes()};
    case 14: {
      if (std::any_of(r.payload.begin(), r.payload.end(), [](std::uint8_t b) { return b != 0; })) {
        return fail(corrupt("a log record's padding is not zero"));
      }
      // Claims the whole payload, so that `decode` does not take a long run of zeros for too much
      // alignment padding.
      r.at = r.payload.size();
      // The count includes the alignment bytes: a Padding of 5 is written as a 40-byte record and
      // reads back as 8.
      return Padding{static_cast<std::uint32_t>(r.payload.size())};
    }
    default: break;
  }
  return fail(corrupt("a log record has kind " + std::to_string(kind) + ", which this format does not define"));
}

}  // namespace

std::uint8_t Record::kind() const {
  // The same choice as `kind_of`, made on the variant at run time; the two must agree.
  if (const auto* s = std::get_if<SplitImages>(&body)) return s->flag ? 6 : 5;
  return kKinds[body.index()];
}

Result<std::uint64_t> Record::encoded_length() const {
  Counter counter;
  // The same counting walk `encode_into` makes, so both arrive at the same length for a body.
  write_fields(body, counter);
  const std::uint64_t length = padded_length(counter.size);
  if (length > record::kMaxLength) return fail(past_the_ceiling(length));
  return length;
}

Result<std::uint64_t> Record::encode_into(RecordSink& sink, std::uint64_t at_lsn, std::uint64_t of_txn,
                                          std::uint64_t durable_to) const {
  // The length, measured and checked inside the one visit; the error is made
  // outside it, so that the visit returns a plain number.
  std::uint64_t length = 0;
  const bool written = std::visit(
      [&](const auto& r) {
        Counter counter;
        fields(r, counter);
        // Set before the ceiling check, so the error made after the visit can name the length that
        // was refused.
        length = padded_length(counter.size);
        if (length > record::kMaxLength) return false;
        write_record(sink.room(length), length, r, kind_of(r), at_lsn, of_txn, durable_to);
        return true;
      },
      body);
  if (!written) return fail(past_the_ceiling(length));
  return length;
}

Result<std::uint64_t> Record::encode(ByteVec& out) const {
  VectorTail tail(out);
  return encode_into(tail, lsn, txn, durable);
}

// The checks build on one another: the length bounds the range the checksum covers, and the
// checksum passes before the lsn, the kind or the payload is read.
Result<std::optional<Record>> Record::decode(ByteSpan bytes) {
  // Too few bytes for a header count as no record, even when they are not zero. The scan in
  // recovery checks for itself that what remains is all zeros.
  if (bytes.size() < record::kHeaderSize) return std::optional<Record>{};
  const std::uint64_t length = bytes::load_le(bytes.data(), 4);
  if (length == 0) return std::optional<Record>{};
  // 40 passes; 44 is no multiple of 8. The lower bound also keeps the subtractions of 8 and of the
  // header size below from wrapping.
  if (length < record::kHeaderSize || length % 8 != 0 || length > record::kMaxLength) {
    return fail(corrupt("a log record declares " + std::to_string(length) + " bytes, which is not a legal record length"));
  }
  if (length > bytes.size()) return fail(corrupt("a log record declares more bytes than the segment holds"));
  const auto stored = static_cast<std::uint32_t>(bytes::load_le(bytes.data() + 4, 4));
  const std::uint32_t computed = checksum::crc32(bytes.subspan(8, length - 8));
  if (stored != computed) {
    return fail(corrupt("a log record's checksum is " + hex(stored) + " and its bytes say " + hex(computed)));
  }
  const std::uint64_t lsn = bytes::load_le(bytes.data() + 8, 8);
  // Bytes 25 to 31, the upper seven of the word whose lowest byte is the kind.
  const std::uint64_t durable = bytes::load_le(bytes.data() + 25, 7);
  if (durable > lsn) {
    return fail(corrupt("a log record at lsn " + std::to_string(lsn) + " says the log was durable to " +
                        std::to_string(durable) + ", past the record itself"));
  }
  // The reader also sees the alignment padding, because the stored length includes it. The checks
  // after `read_body` sort out what is left over.
  Reader reader{bytes.subspan(record::kHeaderSize, length - record::kHeaderSize)};
  QV_TRY(RecordBody body, read_body(bytes[24], reader));
  if (reader.failed) return fail(corrupt("a log record's payload ends before its fields do"));
  const std::size_t used = reader.at;
  const std::size_t payload = reader.payload.size();
  if (used > payload) return fail(corrupt("a log record's payload decoded past its own end"));
  // A PageWritten uses 8 payload bytes, so its length is 40. Declared as 48 it would leave 8
  // bytes, more than alignment ever adds, and is refused.
  if (payload - used > 7) {
    return fail(corrupt("a log record declares " + std::to_string(length) + " bytes and its payload uses " +
                        std::to_string(used) + ", which leaves " + std::to_string(payload - used) +
                        " bytes of padding"));
  }
  if (std::any_of(reader.payload.begin() + used, reader.payload.end(), [](std::uint8_t b) { return b != 0; })) {
    return fail(corrupt("a log record's padding is not zero"));
  }
  Record record;
  record.body = body;
  record.lsn = lsn;
  record.txn = bytes::load_le(bytes.data() + 16, 8);
  record.durable = durable;
  // The padded length, header included: recovery adds it to its offset and its lsn to reach the
  // next record.
  record.length = length;
  return std::optional<Record>(std::move(record));
}

// Recovery matches its `needs` flags to these pages by position. PageWritten and PageFreed name a
// page but add none here, so recovery hands them on without comparing page stamps.
RecordPages Record::pages() const {
  RecordPages out;
  // Has no bounds check; a case may add three pages at the most.
  auto add = [&](std::uint64_t page) { out.pages[out.count++] = page; };
  std::visit(Overloaded{
                 [&](const InsertRow& r) { add(r.page); },
                 [&](const DeleteRow& r) { add(r.page); },
                 [&](const DeleteRows& r) { add(r.page); },
                 [&](const UpdateInPlace& r) { add(r.page); },
                 [&](const CompactLeaf& r) { add(r.page); },
                 [&](const SplitImages& r) { add(r.left), add(r.right), add(r.parent); },
                 [&](const SplitLeaf& r) { add(r.left), add(r.right), add(r.parent); },
                 [&](const PageImage& r) { add(r.page); },
                 [&](const auto&) {},
             },
             body);
  return out;
}

// Recovery accepts a record for a damaged page only if the page is listed here, so a page belongs
// here only when the record can rebuild it from nothing.
RecordPages Record::whole_pages() const {
  RecordPages out;
  auto add = [&](std::uint64_t page) { out.pages[out.count++] = page; };
  std::visit(Overloaded{
                 [&](const CompactLeaf& r) {
                   // Without an image the page is still in `pages()`, but the replay needs its
                   // earlier contents.
                   if (!r.image.empty()) add(r.page);
                 },
                 [&](const SplitImages& r) {
                   add(r.left), add(r.right);
                   if (!r.parent_image.empty()) add(r.parent);
                 },
                 [&](const SplitLeaf& r) { add(r.right); },
                 [&](const PageImage& r) { add(r.page); },
                 [&](const auto&) {},
             },
             body);
  return out;
}

namespace record {

// Two keys of 3 and 1 bytes take 4 + (4 + 3) + (4 + 1) = 16 bytes. The spans returned point into
// `bytes`.
Result<std::vector<ByteSpan>> key_list(ByteSpan bytes) {
  Reader reader{bytes};
  const std::uint64_t count = reader.u32();
  if (reader.failed) return fail(corrupt("a log record's payload ends before its fields do"));
  // Each key takes at least its 4-byte length, so this bounds the reserve below by the input's
  // size. It is only a rough limit: in 16 bytes a count of 5 fails here, while 4 passes and runs
  // out in the loop. The 64-bit count keeps the product from overflowing.
  if (count * 4 > bytes.size()) return fail(corrupt("a key list names more keys than it holds"));
  std::vector<ByteSpan> keys;
  keys.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    ByteSpan key = reader.bytes();
    if (reader.failed) return fail(corrupt("a log record's payload ends before its fields do"));
    keys.push_back(key);
  }
  // A key list carries no padding of its own, so it must end exactly at its last key.
  if (reader.at != bytes.size()) return fail(corrupt("a key list has bytes after its last key"));
  return keys;
}

// Writes the layout `Reader::bytes` reads, so a u32 count followed by one call per key makes a
// list for `key_list`. `bytes` must not point into `out`, whose storage the resize may move.
void put_bytes(ByteVec& out, ByteSpan bytes) {
  const std::size_t at = out.size();
  out.resize(at + 4 + bytes.size());
  bytes::store_le(out.data() + at, 4, bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + at + 4);
}

}  // namespace record
}  // namespace qv::wal
