#include "cli/settings.h"

#include "cli/render.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code up to 0xFF as UTF-8, the largest that two hex digits give. 0xE9 becomes the two
// bytes C3 A9, not a raw E9, so the output stays valid text.
void append_code(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Right-aligns the name in 12 columns so that the colons line up: "echo" gets 8 spaces,
// "colseparator" none. A longer name is not cut.
std::string label(std::string_view name) {
  std::string out;
  if (name.size() < 12) out.append(12 - name.size(), ' ');
  out += name;
  out += ": ";
  return out;
}

std::string_view on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

// A switch named without a value means on. Any word outside the four accepted ones, "2" included,
// means off and is not an error.
bool parse_switch(std::optional<std::string_view> argument) {
  if (!argument) return true;
  const std::string word = text::ascii_lower(*argument);
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        // Both digits are looked up with a bounds check, and -1 marks a missing or invalid one.
        // "\x41" gives "A" and skips two characters; "\xg1" gives a plain "x", and the rest is
        // then read as ordinary text.
        const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (high >= 0 && low >= 0) {
          append_code(out, static_cast<unsigned>(high * 16 + low));
          i += 2;
        } else if (i + 2 < text.size() && text[i + 1] == '+' && low >= 0) {
          append_code(out, static_cast<unsigned>(low));
          i += 2;
        } else {
          out += 'x';
        }
        break;
      }
      // An unlisted escape drops the backslash and keeps the character, which is also how "\\" and
      // "\"" give a backslash and a quote.
      default: out += next;
    }
  }
  return out;
}

void show_settings(Shell& shell) {
  const RenderSettings& settings = shell.output_settings;
  std::string rows;
  // Newlines and tabs are spelled out so that the quoted separator stays on a single line.
  for (char c : settings.row_separator) {
    if (c == '\n') rows += "\\n";
    else if (c == '\t') rows += "\\t";
    else rows += c;
  }
  std::string widths;
  for (std::size_t i = 0; i < settings.widths.size(); ++i) {
    if (i) widths += ' ';
    widths += std::to_string(settings.widths[i]);
  }
  const std::string_view explain = shell.explain == ExplainSetting::Auto  ? "auto"
                                   : shell.explain == ExplainSetting::On ? "on"
                                                                         : "off";
  shell.print_line(label("echo") + std::string(on_off(shell.echo)));
  shell.print_line(label("eqp") + std::string(on_off(shell.eqp)));
  shell.print_line(label("explain") + std::string(explain));
  shell.print_line(label("headers") + std::string(on_off(settings.headers)));
  shell.print_line(label("mode") + std::string(mode_name(settings.mode)));
  shell.print_line(label("nullvalue") + "\"" + settings.null_text + "\"");
  shell.print_line(label("output") + shell.output_path.value_or("stdout"));
  shell.print_line(label("colseparator") + "\"" + settings.column_separator + "\"");
  shell.print_line(label("rowseparator") + "\"" + rows + "\"");
  shell.print_line(label("stats") + std::string(on_off(shell.stats)));
  shell.print_line(label("width") + widths);
  shell.print_line(label("filename") + shell.current_connection().path);
}

const std::vector<VfsEntry>& vfs_list() {
  // Built once on first use, so the returned reference stays valid. The order matters: show_vfs
  // describes the first entry.
  static const std::vector<VfsEntry> list{{"unix", 3, 4, 32768}, {"memdb", 3, 24, 32768}};
  return list;
}

void show_vfs(Shell& shell, bool name_only) {
  const VfsEntry& entry = vfs_list().front();
  if (name_only) {
    shell.print_line(entry.name);
    return;
  }
  shell.print_line("vfs.zName      = \"" + std::string(entry.name) + "\"");
  shell.print_line("vfs.iVersion   = " + std::to_string(entry.version));
  shell.print_line("vfs.szOsFile   = " + std::to_string(entry.file_size));
  shell.print_line("vfs.mxPathname = " + std::to_string(entry.longest_path));
}

bool pragma_switch(Shell& shell, std::string_view name) {
  const std::vector<std::string> texts = shell.query_texts("PRAGMA " + std::string(name) + ";");
  return !texts.empty() && texts[0] == "1";
}

bool set_pragma_switch(Shell& shell, std::string_view name, bool on) {
  if (!shell.query_rows("PRAGMA " + std::string(name) + (on ? " = on;" : " = off;"))) return false;
  return pragma_switch(shell, name) == on;
}

// An unknown name gives no value, which callers can tell apart from a switch that is off.
std::optional<bool> dbconfig_value(Shell& shell, std::string_view name) {
  if (name == "defensive") return shell.defensive;
  if (name == "enable_fkey") return pragma_switch(shell, "foreign_keys");
  if (name == "trusted_schema") return pragma_switch(shell, "trusted_schema");
  if (name == "writable_schema") return pragma_switch(shell, "writable_schema");
  return std::nullopt;
}

std::string dbconfig_line(std::string_view name, std::string_view value) {
  std::string out;
  // Right-aligns the name in 19 columns: "enable_fkey" has 11 characters and gets 8 spaces.
  if (name.size() < 19) out.append(19 - name.size(), ' ');
  out += name;
  out += ' ';
  out += value;
  return out;
}

std::vector<std::string> names_with_prefix(const std::vector<std::string>& names, std::string_view prefix) {
  // Only the prefix is lowered, so the listed names have to be in lower case already to match. An
  // empty prefix returns them all, in their given order.
  const std::string lowered = text::ascii_lower(prefix);
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (name.starts_with(lowered)) out.push_back(name);
  return out;
}

}  // namespace qv::cli
