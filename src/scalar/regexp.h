#pragma once
// The engine's own regular expressions behind REGEXP: a pattern compiles into
// a small program that a breadth-first automaton runs over the text, every
// thread at once. No backtracking and no recursion: matching costs at most
// the text length times the program length, and programs are capped at
// kMaxInstructions. Matching is by code point (case-sensitive); a NUL byte
// ends the text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace qv::regexp {

// Instruction codes of a compiled program.
enum class Op : std::uint8_t {
  Match = 0,         // the character equals the argument
  Any = 1,           // any character but the end
  AnyStar = 2,       // ".*": any run of characters
  Fork = 3,          // continue at the relative target and at the next instruction
  Goto = 4,          // continue at the relative target
  Accept = 5,        // matched
  ClassInclude = 6,  // one of the members; the argument is the class length
  ClassExclude = 7,  // not the end and none of the members
  ClassValue = 8,    // member: one character
  ClassRange = 9,    // member: two of these hold the low and the high end
  Word = 10,
  NotWord = 11,
  Digit = 12,
  NotDigit = 13,
  Space = 14,
  NotSpace = 15,
  Boundary = 16,  // between a word character and a non-word character
  AtStart = 17,   // nothing read yet
};

// The most instructions a program holds, and the largest count of a counted
// repetition ('{m,n}'): matching costs up to the text length times the
// program length, so both stay small enough for long texts.
inline constexpr std::size_t kMaxInstructions = 10000;
inline constexpr std::uint64_t kMaxRepeat = 1000;

class Regexp {
 public:
  // The program, or one of the fixed compile messages ("unmatched '('", ...).
  static std::expected<Regexp, std::string_view> compile(ByteSpan pattern);
  static std::expected<Regexp, std::string_view> compile(std::string_view pattern) {
    return compile(ByteSpan(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size()));
  }

  // Whether some part of the text matches.
  bool matches(ByteSpan text) const;
  bool matches(std::string_view text) const {
    return matches(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // The same, adding to `visits` one for every instruction visit and class
  // member tested, the work the time bound is about.
  bool matches(ByteSpan text, std::uint64_t& visits) const;

  const std::vector<Op>& ops() const { return ops_; }
  const std::vector<std::int64_t>& args() const { return args_; }
  // The literal UTF-8 bytes every match of an unanchored pattern starts with.
  const ByteVec& prefix() const { return prefix_; }

 private:
  std::vector<Op> ops_;
  std::vector<std::int64_t> args_;
  ByteVec prefix_;
};

}  // namespace qv::regexp
