// The output modes over fixed results: every mode's lines, the text forms
// they share, widths and the literals that read back as the same value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/render.h"
#include "cli/shell.h"

namespace qv::cli {
namespace {

using Lines = std::vector<std::string>;

// Values over test texts that outlive them.
Value text(std::string_view s) { return Value::borrowed_text(s); }
// A view made from a plain literal ends at its first zero byte, so bytes that hold a zero must
// arrive with an explicit length.
Value blob(std::string_view s) {
  return Value::borrowed_blob(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The settings come by value, so the caller's copy is untouched. Mode and headers are overwritten
// by the arguments; a test sets the other fields beforehand.
Lines lines(OutputMode mode, bool headers, const std::vector<std::string>& columns, const ResultRows& rows,
            RenderSettings settings = {}) {
  settings.mode = mode;
  settings.headers = headers;
  return render(settings, columns, rows);
}

TEST(Render, EveryModeOverOneResult) {
  const std::vector<std::string> columns{"a", "bb"};
  const ResultRows rows{{Value::integer(1), text("x")}, {Value::real(2.5), Value::null()}};
  struct Case {
    OutputMode mode;
    Lines expected;
  };
  // Null differs by mode: NULL in Quote and Insert, null in Json, an empty cell in the rest. In
  // the aligned modes headers are centred, numbers sit right and texts left. Column drops the
  // padding at a line's end, so its last row is just "2.5", while the framed modes keep it. Insert
  // has no header line; there the flag adds the list of column names.
  const Case cases[] = {
      {OutputMode::List, {"a|bb", "1|x", "2.5|"}},
      {OutputMode::Tabs, {"a\tbb", "1\tx", "2.5\t"}},
      {OutputMode::Line, {" a: 1", "bb: x", "", " a: 2.5", "bb: "}},
      {OutputMode::Csv, {"a,bb", "1,x", "2.5,"}},
      {OutputMode::Quote, {"'a'|'bb'", "1|'x'", "2.5|NULL"}},
      {OutputMode::Insert, {"INSERT INTO tab(a,bb) VALUES(1,'x');", "INSERT INTO tab(a,bb) VALUES(2.5,NULL);"}},
      {OutputMode::Json, {"[{\"a\":1,\"bb\":\"x\"},", "{\"a\":2.5,\"bb\":null}]"}},
      {OutputMode::Html, {"<TR>", "<TH>a", "<TH>bb", "</TR>", "<TR>", "<TD>1", "<TD>x", "</TR>", "<TR>", "<TD>2.5",
                          "<TD>", "</TR>"}},
      {OutputMode::Column, {" a   bb", "---  --", "  1  x", "2.5"}},
      {OutputMode::Markdown, {"|  a  | bb |", "|-----|----|", "|   1 | x  |", "| 2.5 |    |"}},
      {OutputMode::Table,
       {"+-----+----+", "|  a  | bb |", "+-----+----+", "|   1 | x  |", "| 2.5 |    |", "+-----+----+"}},
      {OutputMode::Box,
       {"╭─────┬────╮", "│  a  │ bb │", "╞═════╪════╡", "│   1 │ x  │", "│ 2.5 │    │", "╰─────┴────╯"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines(c.mode, true, columns, rows), c.expected) << mode_name(c.mode);
}

TEST(Render, EmptyResultsAndHeadersOff) {
  EXPECT_EQ(lines(OutputMode::List, false, {"a"}, {}), Lines{});
  EXPECT_EQ(lines(OutputMode::List, true, {"a", "b"}, {}), Lines{"a|b"});
  // No rows means no lines at all in Json mode, not an empty array, even with headers on.
  EXPECT_EQ(lines(OutputMode::Json, true, {"a"}, {}), Lines{});
  // The header flag does not matter to Json, whose objects need their keys anyway.
  EXPECT_EQ(lines(OutputMode::Json, false, {"a"}, {{Value::integer(1)}}), Lines{"[{\"a\":1}]"});
  EXPECT_EQ(lines(OutputMode::Box, false, {"a"}, {{Value::integer(7)}}), Lines({"╭───╮", "│ 7 │", "╰───╯"}));
  EXPECT_EQ(lines(OutputMode::Insert, false, {"a"}, {{Value::integer(7)}}), Lines{"INSERT INTO tab VALUES(7);"});
}

TEST(Render, RowsLongerThanTheirNames) {
  // The second value has no name. It is kept under an empty one, in contrast to render_table,
  // which drops such cells.
  const ResultRows rows{{Value::integer(1), Value::integer(22)}};
  EXPECT_EQ(lines(OutputMode::Line, false, {"a"}, rows), Lines({"a: 1", " : 22"}));
  EXPECT_EQ(lines(OutputMode::Json, false, {"a"}, rows), Lines{"[{\"a\":1,\"\":22}]"});
  EXPECT_EQ(lines(OutputMode::Table, true, {"a"}, rows), Lines({"+---+----+", "| a |    |", "+---+----+",
                                                                 "| 1 | 22 |", "+---+----+"}));
}

TEST(Render, TextsBlobsAndControlCharacters) {
  // The length of 3 keeps the zero byte, where the constructor without it would stop after "a".
  const std::string zero("a\0b", 3);
  const ResultRows rows{{text("a\tb"), text(zero), blob("\x01\xab"), text("it's"), text("\xff")}};
  // Cell text ends at the zero byte, control characters appear in caret form, and bytes that are
  // not UTF-8 become the replacement character.
  EXPECT_EQ(lines(OutputMode::List, false, {}, rows), Lines{"a^Ib|a|^A\xef\xbf\xbd|it's|\xef\xbf\xbd"});
  // A text with a control character is written through unistr, so the literal fits on one line and
  // still evaluates to that character.
  EXPECT_EQ(lines(OutputMode::Quote, false, {}, rows),
            Lines{"unistr('a\\u0009b')|'a'|X'01ab'|'it''s'|'\xef\xbf\xbd'"});
  EXPECT_EQ(lines(OutputMode::Json, false, {"t", "z", "b", "q", "f"}, rows),
            Lines{"[{\"t\":\"a\\tb\",\"z\":\"a\\u0000b\",\"b\":\"\\u0001\\u00ab\",\"q\":\"it's\",\"f\":\"\xef\xbf\xbd\"}]"});
  // Inside unistr a backslash starts an escape, so a real one must be doubled, just as the quote
  // is.
  EXPECT_EQ(lines(OutputMode::Quote, false, {}, {{text("a'\\\n")}}), Lines{"unistr('a''\\\\\\u000a')"});
  // A newline is left as it is in List mode, so one returned entry can span two printed lines.
  EXPECT_EQ(lines(OutputMode::List, false, {}, {{text("x\x7fy\nz")}}), Lines{"x^?y\nz"});
  EXPECT_EQ(lines(OutputMode::Html, false, {}, {{text("<a href=\"x\">&'")}}),
            Lines({"<TR>", "<TD>&lt;a href=&quot;x&quot;&gt;&amp;'", "</TR>"}));
}

TEST(Render, CsvFieldsAndRowEnds) {
  RenderSettings settings;
  settings.null_text = "";
  const ResultRows rows{{Value::null(), text(""), blob(""), text("a^b"), text("x,y"), text("q\"r")}};
  // Null is a bare empty field and an empty text is a quoted one, which keeps the two apart for a
  // reader.
  EXPECT_EQ(lines(OutputMode::Csv, false, {}, rows, settings), Lines{",\"\",\"\",\"a^b\",\"x,y\",\"q\"\"r\""});
  // Csv keeps its comma whatever the column separator says. The row separator does count: the
  // newline of "\r\n" ends the line, and the carriage return stays in it.
  settings.column_separator = "|";
  settings.row_separator = "\r\n";
  EXPECT_EQ(lines(OutputMode::Csv, true, {"a", "b"}, {{Value::integer(1), Value::integer(2)}}, settings),
            Lines({"a,b\r", "1,2\r"}));
  settings.row_separator = "\r";
  EXPECT_EQ(lines(OutputMode::Csv, false, {"a"}, {{Value::integer(1)}}, settings), Lines{"1"});
}

TEST(Render, InsertQuotesNamesThatAreNotBareWords) {
  RenderSettings settings;
  settings.insert_table = "t";
  // Quoting is needed for keywords, for a leading digit and for a space; an inner quote is
  // doubled. A leading underscore is fine bare.
  EXPECT_EQ(lines(OutputMode::Insert, true, {"x", "order", "select", "1x", "a b", "_a1", "q\"r"},
                  {{Value::integer(1), text("a"), Value::null(), Value::null(), Value::null(), Value::null(),
                    Value::null()}},
                  settings),
            Lines{"INSERT INTO t(x,\"order\",\"select\",\"1x\",\"a b\",_a1,\"q\"\"r\") "
                  "VALUES(1,'a',NULL,NULL,NULL,NULL,NULL);"});
}

TEST(Render, ColumnWidthsAlignmentAndCentring) {
  RenderSettings settings;
  // A set width is a minimum: "abcdef" overflows the 2 and is not cut.
  settings.widths = {2};
  EXPECT_EQ(lines(OutputMode::Column, false, {"a", "b"}, {{text("abcdef"), Value::integer(1)}}, settings),
            Lines{"abcdef  1"});
  EXPECT_EQ(lines(OutputMode::Column, true, {"ab", "c"}, {{text("wxyz"), Value::integer(123)}}),
            Lines({" ab    c", "----  ---", "wxyz  123"}));
  // Of three spare spaces one goes left and two go right. A width that is too small returns the
  // text unchanged.
  EXPECT_EQ(center("ab", 5), " ab  ");
  EXPECT_EQ(center("abc", 2), "abc");
  // A width of 0 means measure, which gives 3 for "xyz". The third column has no name but still
  // takes its set width.
  settings.widths = {0, 4, 9};
  settings.headers = true;
  EXPECT_EQ(column_widths(settings, {"a", "bb"}, {{text("xyz"), Value::integer(1), Value::integer(5)}}),
            (std::vector<std::uint64_t>{3, 4, 9}));
  // The result is 1, not 3: with default settings the header is not measured, and the two bytes of
  // "é" are one character.
  EXPECT_EQ(column_widths(RenderSettings{}, {"abc"}, {{text("\xc3\xa9")}}), std::vector<std::uint64_t>{1});
}

TEST(Render, InfinitiesAreLiteralsThatReadBack) {
  const double inf = std::numeric_limits<double>::infinity();
  // SQL has no word for infinity, but 9.0e+999 is beyond the range of a double and reads back as
  // one. Negative zero keeps its sign in these literals.
  const ResultRows rows{{Value::real(inf), Value::real(-inf), Value::real(-0.0)}};
  EXPECT_EQ(lines(OutputMode::Quote, false, {}, rows), Lines{"9.0e+999|-9.0e+999|-0.0"});
  EXPECT_EQ(lines(OutputMode::Insert, false, {}, rows), Lines{"INSERT INTO tab VALUES(9.0e+999,-9.0e+999,-0.0);"});
  EXPECT_EQ(lines(OutputMode::Json, false, {"a", "b", "c"}, rows), Lines{"[{\"a\":9.0e+999,\"b\":-9.0e+999,\"c\":-0.0}]"});
  // Cell text stays CAST's.
  EXPECT_EQ(lines(OutputMode::List, false, {}, rows), Lines{"Inf|-Inf|0.0"});
  EXPECT_EQ(sql_literal(Value::real(inf)), "9.0e+999");
  EXPECT_EQ(sql_literal(text("it's")), "'it''s'");
  EXPECT_EQ(sql_literal(blob("\x0a\xff")), "X'0aff'");
  EXPECT_EQ(sql_literal(Value::null()), "NULL");
}

TEST(Render, ModeNames) {
  // Lookup ignores case and takes the plural forms, while mode_name gives back the one singular
  // name.
  EXPECT_EQ(mode_named("CSV"), OutputMode::Csv);
  EXPECT_EQ(mode_named("columns"), OutputMode::Column);
  EXPECT_EQ(mode_named("lines"), OutputMode::Line);
  EXPECT_EQ(mode_named("ascii"), std::nullopt);
  EXPECT_EQ(mode_name(OutputMode::Column), "column");
  EXPECT_EQ(mode_name(OutputMode::Html), "html");
}

}  // namespace
}  // namespace qv::cli
