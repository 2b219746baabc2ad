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

// Every record of the text; empty lines are no records, an unclosed quote
// runs to the end of the text. With `start_lines`, the line (from 1) each
// record begins on goes there: lines end at LF where quoting applies, else at
// the row separator.
std::vector<DelimitedRecord> parse_delimited(std::string_view text, const DelimitedFormat& format,
                                             std::vector<std::uint64_t>* start_lines = nullptr);

}  // namespace qv::cli
