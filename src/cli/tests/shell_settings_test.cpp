// Settings as the dot-commands read and show them: switch words, escapes,
// .show, .mode, .separator, .width, .crlf, .explain, .scanstats, .trace and
// the file-system and option reports.
#include <gtest/gtest.h>

#include "cli/settings.h"
#include "cli/shell.h"

namespace qv::cli {
namespace {

class Settings : public ::testing::Test {
 protected:
  Shell shell = std::move(*Shell::open(":memory:", false));
  std::string run(std::string_view text) { return shell.run_captured(text); }
};

TEST(SettingWords, SwitchesAndEscapes) {
  EXPECT_TRUE(parse_switch(std::nullopt));
  for (std::string_view on : {"1", "on", "YES", "True"}) EXPECT_TRUE(parse_switch(on)) << on;
  for (std::string_view off : {"off", "no", "0", "false", "2", ""}) EXPECT_FALSE(parse_switch(off)) << off;
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {{"a\\tb", "a\tb"},   {"\\x4", "x4"},         {"\\x41", "A"},     {"end\\", "end\\"},
                        {"\\\\", "\\"},      {"\\q", "q"},           {"\\xe9", "\xc3\xa9"}, {"\\x+4", "\x04"},
                        {"\\r\\n", "\r\n"},  {"\\a\\b\\f\\v", "\a\b\f\v"}, {"\\xg1", "xg1"}};
  for (const Case& c : cases) EXPECT_EQ(unescape(c.in), c.out) << c.in;
  EXPECT_EQ(dbconfig_line("defensive", "on"), std::string(10, ' ') + "defensive on");
  EXPECT_EQ(names_with_prefix({"length", "like", "sql_length"}, "LI"), std::vector<std::string>{"like"});
}

TEST_F(Settings, ShowReportsEverySetting) {
  EXPECT_EQ(run(".show"), "        echo: off\n         eqp: off\n     explain: auto\n     headers: off\n"
                          "        mode: list\n   nullvalue: \"\"\n      output: stdout\ncolseparator: \"|\"\n"
                          "rowseparator: \"\\n\"\n       stats: off\n       width: \n    filename: :memory:\n");
  run(".separator , \\t\\n\n.nullvalue NULL\n.width 5 -3 x +7\n.headers on\n.explain off");
  const std::string shown = run(".show");
  for (std::string_view line : {"colseparator: \",\"\n", "rowseparator: \"\\t\\n\"\n", "   nullvalue: \"NULL\"\n",
                                "       width: 5 0 0 7\n", "     headers: on\n", "     explain: off\n"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
}

TEST_F(Settings, ModeSetsSeparatorsAndHeaders) {
  EXPECT_EQ(run(".mode"), "current output mode: list\n");
  run(".mode CSV");
  EXPECT_EQ(shell.output_settings.column_separator, ",");
  EXPECT_EQ(shell.output_settings.row_separator, "\r\n");
  EXPECT_EQ(run(".mode"), "current output mode: csv\n");
  run(".nullvalue N\n.width 4\n.mode list");
  EXPECT_EQ(shell.output_settings.column_separator, "|");
  EXPECT_EQ(shell.output_settings.null_text, "N");
  EXPECT_EQ(shell.output_settings.widths, std::vector<std::uint64_t>{4});
  run(".mode table");
  EXPECT_TRUE(shell.output_settings.headers);
  run(".mode list");
  EXPECT_FALSE(shell.output_settings.headers);
  run(".headers off\n.mode table");
  EXPECT_FALSE(shell.output_settings.headers);
  EXPECT_EQ(run(".mode columns\n.mode\n.mode lines\n.mode\n.mode tabs\n.mode"),
            "current output mode: column\ncurrent output mode: line\ncurrent output mode: tabs\n");
  EXPECT_EQ(shell.output_settings.column_separator, "\t");
  EXPECT_EQ(run(".mode insert t1\nSELECT 1;"), "INSERT INTO t1 VALUES(1);\n");
  run(".mode csv x");
  EXPECT_EQ(shell.output_settings.insert_table, "x");
  EXPECT_FALSE(shell.failed);
  EXPECT_EQ(run(".mode xyz\n.mode"),
            "Error: mode should be one of: box column csv html insert json line list markdown quote table tabs\n"
            "current output mode: csv\n");
  EXPECT_TRUE(shell.failed);
}

TEST_F(Settings, DisplayCommands) {
  EXPECT_EQ(run(".crlf\n.crlf on"), "crlf is OFF\ncrlf is OFF\n");
  struct Case {
    std::string_view line;
    ExplainSetting setting;
  };
  for (const Case& c : {Case{".explain AUTO", ExplainSetting::Auto}, Case{".explain yes", ExplainSetting::On},
                        Case{".explain TRUE", ExplainSetting::On}, Case{".explain nope", ExplainSetting::Off},
                        Case{".explain", ExplainSetting::On}, Case{".explain ''", ExplainSetting::Off}}) {
    run(c.line);
    EXPECT_EQ(shell.explain, c.setting) << c.line;
  }
  run(".scanstats EST");
  EXPECT_EQ(shell.scanstats, "est");
  EXPECT_EQ(run(".scanstats maybe"), "Usage: .scanstats on|off|est\n");
  EXPECT_EQ(shell.scanstats, "est");
  run(".trace stdout");
  EXPECT_EQ(shell.trace_target, "stdout");
  run(".trace OFF");
  EXPECT_FALSE(shell.trace_target.has_value());
  run(".log x\n.prompt 'a> ' 'b> '");
  EXPECT_EQ(shell.log_target, "x");
  EXPECT_EQ(shell.prompt, "a> ");
  EXPECT_EQ(shell.continuation_prompt, "b> ");
  run(".separator \\t \\r\\n\n.separator ,");
  EXPECT_EQ(shell.output_settings.column_separator, ",");
  EXPECT_EQ(shell.output_settings.row_separator, "\r\n");
  EXPECT_EQ(run(".separator\n.nullvalue"), "Usage: .separator COL ?ROW?\nUsage: .nullvalue STRING\n");
  EXPECT_EQ(run(".vfsname\n.vfsinfo"),
            "unix\nvfs.zName      = \"unix\"\nvfs.iVersion   = 3\nvfs.szOsFile   = 4\nvfs.mxPathname = 32768\n");
}

TEST_F(Settings, QueryHelpers) {
  EXPECT_EQ(shell.query_text("SELECT NULL"), "");
  EXPECT_EQ(shell.query_text("SELECT 1 WHERE 0"), std::nullopt);
  EXPECT_EQ(shell.query_text("SELEC 1"), std::nullopt);
  EXPECT_FALSE(shell.failed);
  EXPECT_EQ(shell.query_integer("SELECT '12x'"), 0);
  EXPECT_EQ(shell.query_integer("SELECT '-5'"), -5);
  EXPECT_EQ(shell.query_integer("SELECT '+'"), 0);
  EXPECT_EQ(value_text(Value::real(1.5)), "1.5");
  EXPECT_EQ(value_text(std::nullopt), "");
  EXPECT_EQ(dbconfig_value(shell, "defensive"), true);
  EXPECT_EQ(dbconfig_value(shell, "nosuch"), std::nullopt);
  EXPECT_TRUE(set_pragma_switch(shell, "foreign_keys", true));
  EXPECT_EQ(dbconfig_value(shell, "enable_fkey"), true);
}

}  // namespace
}  // namespace qv::cli
