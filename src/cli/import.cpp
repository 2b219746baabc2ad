// The .import dot-command: a delimited file into a table of the current
// database, the table made from the first record when it does not exist.
#include "cli/import.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/chunked_file.h"
#include "cli/dot_families.h"
#include "cli/file_bytes.h"
#include "cli/shell.h"
#include "cli/text.h"
#include "cli/text_spool.h"
#include "engine/state.h"
#include "vfs/contract.h"
#include "vfs/error.h"
#include "vfs/os.h"

namespace qv::cli {

DelimitedReader::DelimitedReader(const DelimitedFormat& format)
    : format_(format), line_end_(format.quoting ? '\n' : format.row_separator) {}

void DelimitedReader::end_record(std::vector<LocatedRecord>& out) {
  if (!field_.empty() || !record_.empty() || started_) {
    record_.push_back(std::move(field_));
    out.push_back(LocatedRecord{std::move(record_), record_line_});
  }
  field_.clear();
  record_.clear();
  started_ = false;
}

void DelimitedReader::feed(std::string_view text, std::vector<LocatedRecord>& out) {
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Decoded c = text::decode_at(text, at);
    const std::string_view bytes = text.substr(at, c.length);
    if (after_quote_) {
      // Two quotes in a row inside quotes stand for one.
      after_quote_ = false;
      if (c.code_point == '"') {
        field_ += '"';
        quoted_ = true;
        at += 1;
        continue;
      }
    }
    if (!quoted_ && !started_ && field_.empty() && record_.empty()) record_line_ = line_;
    if (c.code_point == line_end_) ++line_;
    if (quoted_) {
      if (c.code_point == '"') {
        quoted_ = false;
        after_quote_ = true;
      } else {
        field_ += bytes;
      }
      at += c.length;
      continue;
    }
    at += c.length;
    if (c.code_point == '"' && format_.quoting && field_.empty()) {
      quoted_ = true;
      started_ = true;
    } else if (c.code_point == '"' && format_.column_separator == '"') {
      record_.push_back(std::move(field_));
      field_.clear();
      started_ = true;
    } else if (c.code_point == format_.column_separator) {
      record_.push_back(std::move(field_));
      field_.clear();
      started_ = true;
    } else if (c.code_point == '\r' && format_.row_separator == '\n') {
    } else if (c.code_point == format_.row_separator) {
      end_record(out);
    } else {
      field_ += bytes;
      started_ = true;
    }
  }
}

void DelimitedReader::finish(std::vector<LocatedRecord>& out) {
  after_quote_ = false;
  end_record(out);
}

std::vector<DelimitedRecord> parse_delimited(std::string_view text, const DelimitedFormat& format,
                                             std::vector<std::uint64_t>* start_lines) {
  DelimitedReader reader(format);
  std::vector<LocatedRecord> located;
  reader.feed(text, located);
  reader.finish(located);
  std::vector<DelimitedRecord> records;
  records.reserve(located.size());
  for (LocatedRecord& record : located) {
    records.push_back(std::move(record.fields));
    if (start_lines) start_lines->push_back(record.line);
  }
  return records;
}

std::size_t whole_characters(std::string_view bytes) {
  // The last byte that is no continuation byte begins the last sequence.
  for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
    const unsigned char lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
    return length > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

namespace {

struct ImportArguments {
  DelimitedFormat format;
  std::uint64_t skip = 0;
  std::vector<std::string> positional;
};

std::uint32_t first_character(std::string_view text) { return text::decode_at(text, 0).code_point; }

std::optional<ImportArguments> read_arguments(Shell& shell, const DotArguments& a) {
  ImportArguments out;
  const RenderSettings& settings = shell.output_settings;
  const bool csv = settings.mode == OutputMode::Csv;
  out.format.column_separator = csv                                 ? ','
                                : settings.column_separator.empty() ? '|'
                                                                    : first_character(settings.column_separator);
  out.format.quoting = csv;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& word = a[i];
    if (word == "--colsep" || word == "--rowsep" || word == "--skip") {
      if (i + 1 >= a.size()) {
        shell.print_error("Error: " + word + " wants a value");
        return std::nullopt;
      }
      const std::string& value = a[++i];
      if (word == "--skip") {
        const std::optional<std::uint64_t> rows = text::unsigned_decimal(value);
        if (!rows) {
          shell.print_error("Error: --skip wants a number of rows");
          return std::nullopt;
        }
        out.skip = *rows;
        continue;
      }
      if (value.empty()) {
        shell.print_error("Error: " + word + " wants a character");
        return std::nullopt;
      }
      (word == "--colsep" ? out.format.column_separator : out.format.row_separator) = first_character(value);
    } else if (word == "--csv") {
      out.format = {',', '\n', true};
    } else if (word == "--ascii") {
      out.format = {0x1F, 0x1E, false};
    } else if (word == "-v") {
    } else if (word.starts_with('-')) {
      shell.print_error("Error: .import does not take " + word);
      return std::nullopt;
    } else {
      out.positional.push_back(word);
    }
  }
  if (out.positional.size() < 2) {
    shell.print_error("Error: .import requires a file name and a table name");
    return std::nullopt;
  }
  return out;
}

// Why the file's text cannot be imported: the result code and the reason
// shown after the file's name.
struct ReadFailure {
  PrimaryCode code = PrimaryCode::Error;
  std::string reason;
};

ReadFailure system_failure(int error) { return {PrimaryCode::CantOpen, std::string(std::strerror(error))}; }

// Checks the text as it arrives: UTF-8 throughout, and no record longer than
// a statement may be (a run of that many bytes holding no row separator, the
// first byte of its UTF-8 form). A record too long is found wherever it is,
// before the first byte that is not UTF-8 is reported.
class TextCheck {
 public:
  explicit TextCheck(std::uint32_t row_separator) : watch_{separator_byte(row_separator), longest_input_line()} {}

  // The failure, once a piece shows one that ends the read.
  std::optional<ReadFailure> take(std::string_view piece) {
    if (!watch_.take(piece))
      return ReadFailure{PrimaryCode::TooBig,
                         "it has a record longer than " + std::to_string(longest_input_line()) + " bytes"};
    for (std::size_t at = 0; at < piece.size() && !invalid_;) {
      const unsigned char lead = static_cast<unsigned char>(piece[at]);
      if (lead < 0x80) {
        ++at;
        continue;
      }
      const text::Decoded c = text::decode_at(piece, at);
      if (!c.valid) {
        invalid_ = offset_ + at;
        invalid_byte_ = lead;
      }
      at += c.length;
    }
    offset_ += piece.size();
    return std::nullopt;
  }
  // The text has ended: the failure of its first byte that is not UTF-8.
  std::optional<ReadFailure> finish() const {
    if (!invalid_) return std::nullopt;
    return not_utf8(*invalid_, invalid_byte_);
  }
 private:
  static char separator_byte(std::uint32_t row_separator) {
    std::string separator;
    text::append_utf8(separator, row_separator);
    return separator.front();
  }
  static ReadFailure not_utf8(std::uint64_t at, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return {PrimaryCode::Error,
            "it is not valid UTF-8; byte " + std::to_string(at) + " is 0x" + kHex[byte >> 4] + kHex[byte & 15] +
                ", which does not begin a character.              This reads UTF-8 text only; convert "
                "the file first, with `iconv -f cp1252 -t utf-8`              or the encoding it was "
                "written in."};
  }

  LineWatch watch_;
  std::uint64_t offset_ = 0;  // bytes taken so far
  std::optional<std::uint64_t> invalid_;  // the first byte that is not UTF-8, and its value
  unsigned char invalid_byte_ = 0;
};

// Where the text comes from, a piece at a time: the next bytes, as many as
// arrive up to the size of the span (0 at the end), or why they could not be read.
using ReadText = std::function<std::expected<std::size_t, ReadFailure>(std::span<char>)>;

ReadText read_from(ChunkedFile& file) {
  return [&file](std::span<char> into) -> std::expected<std::size_t, ReadFailure> {
    std::expected<std::size_t, int> got = file.read(into);
    if (!got) return std::unexpected(system_failure(got.error()));
    return *got;
  };
}

ReadFailure spool_failure(std::string_view what, const VfsError& error) {
  return {error.primary_code(), std::string(what) + error.message};
}

ReadText read_from(TextSpool& spool) {
  return [&spool](std::span<char> into) -> std::expected<std::size_t, ReadFailure> {
    std::expected<std::size_t, VfsError> got = spool.read(into);
    if (!got) return std::unexpected(spool_failure("its copy in a temporary file could not be read back: ", got.error()));
    return *got;
  };
}

// The text in pieces of whole characters, read as they are asked for; the
// last piece may end in a sequence the text never finishes.
class TextPieces {
 public:
  explicit TextPieces(ReadText read) : read_(std::move(read)), buffer_(kReadBytes + 4, '\0') {}

  // The next piece; empty at the end of the text.
  std::expected<std::string_view, ReadFailure> next() {
    if (held_end_ > held_from_) std::memmove(buffer_.data(), buffer_.data() + held_from_, held_end_ - held_from_);
    std::size_t filled = held_end_ - held_from_;
    held_from_ = held_end_ = 0;
    for (;;) {
      std::expected<std::size_t, ReadFailure> got = read_(std::span<char>(buffer_.data() + filled, kReadBytes));
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) return std::string_view(buffer_.data(), filled);
      filled += *got;
      const std::size_t whole = whole_characters(std::string_view(buffer_.data(), filled));
      if (whole == 0) continue;
      held_from_ = whole;
      held_end_ = filled;
      return std::string_view(buffer_.data(), whole);
    }
  }

 private:
  static constexpr std::size_t kReadBytes = 64 * 1024;
  ReadText read_;
  std::string buffer_;
  std::size_t held_from_ = 0;  // bytes of an unfinished character kept for the next piece
  std::size_t held_end_ = 0;
};

// Reads the whole text through the check: nothing when it passes. With a
// spool, every piece is copied to it as it is read.
std::optional<ReadFailure> check_text(ReadText read, std::uint32_t row_separator, TextSpool* spool) {
  TextCheck check(row_separator);
  TextPieces pieces(std::move(read));
  for (;;) {
    std::expected<std::string_view, ReadFailure> piece = pieces.next();
    if (!piece) return std::move(piece.error());
    if (piece->empty()) break;
    if (std::optional<ReadFailure> failure = check.take(*piece)) return failure;
    if (spool)
      if (std::expected<void, VfsError> copied = spool->append(*piece); !copied)
        return spool_failure("a copy of it could not be written to a temporary file: ", copied.error());
  }
  return check.finish();
}

// The records of the text, one at a time, read again and checked again (a
// file may have changed after the first read).
class RecordStream {
 public:
  RecordStream(const DelimitedFormat& format, ReadText read)
      : reader_(format), pieces_(std::move(read)), check_(format.row_separator) {}

  // The next record; none at the end of the text.
  std::expected<std::optional<LocatedRecord>, ReadFailure> next() {
    while (ready_at_ == ready_.size()) {
      if (ended_) return std::optional<LocatedRecord>();
      ready_.clear();
      ready_at_ = 0;
      if (std::optional<ReadFailure> failure = refill()) return std::unexpected(std::move(*failure));
    }
    return std::optional<LocatedRecord>(std::move(ready_[ready_at_++]));
  }

 private:
  std::optional<ReadFailure> refill() {
    std::expected<std::string_view, ReadFailure> piece = pieces_.next();
    if (!piece) return std::move(piece.error());
    if (std::optional<ReadFailure> failure = check_.take(*piece)) return failure;
    if (piece->empty()) {
      if (std::optional<ReadFailure> failure = check_.finish()) return failure;
      reader_.finish(ready_);
      ended_ = true;
    } else {
      reader_.feed(*piece, ready_);
    }
    return std::nullopt;
  }

  DelimitedReader reader_;
  TextPieces pieces_;
  TextCheck check_;
  std::vector<LocatedRecord> ready_;
  std::size_t ready_at_ = 0;
  bool ended_ = false;
};

std::string place_of(const std::string& path, const LocatedRecord& record) {
  return path + ":" + std::to_string(record.line) + ": ";
}

// Runs the records one by one, as sqlite3 does: a record of another width
// than the table's is noted and filled with NULL or cut short, and one the
// table refuses is noted and left out. A failure that ended the transaction
// stops the run: the record and the message.
std::optional<std::pair<const LocatedRecord*, std::string>> insert_rows(Shell& shell, connect::Statement& statement,
                                                                        const std::vector<LocatedRecord>& records,
                                                                        const std::string& path) {
  const std::size_t width = statement.parameter_count();
  const connect::Connection connection = shell.current_connection().connection();
  for (const LocatedRecord& located : records) {
    const DelimitedRecord& record = located.fields;
    if (record.size() != width)
      shell.print_note(place_of(path, located) + "expected " + std::to_string(width) + " columns but found " +
                       std::to_string(record.size()) +
                       (record.size() < width ? " - filling the rest with NULL" : " - extras ignored"));
    statement.reset();
    // A short record gets NULL, never the previous record's values.
    statement.clear_bindings();
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < std::min(width, record.size()) && !failure; ++i)
      if (Result<void> bound = statement.bind(static_cast<std::uint32_t>(i + 1), Value::borrowed_text(record[i])); !bound)
        failure = failure_message(bound.error());
    while (!failure) {
      Result<bool> row = statement.step();
      if (!row) failure = failure_message(row.error());
      else if (!*row) break;
    }
    if (!failure) continue;
    if (!connection.in_transaction()) return std::pair{&located, std::move(*failure)};
    shell.print_note(place_of(path, located) + "INSERT failed: " + *failure);
  }
  return std::nullopt;
}

// Records gather into passes of at most this many, or of about this many
// bytes of fields, before they run: what a pass holds is bounded, not the file.
constexpr std::size_t kRecordsAtOnce = 1024;
constexpr std::size_t kBytesAtOnce = 256 * 1024;

// Runs a pass of records, each as wide as the table, at once: whether the
// engine did, or the message of a failure that ended the transaction. A pass
// it declines has not run.
std::expected<bool, std::string> insert_at_once(connect::Statement& statement,
                                                const std::vector<LocatedRecord>& records) {
  const std::size_t width = statement.parameter_count();
  std::vector<std::vector<Value>> rows;
  rows.reserve(records.size());
  for (const LocatedRecord& record : records) {
    std::vector<Value>& row = rows.emplace_back();
    row.reserve(width);
    for (const std::string& field : record.fields) row.push_back(Value::borrowed_text(field));
  }
  Result<std::optional<std::int64_t>> ran = statement.run_rows_at_once(std::move(rows));
  if (!ran) return std::unexpected(failure_message(ran.error()));
  return ran->has_value();
}

void dot_import(Shell& shell, const DotArguments& a) {
  std::optional<ImportArguments> arguments = read_arguments(shell, a);
  if (!arguments) return;
  const std::string& file = arguments->positional[0];
  const std::string& table = arguments->positional[1];
  const std::optional<std::string> path = shell.confine_argument(file);
  if (!path) return;
  auto cannot_read = [&](const ReadFailure& failure) {
    const std::string message = "Error: cannot read \"" + file + "\": " + failure.reason;
    if (failure.code == PrimaryCode::Error) shell.print_error(message);
    else shell.print_failure(failure.code, message);
  };
  // The text is checked whole before any SQL runs, then read again as the
  // rows go in. A file that cannot be read twice (a pipe) is copied as the
  // check reads it, and the copy is read again: memory holds neither.
  std::expected<ChunkedFile, int> opened = ChunkedFile::open(*path);
  if (!opened) return cannot_read(system_failure(opened.error()));
  std::optional<TextSpool> spool;
  if (!opened->rereadable()) {
    // Where the database's own spill files go; one in memory has no file
    // system for files, and the copy goes to the system's.
    const engine::DatabaseState& state = shell.current_connection().database.engine().state();
    std::expected<TextSpool, VfsError> made =
        TextSpool::create(state.memory() ? VfsRef(OsVfs::create()) : state.file_system());
    if (!made) return cannot_read(spool_failure("a copy of it could not be made in a temporary file: ", made.error()));
    spool.emplace(std::move(*made));
  }
  if (std::optional<ReadFailure> failure =
          check_text(read_from(*opened), arguments->format.row_separator, spool ? &*spool : nullptr))
    return cannot_read(*failure);
  if (opened->rereadable())
    if (std::expected<void, int> rewound = opened->rewind(); !rewound) return cannot_read(system_failure(rewound.error()));
  RecordStream records(arguments->format, spool ? read_from(*spool) : read_from(*opened));
  std::optional<LocatedRecord> record;
  // The next record into `record`; false when the text could not be read.
  auto advance = [&]() {
    std::expected<std::optional<LocatedRecord>, ReadFailure> next = records.next();
    if (!next) {
      cannot_read(next.error());
      return false;
    }
    record = std::move(*next);
    return true;
  };
  for (std::uint64_t skipped = 0;; ++skipped) {
    if (!advance()) return;
    if (!record) return;
    if (skipped == arguments->skip) break;
  }
  const std::string quoted_table = text::identifier(table);
  const std::optional<std::string> count = shell.query_text(
      "SELECT count(*) FROM sqlite_master WHERE type IN ('table','view') AND name = " + text::string_literal(table));
  std::size_t width = record->fields.size();
  if (!count || *count == "0") {
    std::string columns;
    for (const std::string& name : record->fields) {
      if (!columns.empty()) columns += ',';
      columns += text::identifier(name);
    }
    if (std::optional<std::string> failure = shell.execute_batch("CREATE TABLE " + quoted_table + " (" + columns + ")")) {
      shell.print_error("Error: " + *failure);
      return;
    }
    if (!advance() || !record) return;
  } else {
    // An existing table takes as many values as it has columns, whatever
    // the records hold.
    Result<connect::Statement> columns =
        shell.current_connection().connection().prepare("SELECT * FROM " + quoted_table);
    if (!columns) {
      shell.print_error("Error: " + failure_message(columns.error()));
      return;
    }
    width = columns->column_count();
  }
  std::string sql = "INSERT INTO " + quoted_table + " VALUES(";
  for (std::size_t i = 0; i < width; ++i) sql += i ? ",?" : "?";
  sql += ")";
  if (std::optional<std::string> failure = shell.execute_batch("BEGIN")) {
    shell.print_error("Error: " + *failure);
    return;
  }
  auto fail = [&](std::string_view place, const std::string& message) {
    shell.print_error(std::string(place) + message);
    (void)shell.execute_batch("ROLLBACK");
  };
  {
    Result<connect::Statement> statement = shell.current_connection().connection().prepare(sql);
    if (!statement) return fail(*path + ":0: ", failure_message(statement.error()));
    // Whether passes may run at once: asked at the first pass that could,
    // and no longer once a pass is declined (the rest run one by one).
    std::optional<bool> at_once;
    std::vector<LocatedRecord> pass;
    while (record) {
      pass.clear();
      std::size_t bytes = 0;
      while (record && pass.size() < kRecordsAtOnce && bytes < kBytesAtOnce) {
        for (const std::string& field : record->fields) bytes += field.size() + sizeof(std::string);
        pass.push_back(std::move(*record));
        if (!advance()) return (void)shell.execute_batch("ROLLBACK");
      }
      bool even = pass.size() >= 2;
      for (const LocatedRecord& r : pass) even = even && r.fields.size() == width;
      bool ran = false;
      if (even && at_once.value_or(true)) {
        if (!at_once) {
          const Result<bool> can = statement->can_run_rows_at_once();
          at_once = can && *can;
        }
        if (*at_once) {
          std::expected<bool, std::string> run = insert_at_once(*statement, pass);
          if (!run) return fail(place_of(*path, pass.front()), run.error());
          ran = *run;
          // A declined pass leaves every later record to run one by one.
          at_once = ran;
        }
      }
      if (!ran)
        if (std::optional<std::pair<const LocatedRecord*, std::string>> failure =
                insert_rows(shell, *statement, pass, *path))
          return fail(place_of(*path, *failure->first) + "INSERT failed: ", failure->second);
    }
  }
  // A failed COMMIT (a deferred foreign key) leaves no transaction open for
  // later statements to join.
  if (std::optional<std::string> failure = shell.execute_batch("COMMIT")) {
    (void)shell.execute_batch("ROLLBACK");
    shell.print_error("Error: " + *failure);
  }
}

constexpr DotCommand kImportCommands[] = {
    {"import", dot_import},
};

}  // namespace

std::span<const DotCommand> import_dot_commands() { return kImportCommands; }

}  // namespace qv::cli
