/*
 * Turns the JSON arguments of a command into checked texts, numbers, paths and SQL values.
 * read_params collects the parameter list, either inline or from a file or standard input, where
 * the text passes a size limit and a UTF-8 check before it is parsed as JSON. param_literal then
 * spells one parameter as SQL, and param_value has the engine evaluate that spelling. Paths of
 * parameter files and databases go through confine_path before they are opened. Failures are
 * returned as CommandError and not printed, so each step hands the first one up to its caller.
 */
#include "cli/arguments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cli/shell.h"
#include "cli/text.h"
#include "vfs/os/open_file.h"

namespace qv::cli {

namespace {

CommandError invalid(std::string message) { return CommandError::of(ErrorKind::InvalidState, std::move(message)); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Requires at least one whole byte: "0aFF" passes, while an empty text and "abc" do not.
bool even_hex(std::string_view digits) {
  if (digits.size() < 2 || digits.size() % 2 != 0) return false;
  for (const char c : digits)
    if (!is_hex(c)) return false;
  return true;
}

// Appends the value as a 32-bit float, lowest byte first whatever the host's byte order. 1.0 has
// the bits 0x3f800000 and is written as "0000803f".
void append_float_bytes(std::string& out, double value) {
  const float narrow = static_cast<float>(value);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &narrow, sizeof bits);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const unsigned byte = (bits >> (8 * i)) & 0xff;
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
}

// At most `limit` + 1 bytes of the open stream, so a stream that never ends
// is cut short.
std::expected<std::string, std::string> read_bounded(std::FILE* file, std::uint64_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() <= limit) {
    // The extra byte lets the caller tell a text of exactly the limit from a longer one. With a
    // limit of 1048576, sixteen full buffers reach it and the next read asks for 1 byte.
    const std::size_t want = std::min<std::uint64_t>(sizeof buffer, limit + 1 - out.size());
    const std::size_t got = std::fread(buffer, 1, want, file);
    out.append(buffer, got);
    // fread returns less than it was asked for just at the end or on an error, and ferror tells
    // the two apart.
    if (got < want) {
      if (std::ferror(file)) return std::unexpected(std::string(std::strerror(errno)));
      break;
    }
  }
  return out;
}

CommandError too_big(const std::string& length) {
  return CommandError::of(ErrorKind::TooBig, "'params-file' is " + length + " bytes, past the " +
                                                 std::to_string(kParamsFileLimit) +
                                                 " byte limit. Parameters are a list of values, not a data file.");
}


// The parameter text of an open file or stream: a regular file is measured
// by its size, a stream read to at most one byte past the limit.
template <typename Io>
std::expected<std::string, CommandError> read_params_text(std::FILE* file, const Io& io) {
  struct stat info {};
  std::optional<std::uint64_t> size;
  if (::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode)) size = static_cast<std::uint64_t>(info.st_size);
  // Refuses a large regular file before reading any of it. The size is checked again after the
  // read, because a stream has no size here and a file can grow in between.
  if (size && *size > kParamsFileLimit) return std::unexpected(too_big(std::to_string(*size)));
  std::expected<std::string, std::string> read = read_bounded(file, kParamsFileLimit);
  if (!read) return std::unexpected(io(read.error()));
  if (read->size() > kParamsFileLimit)
    return std::unexpected(too_big(size ? std::to_string(read->size()) : "more than " + std::to_string(kParamsFileLimit)));
  if (!text::is_valid(*read)) return std::unexpected(io("stream did not contain valid UTF-8"));
  return std::move(*read);
}

// Whether the open descriptor is the file that standard input is.
bool is_standard_input(int fd) {
  // Compares device and inode instead of names, so another path to the same file or pipe is
  // recognised too. If either fstat fails, the answer is false.
  struct stat input {};
  struct stat named {};
  if (::fstat(0, &input) != 0 || ::fstat(fd, &named) != 0) return false;
  return input.st_dev == named.st_dev && input.st_ino == named.st_ino;
}

constexpr std::string_view kStdinIsRequests =
    "standard input carries this server's requests, so 'params-file' cannot read it. Write the parameters with "
    "'params', or name a file.";

}  // namespace

std::string refusal_text(const confine::Refused& refused) { return refused.message(); }

std::expected<std::string, CommandError> confine_path(const std::optional<confine::Root>& root, std::string_view path) {
  if (!root) return std::string(path);
  // The result is built from the admitted path, not from the argument, so callers have to open
  // what is returned here.
  std::expected<DbPath, confine::Refused> admitted = root->admit(path);
  if (!admitted) return std::unexpected(CommandError::of(ErrorKind::OutsideRoot, refusal_text(admitted.error())));
  return text::lossy(admitted->bytes());
}

std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_int()) return value.as_int();
  // 2.0 goes on as 2, while 2.5, NaN and the infinities give none.
  if (!value.is_real() || !std::isfinite(value.as_real()) || std::trunc(value.as_real()) != value.as_real())
    return std::nullopt;
  const double v = value.as_real();
  // The constant rounds to 2^63 as a double, the first value that no longer fits. Both bounds are
  // tested before the cast, which is undefined outside the range; 1e300 gives the largest integer.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Tells a missing argument from one of the wrong type. An empty string is accepted.
std::expected<std::string, CommandError> required_text(const Arguments& arguments, std::string_view name) {
  const Json* value = argument(arguments, name);
  if (!value) return std::unexpected(invalid("'" + std::string(name) + "' is required."));
  if (!value->is_text()) return std::unexpected(invalid("'" + std::string(name) + "' has to be a string."));
  return value->as_text();
}

CommandError stdin_error(std::string_view description) {
  return CommandError::of(ErrorKind::Io, "standard input: " + std::string(description));
}

std::expected<std::vector<Json>, CommandError> read_params(const Shell& shell, const Arguments& arguments) {
  std::vector<Json> parameters;
  if (const Json* inline_params = argument(arguments, "params"); inline_params && inline_params->is_array())
    parameters = inline_params->as_array();
  const Json* file = argument(arguments, "params-file");
  if (!file || !file->is_text()) return parameters;
  // An empty 'params' array counts as not given, so it may stand beside 'params-file'.
  if (!parameters.empty()) return std::unexpected(invalid("give the values in 'params' or in 'params-file', not both."));
  const std::string& name = file->as_text();
  std::string body;
  if (name == "-") {
    if (shell.root)
      return std::unexpected(invalid(
          "this surface is confined to a directory with --root, and '-' reads the parameters from standard input, "
          "which such a surface does not have to itself. Write them with 'params', or name a file inside the root."));
    // When standard input carries requests, reading parameters from it would swallow them.
    if (!shell.stdin_is_callers) return std::unexpected(invalid(std::string(kStdinIsRequests)));
    std::expected<std::string, CommandError> read =
        read_params_text(stdin, [](std::string description) { return stdin_error(description); });
    if (!read) return std::unexpected(std::move(read.error()));
    body = std::move(*read);
  } else {
    std::expected<std::string, CommandError> path = confine_path(shell.root, name);
    if (!path) return std::unexpected(std::move(path.error()));
    // Names the file as the caller wrote it, not in its confined form.
    const auto io = [&](std::string description) {
      return CommandError::of(ErrorKind::Io, name + ": " + std::move(description));
    };
    // The file checked is the file read: opened once, beneath the root.
    VfsResult<int> fd = os::open_file(DbPath::from(*path), O_RDONLY, 0);
    if (!fd) return std::unexpected(io(fd.error().message));
    // Catches a file name that leads to standard input, which the test for "-" does not see. The
    // descriptor is not yet owned by a stream, so it is closed by hand.
    if (!shell.stdin_is_callers && is_standard_input(*fd)) {
      ::close(*fd);
      return std::unexpected(invalid(std::string(kStdinIsRequests)));
    }
    std::FILE* handle = ::fdopen(*fd, "rb");
    if (!handle) {
      ::close(*fd);
      return std::unexpected(io(std::strerror(errno)));
    }
    std::expected<std::string, CommandError> read = read_params_text(handle, io);
    // Also closes the descriptor, which fdopen handed to the stream. It comes before the result is
    // looked at, so a failed read releases it as well.
    std::fclose(handle);
    if (!read) return std::unexpected(std::move(read.error()));
    body = std::move(*read);
  }
  std::expected<Json, std::string> parsed = Json::parse(text::trim(body));
  if (!parsed) return std::unexpected(invalid("'params-file' is not JSON: " + parsed.error()));
  if (!parsed->is_array()) return std::unexpected(invalid("'params-file' has to hold a JSON array."));
  return std::move(parsed->as_array());
}

// Spells one parameter as text that can stand in a statement. Values without a spelling, such as
// NaN, an empty array or an object without a "blob" text, become an error.
std::expected<std::string, CommandError> param_literal(const Json& parameter) {
  switch (parameter.tag()) {
    case Json::Tag::Null: return std::string("NULL");
    case Json::Tag::Bool: return std::string(parameter.as_bool() ? "1" : "0");
    case Json::Tag::Int: return std::to_string(parameter.as_int());
    case Json::Tag::Real:
      if (!std::isfinite(parameter.as_real()))
        return std::unexpected(invalid("a parameter cannot be NaN or infinity: SQL has no spelling for either."));
      return debug_digits(parameter.as_real());
    case Json::Tag::Text: {
      const std::string& t = parameter.as_text();
      // A string already written as a blob literal is passed on unquoted and so becomes a blob:
      // "x'0aff'" has 7 characters, of which the 4 after x' are checked. even_hex lets nothing but
      // hex digits through unescaped, so "x''" and "x'zz'" remain ordinary text. The size test
      // keeps size - 3 from wrapping around.
      if (t.size() >= 3 && t.starts_with("x'") && t.back() == '\'' && even_hex(std::string_view(t).substr(2, t.size() - 3)))
        return t;
      return text::string_literal(t);
    }
    case Json::Tag::Array: {
      const Json::Array& elements = parameter.as_array();
      if (elements.empty())
        return std::unexpected(invalid("a parameter that is an array is a vector, so it needs at least one number."));
      std::string out = "x'";
      // Three characters for x and the two quotes, and eight hex digits for each float. [1, 2]
      // becomes x'0000803f00000040', which is 19 characters.
      out.reserve(3 + elements.size() * 8);
      for (const Json& element : elements) {
        double v = 0;
        if (element.is_int()) v = static_cast<double>(element.as_int());
        else if (element.is_real() && std::isfinite(element.as_real())) v = element.as_real();
        else
          return std::unexpected(
              invalid("a parameter that is an array is a vector, so every element has to be a finite number."));
        append_float_bytes(out, v);
      }
      out += '\'';
      return out;
    }
    case Json::Tag::Object: {
      const Json* blob = parameter.get("blob");
      if (blob && blob->is_text()) {
        if (!even_hex(blob->as_text()))
          return std::unexpected(invalid("the value of \"blob\" has to be an even number of hexadecimal digits."));
        return "x'" + blob->as_text() + "'";
      }
      return std::unexpected(invalid(
          "a parameter has to be a string, a number, a boolean, null, an array of numbers for a vector, or "
          "{\"blob\": \"<hex>\"} for bytes."));
    }
  }
  return std::string("NULL");
}

// Letting the engine evaluate the literal gives the value the type that the same literal has in a
// statement. A result without a row or column becomes NULL.
std::expected<Value, CommandError> param_value(Shell& shell, const Json& parameter) {
  std::expected<std::string, CommandError> literal = param_literal(parameter);
  if (!literal) return std::unexpected(std::move(literal.error()));
  std::expected<QueryRows, QueryFailure> rows = shell.query_rows("SELECT " + *literal);
  if (!rows) return std::unexpected(CommandError::from_db(rows.error().error));
  if (rows->rows.empty() || rows->rows[0].empty()) return Value::null();
  return std::move(rows->rows[0][0]);
}

std::expected<void, CommandError> open_command_database(Shell& shell, std::string_view path) {
  if (path == shell.opened_path) return {};
  std::expected<std::string, CommandError> resolved = confine_path(shell.root, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // A read-only front end opens read only, so it creates nothing.
  if (std::optional<std::string> failure = shell.open_replacing(*resolved, shell.command_read_only))
    return std::unexpected(CommandError::of(ErrorKind::Io, "could not open \"" + *resolved + "\": " + *failure));
  // Set after the open has succeeded, so a failed one does not record a database that is not open.
  // The confined form is stored, and the comparison at the top is made against it.
  shell.opened_path = *resolved;
  return {};
}

}  // namespace qv::cli
