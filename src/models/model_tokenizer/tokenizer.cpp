/*
 * Turns text into token ids and back under the rules of a tokenizer.json. Loading walks the JSON
 * tree and builds one Components object of polymorphic steps, which a Tokenizer holds by shared
 * pointer and then only reads. Encoding finds the added tokens in the raw text, sends the
 * stretches between them through the normalizers, the pre-tokenizer and the model, then truncates
 * and inserts the template's special tokens. Decoding looks the ids up and lets the decoder
 * rebuild the text. Because the steps are const, a batch can be encoded in parallel over the same
 * components.
 */
#include "models/model_tokenizer/tokenizer.h"

#include <tbb/parallel_for.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/utf8.h"
#include "models/error.h"
#include "models/model/text_file.h"
#include "models/model_tokenizer/regex.h"
#include "retrieval/persist/json_tree.h"
#include "retrieval/unicode.h"
#include "vfs/path.h"

namespace qv::models::model_tokenizer {

using retrieval::persist::JsonNode;
using Pieces = std::vector<std::string>;

namespace {

// ---- text helpers -------------------------------------------------------

void append_utf8(std::string& out, char32_t c) { utf8::append(out, static_cast<std::uint32_t>(c)); }

// The helper takes the index by reference and moves it past the code point it read, which is what
// ends the loop.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(retrieval::unicode::next(s, i));
  return out;
}

std::string utf8_of(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// Tab and the line breaks are control characters by Unicode category, so they have to be named
// here as white space and exempted in is_bert_control. Without both, cleaning would join the words
// on either side of a line break.
bool is_bert_whitespace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Unassigned code points count as control characters too, so a character newer than ICU's Unicode
// data is dropped by the cleaning step.
bool is_bert_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  int t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_UNASSIGNED || t == U_PRIVATE_USE_CHAR ||
         t == U_SURROGATE;
}

// The ASCII ranges add characters such as $, + and ^, which Unicode classes as symbols and
// u_ispunct therefore rejects. With them "a+b" splits into three pieces under BertPreTokenizer,
// and without them it would stay one.
bool is_punctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  return u_ispunct(static_cast<UChar32>(c));
}

// Kana and Hangul syllables lie outside these ranges, so the normalizer puts no spaces around
// them.
bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

enum class Form { Nfc, Nfd, Nfkc, Nfkd };

// When ICU reports an error the text comes back as it was, since the normalizer interface has no
// way to return a failure.
std::string normalize_form(std::string_view s, Form form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::Nfc: n = icu::Normalizer2::getNFCInstance(status); break;
    case Form::Nfd: n = icu::Normalizer2::getNFDInstance(status); break;
    case Form::Nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
    case Form::Nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  // ICU gives no usable instance after a failure, so the status is checked before `n` is used.
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out = n->normalize(u, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string r;
  out.toUTF8String(r);
  return r;
}

// Decomposition splits an accented letter into its base and a mark, and dropping the mark leaves
// the base: é becomes e plus U+0301 and ends as e. The result is not composed again, so a Hangul
// syllable comes out as separate jamo.
std::string strip_accents(std::string_view s) {
  std::string out;
  for (char32_t c : code_points(normalize_form(s, Form::Nfd))) {
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) append_utf8(out, c);
  }
  return out;
}

// Matches are taken left to right without overlap, and inserted text is not searched again:
// replacing "aa" by "a" in "aaa" gives "aa". An empty `from` would match at the same place
// forever, hence the early return.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t f = s.find(from, at);
    if (f == std::string::npos) break;
    out.append(s, at, f - at);
    out += to;
    at = f + from.size();
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

// The byte-level alphabet: every byte as a printable code point.
const std::array<char32_t, 256>& byte_chars() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    std::array<bool, 256> direct{};
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    // The 188 direct bytes keep their own value, and the other 68 take 256, 257 and so on in byte
    // order. A newline, byte 10, becomes 266, and a space, byte 32, becomes 288. No two bytes
    // share a code point, which from_byte_level needs to invert the table.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) t[b] = direct[b] ? static_cast<char32_t>(b) : next++;
    return t;
  }();
  return table;
}

// Works on bytes and not on code points, so é, the bytes C3 A9, becomes the two characters U+00C3
// and U+00A9.
std::string to_byte_level(std::string_view s) {
  std::string out;
  for (unsigned char b : s) append_utf8(out, byte_chars()[b]);
  return out;
}

// A code point outside the alphabet, which the content of an added token can hold, keeps its own
// UTF-8 form. The result can be invalid UTF-8 when the input ends inside a character, so the
// caller repairs it.
std::string from_byte_level(std::string_view s) {
  static const std::unordered_map<char32_t, char> back = [] {
    std::unordered_map<char32_t, char> m;
    for (int b = 0; b < 256; ++b) m[byte_chars()[b]] = static_cast<char>(b);
    return m;
  }();
  std::string out;
  for (char32_t c : code_points(s)) {
    if (auto it = back.find(c); it != back.end()) out += it->second;
    else append_utf8(out, c);
  }
  return out;
}

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) { return DbPath::from(s).display(); }

// ---- JSON helpers -------------------------------------------------------

const JsonNode* member(const JsonNode& n, std::string_view key) {
  // A node that is not an object has no members, so callers can look up a key without checking the
  // kind first. When a key occurs twice, the first one counts.
  if (n.kind != JsonNode::Kind::Object) return nullptr;
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    if (n.keys[i] == key) return &n.items[i];
  }
  return nullptr;
}

// An explicit null counts as absent, so a section set to null is skipped in the same way as one
// left out.
bool present(const JsonNode* n) { return n && n->kind != JsonNode::Kind::Null; }

// A member of the wrong kind gives the fallback just as a missing one does, and raises no error.
// bool_member follows the same rule.
std::string text_member(const JsonNode& n, std::string_view key, std::string fallback = "") {
  const JsonNode* m = member(n, key);
  return m && m->kind == JsonNode::Kind::String ? m->text : fallback;
}

bool bool_member(const JsonNode& n, std::string_view key, bool fallback) {
  const JsonNode* m = member(n, key);
  return m && m->kind == JsonNode::Kind::Bool ? m->boolean : fallback;
}

// The JSON reader may hand a whole number over as signed or unsigned, and both are accepted.
// Negative numbers, fractions and other kinds give no value.
std::optional<std::uint64_t> u64_of(const JsonNode* n) {
  if (!n) return std::nullopt;
  if (n->kind == JsonNode::Kind::Unsigned) return n->unsigned_value;
  if (n->kind == JsonNode::Kind::Integer && n->integer_value >= 0) return static_cast<std::uint64_t>(n->integer_value);
  return std::nullopt;
}

// Ids are 32 bits wide. A larger number is refused here, because the cast below would wrap it
// round to some other token's id.
Result<std::uint32_t> id_of(const JsonNode* n, std::string_view what) {
  auto v = u64_of(n);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return fail(error(std::string(what) + " needs a token id"));
  return static_cast<std::uint32_t>(*v);
}

// A {"String": ...} or {"Regex": ...} pattern.
struct Pattern {
  std::string literal;
  // Null for a literal pattern. When it is set, `literal` is ignored.
  std::shared_ptr<const Regex> regex;

  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view s) const {
    if (regex) return regex->find_all(s);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // An empty literal matches nothing. Searching for it would find the same position again
    // without end.
    if (literal.empty()) return out;
    for (std::size_t at = s.find(literal); at != std::string_view::npos; at = s.find(literal, at + literal.size())) {
      out.emplace_back(at, at + literal.size());
    }
    return out;
  }
};

Result<Pattern> pattern_of(const JsonNode* n) {
  if (!n) return fail(error("a pattern is missing"));
  if (const JsonNode* s = member(*n, "String"); s && s->kind == JsonNode::Kind::String) return Pattern{s->text, nullptr};
  if (const JsonNode* r = member(*n, "Regex"); r && r->kind == JsonNode::Kind::String) {
    QV_TRY(auto regex, Regex::compile(r->text));
    return Pattern{"", std::move(regex)};
  }
  return fail(error("a pattern must be a String or a Regex"));
}

}  // namespace

// ---- components ---------------------------------------------------------

struct Normalizer {
  virtual ~Normalizer() = default;
  // Takes one stretch of text between added tokens and returns it rewritten. Each normalizer works
  // on the result of the one before.
  virtual std::string apply(std::string s) const = 0;
};

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  // `first` is true while nothing of the text has been encoded before this segment, neither plain
  // text nor an added token. Of the pre-tokenizers here, only Metaspace with the scheme "first"
  // acts on it.
  virtual Pieces split(std::string_view s, bool first) const = 0;
};

struct Model {
  virtual ~Model() = default;
  // Appends to `out`, which may already hold the tokens of earlier pieces. It fills ids and tokens
  // only, and encode_sequence sets the type ids and the attention mask once all pieces are done.
  virtual Result<void> tokenize(std::string_view piece, Encoding& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string> id_to_token(std::uint32_t id) const = 0;
};

struct Decoder {
  virtual ~Decoder() = default;
  // May return more or fewer pieces than it was given. Decoding joins whatever comes out with
  // nothing in between, so a decoder has to put the spaces in itself.
  virtual Pieces chain(Pieces tokens) const = 0;
};

struct TemplatePiece {
  bool special = false;
  std::string id;  // the special token's name, or "A" / "B"
  // Given to every token this piece produces, in place of the type id set by encode_sequence.
  std::uint32_t type_id = 0;
};

struct SpecialToken {
  // The two lists run in parallel. Where `tokens` is the shorter one, finish uses the template
  // piece's id as the token's text.
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
};

struct Template {
  std::vector<TemplatePiece> single, pair;
  // Keyed by the name that TemplatePiece::id holds for a special piece.
  std::map<std::string, SpecialToken> specials;

  // Counts the tokens the template inserts, so that truncation can set room aside for them. A pair
  // laid out as cls, A, sep, B, sep with one id for each special gives 3. A name without an entry
  // counts as zero here, and finish fails on it later.
  std::size_t added(bool is_pair) const {
    std::size_t n = 0;
    for (const TemplatePiece& p : is_pair ? pair : single) {
      if (p.special) {
        auto it = specials.find(p.id);
        if (it != specials.end()) n += it->second.ids.size();
      }
    }
    return n;
  }
};

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  // `lstrip` and `rstrip` let a match swallow the white space on that side, and `single_word`
  // refuses a match that touches an alphanumeric neighbour.
  bool special = false, lstrip = false, rstrip = false, single_word = false;
};

struct Components {
  std::vector<AddedToken> added;  // longest content first
  std::array<bool, 256> added_starts{};  // the first bytes of the added tokens
  std::vector<std::shared_ptr<const Normalizer>> normalizers;
  // Null when the file has none, and each normalized segment then goes to the model whole.
  std::shared_ptr<const PreTokenizer> pre_tokenizer;
  std::shared_ptr<const Model> model;
  // Empty when no tokens are added around a sequence, even if the file does have a post-processor.
  std::optional<Template> post;
  // Null when the file has none, and decoding then joins the tokens with single spaces.
  std::shared_ptr<const Decoder> decoder;
};

namespace {

// Normalizers.
struct BertNormalizer final : Normalizer {
  bool clean_text = true, chinese = true, accents = true, lowercase = true;
  std::string apply(std::string s) const override {
    std::string out;
    for (char32_t c : code_points(s)) {
      if (clean_text) {
        // The control test lets tab and line breaks pass, so they reach the next line and turn
        // into spaces. U+0000 and U+FFFD are dropped outright.
        if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
        if (is_bert_whitespace(c)) c = ' ';
      }
      // The spaces on both sides make the ideograph a word of its own once the text is split at
      // white space.
      if (chinese && is_chinese(c)) {
        out += ' ';
        append_utf8(out, c);
        out += ' ';
      } else {
        append_utf8(out, c);
      }
    }
    // The test looks at `out` and not at `s`, because cleaning may have removed the characters
    // that were not ASCII.
    if (retrieval::unicode::is_ascii(out)) {
      // Nothing to decompose, and lower-casing is the ASCII one.
      if (lowercase) {
        for (char& c : out) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
      }
      return out;
    }
    // Accents go first, so lower-casing sees the bare letters: É becomes E and then e.
    if (accents) out = strip_accents(out);
    if (lowercase) out = retrieval::unicode::to_lower(out);
    return out;
  }
};
struct LowercaseNormalizer final : Normalizer {
  std::string apply(std::string s) const override { return retrieval::unicode::to_lower(s); }
};
struct FormNormalizer final : Normalizer {
  Form form;
  explicit FormNormalizer(Form f) : form(f) {}
  std::string apply(std::string s) const override { return normalize_form(s, form); }
};
struct StripAccentsNormalizer final : Normalizer {
  std::string apply(std::string s) const override { return strip_accents(s); }
};
struct ReplaceNormalizer final : Normalizer {
  Pattern pattern;
  std::string content;
  std::string apply(std::string s) const override {
    std::string out;
    std::size_t at = 0;
    // The ranges refer to `s`, so the gaps are copied from it while `out` grows on its own.
    // `content` goes in as it stands, with no references to regex groups.
    for (auto [b, e] : pattern.find_all(s)) {
      out.append(s, at, b - at);
      out += content;
      at = e;
    }
    out.append(s, at, std::string::npos);
    return out;
  }
};
struct PrependNormalizer final : Normalizer {
  std::string prepend;
  // An empty segment stays empty, so it does not turn into a token made of the prefix alone.
  std::string apply(std::string s) const override { return s.empty() ? s : prepend + s; }
};
struct StripNormalizer final : Normalizer {
  bool left = true, right = true;
  std::string apply(std::string s) const override {
    auto cps = code_points(s);
    std::size_t b = 0, e = cps.size();
    // Each loop stops at the other's bound, so text made of white space ends with `b` equal to `e`
    // and gives an empty string.
    if (left) while (b < e && retrieval::unicode::is_white_space(cps[b])) ++b;
    if (right) while (e > b && retrieval::unicode::is_white_space(cps[e - 1])) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) append_utf8(out, cps[i]);
    return out;
  }
};

// Pre-tokenizers.

// The runs of `s` between separators: white space, which is dropped, when
// `at_white_space`, and punctuation, each code point a piece of its own,
// when `at_punctuation`.
Pieces split_runs(std::string_view s, bool at_white_space, bool at_punctuation) {
  Pieces out;
  std::string cur;
  // With both flags "hi, you" gives "hi", "," and "you". With punctuation alone the space is
  // ordinary text, and the last piece is " you".
  for (char32_t c : code_points(s)) {
    if (at_white_space && retrieval::unicode::is_white_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no defined content, so it is cleared before the next run starts.
      cur.clear();
    } else if (at_punctuation && is_punctuation(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      out.push_back(utf8_of(c));
    } else {
      append_utf8(cur, c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

struct BertPreTokenizer final : PreTokenizer {
  Pieces split(std::string_view s, bool) const override { return split_runs(s, true, true); }
};
struct WhitespaceSplit final : PreTokenizer {
  Pieces split(std::string_view s, bool) const override { return split_runs(s, true, false); }
};
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext };
// The matches must ascend without overlap, as find_all returns them. For "a-b" split at "-",
// Removed gives "a", "b". Isolated gives "a", "-", "b". MergedWithPrevious gives "a-", "b", and
// MergedWithNext gives "a", "-b".
Pieces split_by(std::string_view s, const std::vector<std::pair<std::size_t, std::size_t>>& matches, Behavior how) {
  Pieces out;
  std::size_t at = 0;
  // Used by MergedWithNext alone: the last match, waiting for the text that follows it.
  std::string carry;
  for (auto [b, e] : matches) {
    std::string before(s.substr(at, b - at)), match(s.substr(b, e - b));
    switch (how) {
      case Behavior::Removed:
        if (!before.empty()) out.push_back(before);
        break;
      case Behavior::Isolated:
        if (!before.empty()) out.push_back(before);
        out.push_back(match);
        break;
      case Behavior::MergedWithPrevious:
        out.push_back(before + match);
        break;
      case Behavior::MergedWithNext:
        // Two matches in a row do not merge with each other: "--b" gives "-" and "-b", since the
        // first match is pushed when the second one arrives.
        if (!before.empty() || !carry.empty()) out.push_back(carry + before);
        carry = match;
        break;
    }
    at = e;
  }
  // The text after the last match is a piece too, with the waiting match in front. A match at the
  // very end thus comes out alone.
  std::string rest = carry + std::string(s.substr(at));
  if (!rest.empty()) out.push_back(rest);
  return out;
}
struct SplitPreTokenizer final : PreTokenizer {
  Pattern pattern;
  // Not consulted when `invert` is set.
  Behavior behavior = Behavior::Isolated;
  bool invert = false;
  Pieces split(std::string_view s, bool) const override {
    auto matches = pattern.find_all(s);
    if (!invert) return split_by(s, matches, behavior);
    // The matches are the pieces.
    Pieces out;
    for (auto [b, e] : matches) out.emplace_back(s.substr(b, e - b));
    return out;
  }
};
struct RegexPieces final : PreTokenizer {
  std::shared_ptr<const Regex> regex;
  Pieces split(std::string_view s, bool) const override {
    Pieces out;
    // Text between matches is dropped, so the pattern has to cover whatever should reach the
    // model.
    for (auto [b, e] : regex->find_all(s)) out.emplace_back(s.substr(b, e - b));
    return out;
  }
};
struct PunctuationPreTokenizer final : PreTokenizer {
  Pieces split(std::string_view s, bool) const override { return split_runs(s, false, true); }
};
struct ByteLevelPreTokenizer final : PreTokenizer {
  bool add_prefix_space = true, use_regex = true;
  std::shared_ptr<const Regex> regex;
  Pieces split(std::string_view s, bool) const override {
    std::string text(s);
    // Words inside a text carry the space before them, so the opening word gets one as well and
    // maps to the same token as it would in mid-sentence.
    if (add_prefix_space && !text.starts_with(' ')) text = " " + text;
    Pieces raw;
    if (use_regex) {
      for (auto [b, e] : regex->find_all(text)) raw.push_back(text.substr(b, e - b));
    } else {
      raw.push_back(text);
    }
    Pieces out;
    // Mapping bytes comes after the split, because the regex has to see real letters, digits and
    // spaces.
    for (const std::string& p : raw) out.push_back(to_byte_level(p));
    return out;
  }
};
struct MetaspacePreTokenizer final : PreTokenizer {
  std::string replacement = "\xE2\x96\x81";
  std::string scheme = "always";  // always, first, never
  bool split_pieces = true;
  Pieces split(std::string_view s, bool first) const override {
    std::string text(s);
    replace_all(text, " ", replacement);
    // Spaces are replaced before this test, so text that already starts with a space does not get
    // a second mark. With "_" as the mark, "hi you" becomes "_hi_you" and splits into "_hi" and
    // "_you".
    if ((scheme == "always" || (scheme == "first" && first)) && !text.starts_with(replacement)) text = replacement + text;
    // An empty replacement also leaves here, since the search loop below would not advance on it.
    if (!split_pieces || replacement.empty()) return {text};
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    for (std::size_t at = text.find(replacement); at != std::string::npos; at = text.find(replacement, at + replacement.size())) {
      matches.emplace_back(at, at + replacement.size());
    }
    return split_by(text, matches, Behavior::MergedWithNext);
  }
};
struct SequencePreTokenizer final : PreTokenizer {
  std::vector<std::shared_ptr<const PreTokenizer>> steps;
  Pieces split(std::string_view s, bool first) const override {
    // The text starts out as one piece and each step splits the pieces of the step before. With no
    // steps it comes back whole.
    Pieces pieces = {std::string(s)};
    for (const auto& step : steps) {
      Pieces next;
      for (const std::string& p : pieces) {
        Pieces sub = step->split(p, first);
        next.insert(next.end(), sub.begin(), sub.end());
      }
      pieces = std::move(next);
    }
    return pieces;
  }
};

// Models.
// Looked up by string_view without making a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

struct VocabModel : Model {
  Vocab vocab;
  // The reverse of `vocab`, filled by index(). Decoding reads it.
  std::unordered_map<std::uint32_t, std::string> tokens;
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override {
    auto it = vocab.find(t);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> id_to_token(std::uint32_t id) const override {
    auto it = tokens.find(id);
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }
  // Has to run after `vocab` is complete, because entries added later would have an id but no
  // text. When two tokens share an id, the one visited last in the map's order is kept.
  void index() {
    for (const auto& [t, id] : vocab) tokens[id] = t;
  }
  // Adds to both lists at once, so that position i in one always belongs to position i in the
  // other.
  void push(Encoding& out, std::uint32_t id, std::string token) const {
    out.ids.push_back(id);
    out.tokens.push_back(std::move(token));
  }
};

struct WordPieceModel final : VocabModel {
  std::string unk = "[UNK]", prefix = "##";
  std::uint64_t max_chars = 100;
  // Takes the longest vocabulary entry at each position, going left to right and never back. With
  // "un", "##aff" and "##able" in the vocabulary, "unaffable" gives those three tokens.
  Result<void> tokenize(std::string_view piece, Encoding& out) const override {
    auto unknown = [&]() -> Result<void> {
      // The unknown token needs an id of its own. A vocabulary without it makes the encoding fail
      // instead of dropping the piece.
      auto id = token_to_id(unk);
      if (!id) return fail(error("WordPiece error: Missing [UNK] token from the vocabulary"));
      push(out, *id, unk);
      return {};
    };
    auto cps = code_points(piece);
    // The length counts code points. The limit bounds the search below, which for each start may
    // try every possible end.
    if (cps.size() > max_chars) return unknown();
    // Held back until the whole piece is covered, so a piece that fails half-way leaves one
    // unknown token and no fragments.
    std::vector<std::pair<std::uint32_t, std::string>> found;
    std::size_t start = 0;
    while (start < cps.size()) {
      std::size_t end = cps.size();
      std::optional<std::pair<std::uint32_t, std::string>> best;
      // `end` moves down from the end of the piece, so the first hit is the longest one. With no
      // hit it reaches `start` and `best` stays empty.
      while (start < end) {
        // A part that does not open the piece is looked up with the prefix, so "able" inside a
        // word is found as "##able".
        std::string sub = start > 0 ? prefix : "";
        for (std::size_t i = start; i < end; ++i) append_utf8(sub, cps[i]);
        if (auto id = token_to_id(sub)) {
          best = {*id, sub};
          break;
        }
        --end;
      }
      if (!best) return unknown();
      found.push_back(std::move(*best));
      // The next part begins where the match ended. At least one code point was taken, so the
      // outer loop makes progress.
      start = end;
    }
    for (auto& [id, t] : found) push(out, id, std::move(t));
    return {};
  }
};

struct BpeModel final : VocabModel {
  // Maps a pair of symbols to its place in the list of merges. The lowest rank is merged first.
  std::map<std::pair<std::string, std::string>, std::uint32_t> ranks;
  std::optional<std::string> unk;
  std::string prefix, suffix;
  bool byte_fallback = false, ignore_merges = false;
  Result<void> tokenize(std::string_view piece, Encoding& out) const override {
    if (piece.empty()) return {};
    // A piece that is itself a vocabulary entry is taken whole. Any other piece still goes through
    // the merges below.
    if (ignore_merges) {
      if (auto id = token_to_id(piece)) {
        push(out, *id, std::string(piece));
        return {};
      }
    }
    auto cps = code_points(piece);
    std::vector<std::string> symbols;
    // The symbols start as single code points: the prefix marks all but the first and the suffix
    // marks the last. With the suffix "</w>" and no prefix, "low" starts as "l", "o", "w</w>".
    for (std::size_t i = 0; i < cps.size(); ++i) {
      std::string s = i > 0 ? prefix : "";
      append_utf8(s, cps[i]);
      if (i + 1 == cps.size()) s += suffix;
      symbols.push_back(std::move(s));
    }
    // Each round joins the adjacent pair with the lowest rank. With "l o" listed before "lo w",
    // the symbols l, o, w become lo, w and then low.
    while (symbols.size() > 1) {
      std::size_t best = symbols.size();
      std::uint32_t best_rank = std::numeric_limits<std::uint32_t>::max();
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        auto it = ranks.find({symbols[i], symbols[i + 1]});
        // The strict comparison lets the leftmost pair win when the same pair occurs more than
        // once.
        if (it != ranks.end() && it->second < best_rank) {
          best_rank = it->second;
          best = i;
        }
      }
      // No adjacent pair has a rank, so the symbols are final.
      if (best == symbols.size()) break;
      std::string right = symbols[best + 1];
      // The right half loses its prefix when it stops being a part of its own: "a" and "##b" join
      // to "ab", not "a##b".
      if (!prefix.empty() && right.starts_with(prefix)) right = right.substr(prefix.size());
      symbols[best] += right;
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    // A symbol is tried as a vocabulary entry first, then as one token for each of its bytes, and
    // last as the unknown token.
    for (const std::string& s : symbols) {
      if (auto id = token_to_id(s)) {
        push(out, *id, s);
        continue;
      }
      if (byte_fallback) {
        bool all = true;
        // Collected aside, so either all bytes of a symbol reach `out` or none do. é gives <0xC3>
        // and <0xA9>, and if one of the two is missing from the vocabulary the whole symbol counts
        // as unknown.
        Encoding bytes;
        for (unsigned char b : s) {
          char name[8];
          // The name takes six characters and the terminator, which fits in the buffer.
          std::snprintf(name, sizeof name, "<0x%02X>", b);
          auto id = token_to_id(name);
          if (!id) {
            all = false;
            break;
          }
          push(bytes, *id, name);
        }
        if (all) {
          out.ids.insert(out.ids.end(), bytes.ids.begin(), bytes.ids.end());
          out.tokens.insert(out.tokens.end(), bytes.tokens.begin(), bytes.tokens.end());
          continue;
        }
      }
      if (!unk) return fail(error("BPE error: the token " + s + " is not in the vocabulary and there is no unk_token"));
      auto id = token_to_id(*unk);
      if (!id) return fail(error("BPE error: unk token `" + *unk + "` not found in the vocabulary"));
      if (!out.tokens.empty() && out.tokens.back() == *unk) continue;  // unknowns fuse
      push(out, *id, *unk);
    }
    return {};
  }
};

struct UnigramModel final : VocabModel {
  // Holds the same keys as `vocab`. load_model fills the two together.
  std::unordered_map<std::string, double, TextHash, std::equal_to<>> scores;
  std::optional<std::uint32_t> unk_id;
  // The lowest score in the vocabulary, from which the cost of an unknown character is worked out.
  double min_score = 0;
  // The length in bytes of the longest vocabulary entry. It keeps the search from looking at spans
  // that cannot match.
  std::size_t longest = 1;
  // Finds the split with the highest sum of scores. It goes over the end positions in order,
  // remembers the best way to reach each one, and then walks back from the end of the piece.
  Result<void> tokenize(std::string_view piece, Encoding& out) const override {
    if (piece.empty()) return {};
    // Byte offsets of the code points, from the UTF-8 lead bytes.
    std::vector<std::size_t> offsets = {0};
    for (std::size_t i = 1; i < piece.size(); ++i) {
      if ((static_cast<unsigned char>(piece[i]) & 0xC0) != 0x80) offsets.push_back(i);
    }
    offsets.push_back(piece.size());
    const std::size_t n = offsets.size() - 1;
    // An unknown character costs 10 more than the worst entry. With a lowest score of -2 it scores
    // -12.
    const double unk_score = min_score - 10.0;
    // best[i] is the highest sum for the first i code points, from[i] is where the last span of
    // that split starts, and minus infinity marks a position not reached yet.
    std::vector<double> best(n + 1, -std::numeric_limits<double>::infinity());
    std::vector<std::size_t> from(n + 1, 0);
    std::vector<bool> unknown(n + 1, false);
    best[0] = 0;
    for (std::size_t end = 1; end <= n; ++end) {
      // The start walks backwards from `end` - 1, so the spans only grow and the first one that is
      // too long ends the loop.
      for (std::size_t start = end; start-- > 0;) {
        if (offsets[end] - offsets[start] > longest) break;
        std::string_view sub = piece.substr(offsets[start], offsets[end] - offsets[start]);
        auto it = scores.find(sub);
        // Only a strictly better sum replaces the current one, so on a tie the split with the
        // shorter last span stays.
        if (it != scores.end() && best[start] + it->second > best[end]) {
          best[end] = best[start] + it->second;
          from[end] = start;
          unknown[end] = false;
        }
      }
      // Takes one unknown character only when no vocabulary entry ends here, which also keeps
      // every position reachable. With a at -1, b at -2 and no entry for x, "axb" reaches -1, then
      // -13, then -15.
      if (best[end - 1] + unk_score > best[end] && (best[end] == -std::numeric_limits<double>::infinity())) {
        best[end] = best[end - 1] + unk_score;
        from[end] = end - 1;
        unknown[end] = true;
      }
    }
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<bool> unk_spans;
    // Follows the links from the end to the start, so the spans come out backwards and are
    // reversed below.
    for (std::size_t end = n; end > 0; end = from[end]) {
      spans.emplace_back(from[end], end);
      unk_spans.push_back(unknown[end]);
    }
    std::reverse(spans.begin(), spans.end());
    std::reverse(unk_spans.begin(), unk_spans.end());
    bool last_unknown = false;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      std::string sub(piece.substr(offsets[spans[i].first], offsets[spans[i].second] - offsets[spans[i].first]));
      if (unk_spans[i]) {
        if (!unk_id) return fail(error("Unigram error: the piece " + sub + " is unknown and the model has no unk_id"));
        if (last_unknown) {
          // The id was already pushed for the first unknown span, so only its text grows. Two
          // unknown characters side by side give one id. `last_unknown` starts afresh with each
          // call, so the fusing stops at the end of a piece.
          out.tokens.back() += sub;  // unknowns fuse
          continue;
        }
        push(out, *unk_id, sub);
        last_unknown = true;
      } else {
        // The lookup cannot miss, since a known span was found in `scores` and load_model gives
        // both maps the same keys.
        push(out, vocab.find(sub)->second, sub);
        last_unknown = false;
      }
    }
    return {};
  }
};

// Decoders.
struct WordPieceDecoder final : Decoder {
  std::string prefix = "##";
  bool cleanup = true;
  Pieces chain(Pieces tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      // A later token either continues the word or starts a new one: "play", "##ing", "now" become
      // "play", "ing", " now". The first token is left as it is.
      if (i > 0) {
        if (t.starts_with(prefix)) t = t.substr(prefix.size());
        else t = " " + t;
      }
      // Runs on each token by itself, after the space was added: "," has become " ," and goes back
      // to ",".
      if (cleanup) {
        for (auto [from, to] : std::initializer_list<std::pair<const char*, const char*>>{
                 {" .", "."}, {" ?", "?"}, {" !", "!"}, {" ,", ","}, {" ' ", "'"}, {" n't", "n't"},
                 {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}}) {
          replace_all(t, from, to);
        }
      }
    }
    return tokens;
  }
};
struct ByteLevelDecoder final : Decoder {
  Pieces chain(Pieces tokens) const override {
    std::string joined;
    // The tokens are joined before the bytes are restored, because one character's bytes can be
    // spread over two tokens. Restoring each token alone would turn both halves into U+FFFD.
    for (const std::string& t : tokens) joined += t;
    return {lossy_utf8(from_byte_level(joined))};
  }
};
struct MetaspaceDecoder final : Decoder {
  std::string replacement = "\xE2\x96\x81";
  bool strip_first = true;
  Pieces chain(Pieces tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      replace_all(tokens[i], replacement, " ");
      // Takes back the space that the Metaspace pre-tokenizer put in front of the text. Spaces at
      // the start of later tokens separate words and stay.
      if (i == 0 && strip_first && tokens[i].starts_with(' ')) tokens[i] = tokens[i].substr(1);
    }
    return tokens;
  }
};
struct ReplaceDecoder final : Decoder {
  std::string from, to;
  Pieces chain(Pieces tokens) const override {
    // Looks inside one token at a time, so text that spans two tokens is found only if a Fuse step
    // ran before.
    for (std::string& t : tokens) replace_all(t, from, to);
    return tokens;
  }
};
struct ByteFallbackDecoder final : Decoder {
  Pieces chain(Pieces tokens) const override {
    Pieces out;
    std::string bytes;
    // Ends a run of byte tokens. The run is turned into text as a whole, so <0xC3> followed by
    // <0xA9> gives é.
    auto flush = [&] {
      if (!bytes.empty()) out.push_back(lossy_utf8(bytes));
      bytes.clear();
    };
    for (const std::string& t : tokens) {
      // Checks the exact shape of a byte name before stoi sees it, because stoi throws on text
      // without digits. "<0x41>" has its digits at positions 3 and 4 and gives the byte 65, an A.
      if (t.size() == 6 && t.starts_with("<0x") && t.ends_with(">") && std::isxdigit(static_cast<unsigned char>(t[3])) &&
          std::isxdigit(static_cast<unsigned char>(t[4]))) {
        bytes += static_cast<char>(std::stoi(t.substr(3, 2), nullptr, 16));
      } else {
        flush();
        out.push_back(t);
      }
    }
    flush();
    return out;
  }
};
struct FuseDecoder final : Decoder {
  Pieces chain(Pieces tokens) const override {
    std::string joined;
    for (const std::string& t : tokens) joined += t;
    // Later steps then see the whole text as one token, so a Strip after it trims the ends of the
    // text and not those of each token.
    return {joined};
  }
};
struct StripDecoder final : Decoder {
  std::string content;
  std::uint64_t start = 0, stop = 0;
  Pieces chain(Pieces tokens) const override {
    for (std::string& t : tokens) {
      // Removes at most `start` copies from the front, and the next line at most `stop` from the
      // end. With a `start` of 1, two leading spaces become one.
      for (std::uint64_t i = 0; i < start && t.starts_with(content) && !content.empty(); ++i) t = t.substr(content.size());
      for (std::uint64_t i = 0; i < stop && t.ends_with(content) && !content.empty(); ++i) t.resize(t.size() - content.size());
    }
    return tokens;
  }
};
struct BpeDecoder final : Decoder {
  std::string suffix = "</w>";
  Pieces chain(Pieces tokens) const override {
    // The suffix marks the end of a word and becomes a space, except in the last token, where it
    // would leave a trailing space: "low</w>", "er</w>" give "low " and "er".
    for (std::size_t i = 0; i < tokens.size(); ++i) replace_all(tokens[i], suffix, i + 1 == tokens.size() ? "" : " ");
    return tokens;
  }
};
struct SequenceDecoder final : Decoder {
  std::vector<std::shared_ptr<const Decoder>> steps;
  Pieces chain(Pieces tokens) const override {
    // Each decoder works on the result of the one before, so the order in the file matters.
    for (const auto& s : steps) tokens = s->chain(std::move(tokens));
    return tokens;
  }
};

// ---- loading ------------------------------------------------------------

DbError unknown(std::string_view what, const JsonNode& n) {
  // With no type to name, the message describes the JSON value itself.
  std::string type = text_member(n, "type", "");
  return error("unknown " + std::string(what) + " type " + (type.empty() ? n.describe() : type));
}

Result<std::shared_ptr<const Normalizer>> load_normalizer(const JsonNode& n, std::vector<std::shared_ptr<const Normalizer>>& out);

Result<void> load_normalizers(const JsonNode& n, std::vector<std::shared_ptr<const Normalizer>>& out) {
  std::string type = text_member(n, "type");
  if (type == "Sequence") {
    const JsonNode* list = member(n, "normalizers");
    if (!list || list->kind != JsonNode::Kind::Array) return fail(error("a Sequence normalizer needs normalizers"));
    // Nested sequences are flattened into the one list in file order, so encoding runs over a
    // plain list of steps.
    for (const JsonNode& item : list->items) QV_TRY_VOID(load_normalizers(item, out));
    return {};
  }
  QV_TRY(auto one, load_normalizer(n, out));
  out.push_back(std::move(one));
  return {};
}

Result<std::shared_ptr<const Normalizer>> load_normalizer(const JsonNode& n, std::vector<std::shared_ptr<const Normalizer>>&) {
  std::string type = text_member(n, "type");
  if (type == "BertNormalizer") {
    auto b = std::make_shared<BertNormalizer>();
    b->clean_text = bool_member(n, "clean_text", true);
    b->chinese = bool_member(n, "handle_chinese_chars", true);
    b->lowercase = bool_member(n, "lowercase", true);
    // When the setting is missing or null, accents are stripped exactly when the text is
    // lower-cased.
    b->accents = bool_member(n, "strip_accents", b->lowercase);
    return b;
  }
  if (type == "Lowercase") return std::make_shared<LowercaseNormalizer>();
  if (type == "NFC") return std::make_shared<FormNormalizer>(Form::Nfc);
  if (type == "NFD") return std::make_shared<FormNormalizer>(Form::Nfd);
  if (type == "NFKC") return std::make_shared<FormNormalizer>(Form::Nfkc);
  if (type == "NFKD") return std::make_shared<FormNormalizer>(Form::Nfkd);
  if (type == "StripAccents") return std::make_shared<StripAccentsNormalizer>();
  if (type == "Replace") {
    auto r = std::make_shared<ReplaceNormalizer>();
    QV_TRY(r->pattern, pattern_of(member(n, "pattern")));
    r->content = text_member(n, "content");
    return r;
  }
  if (type == "Prepend") {
    auto p = std::make_shared<PrependNormalizer>();
    p->prepend = text_member(n, "prepend");
    return p;
  }
  if (type == "Strip") {
    auto s = std::make_shared<StripNormalizer>();
    s->left = bool_member(n, "strip_left", true);
    s->right = bool_member(n, "strip_right", true);
    return s;
  }
  return fail(unknown("normalizer", n));
}

// A missing behavior means Isolated, while an unknown name fails the load.
Result<Behavior> behavior_of(const JsonNode& n) {
  std::string b = text_member(n, "behavior", "Isolated");
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  return fail(error("unknown split behavior " + b));
}

// The contractions come first, so "don't" splits into "don" and "'t". The optional space ties a
// word to the space before it, and the look-ahead leaves the last space of a run to the next word:
// "a", two spaces and "b" give "a", " ", " b".
constexpr const char* kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// An explicit prepend_scheme wins over add_prefix_space. The pre-tokenizer and the decoder both
// ask here, so the mark that one adds is the mark that the other takes away.
std::string metaspace_scheme(const JsonNode& n) {
  std::string scheme = text_member(n, "prepend_scheme", "");
  if (!scheme.empty()) return scheme;
  return bool_member(n, "add_prefix_space", true) ? "always" : "never";
}

Result<std::shared_ptr<const PreTokenizer>> load_pre_tokenizer(const JsonNode& n) {
  std::string type = text_member(n, "type");
  if (type == "BertPreTokenizer") return std::make_shared<BertPreTokenizer>();
  if (type == "WhitespaceSplit") return std::make_shared<WhitespaceSplit>();
  if (type == "Whitespace") {
    auto w = std::make_shared<RegexPieces>();
    // Matches runs of word characters or runs of other visible characters, and the white space
    // between them is dropped: "don't" gives "don", "'" and "t".
    QV_TRY(w->regex, Regex::compile(R"(\w+|[^\w\s]+)"));
    return w;
  }
  if (type == "Punctuation") return std::make_shared<PunctuationPreTokenizer>();
  if (type == "Split") {
    auto s = std::make_shared<SplitPreTokenizer>();
    QV_TRY(s->pattern, pattern_of(member(n, "pattern")));
    QV_TRY(s->behavior, behavior_of(n));
    s->invert = bool_member(n, "invert", false);
    return s;
  }
  if (type == "ByteLevel") {
    auto b = std::make_shared<ByteLevelPreTokenizer>();
    b->add_prefix_space = bool_member(n, "add_prefix_space", true);
    b->use_regex = bool_member(n, "use_regex", true);
    QV_TRY(b->regex, Regex::compile(kByteLevelPattern));
    return b;
  }
  if (type == "Metaspace") {
    auto m = std::make_shared<MetaspacePreTokenizer>();
    m->replacement = text_member(n, "replacement", m->replacement);
    m->scheme = metaspace_scheme(n);
    m->split_pieces = bool_member(n, "split", true);
    return m;
  }
  if (type == "Sequence") {
    auto s = std::make_shared<SequencePreTokenizer>();
    const JsonNode* list = member(n, "pretokenizers");
    if (!list || list->kind != JsonNode::Kind::Array) return fail(error("a Sequence pre_tokenizer needs pretokenizers"));
    for (const JsonNode& item : list->items) {
      QV_TRY(auto step, load_pre_tokenizer(item));
      s->steps.push_back(std::move(step));
    }
    return s;
  }
  return fail(unknown("pre_tokenizer", n));
}

// The ids come from the file and need not be dense or in order. A key that occurs twice keeps its
// last id.
Result<void> load_vocab(const JsonNode& n, VocabModel& m) {
  const JsonNode* vocab = member(n, "vocab");
  if (!vocab || vocab->kind != JsonNode::Kind::Object) return fail(error("the model needs a vocab object"));
  for (std::size_t i = 0; i < vocab->keys.size(); ++i) {
    QV_TRY(std::uint32_t id, id_of(&vocab->items[i], "a vocab entry"));
    m.vocab[vocab->keys[i]] = id;
  }
  // The reverse map is built last, once the vocabulary is complete.
  m.index();
  return {};
}

Result<std::shared_ptr<const Model>> load_model(const JsonNode& n) {
  std::string type = text_member(n, "type");
  if (type.empty()) {
    // Files written without a type tag name the model by its fields.
    if (member(n, "merges")) type = "BPE";
    else if (member(n, "vocab") && member(n, "vocab")->kind == JsonNode::Kind::Array) type = "Unigram";
    else if (member(n, "continuing_subword_prefix") || member(n, "max_input_chars_per_word")) type = "WordPiece";
  }
  if (type == "WordPiece") {
    auto w = std::make_shared<WordPieceModel>();
    QV_TRY_VOID(load_vocab(n, *w));
    w->unk = text_member(n, "unk_token", w->unk);
    w->prefix = text_member(n, "continuing_subword_prefix", w->prefix);
    if (auto v = u64_of(member(n, "max_input_chars_per_word"))) w->max_chars = *v;
    return w;
  }
  if (type == "BPE") {
    auto b = std::make_shared<BpeModel>();
    QV_TRY_VOID(load_vocab(n, *b));
    // A null unk_token leaves `unk` empty, and a symbol that nothing else covers then fails the
    // encoding.
    if (const JsonNode* u = member(n, "unk_token"); present(u) && u->kind == JsonNode::Kind::String) b->unk = u->text;
    b->prefix = text_member(n, "continuing_subword_prefix");
    b->suffix = text_member(n, "end_of_word_suffix");
    b->byte_fallback = bool_member(n, "byte_fallback", false);
    b->ignore_merges = bool_member(n, "ignore_merges", false);
    const JsonNode* merges = member(n, "merges");
    if (!merges || merges->kind != JsonNode::Kind::Array) return fail(error("a BPE model needs merges"));
    // A merge's rank is its position in the list, so the order in the file decides which pair
    // joins first.
    std::uint32_t rank = 0;
    for (const JsonNode& m : merges->items) {
      std::pair<std::string, std::string> pair;
      if (m.kind == JsonNode::Kind::String) {
        // The text form is cut at its first space: "lo w" gives "lo" and "w". The pair form below
        // can also hold parts that contain a space.
        std::size_t space = m.text.find(' ');
        if (space == std::string::npos) return fail(error("a merge needs two parts: " + m.text));
        pair = {m.text.substr(0, space), m.text.substr(space + 1)};
      } else if (m.kind == JsonNode::Kind::Array && m.items.size() == 2 && m.items[0].kind == JsonNode::Kind::String &&
                 m.items[1].kind == JsonNode::Kind::String) {
        pair = {m.items[0].text, m.items[1].text};
      } else {
        return fail(error("a merge must be a text or a pair of texts"));
      }
      // A repeated pair keeps its first rank, but the counter moves on, so later merges still take
      // their position in the list.
      b->ranks.emplace(std::move(pair), rank++);
    }
    return b;
  }
  if (type == "Unigram") {
    auto u = std::make_shared<UnigramModel>();
    const JsonNode* vocab = member(n, "vocab");
    if (!vocab || vocab->kind != JsonNode::Kind::Array) return fail(error("a Unigram model needs a vocab list"));
    // Starts above every real score, so the first entry replaces it. An empty list sets it back to
    // 0 below, because the score of an unknown character is computed from it.
    u->min_score = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < vocab->items.size(); ++i) {
      const JsonNode& e = vocab->items[i];
      if (e.kind != JsonNode::Kind::Array || e.items.size() != 2 || e.items[0].kind != JsonNode::Kind::String) {
        return fail(error("a Unigram vocab entry must be a piece and a score"));
      }
      const JsonNode& s = e.items[1];
      double score = s.kind == JsonNode::Kind::Float      ? s.float_value
                     : s.kind == JsonNode::Kind::Integer  ? static_cast<double>(s.integer_value)
                     : s.kind == JsonNode::Kind::Unsigned ? static_cast<double>(s.unsigned_value)
                                                          : std::numeric_limits<double>::quiet_NaN();
      // Only NaN differs from itself. The chain above gives NaN for a score that is not a number,
      // and so this turns it into an error.
      if (score != score) return fail(error("a Unigram vocab entry must be a piece and a score"));
      // The id is the position in the list, since the entries hold only a piece and a score. The
      // order of the vocabulary must therefore not change.
      u->vocab[e.items[0].text] = static_cast<std::uint32_t>(i);
      u->scores[e.items[0].text] = score;
      u->min_score = std::min(u->min_score, score);
      u->longest = std::max(u->longest, e.items[0].text.size());
    }
    if (vocab->items.empty()) u->min_score = 0;
    u->index();
    if (const JsonNode* id = member(n, "unk_id"); present(id)) {
      QV_TRY(std::uint32_t unk, id_of(id, "unk_id"));
      u->unk_id = unk;
    }
    return u;
  }
  return fail(unknown("model", n));
}

Result<std::vector<TemplatePiece>> load_template(const JsonNode* list) {
  std::vector<TemplatePiece> out;
  if (!list || list->kind != JsonNode::Kind::Array) return fail(error("a TemplateProcessing needs single and pair"));
  for (const JsonNode& item : list->items) {
    TemplatePiece p;
    // An item is an object whose one key tells its kind, and the fields are in the value under
    // that key. A missing type_id means 0.
    const JsonNode* body = member(item, "SpecialToken");
    p.special = body != nullptr;
    if (!body) body = member(item, "Sequence");
    if (!body) return fail(error("a template piece must be a SpecialToken or a Sequence"));
    p.id = text_member(*body, "id");
    p.type_id = static_cast<std::uint32_t>(u64_of(member(*body, "type_id")).value_or(0));
    out.push_back(std::move(p));
  }
  return out;
}

// An empty optional means that the processor is known but inserts no tokens. An unknown type is an
// error instead.
Result<std::optional<Template>> load_post_processor(const JsonNode& n) {
  std::string type = text_member(n, "type");
  if (type == "TemplateProcessing") {
    Template t;
    QV_TRY(t.single, load_template(member(n, "single")));
    QV_TRY(t.pair, load_template(member(n, "pair")));
    if (const JsonNode* specials = member(n, "special_tokens"); specials && specials->kind == JsonNode::Kind::Object) {
      for (std::size_t i = 0; i < specials->keys.size(); ++i) {
        const JsonNode& s = specials->items[i];
        SpecialToken st;
        if (const JsonNode* ids = member(s, "ids"); ids && ids->kind == JsonNode::Kind::Array) {
          for (const JsonNode& id : ids->items) {
            QV_TRY(std::uint32_t v, id_of(&id, "a special token"));
            st.ids.push_back(v);
          }
        }
        if (const JsonNode* tokens = member(s, "tokens"); tokens && tokens->kind == JsonNode::Kind::Array) {
          for (const JsonNode& tok : tokens->items) st.tokens.push_back(tok.text);
        }
        t.specials[specials->keys[i]] = std::move(st);
      }
    }
    return std::optional<Template>(std::move(t));
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    // Reads a setting of the form ["[SEP]", 102], the token's text and its id.
    auto pair_of = [&](std::string_view key) -> Result<std::pair<std::string, std::uint32_t>> {
      const JsonNode* p = member(n, key);
      if (!p || p->kind != JsonNode::Kind::Array || p->items.size() != 2) {
        return fail(error(type + " needs " + std::string(key)));
      }
      QV_TRY(std::uint32_t id, id_of(&p->items[1], key));
      return std::pair(p->items[0].text, id);
    };
    QV_TRY(auto sep, pair_of("sep"));
    QV_TRY(auto cls, pair_of("cls"));
    // The fixed layout is rewritten as a template, so finish has one form to deal with.
    Template t;
    t.specials[cls.first] = {{cls.second}, {cls.first}};
    t.specials[sep.first] = {{sep.second}, {sep.first}};
    // BertProcessing lays a pair out as cls, A, sep, B, sep with the types 0, 0, 0, 1, 1.
    // RobertaProcessing puts a second sep before B and uses type 0 throughout.
    const std::uint32_t second = type == "BertProcessing" ? 1 : 0;
    t.single = {{true, cls.first, 0}, {false, "A", 0}, {true, sep.first, 0}};
    t.pair = {{true, cls.first, 0}, {false, "A", 0}, {true, sep.first, 0}};
    if (type == "RobertaProcessing") t.pair.push_back({true, sep.first, 0});
    t.pair.push_back({false, "B", second});
    t.pair.push_back({true, sep.first, second});
    return std::optional<Template>(std::move(t));
  }
  if (type == "ByteLevel") return std::optional<Template>();
  if (type == "Sequence") {
    std::optional<Template> kept;
    const JsonNode* list = member(n, "processors");
    if (!list || list->kind != JsonNode::Kind::Array) return fail(error("a Sequence post_processor needs processors"));
    for (const JsonNode& item : list->items) {
      QV_TRY(auto t, load_post_processor(item));
      // When several processors carry a template, the last one counts. A step without one leaves
      // the template found so far in place.
      if (t) kept = std::move(t);
    }
    return kept;
  }
  return fail(unknown("post_processor", n));
}

Result<std::shared_ptr<const Decoder>> load_decoder(const JsonNode& n) {
  std::string type = text_member(n, "type");
  if (type == "WordPiece") {
    auto w = std::make_shared<WordPieceDecoder>();
    w->prefix = text_member(n, "prefix", w->prefix);
    w->cleanup = bool_member(n, "cleanup", true);
    return w;
  }
  if (type == "ByteLevel") return std::make_shared<ByteLevelDecoder>();
  if (type == "Metaspace") {
    auto m = std::make_shared<MetaspaceDecoder>();
    m->replacement = text_member(n, "replacement", m->replacement);
    // The first space is stripped only when the scheme puts a mark there, since otherwise it
    // belongs to the text.
    m->strip_first = metaspace_scheme(n) != "never";
    return m;
  }
  if (type == "Replace") {
    auto r = std::make_shared<ReplaceDecoder>();
    const JsonNode* p = member(n, "pattern");
    // This decoder replaces literal text only, so a Regex pattern is refused here although the
    // Replace normalizer accepts one.
    if (!p || !member(*p, "String")) return fail(error("a Replace decoder needs a String pattern"));
    r->from = text_member(*p, "String");
    r->to = text_member(n, "content");
    return r;
  }
  if (type == "ByteFallback") return std::make_shared<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_shared<FuseDecoder>();
  if (type == "Strip") {
    auto s = std::make_shared<StripDecoder>();
    s->content = text_member(n, "content", " ");
    s->start = u64_of(member(n, "start")).value_or(0);
    s->stop = u64_of(member(n, "stop")).value_or(0);
    return s;
  }
  if (type == "BPEDecoder") {
    auto b = std::make_shared<BpeDecoder>();
    b->suffix = text_member(n, "suffix", b->suffix);
    return b;
  }
  if (type == "Sequence") {
    auto s = std::make_shared<SequenceDecoder>();
    const JsonNode* list = member(n, "decoders");
    if (!list || list->kind != JsonNode::Kind::Array) return fail(error("a Sequence decoder needs decoders"));
    for (const JsonNode& item : list->items) {
      QV_TRY(auto step, load_decoder(item));
      s->steps.push_back(std::move(step));
    }
    return s;
  }
  return fail(unknown("decoder", n));
}

// Missing numbers keep the defaults of Truncation. An unknown strategy is an error, while a
// direction other than "Left" means Right.
Result<Truncation> load_truncation(const JsonNode& n) {
  Truncation t;
  if (auto v = u64_of(member(n, "max_length"))) t.max_length = *v;
  if (auto v = u64_of(member(n, "stride"))) t.stride = *v;
  std::string s = text_member(n, "strategy", "LongestFirst");
  if (s == "LongestFirst") t.strategy = TruncationStrategy::LongestFirst;
  else if (s == "OnlyFirst") t.strategy = TruncationStrategy::OnlyFirst;
  else if (s == "OnlySecond") t.strategy = TruncationStrategy::OnlySecond;
  else return fail(error("unknown truncation strategy " + s));
  t.direction = text_member(n, "direction", "Right") == "Left" ? TruncationDirection::Left : TruncationDirection::Right;
  return t;
}

// Cuts an encoding to `keep` tokens from the truncation's side.
void cut(Encoding& e, std::size_t keep, TruncationDirection direction) {
  if (e.size() <= keep) return;
  auto trim = [&](auto& v) {
    // The direction names the side that is cut off. Keeping 2 of the ids 7, 8, 9 gives 7, 8 for
    // Right and 8, 9 for Left.
    if (direction == TruncationDirection::Right) v.resize(keep);
    else v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(keep));
  };
  // The four lists describe the same tokens by position, so they are all cut in the same way.
  trim(e.ids);
  trim(e.type_ids);
  trim(e.attention_mask);
  trim(e.tokens);
  e.overflowed = true;
}

void append(Encoding& to, const Encoding& from) {
  to.ids.insert(to.ids.end(), from.ids.begin(), from.ids.end());
  to.type_ids.insert(to.type_ids.end(), from.type_ids.begin(), from.type_ids.end());
  to.attention_mask.insert(to.attention_mask.end(), from.attention_mask.begin(), from.attention_mask.end());
  to.tokens.insert(to.tokens.end(), from.tokens.begin(), from.tokens.end());
  // Once set, the flag stays set, so a joined encoding still tells that one of its parts was cut.
  to.overflowed = to.overflowed || from.overflowed;
}

}  // namespace

Result<Tokenizer> Tokenizer::from_file(const DbPath& path) {
  QV_TRY(std::string text, model::read_text_file(path));
  return from_json(text);
}

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  QV_TRY(JsonNode root, retrieval::persist::parse_json(text));
  if (root.kind != JsonNode::Kind::Object) return fail(error("a tokenizer.json holds one object"));
  // Filled in here and not changed after it is handed to the tokenizer below. An error on the way
  // simply drops it.
  auto parts = std::make_shared<Components>();
  if (const JsonNode* added = member(root, "added_tokens"); present(added)) {
    if (added->kind != JsonNode::Kind::Array) return fail(error("added_tokens must be a list"));
    for (const JsonNode& a : added->items) {
      AddedToken t;
      t.content = text_member(a, "content");
      QV_TRY(t.id, id_of(member(a, "id"), "an added token"));
      t.special = bool_member(a, "special", false);
      t.lstrip = bool_member(a, "lstrip", false);
      t.rstrip = bool_member(a, "rstrip", false);
      t.single_word = bool_member(a, "single_word", false);
      // An empty content would match at every position without moving the scan forward, and the
      // first byte of each content is read below.
      if (!t.content.empty()) parts->added.push_back(std::move(t));
    }
    // With the longest content first, encode_sequence can stop at its first hit: "<a>b" is tried
    // before "<a>". Contents of equal length keep their order in the file.
    std::stable_sort(parts->added.begin(), parts->added.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    for (const AddedToken& a : parts->added) parts->added_starts[static_cast<unsigned char>(a.content[0])] = true;
  }
  if (const JsonNode* n = member(root, "normalizer"); present(n)) {
    QV_TRY_VOID(load_normalizers(*n, parts->normalizers));
  }
  if (const JsonNode* p = member(root, "pre_tokenizer"); present(p)) {
    QV_TRY(parts->pre_tokenizer, load_pre_tokenizer(*p));
  }
  const JsonNode* m = member(root, "model");
  if (!present(m)) return fail(error("the tokenizer has no model"));
  QV_TRY(parts->model, load_model(*m));
  if (const JsonNode* p = member(root, "post_processor"); present(p)) {
    QV_TRY(parts->post, load_post_processor(*p));
  }
  if (const JsonNode* d = member(root, "decoder"); present(d)) {
    QV_TRY(parts->decoder, load_decoder(*d));
  }
  Tokenizer t;
  t.parts_ = std::move(parts);
  if (const JsonNode* tr = member(root, "truncation"); present(tr)) {
    QV_TRY(Truncation truncation, load_truncation(*tr));
    t.truncation_ = truncation;
  }
  // Only whether the file has padding settings is kept, not the settings themselves.
  t.padding_ = present(member(root, "padding"));
  return t;
}

Result<void> Tokenizer::set_truncation(std::optional<Truncation> truncation) {
  if (truncation) {
    // The stride is checked against the room left by the pair template. With a max_length of 8 and
    // 3 added tokens that room is 5, so a stride of 5 is refused and 4 is accepted. A stride of 0
    // passes even when no room is left.
    std::size_t added = parts_->post ? parts_->post->added(true) : 0;
    std::uint64_t effective = truncation->max_length > added ? truncation->max_length - added : 0;
    if (truncation->stride >= effective && truncation->stride > 0) {
      return fail(error("tokenizer stride set to " + std::to_string(truncation->stride) +
                        ", which is greater than or equal to its effective max length of " + std::to_string(effective)));
    }
  }
  // Reached only after the check, so a refused setting leaves the previous one in force.
  truncation_ = truncation;
  return {};
}

// Added tokens are asked first, as in encoding, so their id wins when the model also knows the
// text.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const AddedToken& a : parts_->added) {
    if (a.content == token) return a.id;
  }
  return parts_->model->token_to_id(token);
}

Result<Encoding> Tokenizer::encode_sequence(std::string_view text, std::uint32_t type_id) const {
  // Checked once at the entrance, since the scan below and the models work on bytes and expect
  // whole UTF-8 sequences.
  if (!utf8::is_valid(text)) return fail(error("the text is not valid UTF-8"));
  const Components& p = *parts_;
  Encoding out;
  bool first = true;
  // Handles the text between added tokens. Normalizers never see an added token, so lower-casing
  // cannot change "[CLS]" before it is recognized.
  auto plain = [&](std::string_view segment) -> Result<void> {
    std::string s(segment);
    for (const auto& n : p.normalizers) s = n->apply(std::move(s));
    Pieces pieces = p.pre_tokenizer ? p.pre_tokenizer->split(s, first) : Pieces{s};
    first = false;
    for (const std::string& piece : pieces) QV_TRY_VOID(p.model->tokenize(piece, out));
    return {};
  };
  // Added tokens first: at each position the longest one that starts there,
  // the leftmost position first.
  std::size_t at = 0, plain_from = 0;
  while (at < text.size()) {
    // Most positions cannot start an added token, and one table lookup skips them without
    // comparing every content.
    if (!p.added_starts[static_cast<unsigned char>(text[at])]) {
      ++at;
      continue;
    }
    const AddedToken* hit = nullptr;
    for (const AddedToken& a : p.added) {
      // Near the end of the text compare sees a shorter piece, which is not equal, so nothing is
      // read past the end.
      if (text.compare(at, a.content.size(), a.content) != 0) continue;
      if (a.single_word) {
        bool left_ok = at == 0 || !retrieval::unicode::is_alphanumeric(static_cast<unsigned char>(text[at - 1]));
        std::size_t e = at + a.content.size();
        bool right_ok = e >= text.size() || !retrieval::unicode::is_alphanumeric(static_cast<unsigned char>(text[e]));
        // A refused token does not end the search, so a shorter one that starts here can still
        // match.
        if (!left_ok || !right_ok) continue;
      }
      hit = &a;
      break;
    }
    if (!hit) {
      ++at;
      continue;
    }
    std::size_t begin = at, end = at + hit->content.size();
    // The search back stops at `plain_from`, so white space already consumed by the previous added
    // token is not taken twice.
    if (hit->lstrip) {
      while (begin > plain_from && std::isspace(static_cast<unsigned char>(text[begin - 1]))) --begin;
    }
    if (hit->rstrip) {
      while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    }
    if (begin > plain_from) QV_TRY_VOID(plain(text.substr(plain_from, begin - plain_from)));
    // The token's text is its content alone. White space swallowed on either side leaves no trace
    // in the output.
    out.ids.push_back(hit->id);
    out.tokens.push_back(hit->content);
    first = false;
    // Scanning goes on behind the match, including the white space it took, and the next plain
    // stretch starts there too.
    at = plain_from = end;
  }
  // Empty text still passes through the steps once. Text that ends with an added token leaves no
  // rest, and nothing more is encoded.
  if (plain_from < text.size() || text.empty()) QV_TRY_VOID(plain(text.substr(plain_from)));
  // Filled in at the end, because the models and the added tokens extend ids and tokens only.
  out.type_ids.assign(out.ids.size(), type_id);
  out.attention_mask.assign(out.ids.size(), 1);
  return out;
}

// Truncates first and inserts the special tokens afterwards, so they are never cut off. Without
// special tokens the template is left out of the length as well.
Result<Encoding> Tokenizer::finish(Encoding a, std::optional<Encoding> b, bool add_special_tokens) const {
  const Template* post = add_special_tokens && parts_->post ? &*parts_->post : nullptr;
  if (truncation_) {
    const Truncation& t = *truncation_;
    std::size_t added = post ? post->added(b.has_value()) : 0;
    if (t.max_length < added) {
      return fail(error("Truncation error: Specified max length is too low to respect the various constraints"));
    }
    // The sequences share what the template leaves: a max_length of 10 with cls and sep around one
    // sequence leaves 8.
    std::size_t budget = t.max_length - added;
    std::size_t total = a.size() + (b ? b->size() : 0);
    if (total > budget) {
      std::size_t remove = total - budget;
      if (!b) {
        cut(a, budget, t.direction);
      } else if (t.strategy == TruncationStrategy::OnlySecond || t.strategy == TruncationStrategy::OnlyFirst) {
        Encoding& target = t.strategy == TruncationStrategy::OnlySecond ? *b : a;
        // The chosen sequence has to take the whole cut and keep at least one token. For lengths 5
        // and 6 with room for 8, OnlySecond cuts 3 and leaves 3. With a second sequence of 3
        // tokens or fewer, the same cut would fail.
        if (target.size() <= remove) {
          return fail(error(std::string("Truncation error: ") +
                            (t.strategy == TruncationStrategy::OnlySecond ? "Second" : "First") +
                            " sequence not long enough to be truncated"));
        }
        cut(target, target.size() - remove, t.direction);
      } else {
        // Longest first: take from the longer one until the pair fits.
        std::size_t na = a.size(), nb = b->size();
        while (na + nb > budget) {
          // On a tie the first sequence gives up a token. Lengths 5 and 9 with room for 8 go to 5
          // and 5, then 4 and 5, and end at 4 and 4.
          if (na >= nb) --na;
          else --nb;
        }
        cut(a, na, t.direction);
        cut(*b, nb, t.direction);
      }
    }
  }
  if (!post) {
    // Without a template the pair is simply joined, and the type ids 0 and 1 from encode_pair tell
    // the halves apart.
    if (b) append(a, *b);
    return a;
  }
  Encoding out;
  for (const TemplatePiece& piece : b ? post->pair : post->single) {
    if (!piece.special) {
      // Works on a copy, because a template may name the same sequence more than once.
      Encoding seq = piece.id == "B" && b ? *b : a;
      // The template's type id replaces the one from encode_sequence, so RobertaProcessing gives
      // the second sequence type 0.
      seq.type_ids.assign(seq.ids.size(), piece.type_id);
      append(out, seq);
      continue;
    }
    auto it = post->specials.find(piece.id);
    // A name without an entry is an error, because leaving it out would change the layout without
    // notice.
    if (it == post->specials.end()) return fail(error("the template names an unknown special token " + piece.id));
    for (std::size_t i = 0; i < it->second.ids.size(); ++i) {
      out.ids.push_back(it->second.ids[i]);
      out.tokens.push_back(i < it->second.tokens.size() ? it->second.tokens[i] : piece.id);
      out.type_ids.push_back(piece.type_id);
      out.attention_mask.push_back(1);
    }
  }
  // Taken from the inputs directly, so a cut is still reported when the template leaves a sequence
  // out.
  out.overflowed = a.overflowed || (b && b->overflowed);
  return out;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  QV_TRY(Encoding a, encode_sequence(text, 0));
  return finish(std::move(a), std::nullopt, add_special_tokens);
}

Result<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second, bool add_special_tokens) const {
  QV_TRY(Encoding a, encode_sequence(first, 0));
  QV_TRY(Encoding b, encode_sequence(second, 1));
  return finish(std::move(a), std::move(b), add_special_tokens);
}

namespace {

template <class F>
Result<std::vector<Encoding>> in_parallel(std::size_t n, F&& one) {
  // Each task writes to its own slot, so no lock is needed and the results keep the order of the
  // input whichever finishes first.
  std::vector<std::optional<Result<Encoding>>> results(n);
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { results[i] = one(i); });
  std::vector<Encoding> out;
  out.reserve(n);
  for (auto& r : results) {
    // All tasks have ended by now. The error returned is the first in input order, and the
    // encodings that succeeded are given up with it.
    if (!*r) return fail(r->error());
    out.push_back(std::move(**r));
  }
  return out;
}

}  // namespace

Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string> texts, bool add_special_tokens) const {
  return in_parallel(texts.size(), [&](std::size_t i) { return encode(texts[i], add_special_tokens); });
}

Result<std::vector<Encoding>> Tokenizer::encode_pair_batch(std::span<const std::pair<std::string, std::string>> pairs,
                                                           bool add_special_tokens) const {
  return in_parallel(pairs.size(),
                     [&](std::size_t i) { return encode_pair(pairs[i].first, pairs[i].second, add_special_tokens); });
}

// Ids become token texts, and the decoder then restores spaces and characters. Added tokens go
// through the decoder as well.
Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  Pieces tokens;
  for (std::uint32_t id : ids) {
    const AddedToken* added = nullptr;
    for (const AddedToken& a : parts_->added) {
      if (a.id == id) added = &a;
    }
    if (added) {
      // Skips only added tokens marked special. An added token without the mark is ordinary text
      // and stays.
      if (skip_special_tokens && added->special) continue;
      tokens.push_back(added->content);
      continue;
    }
    // An id that neither the added tokens nor the model knows contributes nothing and is not an
    // error.
    if (auto t = parts_->model->id_to_token(id)) tokens.push_back(std::move(*t));
  }
  if (!parts_->decoder) {
    std::string joined;
    for (std::size_t i = 0; i < tokens.size(); ++i) joined += (i ? " " : "") + tokens[i];
    return joined;
  }
  std::string out;
  // The decoder's pieces already carry their own spaces, so they are joined without a separator.
  for (const std::string& t : parts_->decoder->chain(std::move(tokens))) out += t;
  return out;
}

}  // namespace qv::models::model_tokenizer
