// Command outputs and errors: column types, the text table, the JSON and
// text forms, and outputs built from a statement's rows.
#include <gtest/gtest.h>

#include "cli/output.h"
#include "cli/shell.h"

namespace qv::cli {
namespace {

// A type comes from a column's values that are not null. In "mixed", 1 and 2.5 disagree. In
// "integer", 7 and true agree, so a boolean counts as an integer. In "blob", an array counts the
// same as the blob object. The second and third rows end before "short", and the missing cells do
// not change its type.
TEST(Output, ColumnTypes) {
  const std::vector<std::string> names{"mixed", "integer", "null", "blob", "short"};
  const std::vector<JsonRow> rows{
      {Json::integer(1), Json::null(), Json::null(), Json::object({{"blob", Json::text("00ff")}}), Json::text("a")},
      {Json::null(), Json::integer(7), Json::null(), Json::null()},
      {Json::real(2.5), Json::boolean(true), Json::null(), Json::array()},
  };
  const std::vector<OutputColumn> types = column_types(names, rows);
  const std::vector<OutputColumn> expected{
      {"mixed", "mixed"}, {"integer", "integer"}, {"null", "null"}, {"blob", "blob"}, {"short", "text"}};
  EXPECT_EQ(types, expected);
  // With no rows there is nothing to judge by, so each column is "null", the same as a column of
  // nulls.
  EXPECT_EQ(column_types({"a", "b"}, {}), (std::vector<OutputColumn>{{"a", "null"}, {"b", "null"}}));
}

TEST(Output, RenderTable) {
  struct Case {
    std::vector<std::string> names;
    std::vector<JsonRow> rows;
    std::string null_text;
    std::string table;
  };
  // Widths count characters, not bytes: "héllo" takes six bytes but gets five dashes. A missing
  // cell shows the null text, so "NULL" widens column b to four, while an empty text shows
  // nothing. Cells beyond the names are dropped, as the 9 is, and trailing spaces are cut from
  // each line. Without names there is no table, even when there are rows.
  const Case cases[] = {
      {{}, {{Json::integer(1)}}, "", ""},
      {{"a", "long header"},
       {{Json::integer(1), Json::text("x")}, {Json::real(3), Json::null()}},
       "",
       "a    long header\n---  -----------\n1    x\n3.0"},
      {{"name"}, {{Json::text("h\xc3\xa9llo")}, {Json::text("hi")}}, "", "name\n-----\nh\xc3\xa9llo\nhi"},
      {{"a", "b"}, {{Json::text("x"), Json::text("")}, {Json::text("y")}}, "NULL", "a  b\n-  ----\nx\ny  NULL"},
      {{"b"}, {{Json::object({{"blob", Json::text("00ff")}})}}, "", "b\n---------------\n{\"blob\":\"00ff\"}"},
      {{"a"}, {{Json::text("x  "), Json::integer(9)}}, "", "a\n---\nx"},
      {{"a", "b"}, {}, "", "a  b\n-  -"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_table(c.names, c.rows, c.null_text), c.table);
}

TEST(Output, JsonAndTextForms) {
  CommandOutput output = CommandOutput::make("version", "hello").with_field("cli", Json::text("2.2.0"));
  // The integer 3 comes out as 3.0, because elapsed time is written as a real. The extra field
  // lands after it and before the text.
  output.elapsed_ms = 3;
  EXPECT_EQ(output.to_json().compact(),
            R"({"ok":true,"command":"version","columns":[],"rows":[],"row_count":0,"total":0,"more":false,)"
            R"("changes":0,"last_insert_rowid":0,"elapsed_ms":3.0,"cli":"2.2.0","text":"hello"})");
  // An empty array stays on one line in the indented form too.
  EXPECT_NE(output.to_json().write_pretty(0).find("\"columns\": [],\n"), std::string::npos);

  const CommandError plain = CommandError::of(ErrorKind::Readonly, "no");
  EXPECT_EQ(plain.to_text(), "Error [readonly]: no");
  EXPECT_EQ(plain.to_json("exec").compact(),
            R"({"ok":false,"command":"exec","status":"readonly","message":"no","text":"Error [readonly]: no"})");
  // The feature and the offset are optional: the plain error above has neither key in its JSON and
  // neither line in its text.
  CommandError full = CommandError::of(ErrorKind::Unsupported, "m");
  full.feature = "f";
  full.offset = 7;
  EXPECT_EQ(full.to_text(), "Error [unsupported]: m\n  not built yet: f\n  at byte 7 of the statement");
  EXPECT_EQ(full.to_json("q").compact(),
            R"({"ok":false,"command":"q","status":"unsupported","message":"m","feature":"f","offset":7,)"
            R"("text":"Error [unsupported]: m\n  not built yet: f\n  at byte 7 of the statement"})");
  // The order here is that of the enum's values from 1 to 15, with names[k - 1] belonging to value
  // k. Renumbering ErrorKind breaks this test.
  const char* names[] = {"unsupported", "syntax",  "not_found", "constraint", "readonly", "busy",         "interrupted",
                         "corrupt",     "io",      "full",      "too_big",    "invalid_state", "internal",
                         "outside_root", "runtime"};
  for (std::uint32_t k = 1; k <= 15; ++k) EXPECT_EQ(kind_name(static_cast<ErrorKind>(k)), names[k - 1]);
}

TEST(Output, FromRowsCutsAtTheLimit) {
  Result<Shell> shell = Shell::open(":memory:", false);
  ASSERT_TRUE(shell.has_value());
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 1523; ++i) rows.push_back({Value::integer(i)});
  struct Case {
    std::uint64_t limit;
    std::size_t handed;
    bool more;
  };
  // A limit of 0 means no limit. A limit equal to the row count cuts nothing, so more stays false
  // at 1523.
  for (const Case c : {Case{200, 200, true}, Case{0, 1523, false}, Case{5000, 1523, false}, Case{1523, 1523, false}}) {
    const CommandOutput output = CommandOutput::from_rows(*shell, "query", {"n"}, rows, 1.5, c.limit);
    EXPECT_EQ(output.rows.size(), c.handed);
    // The total counts the rows before the cut, while row_count below counts those handed over.
    EXPECT_EQ(output.total, 1523u);
    EXPECT_EQ(output.more, c.more);
    EXPECT_EQ(output.text.ends_with("\n(200 of 1523 rows)"), c.more);
    EXPECT_EQ(output.to_json().get("row_count")->as_int(), static_cast<std::int64_t>(c.handed));
  }
  // The length is given because the first byte is zero, where a plain C string would end.
  const auto blob = Value::owned_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>("\x00\xff"), 2));
  const auto bad_text = Value::owned_text(std::string_view("a\xff"));
  const CommandOutput output =
      CommandOutput::from_rows(*shell, "query", {"b", "t"}, {{*blob, *bad_text}}, 0, 0);
  EXPECT_EQ(output.rows[0][0].compact(), R"({"blob":"00ff"})");
  // The byte ff is not valid UTF-8, so it becomes the replacement character and the JSON stays
  // valid text.
  EXPECT_EQ(output.rows[0][1].as_text(), "a\xef\xbf\xbd");
  EXPECT_EQ(output.columns[0].type, "blob");
}

}  // namespace
}  // namespace qv::cli
