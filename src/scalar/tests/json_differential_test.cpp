// The JSON functions against SQLite: the same expressions evaluated by both,
// results compared exactly (type, bytes, REAL bits, the JSON mark of text
// results) and errors by code and message.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scalar/json/aggregate.h"
#include "scalar/json/functions.h"
#include "sql/functions/json_function_names.h"
#include "base/testing/sqlite_oracle.h"
#include "value/testing/oracle_cell.h"

namespace qv::json {
namespace {

using sql::JsonFunction;

// Where the engine deliberately differs from SQLite, each with its reason.
// Besides this list two rules apply to every comparison:
// - json_error_position: only "valid" (0) against "invalid" (non-zero) is
//   compared. The engine reports the 1-based offset of the byte at which its
//   reader stopped (json_error_position('[1] x') is 5, '01' is 3); SQLite
//   reports 1 for most errors at the top level and other offsets elsewhere.
//   The exact positions are checked by known answers in json_parse_test.
// - A block comment that is never closed runs to the end of the text and is
//   accepted after a complete value ('1 /*' is 1, with the JSON5 mark);
//   SQLite refuses it. The random texts are therefore given to SQLite with
//   the comment closed.
// - A signed NaN (-NaN, +NaN) reads as null, like NaN; SQLite refuses it.
//   Random texts holding one are not compared.
enum class Difference : std::uint8_t {
  Result = 0,    // the results differ; nothing is compared
  MarkOnly = 1,  // the same text, but the engine marks it as JSON and SQLite does not
};
// An entry applies to one expression, matched character by character. Changing a space or a quote
// in cases() without changing it here makes the entry stop applying, and the comparison then runs
// in full.
struct KnownDifference {
  const char* expression;
  Difference kind;
  // For the reader of the table; the comparison looks at the expression and the kind only.
  const char* reason;
};
constexpr const char* kInvalidUtf8 =
    "text that is not well-formed UTF-8 is malformed JSON (as a document, a value, a label); SQLite takes the bytes";
constexpr const char* kNullFlags = "a NULL flags argument makes json_valid NULL; SQLite refuses it as out of range";
constexpr const char* kNullAmongPaths =
    "json_extract with several paths refuses a NULL path as a bad path naming NULL; SQLite gives NULL";
constexpr const char* kBlobPath = "a blob path is named ? in the bad-path message; SQLite shows the blob's bytes";
// The case uses 18446744073709551616, which is 2^64, the first value that no longer fits in 64
// unsigned bits.
constexpr const char* kHugeIndex =
    "an index that overflows 64 bits makes the step invalid (a bad path on an array); SQLite finds nothing";
constexpr const char* kRealArrow = "a REAL right operand of -> is a bad path naming ?; SQLite gives NULL";
constexpr const char* kMarkedContainers =
    "arrays and objects that ->> and json_extract return, and json_pretty's result, carry the JSON mark";
// Only the blobs differ. The rendering json(jsonb(...)) of the same text is not in the table, so
// it still has to agree.
constexpr const char* kPlusInJsonb =
    "an integer written with a leading + is kept as written in an INT5 element; SQLite stores INT 1";
// x'03' is the header of an INT with size 0, which is_valid refuses too.
constexpr const char* kBlobChecked = "jsonb() decodes a blob completely; SQLite passes an INT without payload through";
constexpr const char* kArrayInsertCode = "a key as the last step of json_array_insert is a MISUSE error (code 21)";
constexpr const char* kArrayInsertNull =
    "json_array_insert converts every path, so a NULL path is the bad path NULL; SQLite skips the pair";
// This covers taking the value with json_extract. The rendering json('[0x10000000000000000]') has
// no entry and is still compared.
constexpr const char* kHugeHex =
    "a hexadecimal integer of 2^64 or more is the REAL infinity of its sign, as its text 9.0e999 reads back; SQLite "
    "refuses it as malformed JSON when its value is taken";
// In x'34312e35' the first byte announces an INT5 of 3 bytes, and the payload 1.5 is no integer,
// so the blob fails its checks. Read as text, the same four bytes are 41.5.
constexpr const char* kFailedBlob =
    "a blob that looks like JSONB but fails its checks is malformed JSON; SQLite reads it as JSON text when its "
    "bytes happen to be JSON";
// Result entries stay listed in cases() as well, where they document the behaviour but are
// skipped. MarkOnly entries are still evaluated and compared in type and bytes. Before adding an
// entry, see which kind is enough: Result gives up every check of that expression.
constexpr KnownDifference kKnownDifferences[] = {
    {"json_extract('[0x10000000000000000]', '$[0]')", Difference::Result, kHugeHex},
    {"json(x'34312e35')", Difference::Result, kFailedBlob},
    {"json(CAST(x'22ff22' AS TEXT))", Difference::Result, kInvalidUtf8},
    {"json_array(CAST(x'ff' AS TEXT))", Difference::Result, kInvalidUtf8},
    {"json_object(CAST(x'ff' AS TEXT), 1)", Difference::Result, kInvalidUtf8},
    {"json_quote(CAST(x'ff' AS TEXT))", Difference::Result, kInvalidUtf8},
    {"json_error_position(x'ff')", Difference::Result, "blobs are not examined by json_error_position (0)"},
    {"json_valid('[1]', NULL)", Difference::Result, kNullFlags},
    {"json('[-NaN,+NaN]')", Difference::Result, "a signed NaN reads as null, like NaN; SQLite refuses it"},
    {"json_extract('{\"a\":1}', '$.a', NULL)", Difference::Result, kNullAmongPaths},
    {"json_extract('[1]', x'00')", Difference::Result, kBlobPath},
    {"'{\"a\":1}' -> x'00'", Difference::Result, kBlobPath},
    {"json_extract('[1]', '$[18446744073709551616]')", Difference::Result, kHugeIndex},
    {"'{\"a\":1}' -> 2.5", Difference::Result, kRealArrow},
    {"'{\"a\":[1,2]}' ->> '$.a'", Difference::MarkOnly, kMarkedContainers},
    {"json_pretty('{\"a\":[1,2],\"b\":{}}')", Difference::MarkOnly, kMarkedContainers},
    {"json_pretty('[1]', '')", Difference::MarkOnly, kMarkedContainers},
    {"json_pretty('[1]', '--')", Difference::MarkOnly, kMarkedContainers},
    {"json_pretty('[1]', NULL)", Difference::MarkOnly, kMarkedContainers},
    {"json_pretty('[1]', 5)", Difference::Result, "an indent that is not text gives four spaces; SQLite uses its text"},
    {"json_pretty('[]')", Difference::MarkOnly, kMarkedContainers},
    {"json_pretty('5')", Difference::MarkOnly, kMarkedContainers},
    {"json_pretty('{a:[{b:1}]}', ' ')", Difference::MarkOnly, kMarkedContainers},
    {"jsonb('[+1,0x1F,.5,''x'']')", Difference::Result, kPlusInJsonb},
    {"jsonb(x'03')", Difference::Result, kBlobChecked},
    {"json_array_insert('{\"a\":[1]}', '$.a', 9)", Difference::Result, kArrayInsertCode},
    {"json_array_insert('[1]', NULL, 1)", Difference::Result, kArrayInsertNull},
};

// Compares contents, not pointers, and returns null when the expression must agree in full. The
// pointer refers to the constant table, so it stays valid for the whole run.
const KnownDifference* known_difference(const std::string& expression) {
  for (const auto& d : kKnownDifferences) {
    if (expression == d.expression) return &d;
  }
  return nullptr;
}

// One evaluated result, of either side.
struct Outcome {
  // Decides which of the other fields count: code and message when set, cell and json when not.
  bool error = false;
  int code = 0;
  std::string message;
  oracle::Cell cell;
  // The JSON mark. It matters for text results only; same() ignores it for the other types.
  bool json = false;
};

// Used in failure messages only. It shows what same() compares, so that two outcomes that differ
// can be told apart in the output.
std::string describe(const Outcome& o) {
  if (o.error) return "error " + std::to_string(o.code) + " '" + o.message + "'";
  const oracle::Cell& c = o.cell;
  switch (c.type) {
    case oracle::Type::Null: return "NULL";
    case oracle::Type::Integer: return "integer " + std::to_string(c.integer);
    case oracle::Type::Real: {
      char buf[64];
      // 17 significant digits are enough to tell any two different finite doubles apart, so values
      // that differ only in the last bit do not print alike.
      std::snprintf(buf, sizeof buf, "real %.17g", c.real);
      return buf;
    }
    case oracle::Type::Text: return std::string(o.json ? "json " : "text ") + "'" + c.bytes + "'";
    // Leaves the switch for the hex output below, which blobs alone reach.
    case oracle::Type::Blob: break;
  }
  std::string hex = "blob x'";
  // The unsigned type matters: a negative char would be widened to an int with leading ff digits,
  // and the two-digit buffer would cut the wrong ones.
  for (unsigned char ch : c.bytes) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", ch);
    hex += buf;
  }
  return hex + "'";
}

bool same(const Outcome& a, const Outcome& b) {
  // As soon as one side failed, the cells are meaningless and only the error fields are compared.
  // An error against a value is therefore a difference, whatever the value.
  if (a.error || b.error) return a.error == b.error && a.code == b.code && a.message == b.message;
  // The cells are compared first, so looking at the type of one side is enough to decide whether
  // the mark counts.
  return a.cell == b.cell && (a.cell.type != oracle::Type::Text || a.json == b.json);
}

// ---- SQLite's side ----

class Oracle {
 public:
  // Registers the SQL function that evaluate() uses to see the mark of a text result, which the
  // result's cell does not carry. It has to exist before the first evaluate().
  Oracle() { db_.define_subtype_function("json_mark"); }

  // Runs the expression a second time when the result is text, so an expression must give the same
  // result each time. Other types need no second run, as their mark is not compared.
  Outcome evaluate(const std::string& expression) {
    Outcome o = run("SELECT " + expression);
    if (!o.error && o.cell.type == oracle::Type::Text) {
      // json_mark gets the expression itself as its argument, not a stored result, because the
      // mark does not survive a table row. 74 is the subtype SQLite gives to JSON text.
      o.json = run("SELECT json_mark(" + expression + ")").cell.integer == 74;
    }
    return o;
  }

  // Takes the first column of the first row and ignores the rest. Having no row counts as an
  // error, so the SQL must be of a kind that yields a row on success, such as a plain SELECT of an
  // expression or an aggregate without GROUP BY.
  Outcome run(const std::string& sql) {
    Outcome o;
    oracle::Statement stmt = db_.prepare(sql);
    if (auto row = stmt.next()) {
      o.cell = std::move((*row)[0]);
      return o;
    }
    // prepare() is not checked on its own, so a statement that is refused there, for instance for
    // a wrong number of arguments, is expected to arrive here with its status as well.
    o.error = true;
    o.code = stmt.status().code;
    o.message = stmt.status().message;
    return o;
  }

 private:
  // One connection serves all expressions of a test, and json_mark is registered on it.
  oracle::Database db_;
};

// ---- the engine's side: a reader for the expressions of the cases ----

// The binder's own name table, so that every JSON function it binds can be called here.
const std::map<std::string, JsonFunction>& functions() {
  // Built once, on the first call, and shared by all evaluators afterwards. Names are looked up
  // exactly as the table spells them.
  static const std::map<std::string, JsonFunction> names = [] {
    std::map<std::string, JsonFunction> out;
    for (const sql::JsonFunctionName& f : sql::kJsonFunctionNames) out.emplace(f.name, f.code);
    return out;
  }();
  return names;
}

// Literals (NULL, numbers, '...', x'..'), CAST(e AS TEXT|BLOB), JSON
// function calls and the -> and ->> operators, evaluated as they are read.
class Evaluator {
 public:
  // Keeps a view, not a copy: the text must outlive the evaluator. The position is never reset, so
  // an evaluator is good for one run().
  explicit Evaluator(std::string_view text) : s_(text) {}

  Result<JsonValue> run() {
    auto v = expr();
    space();
    // Catches cases that the small grammar cannot read to the end. A failing inner call returns
    // before the text after it is read and would be reported here too, so in an expression that is
    // meant to fail, the failing call has to come last.
    if (i_ != s_.size()) ADD_FAILURE() << "unread expression text at " << i_ << " in " << s_;
    return v;
  }

 private:
  void space() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  // Skips blanks first, even when the word then does not match. The match is on a prefix without a
  // word boundary, so callers must try longer words before shorter ones. Near the end, substr
  // gives fewer characters and the comparison simply fails.
  bool eat(std::string_view word) {
    space();
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Operators group from the left: in '{"a":{"b":2}}' -> 'a' -> 'b' the first step yields {"b":2},
  // which becomes the left operand of the second and gives 2. Only a primary may stand on the
  // right.
  Result<JsonValue> expr() {
    QV_TRY(JsonValue left, primary());
    for (;;) {
      JsonFunction op;
      // The longer operator goes first. Otherwise "->" would match the start of "->>" and leave a
      // ">" that primary() cannot read.
      if (eat("->>")) {
        op = JsonFunction::ArrowShift;
      } else if (eat("->")) {
        op = JsonFunction::Arrow;
      } else {
        return left;
      }
      QV_TRY(JsonValue right, primary());
      const JsonValue args[] = {left, right};
      QV_TRY(left, call(op, args));
    }
  }

  // The decoded bytes of a literal live in strings local to primary(). A value that only pointed
  // at them would dangle after the return, hence the owned form.
  static Value owned_text(std::string_view bytes) { return *Value::owned_text(bytes); }

  // The order of the tests matters. NULL, CAST( and x' all begin with letters and have to be
  // recognised before the last branch, which takes any run of letters, digits and underscores for
  // a function name.
  Result<JsonValue> primary() {
    space();
    if (eat("(")) {
      QV_TRY(JsonValue v, expr());
      eat(")");
      return v;
    }
    if (eat("NULL")) return JsonValue(Value::null());
    if (eat("CAST(")) {
      QV_TRY(JsonValue v, expr());
      const bool to_text = eat("AS TEXT");
      if (!to_text) eat("AS BLOB");
      eat(")");
      const Value& x = v.value;
      // Only text and blobs can be cast here. Casting a number would need SQLite's number
      // formatting, which this reader does not have, so such a case fails the test instead of
      // giving a made-up value.
      if (!x.has_bytes()) ADD_FAILURE() << "CAST of a non-text in the cases";
      // The bytes are taken over as they are, which is how the cases build ill-formed text:
      // CAST(x'ff' AS TEXT) is a text of the single byte ff.
      if (to_text) return JsonValue(owned_text(x.bytes().view()));
      return JsonValue(*Value::owned_blob(x.span()));
    }
    if (s_.substr(i_, 2) == "x'") {
      i_ += 2;
      std::string bytes;
      // Reads two hex digits per byte up to the closing quote. There is no check for a missing
      // quote or an odd number of digits, so the literals in the cases must be well formed.
      while (s_[i_] != '\'') {
        bytes.push_back(static_cast<char>(std::stoi(std::string(s_.substr(i_, 2)), nullptr, 16)));
        i_ += 2;
      }
      ++i_;
      // The length is passed along with the pointer, so zero bytes such as x'00' are kept.
      return JsonValue(*Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    }
    if (s_[i_] == '\'') {
      std::string text;
      ++i_;
      for (;;) {
        if (s_[i_] == '\'') {
          // A doubled quote stands for one quote and does not end the literal: 'a''b' is a'b. The
          // length is checked first because the literal may end the whole text.
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
            text.push_back('\'');
            i_ += 2;
            continue;
          }
          ++i_;
          break;
        }
        text.push_back(s_[i_++]);
      }
      return JsonValue(owned_text(text));
    }
    if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
      const std::size_t start = i_++;
      // A sign is part of the number only right after an exponent letter; or-ing with 0x20 maps E
      // to e. So 1e-5 is read as one number. The first character is already consumed, which makes
      // looking one back valid.
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' ||
                                ((s_[i_] == '+' || s_[i_] == '-') && (s_[i_ - 1] | 0x20) == 'e'))) {
        ++i_;
      }
      const std::string number(s_.substr(start, i_ - start));
      // A point or an exponent makes the literal a REAL. 1e999 overflows in strtod to infinity,
      // which the cases use on purpose to get infinite values.
      if (number.find_first_of(".eE") != std::string::npos) return JsonValue(Value::real(std::strtod(number.c_str(), nullptr)));
      // stoll throws when the number does not fit in 64 bits, so integer literals outside the JSON
      // texts have to stay within that range.
      return JsonValue(Value::integer(std::stoll(number)));
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    const std::string name(s_.substr(start, i_ - start));
    const auto found = functions().find(name);
    if (found == functions().end()) {
      // Also reached by any character that starts no known form; the name is then empty. The test
      // fails here, and the default value only lets the reader return.
      ADD_FAILURE() << "unknown function " << name;
      return JsonValue();
    }
    eat("(");
    std::vector<JsonValue> args;
    // An empty list has to be handled apart, because the loop reads an argument before it looks
    // for a comma.
    if (!eat(")")) {
      do {
        QV_TRY(JsonValue a, expr());
        args.push_back(std::move(a));
      } while (eat(","));
      eat(")");
    }
    // The number of arguments is not checked here. json_object('a') is passed on as it stands, so
    // that the engine's own error is what gets compared with SQLite's.
    return call(found->second, args);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Brings an engine result into the form that Oracle produces, so that same() can treat both sides
// alike.
Outcome outcome_of(const Result<JsonValue>& r) {
  Outcome o;
  if (!r) {
    o.error = true;
    // Reduced to the plain number of the primary code, comparable with the integer SQLite reports.
    o.code = static_cast<int>(primary_code::value(r.error().code()));
    // Copied into a string, since the outcome is kept after the result is gone.
    o.message = std::string(r.error().message());
    return o;
  }
  o.json = r->json;
  o.cell = oracle::cell_of(r->value);
  return o;
}

// The temporary evaluator views the caller's string, which outlives this full expression.
Outcome engine(const std::string& expression) { return outcome_of(Evaluator(expression).run()); }

// `theirs` is the expression SQLite evaluates when it must differ in form.
void expect_same(Oracle& oracle, const std::string& expression, const std::string& theirs_expression = {}) {
  // The lookup uses the engine's expression, even when SQLite is given another form.
  const KnownDifference* known = known_difference(expression);
  // Neither side is evaluated for such an entry.
  if (known && known->kind == Difference::Result) return;
  Outcome theirs = oracle.evaluate(theirs_expression.empty() ? expression : theirs_expression);
  const Outcome ours = engine(expression);
  // For a MarkOnly entry the engine's mark is copied to SQLite's side, which takes it out of the
  // comparison. Type and bytes still have to match.
  if (known) theirs.json = ours.json;
  // True when both sides report some error position. That is agreement enough: for '[1] x' the
  // engine gives 5 and SQLite may give another offset. If one side says 0 and the other does not,
  // this is false and same() reports the difference.
  const bool positions = expression.starts_with("json_error_position(") && !ours.error && !theirs.error &&
                         ours.cell.integer != 0 && theirs.cell.integer != 0;
  if (positions) return;
  EXPECT_TRUE(same(ours, theirs)) << expression << "\n  engine: " << describe(ours) << "\n  sqlite: " << describe(theirs);
}

// Each group of expressions is one behaviour.
const std::vector<std::pair<const char*, std::vector<std::string>>>& cases() {
  static const std::vector<std::pair<const char*, std::vector<std::string>>> groups = {
      {"json and the JSON5 reader",
       {"json(' [1, 2] ')", "json('{a:1}')", "json('{\"a\" : [1, {\"b\":null}] }')", "json(1e999)", "json(-1e999)",
        "json(12)", "json(2.5)", "json(NULL)", "json('[1,2,]')", "json('{''a'':''x\"y''}')", "json('[+1,.5,0x1F,5.,-.5e3]')",
        "json('[Infinity,-Infinity,NaN]')", "json('[-NaN,+NaN]')", "json('0XABCDEF')", "json('-0x10')", "json('\"\\x41\\v\\0\\''\"')",
        "json('\"a\\\nb\"')", "json('// c\n[1]')", "json('/* c */ [1] /* d */')", "json('\"\\u00e9\"')",
        "json('\"\\uD83D\\uDE00\"')", "json('1e5')", "json('-0')", "json('0.5E-3')", "json('[\"tab\there\"]')",
        "json('{\"a\":1,\"a\":2}')", "json('  \"x\"  ')", "json('[[],{}]')", "json(x'00')", "json(x'0b')",
        "json(x'5b1331176100')", "json(CAST('[1]' AS BLOB))", "json('9223372036854775808')",
        "json('[0x8000000000000000]')", "json('[0xFFFFFFFFFFFFFFFF]')", "json('[-0x8000000000000001]')",
        "json('[0x10000000000000000]')", "json('[-0x0]')"}},
      {"malformed input",
       {"json('')", "json('x')", "json('[1,')", "json('01')", "json('[,1]')", "json('truex')", "json(x'ff')",
        "json(CAST(x'22ff22' AS TEXT))", "json('\"\\q\"')", "json('{\"a\" 1}')", "json('1e')", "json('0x')",
        "json_extract('{', '$')", "json_array_length('[')", "json_set('x', '$.a', 1)"}},
      {"json_error_position",
       {"json_error_position('[1,')", "json_error_position('[1] x')", "json_error_position('')",
        "json_error_position(x'ff')", "json_error_position(NULL)", "json_error_position('   ')",
        "json_error_position('01')", "json_error_position('-01')", "json_error_position('1e+')",
        "json_error_position('.')", "json_error_position('-')", "json_error_position('0x')",
        "json_error_position('truex')", "json_error_position('Infinityx')", "json_error_position('12ab')",
        "json_error_position('\"\\q\"')", "json_error_position('\"\\u12g4\"')", "json_error_position('\"abc')",
        "json_error_position('/* 1')", "json_error_position('{\"a\" 1}')", "json_error_position('{1:1}')",
        "json_error_position('[1 2]')", "json_error_position('{a:1}')", "json_error_position(CAST(x'ff' AS TEXT))",
        "json_error_position(5)", "json_error_position('[\"a\",01]')", "json_error_position('{\"a\":}')",
        "json_error_position('[1,]')", "json_error_position('[1,,]')", "json_error_position('\"\\x4\"')",
        "json_error_position('[.e3]')", "json_error_position('5.e3')", "json_error_position('nul')"}},
      {"json_valid and its flags",
       {"json_valid('{a:1}')", "json_valid('{a:1}', 2)", "json_valid('[1]')", "json_valid(1e999)",
        "json_valid('[1]', NULL)", "json_valid(NULL)", "json_valid('x')", "json_valid(12)", "json_valid(2.5)",
        "json_valid(12, 4)", "json_valid(jsonb('[1]'), 4)", "json_valid(jsonb('[1]'), 8)", "json_valid(jsonb('[1]'))",
        "json_valid(x'0b', 8)", "json_valid(x'1b', 4)", "json_valid(x'1b', 8)", "json_valid(CAST('[1]' AS BLOB))",
        "json_valid(CAST('[1]' AS BLOB), 8)", "json_valid(x'13', 4)", "json_valid(x'13', 12)", "json_valid('[1]', 3)",
        "json_valid('[1]', '2')", "json_valid('[1]', ' 2 ')", "json_valid('[1]', 2.7)", "json_valid('[1]', 16)",
        "json_valid('[1]', 0)", "json_valid('[1]', -1)", "json_valid('x', 16)", "json_valid(NULL, 16)",
        "json_valid('[1]', 'x')", "json_valid(CAST(x'5bff5d' AS TEXT))", "json_valid('[1,]', 1)",
        "json_valid('[1,]', 2)", "json_valid('[1,]', 6)"}},
      {"json_extract, -> and ->>",
       {"json_extract('{\"a\":[1,2]}', '$.a')", "json_extract('{\"a\":\"x\"}', '$.a')",
        "json_extract('{\"a\":1,\"b\":2}', '$.a', '$.c', '$.b')", "json_extract('{\"a\":1}', NULL)",
        "json_extract('{\"a\":1}', '$.a', NULL)", "json_extract('[1,2,3]', '$[#-1]')", "json_extract('[1,2,3]', '$[#-0]')",
        "json_extract('[1,2,3]', '$[3]')", "json_extract('{\"a.b\":1}', '$.\"a.b\"')", "json_extract('{\"a b\":1}', '$.a b')",
        "json_extract('{\"a\":1}', '$[x]')", "json_extract('[1]', '$[x]')", "json_extract('[1]', '$.')",
        "json_extract('[1]', '$a')", "json_extract('[1]', 'a')", "json_extract('[1]', '')", "json_extract('[1]', 5)",
        "json_extract('[1]', 2.5)", "json_extract('[1]', x'00')", "json_extract('{\"a\":1,\"a\":2}', '$.a')",
        "json_extract('{\"a\":{\"b\":1}}', '$.a.b')", "json_extract('{\"a\":[5]}', '$.a[0]')",
        "json_extract('[true,false,null]', '$[0]')", "json_extract('[true,false,null]', '$[1]')",
        "json_extract('[1.5e3]', '$[0]')", "json_extract('[9223372036854775808]', '$[0]')",
        "json_extract('[0x10,-0x10,+5,.5]', '$[1]')", "json_extract('[0x10,-0x10,+5,.5]', '$[3]')",
        "json_extract('[-0x8000000000000001]', '$[0]')", "json_extract('[0x8000000000000000]', '$[0]')",
        "json_extract('[0x10000000000000000]', '$[0]')",
        "json_extract('[\"a\\u00e9b\"]', '$[0]')", "json_extract('[\"\\uD83D\"]', '$[0]')",
        "json_extract('{\"\\u0061\":1}', '$.a')", "json_extract('[1]', '$')", "json_extract('[[1]]', '$[0]')",
        "json_extract('{\"a\":1}', '$.b.')", "json_extract('{\"a\":1}', '$.a[')", "json_extract('[1]', '$[0]x')",
        "json_extract('[1]', '$[ 0]')", "json_extract('[1]', '$[18446744073709551616]')",
        "json_extract('{\"a\\\"b\":1}', '$.\"a\\\"b\"')", "json_extract('{\"a\":1}', '$.\"a')",
        "json_extract('[Infinity]', '$[0]')", "json_extract('{\"a\":1}')", "json_extract('[1]', '$[#]')",
        "jsonb_extract('{\"a\":[1,2]}', '$.a')", "jsonb_extract('{\"a\":\"x\"}', '$.a')",
        "jsonb_extract('{\"a\":1}', '$.a', '$.b')",
        "'{\"a\":1}' -> 'a'", "'{\"a\":1}' ->> 'a'", "'[1,2,3]' -> -1", "'[1,2,3]' -> 0", "'[1,2,3]' ->> 5",
        "'{\"a\":1}' -> 2.5", "'{\"a\":1}' -> x'00'", "'{\"a\":1}' -> NULL", "NULL -> '$'", "'{\"a\":1}' -> ''",
        "'{\"a.b\":1}' -> 'a.b'", "'{\"a\":[1,2]}' -> '$.a'", "'{\"a\":[1,2]}' ->> '$.a'", "'{\"a\":\"x\"}' -> 'a'",
        "'{\"a\":\"x\"}' ->> 'a'", "'{\"a\":{\"b\":2}}' -> 'a' -> 'b'", "'[1]' -> '$['", "'{\"a\":1}' -> 'b'",
        "'[1,2]' -> '0'", "'x' -> 'a'"}},
      {"json_set, json_insert, json_replace",
       {"json_set('{}', NULL, 1)", "json_set('{\"a\":1}', '$.c', 3)", "json_insert('{\"a\":1}', '$.a', 3)",
        "json_replace('{\"a\":1}', '$.c', 3)", "json_replace('{\"a\":1}', '$.a', 3)", "json_set('[0]', '$[1]', 9)",
        "json_set('[0]', '$[2]', 9)", "json_set('[0]', '$[#]', 9)", "json_replace('[0]', '$[#]', 9)",
        "json_set('{}', '$.x.y', 1)", "json_set('{}', '$.x[0]', 1)", "json_set('{}', '$.x[1]', 1)",
        "json_set('{}', '$.x[#-1]', 1)", "json_set('{}', '$.x[#]', 1)", "json_set('[1]', '$', 2)",
        "json_insert('[1]', '$', 2)", "json_replace('[1]', '$', 2)", "json_insert('{}')", "json_insert('{}', '$.a')",
        "json_set('{}', '$.a')", "json_replace('{}', '$.a')", "json_set('{}', '$.a', 'x\"y')",
        "json_set('{}', '$.a', json('[1]'))", "json_set('{}', '$.a', '[1]')", "json_set('{}', '$.a', 1e999)",
        "json_set('{}', '$.a', -1e999)", "json_set('{}', '$.a', 2.5)", "json_set('{}', '$.a', x'00')",
        "json_set('{}', '$.a', x'ff')", "json_set('{}', '$.a', jsonb('[1]'))", "json_set('{}', '$.a', 1, '$.b', 2)",
        "json_set('{}', '$.a.', 1)", "json_set('[1]', '$[x]', 1)", "json_set('{}', '$[x]', 1)",
        "json_set('{}', 'a', 1)", "json_set('{}', 5, 1)", "json_set(NULL, '$.a', 1)", "json_set('{\"a\":{}}', '$.a.b.c', 1)",
        "json_set('{}', '$.\"a b\"', 1)", "json_set('{}', '$.a\"b', 1)", "json_set('[1,2]', '$[#-1]', 9)",
        "json_set('[1,2]', '$[#-3]', 9)", "jsonb_set('{}', '$.a', 1)", "json(jsonb_set('{}', '$.a', 'x\"y'))",
        "jsonb_insert('{}', '$.a', 'x')", "jsonb_replace('[1]', '$[0]', 2)", "json_set('{\"a\":1,\"a\":2}', '$.a', 3)",
        "json_set('{a:1}', '$.b', 2)", "json_set('[1]', '$[0].x', 1)", "json_insert('[]', '$[0][0]', 1)"}},
      {"json_remove",
       {"json_remove('[1]', '$')", "json_remove('[1,2]', NULL)", "json_remove('[1,2]', '$[0]')",
        "json_remove('{\"a\":1,\"a\":2}', '$.a')", "json_remove('[1,2,3]', '$[#-1]', '$[0]')", "json_remove('[1]')",
        "json_remove('[1]', '$[5]')", "json_remove('[1]', '$[#]')", "json_remove('[1]', '$[x]')",
        "json_remove('{}', '$[x]')", "json_remove('{}', '$.')", "json_remove('{}', 5)", "json_remove(NULL, '$.a')",
        "json_remove('{\"a\":{\"b\":1}}', '$.a.b')", "jsonb_remove('[1,2]', '$[1]')", "json_remove('[1,2]', '$[0]', NULL)"}},
      {"json_patch (RFC 7396)",
       {"json_patch('{\"a\":1,\"b\":2}', '{\"a\":null,\"c\":{\"d\":null,\"e\":3}}')", "json_patch('{\"a\":1}', '[1]')",
        "json_patch('[1]', '{\"a\":1}')", "json_patch('{\"a\":{\"b\":1}}', '{\"a\":{\"c\":2}}')",
        "json_patch('{\"a\":[1]}', '{\"a\":{\"b\":null}}')", "json_patch(NULL, '{}')", "json_patch('{}', NULL)",
        "json_patch('{\"a\":1}', '{\"\\u0061\":2}')", "json_patch('{\"a\":1,\"a\":2}', '{\"a\":null}')",
        "json_patch('{}', '{\"a\":{\"b\":{\"c\":null}}}')", "json_patch('1', '2')", "json_patch('{}', 'x')",
        "jsonb_patch('{\"a\":1}', '{\"b\":2}')", "json_patch('{a:1}', '{b:.5}')"}},
      {"json_array and json_object",
       {"json_array()", "json_array(1, 'a', NULL, json('[2]'))", "json_array('[2]')", "json_array(1e999, -1e999, 2.5)",
        "json_array(x'00')", "json_array(x'ff')", "json_array(jsonb('[1]'))", "json_array('a\"b', 'tab\there')",
        "json_array(CAST(x'ff' AS TEXT))", "json_array(json_object('a', 1))", "jsonb_array(1, 'x')",
        "json_object()", "json_object('a', 1, 'a', 2)", "json_object(1, 2)", "json_object('a')",
        "json_object(NULL, 1)", "json_object('a\"b', json('{}'))", "json_object(CAST(x'ff' AS TEXT), 1)",
        "json_object('a', x'0b')", "json_object('a', 2.5, 'b', 1e999)", "jsonb_object('a', 1)",
        "json_object('a', '[1]')", "json_object('a', json_array(1, 2))"}},
      {"json_type and json_array_length",
       {"json_type('[1,2.5,\"x\"]', '$[1]')", "json_type('0x10')", "json_type('[1,2.5,\"x\"]')",
        "json_type('[1,2.5,\"x\"]', '$[2]')", "json_type('[true,false,null]', '$[0]')", "json_type('[null]', '$[0]')",
        "json_type('{}', '$.a')", "json_type('{}', NULL)", "json_type(NULL)", "json_type('{}')", "json_type(1e999)",
        "json_type('[1]', '$[x]')", "json_type('{}', '$[x]')", "json_type('+.5')",
        "json_array_length('[1,2,3]')", "json_array_length('{}')", "json_array_length('{\"a\":[1,2]}', '$.a')",
        "json_array_length('{\"a\":[1,2]}', '$.b')", "json_array_length('[1]', NULL)", "json_array_length(NULL)",
        "json_array_length('5')", "json_array_length('[1]', '$.')"}},
      {"json_quote",
       {"json_quote(1e999)", "json_quote(-1e999)", "json_quote(NULL)", "json_quote('a\"b')", "json_quote(12)",
        "json_quote(2.5)", "json_quote(0.1)", "json_quote(json('[1]'))", "json_quote('[1]')", "json_quote(x'00')",
        "json_quote(x'ff')", "json_quote(CAST(x'ff' AS TEXT))", "json_quote('tab\there')", "json_quote(1e17)",
        "json_quote(jsonb('[1]'))"}},
      {"json_pretty",
       {"json_pretty('{\"a\":[1,2],\"b\":{}}')", "json_pretty('[1]', '')", "json_pretty('[1]', '--')",
        "json_pretty('[1]', NULL)", "json_pretty('[1]', 5)", "json_pretty('[]')", "json_pretty('5')",
        "json_pretty(NULL)", "json_pretty('{a:[{b:1}]}', ' ')"}},
      {"jsonb and its rendering",
       {"jsonb('[1,\"a\",null]')", "jsonb('\"123456789012\"')", "jsonb('{a:1}')", "jsonb('[+1,0x1F,.5,''x'']')",
        "json(jsonb('[+1,0x1F,.5,''x'']'))", "json(jsonb('[\"\\u00e9\",\"\\x41\"]'))", "jsonb(1e999)", "jsonb(NULL)",
        "jsonb(x'00')", "jsonb(x'10')", "jsonb(x'03')", "jsonb(x'0d')", "json(x'1b')", "json(x'0100')",
        "json(x'c70c313233343536373839303132')", "json(x'2c1733')", "json(x'3c173313')", "jsonb_array()",
        "json(jsonb_object('a', 'x\"y'))", "jsonb_extract(jsonb('{\"a\":[1]}'), '$.a')",
        "json(x'f7000000010000000078')", "json(x'a70102')", "json(x'33616263')", "json_valid(x'1378', 8)",
        "json(x'34312e35')", "json_valid(x'34312e35', 8)", "json(x'5b1331237878')", "json_extract(x'5b1331237878', '$[0]')"}},
      {"json_array_insert",
       {"json_array_insert('[1,2]', '$[0]', 9)", "json_array_insert('[1,2]', '$[2]', 9)",
        "json_array_insert('[1,2]', '$[3]', 9)", "json_array_insert('[1,2]', '$[#-1]', 9)",
        "json_array_insert('[1,2]', '$[#]', 9)", "json_array_insert('[1,2]', '$[#-0]', 9)",
        "json_array_insert('{\"a\":[1]}', '$.a', 9)", "json_array_insert('[1]', '$')", "json_array_insert('[1]', '$', 1)",
        "json_array_insert('{\"a\":[1]}', '$.a[0]', 'x')", "json_array_insert(NULL, '$[0]', 1)",
        "json_array_insert('[1]', NULL, 1)", "jsonb_array_insert('[1]', '$[0]', 0)", "json_array_insert('[1]', '$[x]', 1)"}},
  };
  return groups;
}

TEST(JsonDifferential, FunctionsAgreeWithSqlite) {
  Oracle oracle;
  for (const auto& [behaviour, expressions] : cases()) {
    // Names the group in a failure message; expect_same itself adds only the expression.
    SCOPED_TRACE(behaviour);
    for (const std::string& e : expressions) expect_same(oracle, e);
  }
}

// Random texts built from JSON and JSON5 fragments: both readers must agree
// on validity, error position and the strict rendering.
TEST(JsonDifferential, RandomTextsReadAlike) {
  // Many pieces are deliberately incomplete: a lone quote, a backslash, the openings of comments
  // and escapes. Joined at random they form both valid texts and near misses. The bytes C2 A0 are
  // a no-break space in UTF-8, which JSON5 counts as white space and strict JSON does not.
  const char* fragments[] = {"[",  "]",  "{",    "}",    ",",   ":",    "\"a\"", "'b'", "1",    "-",   "+",  "0",
                             "0x", "F",  ".",    "e",    "5",   "true", "null",  "NaN", "Infinity", " ", "\n", "/*",
                             "*/", "//", "\\",   "\"",   "\\u00", "x",  "a",     "_",   "\t",   "\xC2\xA0", "\\x4"};
  const std::uint32_t seed = 20240611;
  // The sequence of mt19937 is fixed by the C++ standard, and the code takes remainders instead of
  // using a distribution, whose results may vary between libraries. The same seed therefore gives
  // the same texts everywhere.
  std::mt19937 rng(seed);
  Oracle oracle;
  // Doubles each single quote, the form that SQLite and Evaluator both undo: the fragment 'b'
  // becomes '''b'''.
  auto quote_sql = [](const std::string& t) {
    std::string out = "'";
    for (char c : t) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  };
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    // One to eight pieces, so a text is never built from nothing; the empty text is covered by the
    // fixed cases.
    const int pieces = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < pieces; ++k) text += fragments[rng() % std::size(fragments)];
    SCOPED_TRACE("seed " + std::to_string(seed) + " text " + text);
    const std::string q = quote_sql(text);
    // An unclosed block comment runs to the end here; SQLite needs it closed.
    const std::size_t open = text.rfind("/*");
    const bool unclosed = open != std::string::npos && text.find("*/", open + 2) == std::string::npos;
    // Skipped only after the text is complete, so the random numbers drawn for the later texts
    // stay the same.
    if (text.find("-NaN") != std::string::npos || text.find("+NaN") != std::string::npos) continue;
    const std::string theirs = unclosed ? quote_sql(text + "*/") : q;
    // The engine gets the text as it is and SQLite the closed form. With no unclosed comment the
    // two are identical.
    for (const char* fn : {"json_error_position(", "json("}) expect_same(oracle, fn + q + ")", fn + theirs + ")");
    // Flag 1 asks for strict JSON, 2 for JSON5, so the two together also check that both readers
    // agree on where strict JSON ends.
    for (const char* flags : {", 1)", ", 2)"}) {
      expect_same(oracle, "json_valid(" + q + flags, "json_valid(" + theirs + flags);
    }
  }
}

// Hexadecimal integers around 2^63 and 2^64, with either sign and with
// leading zeros: the text, the SQL value and the JSONB round trip.
TEST(JsonDifferential, HexadecimalIntegersAtTheRangeEdges) {
  Oracle oracle;
  // 128 bits are needed because 2^64 and the values just above it do not fit in a 64-bit integer.
  const unsigned __int128 edges[] = {static_cast<unsigned __int128>(1) << 63, static_cast<unsigned __int128>(1) << 64};
  for (const unsigned __int128 edge : edges) {
    for (int offset = -3; offset <= 3; ++offset) {
      // A negative offset is converted to an unsigned 128-bit number, and the addition wraps
      // around to the intended value: the edge plus -3 is the edge less 3.
      const unsigned __int128 value = edge + offset;
      std::string hex;
      // Digits come out lowest first and are put in front, so they end in reading order. 2^63
      // gives 8 and fifteen zeros, 2^64 gives 1 and sixteen zeros. A value of 0 would give no
      // digit, but none occurs here.
      for (unsigned __int128 v = value; v != 0; v >>= 4) hex.insert(hex.begin(), "0123456789ABCDEF"[v & 15]);
      for (const char* sign : {"", "-", "+"}) {
        // Leading zeros make the text longer than 16 digits without changing the value, so the
        // range has to be judged by the value and not by the number of digits.
        for (const char* zeros : {"", "000"}) {
          const std::string number = std::string(sign) + "0x" + zeros + hex;
          // The number is wrapped in an array so that a path and an index can pick it out.
          const std::string doc = "'[" + number + "]'";
          SCOPED_TRACE(number);
          expect_same(oracle, "json(" + doc + ")");
          expect_same(oracle, "json_type(" + doc + ", '$[0]')");
          expect_same(oracle, "json(jsonb(" + doc + "))");
          // Past 64 bits SQLite refuses the value (see kHugeHex).
          if (value >> 64 != 0) continue;
          // Reached for all values around 2^63 and for the three just below 2^64. The SQL value is
          // taken once by path and once by the integer operand 0, which selects the first element.
          expect_same(oracle, "json_extract(" + doc + ", '$[0]')");
          expect_same(oracle, doc + " ->> 0");
        }
      }
    }
  }
}

// Number elements of JSONB with mutated payloads: json_valid(..., 8) and the
// rendering of what both accept. Payloads that differ on purpose are skipped:
// - a leading '+': the engine writes it into INT5 and FLOAT5 elements (see
//   kPlusInJsonb), so it reads it back; SQLite refuses it;
// - an INT5 holding a decimal integer: the engine's INT5 is any JSON5
//   integer; SQLite's only the hexadecimal ones;
// - an integer part of two or more digits starting with 0: not JSON, refused
//   here; SQLite's check accepts it;
// - an exponent with no digit before it ('E5', '-e+2'): no number at all,
//   refused here; SQLite's check accepts it as a FLOAT or FLOAT5.
TEST(JsonDifferential, MutatedNumberPayloadsAreCheckedAlike) {
  struct Seed {
    int type;
    const char* payload;
  };
  // Valid payloads, each with its type number, as starting points: one or two small edits keep
  // many results close to the border between valid and invalid.
  const Seed seeds[] = {{3, "0"},    {3, "-12"},   {3, "907"},    {4, "0x1F"}, {4, "-0x10"}, {5, "1.5"},
                        {5, "-0.5e3"}, {5, "1E+5"}, {6, ".5"},     {6, "5."},   {6, "-.5e3"}, {6, "1.e5"}};
  const char alphabet[] = "0123456789+-.eExXaF";
  const std::uint32_t seed = 20240618;
  std::mt19937 rng(seed);
  Oracle oracle;
  // Counted so that the test can prove at its end that it really compared something.
  int compared = 0, valid = 0;
  for (int round = 0; round < 3000; ++round) {
    const Seed& from = seeds[rng() % std::size(seeds)];
    std::string payload = from.payload;
    for (int k = 0, edits = 1 + static_cast<int>(rng() % 2); k < edits; ++k) {
      // The payload can be empty on the second edit, when the first erased the only character of
      // "0". A remainder by zero would be undefined, hence the test.
      const std::size_t at = payload.empty() ? 0 : rng() % payload.size();
      // sizeof counts the terminating zero of the array, which must not be drawn.
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: if (!payload.empty()) payload[at] = c; break;
        // Inserts in front of an existing character; nothing is appended at the end unless the
        // payload is empty.
        case 1: payload.insert(payload.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: if (!payload.empty()) payload.erase(at, 1); break;
      }
    }
    // In about a quarter of the rounds the type is drawn anew from 3 to 6, which pairs payloads
    // with types they were not written for.
    const int type = rng() % 4 == 0 ? 3 + static_cast<int>(rng() % 4) : from.type;
    // Beyond 11 bytes the size would no longer fit the nibble that the header below uses. The
    // checks that follow also rely on there being a first character.
    if (payload.empty() || payload.size() > 11) continue;
    // Position of the first character that is not a sign. The zero test looks at it and its
    // neighbour: -012 is caught, while 0.5 and 0x1F are not, because no digit follows their zero.
    const std::size_t digits = payload.find_first_not_of("+-");
    const bool leading_zero = digits != std::string::npos && digits + 1 < payload.size() && payload[digits] == '0' &&
                              payload[digits + 1] >= '0' && payload[digits + 1] <= '9';
    const bool decimal = payload.find_first_of("xX.eE") == std::string::npos;
    const std::size_t mantissa = payload.find_first_of("0123456789");
    const std::size_t exponent = payload.find_first_of("eE");
    // True when no digit stands before the first exponent letter, as in E5 or .e5. -.5e3 passes,
    // since its 5 comes first. In a hexadecimal number the leading 0 is such a digit.
    const bool bare_exponent = exponent != std::string::npos && (mantissa == std::string::npos || mantissa > exponent);
    if (payload[0] == '+' || leading_zero || (type == 4 && decimal) || bare_exponent) continue;
    std::string blob = "x'";
    auto put = [&blob](unsigned b) {
      blob += "0123456789abcdef"[b >> 4 & 15];
      blob += "0123456789abcdef"[b & 15];
    };
    // Type 4 with payload 0x1F has 4 bytes, so the header is 0x44 and the literal becomes
    // x'4430783146'.
    put(static_cast<unsigned>(payload.size() << 4 | type));
    for (unsigned char c : payload) put(c);
    blob += "'";
    SCOPED_TRACE("seed " + std::to_string(seed) + " type " + std::to_string(type) + " payload " + payload);
    // Flag 8 asks for the strict check of the whole blob, not just a look at its header.
    const std::string check = "json_valid(" + blob + ", 8)";
    expect_same(oracle, check);
    ++compared;
    if (engine(check).integer == 1) {
      ++valid;
      expect_same(oracle, "json(" + blob + ")");
    }
  }
  // Guards against the skips: if a change to the filters or the edits left too few payloads to
  // compare, the test would otherwise pass while checking almost nothing.
  EXPECT_GT(compared, 1000);
  EXPECT_GT(valid, 100);
}

TEST(JsonDifferential, GroupAggregatesAgreeWithSqlite) {
  Oracle oracle;
  struct Case {
    // When not empty, it must have one entry per value, because the rows and the steps index both
    // lists with the same counter.
    std::vector<std::string> labels;  // empty: json_group_array over the values
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {{}, {"1", "NULL", "'x'"}},
      {{}, {"json('[1]')", "'[1]'", "2.5", "x'00'"}},
      {{}, {}},
      {{"'a'", "NULL", "'b'"}, {"1", "2", "3"}},
      {{"1", "2.5", "'a'", "'a'"}, {"'x'", "json('{}')", "NULL", "4"}},
      {{"'a' || char(0) || 'b'"}, {"1"}},
      {{}, {"x'ff'"}},
  };
  // Every case runs twice, once for the json_ functions and once for the jsonb_ ones; the flag
  // also tells the final functions which form to produce.
  for (const bool binary : {false, true}) {
    for (const auto& c : cases) {
      const bool object = !c.labels.empty();
      std::string rows;
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        if (!rows.empty()) rows += ",";
        // One row of a VALUES list, always with two columns so that one query shape fits both
        // functions. Without labels the first column is NULL and goes unused: the values 1 and
        // NULL give (NULL,1),(NULL,NULL).
        rows += "(" + (object ? c.labels[i] + "," : std::string("NULL,")) + c.values[i] + ")";
      }
      std::string fn = std::string(binary ? "jsonb" : "json") + (object ? "_group_object(a, b)" : "_group_array(b)");
      // VALUES cannot be empty, so zero rows are made with WHERE 0. An aggregate without GROUP BY
      // still returns one row then, which run() needs.
      const std::string sql = rows.empty() ? "SELECT " + fn + " FROM (SELECT 1 AS a, 1 AS b) WHERE 0"
                                           : "SELECT " + fn + " FROM (SELECT column1 AS a, column2 AS b FROM (VALUES " + rows + "))";
      SCOPED_TRACE(sql);
      // run() and not evaluate(): this is a complete statement, and the mark is not asked for, so
      // it stays false on SQLite's side.
      const Outcome theirs = oracle.run(sql);

      // Fresh states for every case and form. Only one of the two is used, depending on whether
      // there are labels.
      GroupArrayState array;
      GroupObjectState members;
      Result<void> step_result;
      // Ends at the first step that fails, so the first error is the one compared, as SQLite also
      // stops its statement there.
      for (std::size_t i = 0; i < c.values.size() && step_result; ++i) {
        // Each value and label is itself an expression: evaluate it through SQLite's
        // reading only where the engine has no reader (char(0)).
        auto value = Evaluator(c.values[i]).run();
        ASSERT_TRUE(value.has_value());
        value->json = false;  // the JSON mark does not survive a row of a table
        if (object) {
          JsonValue label;
          if (c.labels[i].find("char(0)") != std::string::npos) {
            // The explicit length 3 keeps the zero byte and the b; built from the pointer alone,
            // the view would end after the a.
            label = JsonValue(*Value::owned_text(std::string_view("a\0b", 3)));
          } else {
            auto l = Evaluator(c.labels[i]).run();
            ASSERT_TRUE(l.has_value());
            label = *l;
          }
          step_result = group_object_step(members, label, *value);
        } else {
          step_result = group_array_step(array, *value);
        }
      }
      Outcome ours;
      if (!step_result) {
        // A failed step is turned into a failed result, so that errors take the same way through
        // outcome_of() as values. The final function is not called then.
        ours = outcome_of(Result<JsonValue>(std::unexpected(step_result.error())));
      } else {
        // Also called when no step ran, which is how the result for zero rows is checked.
        ours = outcome_of(object ? group_object_final(members, binary) : group_array_final(array, binary));
      }
      if (!theirs.error && theirs.cell.type == oracle::Type::Text) ours.json = false;  // the mark does not survive the row
      EXPECT_TRUE(same(ours, theirs)) << "engine: " << describe(ours) << "\nsqlite: " << describe(theirs);
    }
  }
}

}  // namespace
}  // namespace qv::json
