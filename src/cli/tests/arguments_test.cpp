// Arguments and parameters: required texts, params and params-file (with
// its size limit and standard input), parameter literals, key files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli/arguments.h"
#include "cli/shell.h"
#include "cli/tests/temp_dir.h"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Checks how arguments become values: required texts, parameter lists from params or params-file,
// SQL literals, keys read from files and paths confined to a root. The tests of read_params each
// take a fresh in-memory shell from this function and write their input files into a temporary
// directory. Refusals are compared by message, by ErrorKind or by both. The standard input test
// changes the shell's root and stdin_is_callers, and for a while the process's own standard input,
// so the order of its steps matters.
Shell memory_shell() { return std::move(*Shell::open(":memory:", false)); }

TEST(Arguments, RequiredText) {
  // 'sql' is given twice and the first value decides, so the later text does not help. Names are
  // matched by case, which is why 'Name' is missing although 'name' is there.
  const Arguments arguments{{"sql", Json::integer(1)}, {"sql", Json::text("SELECT 1")}, {"name", Json::text("x")}};
  EXPECT_EQ(required_text(arguments, "name").value(), "x");
  EXPECT_EQ(required_text(arguments, "sql").error().message, "'sql' has to be a string.");
  EXPECT_EQ(required_text(arguments, "Name").error().message, "'Name' is required.");
  EXPECT_EQ(required_text(arguments, "Name").error().kind, ErrorKind::InvalidState);
}

TEST(Arguments, ReadParams) {
  TempDir dir;
  Shell shell = memory_shell();
  const std::string pair = dir.write("pair.json", " [1, 2]\n");
  const auto params = [&](Arguments arguments) { return read_params(shell, arguments); };
  // An empty params array does not count as given, so the file's two values are used and there is
  // no conflict.
  EXPECT_EQ(params({{"params", Json::array()}, {"params-file", Json::text(pair)}})->size(), 2u);
  EXPECT_EQ(params({{"params", Json::array({Json::integer(5)})}, {"params-file", Json::text(pair)}}).error().message,
            "give the values in 'params' or in 'params-file', not both.");
  // A params that is not an array is passed over as well. With a file the file's values count;
  // alone it gives an empty list and no error, as does a params-file that is not text.
  EXPECT_EQ(params({{"params", Json::text("abc")}, {"params-file", Json::text(pair)}})->size(), 2u);
  EXPECT_EQ(params({{"params", Json::text("abc")}})->size(), 0u);
  EXPECT_EQ(params({{"params-file", Json::integer(3)}})->size(), 0u);

  struct Case {
    std::string body;
    std::string message;
    ErrorKind kind;
  };
  // The byte 0xFF is not valid UTF-8, so the last file fails as a read error and not as bad JSON.
  // Its empty message means that only the kind is compared.
  const Case refusals[] = {
      {"{\"a\":1}", "'params-file' has to hold a JSON array.", ErrorKind::InvalidState},
      {"[1,", "'params-file' is not JSON: unexpected end of input", ErrorKind::InvalidState},
      {"[\"\xff\"]", "", ErrorKind::Io},
  };
  for (const Case& c : refusals) {
    const std::string file = dir.write("case.json", c.body);
    const auto refused = params({{"params-file", Json::text(file)}});
    ASSERT_FALSE(refused.has_value()) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().message, c.message);
    }
    EXPECT_EQ(refused.error().kind, c.kind);
  }
  const auto missing = params({{"params-file", Json::text("/nonexistent/p.json")}});
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_TRUE(missing.error().message.starts_with("/nonexistent/p.json: ")) << missing.error().message;
}

TEST(Arguments, ParamsFileLimit) {
  TempDir dir;
  Shell shell = memory_shell();
  // One bracket, 1048573 spaces and the two characters "1]" make 1048576 bytes, exactly the limit,
  // which is still accepted.
  std::string exact = "[" + std::string(kParamsFileLimit - 3, ' ') + "1]";
  ASSERT_EQ(exact.size(), kParamsFileLimit);
  EXPECT_EQ(read_params(shell, {{"params-file", Json::text(dir.write("exact", exact))}})->size(), 1u);
  // One more space leaves the JSON valid, so the size alone can be the reason for the refusal.
  exact.insert(1, " ");
  const auto over = read_params(shell, {{"params-file", Json::text(dir.write("over", exact))}});
  EXPECT_EQ(over.error().kind, ErrorKind::TooBig);
  EXPECT_EQ(over.error().message,
            "'params-file' is 1048577 bytes, past the 1048576 byte limit. Parameters are a list of values, not a data "
            "file.");
  // A stream that never ends is cut off a byte past the limit.
  const auto endless = read_params(shell, {{"params-file", Json::text("/dev/zero")}});
  EXPECT_EQ(endless.error().kind, ErrorKind::TooBig);
  // The stream has no known size, so the text says "more than" the limit where the file above had
  // its exact count.
  EXPECT_EQ(endless.error().message,
            "'params-file' is more than 1048576 bytes, past the 1048576 byte limit. Parameters are a list of values, "
            "not a data file.");
}

TEST(Arguments, StandardInput) {
  TempDir dir;
  Shell shell = memory_shell();
  shell.root = *confine::Root::at(dir.path.string());
  EXPECT_TRUE(read_params(shell, {{"params-file", Json::text("-")}})
                  .error()
                  .message.starts_with("this surface is confined to a directory with --root, and '-' reads"));
  // While a root is set, '-' is refused on that ground, so the root has to go before the next rule
  // can be seen.
  shell.root.reset();
  // Standard input carrying someone else's stream (a server's requests) is never read.
  shell.stdin_is_callers = false;
  EXPECT_EQ(read_params(shell, {{"params-file", Json::text("-")}}).error().kind, ErrorKind::InvalidState);
  // The device path names the same stream and is refused just like '-'.
  EXPECT_EQ(read_params(shell, {{"params-file", Json::text("/dev/stdin")}}).error().kind, ErrorKind::InvalidState);
  shell.stdin_is_callers = true;
  const std::string input = dir.write("stdin", "   [true]\n");
  // freopen closes the descriptor behind stdin, so a duplicate keeps the real input open. It is
  // put back before the result is checked, so a failed check on the values cannot leave later
  // tests reading this file.
  const int saved = ::dup(0);
  ASSERT_NE(std::freopen(input.c_str(), "rb", stdin), nullptr);
  const auto read = read_params(shell, {{"params-file", Json::text("-")}});
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_TRUE((*read)[0].is_bool());
}

TEST(Arguments, ParamLiteral) {
  struct Case {
    Json value;
    std::string literal;  // empty: refused with `message`
    std::string message;
  };
  const std::string general =
      "a parameter has to be a string, a number, a boolean, null, an array of numbers for a vector, or {\"blob\": "
      "\"<hex>\"} for bytes.";
  const std::string blob_digits = "the value of \"blob\" has to be an even number of hexadecimal digits.";
  // A text passes as a blob only with a lower-case x and an even, nonzero number of hex digits;
  // x'0' and x'' become quoted strings with their quotes doubled. A vector is written as
  // little-endian 32-bit floats: 1 is 0x3F800000, hence 0000803f, and 2.5 is 0x40200000, hence
  // 00002040. The real 1.0 keeps its ".0", so that SQL does not read it as an integer.
  const Case cases[] = {
      {Json::null(), "NULL", ""},
      {Json::boolean(true), "1", ""},
      {Json::boolean(false), "0", ""},
      {Json::integer(-9223372036854775807 - 1), "-9223372036854775808", ""},
      {Json::real(1.0), "1.0", ""},
      {Json::real(1e20), "1e20", ""},
      {Json::real(1.5e-5), "1.5e-5", ""},
      {Json::real(std::numeric_limits<double>::infinity()), "", "a parameter cannot be NaN or infinity: SQL has no spelling for either."},
      {Json::text("x'0aff'"), "x'0aff'", ""},
      {Json::text("X'0aff'"), "'X''0aff'''", ""},
      {Json::text("x'0'"), "'x''0'''", ""},
      {Json::text("x''"), "'x'''''", ""},
      {Json::text("it's"), "'it''s'", ""},
      {Json::array({Json::integer(1), Json::real(2.5)}), "x'0000803f00002040'", ""},
      {Json::array(), "", "a parameter that is an array is a vector, so it needs at least one number."},
      {Json::array({Json::text("a")}), "", "a parameter that is an array is a vector, so every element has to be a finite number."},
      {Json::object({{"blob", Json::text("ABcd")}}), "x'ABcd'", ""},
      {Json::object({{"blob", Json::text("")}}), "", blob_digits},
      {Json::object({{"blob", Json::text("abc")}}), "", blob_digits},
      {Json::object({{"blob", Json::text("zz")}}), "", blob_digits},
      {Json::object({{"bytes", Json::text("00")}}), "", general},
      {Json::object({{"blob", Json::integer(5)}}), "", general},
  };
  for (const Case& c : cases) {
    const auto literal = param_literal(c.value);
    if (c.literal.empty()) {
      ASSERT_FALSE(literal.has_value()) << c.value.debug();
      EXPECT_EQ(literal.error().message, c.message);
      EXPECT_EQ(literal.error().kind, ErrorKind::InvalidState);
    } else {
      ASSERT_TRUE(literal.has_value()) << c.value.debug() << ": " << literal.error().message;
      EXPECT_EQ(*literal, c.literal);
    }
  }
}

TEST(Arguments, KeyFile) {
  TempDir dir;
  // The line end, here CR and LF, is not part of the passphrase, while the space inside it is
  // kept.
  const auto key = read_key_file(dir.write("k1", "secret words\r\n"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->kind(), EncryptionKey::Kind::Passphrase);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->secret().data()), key->secret().size()), "secret words");
  // Nothing is left once the newlines are dropped, and an empty key is refused.
  const std::string empty = dir.write("k2", "\n\n");
  EXPECT_EQ(read_key_file(empty).error(), "the key file " + empty + " is empty");
  // 64 hex digits inside x'...' are the 32 bytes of a raw key, not a passphrase. The blanks around
  // them do not change that.
  const auto raw = read_key_file(dir.write("k3", " x'" + std::string(64, 'a') + "' \n"));
  EXPECT_EQ(raw->kind(), EncryptionKey::Kind::Raw);
  EXPECT_TRUE(read_key_file("/nonexistent/key").error().starts_with("cannot read the key file /nonexistent/key: "));
}

TEST(Arguments, ConfinePath) {
  TempDir dir;
  const std::optional<confine::Root> none;
  // Without a root a path comes back as written, even when it is empty or climbs with "..".
  EXPECT_EQ(confine_path(none, "../x.db").value(), "../x.db");
  EXPECT_EQ(confine_path(none, "").value(), "");
  const std::optional<confine::Root> root = *confine::Root::at(dir.path.string());
  // The expected texts are built from the path that the root itself reports, not from the one it
  // was opened with.
  const std::string real_root = root->path().bytes();
  EXPECT_EQ(confine_path(root, "sub/x.db").value(), real_root + "/sub/x.db");
  // This name stands for a database in memory and not for a file, so it is not joined to the root.
  EXPECT_EQ(confine_path(root, ":memory:").value(), ":memory:");
  // A relative path is joined to the root before it is judged, so the message also shows where it
  // leads. The absolute path below is quoted only as given.
  EXPECT_EQ(confine_path(root, "../x.db").error().message,
            "\"../x.db\" resolves to " + fs::path(real_root).parent_path().string() + "/x.db, which is outside " +
                real_root + ", which this server is confined to.");
  EXPECT_EQ(confine_path(root, "/nonexistent-qv").error().message,
            "\"/nonexistent-qv\" is outside " + real_root + ", which this server is confined to.");
  EXPECT_EQ(confine_path(root, "/nonexistent-qv").error().kind, ErrorKind::OutsideRoot);
}

}  // namespace
}  // namespace qv::cli
