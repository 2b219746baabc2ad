#pragma once
// Delimited text read into records of text fields: the column and row
// separators, optional CSV quoting, carriage returns dropped before a line feed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

struct DelimitedFormat {
  std::uint32_t column_separator = ',';
  std::uint32_t row_separator = '\n';
  bool quoting = false;
};

using DelimitedRecord = std::vector<std::string>;

// A record and the line (from 1) it begins on: lines end at LF where quoting
// applies, else at the row separator.
struct LocatedRecord {
  DelimitedRecord fields;
  std::uint64_t line = 1;
};

// Reads records as the text arrives, one piece after another; the records
// are those of the whole text read at once, wherever the pieces end.
class DelimitedReader {
 public:
  explicit DelimitedReader(const DelimitedFormat& format);

  // Takes the next piece of the text, which ends on a whole character; the
  // records it completes go to the end of `out`.
  void feed(std::string_view piece, std::vector<LocatedRecord>& out);
  // The text has ended: its last record, when it holds one, goes to `out`.
  void finish(std::vector<LocatedRecord>& out);

 private:
  void end_record(std::vector<LocatedRecord>& out);

  DelimitedFormat format_;
  std::uint32_t line_end_;
  DelimitedRecord record_;
  std::string field_;
  bool started_ = false;
  bool quoted_ = false;
  bool after_quote_ = false;  // a quote ended quoted mode just now: a second one is a quote kept
  std::uint64_t line_ = 1;
  std::uint64_t record_line_ = 1;
};

// Every record of the text; empty lines are no records, an unclosed quote
// runs to the end of the text. With `start_lines`, the line each record
// begins on goes there.
std::vector<DelimitedRecord> parse_delimited(std::string_view text, const DelimitedFormat& format,
                                             std::vector<std::uint64_t>* start_lines = nullptr);

// Where a piece of UTF-8 text may end so that it holds whole characters:
// before a sequence its last bytes begin but do not finish.
std::size_t whole_characters(std::string_view bytes);

}  // namespace qv::cli
