/*
 * Reshapes plan lines, each a text with a depth, into result rows. The query plan form rebuilds
 * parent ids from the depths; the program form ignores depth and takes two steps, program() making
 * the lines and program_rows() numbering them by position. The column name lists must keep the
 * order and number of the cells pushed here.
 */
#include "engine/explain/listings.h"

namespace qv::engine::explain {
namespace {

using tree::OwnedDatum;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The plan text without the tree drawing in front of it.
std::string_view stripped(std::string_view text) {
  // "`--SCAN t" becomes "SCAN t"; a text of drawing characters alone becomes empty, and so do its
  // opcode and p4.
  const std::size_t start = text.find_first_not_of(" -`|");
  return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

}  // namespace

std::vector<ProgramLine> program(const std::vector<sql::ExplainLine>& lines) {
  std::vector<ProgramLine> out;
  out.push_back(ProgramLine{"Init", 0, 1, "", "Start at 1"});
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = stripped(lines[i].text);
    const std::size_t blank = text.find(' ');
    const std::string_view word = text.substr(0, blank);
    ProgramLine line;
    // "SCAN t" gives the opcode "Scan" and the p4 "t". Without a blank the whole text is the word
    // and p4 stays empty.
    for (std::size_t c = 0; c < word.size(); ++c) line.opcode += c == 0 ? ascii_upper(word[c]) : ascii_lower(word[c]);
    if (blank != std::string_view::npos) line.p4 = std::string(text.substr(blank + 1));
    line.p1 = static_cast<std::int64_t>(i);
    line.p2 = static_cast<std::int64_t>(i) + 2;
    line.comment = std::string(text);
    out.push_back(std::move(line));
  }
  out.push_back(ProgramLine{"Halt", 0, 0, "", ""});
  return out;
}

exec::RowSet query_plan_rows(const std::vector<sql::ExplainLine>& lines) {
  exec::RowSet rows;
  std::vector<std::int64_t> open;  // the ids of the lines above the next one
  std::int64_t id = 0;
  for (const sql::ExplainLine& line : lines) {
    ++id;
    // Cutting to the line's depth drops its earlier siblings and their children, so the last id
    // left is the parent: depths 0, 1, 1, 0 give the parents 0, 1, 1, 0.
    if (open.size() > line.depth) open.resize(line.depth);
    const std::int64_t parent = open.empty() ? 0 : open.back();
    open.push_back(id);
    rows.push_back({OwnedDatum::integer(id), OwnedDatum::integer(parent), OwnedDatum::integer(0),
                    OwnedDatum::text(line.text)});
  }
  return rows;
}

exec::RowSet program_rows(const std::vector<ProgramLine>& program) {
  exec::RowSet rows;
  for (std::size_t addr = 0; addr < program.size(); ++addr) {
    const ProgramLine& line = program[addr];
    rows.push_back({OwnedDatum::integer(static_cast<std::int64_t>(addr)), OwnedDatum::text(line.opcode),
                    OwnedDatum::integer(line.p1), OwnedDatum::integer(line.p2), OwnedDatum::integer(0),
                    OwnedDatum::text(line.p4), OwnedDatum::integer(0), OwnedDatum::text(line.comment)});
  }
  return rows;
}

std::vector<std::string> query_plan_names() { return {"id", "parent", "notused", "detail"}; }
std::vector<std::string> program_names() { return {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"}; }

}  // namespace qv::engine::explain
