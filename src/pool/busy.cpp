/*
 * Settles how long an open may wait for a lock, and paces the wait. The timeout comes from the
 * thread's override, then the environment, then the default, and becomes the budget of a LockWait.
 * Its caller calls pause after each refused try and stops when pause returns false.
 */
#include "pool/busy.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qv::pool {
namespace file {

namespace {

// An empty optional means no override, so an override of 0 is a real value that asks for no
// waiting.
thread_local std::optional<std::uint64_t> open_busy_override;

// Decodes UTF-8 into code points; none when the bytes are not valid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t cp;
    char32_t min;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // The bytes left include the lead byte, so they must outnumber the continuation bytes. E3 80
    // has two left and needs two more after the lead, so it is refused.
    if (text.size() - i <= extra) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below the two-byte minimum of 0x80), surrogates,
    // and values past the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::uint64_t> parse_busy_millis(std::string_view text) {
  auto points = decode_utf8(text);
  if (!points) return std::nullopt;
  auto begin = points->begin();
  auto end = points->end();
  while (begin != end && is_white_space(*begin)) ++begin;
  while (end != begin && is_white_space(*(end - 1))) --end;
  // The sign is dropped after trimming, so "+5" is 5, while "+ 5" fails on the blank and "+" alone
  // fails as empty.
  if (begin != end && *begin == U'+') ++begin;
  if (begin == end) return std::nullopt;
  std::uint64_t value = 0;
  for (auto it = begin; it != end; ++it) {
    if (*it < U'0' || *it > U'9') return std::nullopt;
    const std::uint64_t digit = *it - U'0';
    // Tested before multiplying, so value cannot wrap. With 1844674407370955161 read so far, a 5
    // still fits and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t default_busy_millis() {
  if (open_busy_override) return *open_busy_override;
  if (const char* text = std::getenv(kBusyTimeoutVariable.data())) {
    if (auto parsed = parse_busy_millis(text)) return *parsed;
  }
  return kDefaultBusyMillis;
}

std::optional<std::uint64_t> open_busy_millis() { return open_busy_override; }
void set_open_busy_millis(std::optional<std::uint64_t> millis) { open_busy_override = millis; }

}  // namespace file

namespace {

void sleep_millis(std::uint64_t millis) { std::this_thread::sleep_for(std::chrono::milliseconds(millis)); }

}  // namespace

LockWait::LockWait(std::uint64_t budget_millis, Sleeper sleeper)
    : budget_(budget_millis), sleeper_(sleeper ? sleeper : &sleep_millis) {}

bool LockWait::pause(std::uint64_t extra_millis) {
  // Compared before sleeping, and the sleep is not cut to what is left. A budget of 5 sleeps 1, 2
  // and 4 ms, reaches 7, and then returns false; a budget of 0 returns false at once.
  if (waited_ >= budget_) return false;
  const std::uint64_t sleep = step_ > UINT64_MAX - extra_millis ? UINT64_MAX : step_ + extra_millis;
  sleeper_(sleep);
  waited_ = waited_ > UINT64_MAX - sleep ? UINT64_MAX : waited_ + sleep;
  // The steps run 1, 2, 4, 8, 16, 32, 50, 50. The extra time is left out of the doubling.
  step_ = std::min<std::uint64_t>(step_ * 2, 50);
  return true;
}

}  // namespace qv::pool
