// The REGEXP engine: known answers for matching, the compile messages, the
// program and prefix it builds, and the bound on matching work.

#include "scalar/regexp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::regexp {
namespace {

// Joins the parts around a real NUL byte; a single literal passed as const char* would end at that
// byte.
std::string nul_joined(const char* a, const char* b) { return std::string(a) + std::string(1, '\0') + b; }

// Only a view: the string must outlive the span. A temporary argument lives until the end of the
// full expression, which is enough for a direct call to compile or matches.
ByteSpan span_of(const std::string& s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// A '.' consumes one code point, so "^..$" fails on the two bytes of one accented letter.
// Malformed UTF-8 is read as U+FFFD: an overlong pair, a surrogate or a value above U+10FFFF
// counts once, a truncated E2 82 twice. With a NUL in the subject, "b" is still found behind it
// because it has a literal prefix to search for, while "[b]" has none and stops at the NUL.
TEST(Regexp, KnownAnswers) {
  const struct {
    std::string pattern;
    std::string subject;
    bool matches;
  } cases[] = {
      {"", "x", true},
      {"^", "", true},
      {"", "", true},
      {"abc", "xxabcxx", true},
      {"^abc", "xxabc", false},
      {"^abc", "abcxx", true},
      {"abc$", "abcx", false},
      {"abc$", "xabc", true},
      {"^$", "", true},
      {"^$", "a", false},
      {"a{2,}", "aaa", true},
      {"a{2,}", "a", false},
      {"^a{2,3}$", "aa", true},
      {"^a{2,3}$", "aaaa", false},
      {"^a{3}$", "aaa", true},
      {"^a{3}$", "aa", false},
      {"^a{0,2}$", "", true},
      {"^a{0,2}$", "aa", true},
      {"^a{0,2}$", "aaa", false},
      {"^a{,2}b$", "aab", true},
      {"^(ab){2}$", "abab", true},
      {"^(ab){2}$", "ab", false},
      {"^(a|bc)+$", "abca", true},
      {"^(a|bc)+$", "abcb", false},
      {"^a|b", "b", true},
      // '^' and '$' belong to the alternative they stand in.
      {"^a|b", "xb", true},
      {"^b|1", "x1", true},
      {"a|^b", "xb", false},
      {"a|^b", "bx", true},
      {"x$|^y", "yz", true},
      {"x$|^y", "zy", false},
      {"a$|b", "ab", true},
      {"a$|c", "ab", false},
      {"^a$|^b$", "b", true},
      {"^a$|^b$", "ab", false},
      {"(^a|b)c", "xbc", true},
      {"(^a|b)c", "xac", false},
      {"^(a|b)", "xb", false},
      {"^(a|b|c)$", "c", true},
      // A '^' opening a group stays in the program even as a repetition's operand.
      {"(^+a)", "a", true},
      {"(^+a)", "xa", false},
      {"(^+[^a3-\\]]+\\d){1,77}$", "ab1", false},
      {"(^+[^a3-\\]]+\\d){1,77}$", "b1", true},
      {"(^*b)+1", "bb1", true},
      {"colou?r", "my color", true},
      {"colou?r", "my colour", true},
      {"^ab*c$", "ac", true},
      {"^ab*c$", "abbbc", true},
      {"^ab+c$", "ac", false},
      {"^.$", "\xC3\xA9", true},
      {"^..$", "\xC3\xA9", false},
      {"^a.*z$", "abcz", true},
      {"[]a]", "]", true},
      {"^[]a]$", "a", true},
      {"^[]a]$", "b", false},
      {"[^a]", "", false},
      {"[^a]", "a", false},
      {"[^a]", "ab", true},
      {"[a-c]", "b", true},
      {"^[a-c]$", "d", false},
      {"^[a-cx-z0]+$", "abzx0", true},
      {"^[\\]\\-]+$", "]-", true},
      {"^[\\x41-\\x43]$", "B", true},
      {"^[\xC3\xA0-\xC3\xBF]$", "\xC3\xA9", true},
      {"\\bfoo\\b", "a foo b", true},
      {"\\bfoo\\b", "afoob", false},
      {"\\bfoo", "foo", true},
      {"foo\\b", "foo", true},
      {"\\d+", "12", true},
      {"^\\d+$", "12a", false},
      {"^\\D\\w\\W\\s\\S$", "x_. y", true},
      {"^\\s$", "\v", true},
      {"^\\S$", " ", false},
      {"\\x41", "A", true},
      {"\\u0041", "A", true},
      {"^\\u00e9$", "\xC3\xA9", true},
      {"^\\t\\n\\r\\f\\v\\a$", "\t\n\r\f\v\a", true},
      {"^\\.\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|\\^\\$\\\\\\-$", ".*+?()[]{}|^$\\-", true},
      {"ABC", "abc", false},
      {"a\\", "xa", true},
      {"a\\", "ax", false},
      {"x^a", "xa", false},
      {"(^a)", "ab", true},
      {"(^a)", "ba", false},
      {"[b]", nul_joined("a", "b"), false},
      {"b", nul_joined("a", "b"), true},
      {"ab", nul_joined("a", "b"), false},
      {"^\xEF\xBF\xBD$", "\xC0\xAF", true},
      {"^\xEF\xBF\xBD\xEF\xBF\xBD$", "\xE2\x82", true},
      {"^\xEF\xBF\xBD$", "\xED\xA0\x80", true},
      {"^\xEF\xBF\xBD$", "\xF4\x90\x80\x80", true},
      {"^.$", "\xF0\x9F\x98\x80", true},
      {"^(a*)*b$", "aaab", true},
      {"^(a*)*b$", "aaaa", false},
      {"^(a|a)*$", "aaaa", true},
      {"^a**$", "aaa", true},
      {"(a|)", "b", true},
      {"^(|a)b", "ab", true},
      {"^x(a+|b?)*y$", "xaabay", true},
  };
  for (const auto& c : cases) {
    const auto program = Regexp::compile(span_of(c.pattern));
    // The error text is streamed only in the failing branch of the macro, so error() isn't called
    // on a compiled program.
    ASSERT_TRUE(program.has_value()) << c.pattern << ": " << program.error();
    EXPECT_EQ(program->matches(span_of(c.subject)), c.matches) << "'" << c.pattern << "' on '" << c.subject << "'";
  }
}

// An operator needs an operand in its own alternative or group, so "a|*" and "(*)" fail like "*a".
// A missing bound counts as zero: "{,}" is refused, though "{,2}" is valid. Each bound is capped
// at 1000, and the size of the whole program is capped too: "(a{1000}){10}" respects both counts
// but would need 10000 copies of 'a' plus the instructions around them.
TEST(Regexp, CompileMessages) {
  const struct {
    std::string pattern;
    std::string_view message;
  } cases[] = {
      {"*a", "'*' without operand"},
      {"(*)", "'*' without operand"},
      {"a|*", "'*' without operand"},
      {"|+", "'+' without operand"},
      {"?", "'?' without operand"},
      {"{2}", "'{m,n}' without operand"},
      {"a)", "unrecognized character"},
      {"(a", "unmatched '('"},
      {"((a)", "unmatched '('"},
      {"[a", "unclosed '['"},
      {"[]", "unclosed '['"},
      {"[a-", "unclosed '['"},
      {"[a-]", "unclosed '['"},
      {"[\\", "unclosed '['"},
      {"[[:alpha:]]", "POSIX character classes not supported"},
      {"\\q", "unknown \\ escape"},
      {"\\x4", "unknown \\ escape"},
      {"\\x4g", "unknown \\ escape"},
      {"\\u004", "unknown \\ escape"},
      {"[\\d]", "unknown \\ escape"},
      {"\xC3\xA9\\\xC3\xA9", "unknown \\ escape"},
      {"a{3,2}", "n less than m in '{m,n}'"},
      {"a{0}", "both m and n are zero in '{m,n}'"},
      {"a{0,0}", "both m and n are zero in '{m,n}'"},
      {"a{,}", "both m and n are zero in '{m,n}'"},
      {"a{0,}", "both m and n are zero in '{m,n}'"},
      {"a{2", "unmatched '{'"},
      {"a{2,", "unmatched '{'"},
      {"a{2,3", "unmatched '{'"},
      {"a{2x}", "unmatched '{'"},
      {"a{1001}", "REGEXP pattern too big"},
      {"a{1,1001}", "REGEXP pattern too big"},
      {"a{1001,}", "REGEXP pattern too big"},
      {"a{50001}", "REGEXP pattern too big"},
      {"a{99999999999999999999}", "REGEXP pattern too big"},
      {"(abcdefghij){1000}", "REGEXP pattern too big"},
      {"(a{1000}){10}", "REGEXP pattern too big"},
      {"^*", "'*' without operand"},
      {"\\Bfoo", "unknown \\ escape"},
      {"(a{1000}){100}", "REGEXP pattern too big"},
  };
  for (const auto& c : cases) {
    const auto program = Regexp::compile(span_of(c.pattern));
    // Has to be fatal, because the next line reads error(), which exists only after a failed
    // compile.
    ASSERT_FALSE(program.has_value()) << c.pattern;
    EXPECT_EQ(program.error(), c.message) << c.pattern;
  }
  // Just under the caps: the largest count, the largest program.
  EXPECT_TRUE(Regexp::compile("a{1000}").has_value());
  EXPECT_TRUE(Regexp::compile("a{0,1000}").has_value());
  EXPECT_TRUE(Regexp::compile("(a{1000}){9}").has_value());
  // An unanchored literal takes one instruction per character plus AnyStar and Accept, so 9998
  // characters make 10000 instructions, the largest program accepted. One more character gives
  // 10001.
  EXPECT_TRUE(Regexp::compile(std::string(9998, 'a')).has_value());
  EXPECT_FALSE(Regexp::compile(std::string(9999, 'a')).has_value());
}

TEST(Regexp, ProgramAndPrefix) {
  // Writes the program as code:argument pairs. Jump arguments are relative to the instruction's
  // own index: in "2:0 4:2 0:97 3:-1 0:98 5:0" the Goto at 1 leads to the Fork at 3, which leads
  // back to the item at 2, so the loop may run zero times.
  const auto shape = [](std::string_view pattern) {
    const auto program = Regexp::compile(pattern);
    // An ASSERT can't be used in a lambda that returns a string, because it expands to a return
    // without a value.
    EXPECT_TRUE(program.has_value()) << pattern;
    std::string out;
    for (std::size_t i = 0; i < program->ops().size(); ++i) {
      if (i) out += ' ';
      out += std::to_string(static_cast<int>(program->ops()[i])) + ":" + std::to_string(program->args()[i]);
    }
    return out;
  };
  // Copies the prefix out, since the program it belongs to is destroyed when the lambda returns.
  const auto prefix = [](std::string_view pattern) {
    const auto program = Regexp::compile(pattern);
    return std::string(program->prefix().begin(), program->prefix().end());
  };
  // A leading '^' on a pattern without alternatives drops the AnyStar and leaves the prefix empty.
  // The prefix takes only literals that must occur: "ab*" gives "a", and "ab$" stops before the
  // Match of 0 that stands for the end. It also stops before U+D800, a surrogate, which has no
  // valid UTF-8 form. In a class, the first argument is the distance past its members: 7:4 at
  // index 0 leads to 5:0 at index 4.
  const struct {
    std::string_view pattern;
    std::string_view program;  // code:argument per instruction
    std::string_view prefix;
  } cases[] = {
      // AnyStar, Goto past the loop, the item, Fork back, Match 'b', Accept.
      {"a*b", "2:0 4:2 0:97 3:-1 0:98 5:0", ""},
      // Fork over the first alternative to the second; Goto past it.
      // A leading '^' is the first alternative's own AtStart.
      {"^a|b", "2:0 3:4 17:0 0:97 4:2 0:98 5:0", ""},
      {"^ab", "0:97 0:98 5:0", ""},
      {"^a?", "3:2 0:97 5:0", ""},
      {"^a{2,3}", "0:97 0:97 3:2 0:97 5:0", ""},
      {"^a{1,}", "0:97 3:-1 5:0", ""},
      {"^[^a-c\\n]", "7:4 9:97 9:99 8:10 5:0", ""},
      {"^.*", "2:0 5:0", ""},
      {"abc", "2:0 0:97 0:98 0:99 5:0", "abc"},
      {"ab*", "2:0 0:97 4:2 0:98 3:-1 5:0", "a"},
      {"ab$", "2:0 0:97 0:98 0:0 5:0", "ab"},
      {"a\\ud800b", "2:0 0:97 0:55296 0:98 5:0", "a"},
      {"a?b", "2:0 3:2 0:97 0:98 5:0", ""},
      {"ab|cd", "2:0 3:4 0:97 0:98 4:3 0:99 0:100 5:0", ""},
      {"\\dabc", "2:0 12:0 0:97 0:98 0:99 5:0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape(c.pattern), c.program) << c.pattern;
    EXPECT_EQ(prefix(c.pattern), c.prefix) << c.pattern;
  }
  // The prefix stops once it holds 10 bytes.
  EXPECT_EQ(prefix("abcdefghijklmno"), "abcdefghij");
  // Five two-byte characters fill the 10 bytes exactly, so the sixth is left out and no character
  // is split.
  EXPECT_EQ(prefix("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");

  // The prefix search starts the automaton mid-text: no start anchor there,
  // and the character before counts as no word character.
  EXPECT_FALSE(Regexp::compile("x^")->matches("ax"));
  EXPECT_TRUE(Regexp::compile("x\\b")->matches("ax"));
  EXPECT_FALSE(Regexp::compile("x")->matches("abc"));
  // The prefix is longer than the subject here, so the search must give up without reading past
  // the end.
  EXPECT_FALSE(Regexp::compile("abcd")->matches("abc"));
}

// A compiler that called itself for each group would need 200000 nested stack frames. Groups add
// no instructions of their own, or this pattern would go over the program size cap.
TEST(Regexp, DeepNestingCompilesWithoutRecursion) {
  const std::string deep = std::string(200000, '(') + "a" + std::string(200000, ')');
  const auto program = Regexp::compile(deep);
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(program->matches("xa"));
  // The unclosed form has to reach the end of the pattern at full depth and then report an
  // ordinary message.
  EXPECT_EQ(Regexp::compile(std::string(200000, '(')).error(), "unmatched '('");
}

// These patterns make a backtracking matcher try exponentially many ways to split a run of 'a'.
// The subject contains nothing but 'a', so a pattern that needs 'b', 'c' or a space can fail only
// after the whole text was read.
TEST(Regexp, MatchingWorkIsBoundedByTextTimesProgram) {
  const struct {
    const char* pattern;
    bool matches;
  } cases[] = {
      {"(a*)*b", false}, {"(a|a)*b", false}, {"(a*a*a*)*b", false}, {"(a?){30}a{30}b", false},
      {"[b]", false},    {"(a*)*$", true},   {"[^b]*c", false},     {"(\\w|a)*\\s", false},
  };
  // Returns the number of visits counted by matches, starting from zero for each run, and hands
  // the match result back through the reference.
  const auto work = [](const Regexp& program, std::size_t length, bool& matched) {
    const std::string subject(length, 'a');
    std::uint64_t visits = 0;
    matched = program.matches(span_of(subject), visits);
    return visits;
  };
  for (const auto& c : cases) {
    const auto program = Regexp::compile(c.pattern);
    ASSERT_TRUE(program.has_value()) << c.pattern;
    bool matched = false;
    // Only the visit count of this run is used; the next run overwrites matched.
    const std::uint64_t half = work(*program, 20000, matched);
    const std::uint64_t full = work(*program, 40000, matched);
    EXPECT_EQ(matched, c.matches) << c.pattern;
    // Each instruction enters the thread set at most once per character (a
    // class adding its members), so the work grows linearly with the text
    // once the threads have spread over the program.
    EXPECT_LE(full, 40001 * program->ops().size()) << c.pattern;
    // At least one visit per character shows that the text was scanned and not skipped by a prefix
    // search, which would leave the upper bounds untested.
    EXPECT_GE(full, 40000u) << c.pattern;
    // Twice the text may cost at most twice the visits, plus the square of the program size for
    // the start, before the threads have spread. A program of 100 instructions is granted 10000
    // extra visits.
    EXPECT_LE(full, half * 2 + program->ops().size() * program->ops().size()) << c.pattern;
  }
  // An unanchored literal skips straight to its only candidate.
  std::uint64_t skipped = 0;
  // The text holds 100000 places where 'a' matches but only one where "ab" does, so a search for
  // the first byte alone would start the automaton far too often.
  EXPECT_TRUE(Regexp::compile("ab")->matches(span_of(std::string(100000, 'a') + "ab"), skipped));
  // The program has four instructions: AnyStar, 'a', 'b' and Accept. The bound doesn't depend on
  // the length of the text.
  EXPECT_LE(skipped, 8u);
}

}  // namespace
}  // namespace qv::regexp
