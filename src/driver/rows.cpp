/*
 * Makes the short tag that sums up a run and answers small questions about a collected result.
 * tag_word takes the word from the SQL once, and write_tag joins it to the count of each run, so a
 * statement run again need not scan its text. tag_for does both steps for a single use.
 */
#include "driver/rows.h"

#include <charconv>
#include <cstdint>

namespace qv::driver::rows {
namespace {

// The byte length of the Unicode white-space character at the front, or 0.
std::size_t white_space_at(std::string_view s) {
  // Plain char may be signed, and a byte such as 0xC2 would then be negative and match none of the
  // lead bytes below.
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (s.empty()) return 0;
  const std::uint8_t c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && s.size() >= 3) {
    const std::uint8_t d = b(1), e = b(2);
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<std::size_t> Rows::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].first == name) return i;
  return std::nullopt;
}

std::string Rows::summary() const {
  // Whole milliseconds, rounded down: 1,999,999 ns gives 1.
  const auto ms = static_cast<unsigned __int128>(elapsed.count()) / 1000000u;
  return tag + " in " + std::to_string(static_cast<std::uint64_t>(ms)) + " ms";
}

std::string tag_word(std::string_view sql) {
  while (std::size_t n = white_space_at(sql)) sql.remove_prefix(n);
  std::size_t length = 0;
  while (length < sql.size() && ascii_letter(sql[length])) ++length;
  std::string word(sql.substr(0, length));
  for (char& c : word)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return word;
}

void write_tag(std::string& tag, std::string_view word, std::uint64_t count) {
  if (word.empty()) {
    if (tag != "OK") tag.assign("OK");
    return;
  }
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, count);
  (void)ec;  // 20 digits always fit
  // A statement run again mostly tags its result as the run before did.
  const std::string_view number(digits, static_cast<std::size_t>(end - digits));
  // With the length tested too, word, space and number fill the whole tag: "INSERT 12" is 6 + 1 +
  // 2 = 9. Without that test, an old "INSERT 112" would pass for a count of 12.
  if (tag.size() == word.size() + 1 + number.size() && tag.starts_with(word) && tag[word.size()] == ' ' &&
      tag.ends_with(number))
    return;
  tag.assign(word);  // in the buffer of the last run's tag
  tag.push_back(' ');
  tag.append(digits, end);
}

std::string tag_for(std::string_view sql, std::uint64_t count) {
  std::string tag;
  write_tag(tag, tag_word(sql), count);
  return tag;
}

}  // namespace qv::driver::rows
