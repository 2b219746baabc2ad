#pragma once
// The collected answer of one statement: its columns, the rows kept (at most
// the row limit), how many it produced, the rows it changed, the time it
// took and a short tag such as "SELECT 3".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/value.h"

namespace qv::driver::rows {

using Row = std::vector<value::Value>;

struct Rows {
  std::optional<std::uint64_t> affected;
  std::vector<std::pair<std::string, std::string>> columns;  // (name, type)
  std::vector<Row> rows;
  std::string tag;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t total = 0;
  bool more = false;

  // The first column of exactly that name (bytes compared).
  std::optional<std::size_t> column(std::string_view name) const;
  // "{tag} in {milliseconds} ms".
  std::string summary() const;
};

// The statement's first word in upper case and the count ("INSERT 1"); "OK"
// when the text does not begin with a letter after white space.
std::string tag_for(std::string_view sql, std::uint64_t count);
// The word of the tag alone ("INSERT"); empty for a text whose tag is "OK".
std::string tag_word(std::string_view sql);
// The tag of that word and count, written over `tag`.
void write_tag(std::string& tag, std::string_view word, std::uint64_t count);

}  // namespace qv::driver::rows
