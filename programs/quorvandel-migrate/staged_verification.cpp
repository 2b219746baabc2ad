/*
 * Checks a staged database file against the loaded source and journals the verdicts in the
 * manifest. verify_staged runs structure_check first, then opens the file twice through
 * reopen_staged and passes each target to verify_tables; the first round is recorded check by
 * check, the second is folded into one "reopen" check. A failed check is an ordinary entry in the
 * returned list and does not stop the run. Only a reopen that fails or a manifest line that cannot
 * be appended ends it with an error message.
 */
#include "staged_verification.h"

#include <algorithm>
#include <system_error>

#include "base/utf8.h"
#include "index_schema.h"
#include "remote/errors.h"
#include "unsigned_decimal.h"
#include "white_space.h"

namespace qv::migrate_program {

namespace {

std::string message_of(const DbError& error) { return std::string(error.message()); }

// How a value that came back in place of an answer looks in a message.
std::string debug_value(const Value& value) {
  // Null, integer, real and text are tested in turn, so what reaches the last line is a blob; only
  // its size is shown, while text is repaired to valid UTF-8 first.
  if (value.is_null()) return "NULL";
  if (value.is_integer()) return "integer " + std::to_string(value.as_integer());
  if (value.is_real()) return "real " + std::to_string(value.as_real());
  if (value.is_text()) return "text \"" + utf8::repair(value.bytes().view()) + "\"";
  return "a blob of " + std::to_string(value.span().size()) + " bytes";
}

Result<connect::Database> open_staged(const std::filesystem::path& staging, bool read_only) {
  engine::OpenOptions options;
  options.read_only = read_only;
  return connect::Database::open(staging.string(), options);
}

// Every failure in here, even a file that does not open, becomes a failed "structure.integrity"
// check, so the caller has a verdict to journal in each case. The database and its connection end
// with the function, before verify_staged opens the file again.
Check structure_check(const std::filesystem::path& staging) {
  const std::string name = "structure.integrity";
  auto database = open_staged(staging, false);
  if (!database) return remote::failed_check(name, "cannot reopen the staged file: " + message_of(database.error()));
  auto connection = database->connect(1);
  {
    // The inner scope ends this statement before the count queries use the same connection.
    auto statement = connection.prepare("PRAGMA integrity_check");
    if (!statement) return remote::failed_check(name, "a tree is not intact: " + message_of(statement.error()));
    std::vector<std::string> found;
    while (true) {
      auto row = statement->step();
      if (!row) return remote::failed_check(name, "a tree is not intact: " + message_of(row.error()));
      if (!*row) break;
      auto value = statement->column(0);
      if (value && value->is_text()) found.push_back(utf8::repair(value->bytes().view()));
    }
    if (found != std::vector<std::string>{"ok"}) {
      std::string joined;
      for (const auto& text : found) joined += (joined.empty() ? "" : "; ") + text;
      return remote::failed_check(name, "a tree is not intact: " + joined);
    }
  }
  // These counts only go into the message, as proof that rows can be read; comparing them with the
  // source is left to verify_tables.
  auto chunks = count_rows(connection, "SELECT count(*) FROM chunk");
  auto indexed = count_rows(connection, "SELECT count(*) FROM chunk_search_content");
  if (!chunks) return remote::failed_check(name, chunks.error());
  if (!indexed) return remote::failed_check(name, indexed.error());
  return remote::passed_check(name, "every tree walks in key order; a fresh open reads " + std::to_string(*chunks) +
                                        " rows out of chunk" + std::string(kChunkCountGap) + "and " +
                                        std::to_string(*indexed) + " out of the search index's own storage");
}

// Gives, for example, "counts.chunk ok 12 rows | tombstone fail ..."; with failed_only the first
// part is left out and no separator remains. No matching check gives an empty string.
std::string check_list(const std::vector<Check>& checks, bool failed_only) {
  std::string out;
  for (const auto& check : checks) {
    if (failed_only && check.passed) continue;
    if (!out.empty()) out += " | ";
    out += check.name + (check.passed ? " ok " : " fail ") + check.detail;
  }
  return out;
}

// What the file holds, for the message of a reopen that failed.
std::string file_description(const std::filesystem::path& staging) {
  std::error_code error;
  // The error_code form keeps a missing file from throwing, so it is described as "no file (...)"
  // and the text goes on from there.
  const auto size = std::filesystem::file_size(staging, error);
  std::string text = error ? "no file (" + error.message() + ")" : std::to_string(size) + " bytes";
  // Opened read only, unlike the opens for checking. Each failure from here on still returns the
  // text gathered so far, since this description is itself part of an error message.
  auto database = open_staged(staging, true);
  if (!database) return text + " and cannot be opened read only: " + message_of(database.error());
  auto connection = database->connect(1);
  auto statement = connection.prepare("SELECT name FROM sqlite_schema ORDER BY name");
  if (!statement) return text + " and its catalog cannot be listed: " + message_of(statement.error());
  std::vector<std::string> names;
  while (true) {
    auto row = statement->step();
    if (!row) return text + " and its catalog cannot be listed: " + message_of(row.error());
    if (!*row) break;
    auto value = statement->column(0);
    if (!value) return text + " and its catalog cannot be listed: " + message_of(value.error());
    names.push_back(value->is_text() ? utf8::repair(value->bytes().view()) : debug_value(*value));
  }
  // Sorted once more as plain strings, after repair and debug_value may have changed some names
  // from what the query ordered.
  std::ranges::sort(names);
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return text + " and names " + std::to_string(names.size()) + " objects: " + joined;
}

// The stored width and whether the facet list names `live`.
Result<ReopenedTarget> read_target(connect::Database database) {
  auto connection = database.connect(1);
  const std::string table(kSearchTable);
  // The target keeps its own copy of the database handle, through which later checks make their
  // connections. Width 0 and live false stand until the two reads below replace them.
  ReopenedTarget target{database, table, 0, false};
  {
    auto statement = connection.prepare("SELECT v FROM " + table + "_config WHERE k = 'dims'");
    if (!statement) return fail(config_read_error(table, "dims", std::move(statement.error())));
    QV_TRY(bool row, statement->step());
    // A missing dims row is an error, whereas a missing facets row below just leaves live false.
    if (!row) return fail(DbError::with_text(code::kError, table + " is not a quorvandel_search table"));
    QV_TRY(Value dims, statement->column(0));
    // The width may be stored as an integer or as text: 384 and " 384 " both give 384. Text that
    // does not parse gives 0, and so does a value of another type.
    if (dims.is_integer()) {
      target.dims = static_cast<std::uint64_t>(dims.as_integer());
    } else if (dims.is_text()) {
      const std::string text = utf8::repair(dims.bytes().view());
      target.dims = unsigned_decimal(trim_white_space(text)).value_or(0);
    }
  }
  {
    auto statement = connection.prepare("SELECT v FROM " + table + "_config WHERE k = 'facets'");
    if (!statement) return fail(config_read_error(table, "facets", std::move(statement.error())));
    QV_TRY(bool row, statement->step());
    if (row) {
      QV_TRY(Value facets, statement->column(0));
      if (facets.is_text()) target.live = facets_include_live(utf8::repair(facets.bytes().view()));
    }
  }
  return target;
}

}  // namespace

std::expected<ReopenedTarget, std::string> reopen_staged(const std::filesystem::path& staging,
                                                         std::string_view label,
                                                         const std::vector<Check>& established) {
  std::string failure;
  {
    // This scope drops the failed handle before file_description opens the same file for the
    // message.
    auto database = open_staged(staging, false);
    if (database) {
      auto target = read_target(std::move(*database));
      if (target) return std::move(*target);
      // The detail text is preferred, and the shorter message is used only when there is none.
      failure = std::string(target.error().detail().empty() ? target.error().message() : target.error().detail());
    } else {
      failure = message_of(database.error());
    }
  }
  std::string text = "cannot reopen the staged database on " + std::string(label) + ": " + failure +
                     "; the file holds " + file_description(staging);
  if (!established.empty()) text += "; established before it: " + check_list(established, false);
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> record_check(Manifest& manifest, std::vector<Check>& checks, Check check) {
  // The line is written before the check is moved into the list. If the append fails the list
  // stays as it was, so it never holds a check whose journal line failed.
  if (auto line = manifest.append("verify", check.name + (check.passed ? " ok " : " fail ") + check.detail); !line) {
    return line;
  }
  checks.push_back(std::move(check));
  return {};
}

// Reads just the first column of the first row. Each error starts with the query text, and a count
// of 0 is a normal answer, distinct from "answered no row".
std::expected<std::int64_t, std::string> count_rows(connect::Connection& connection, std::string_view sql) {
  auto failure = [&](const DbError& error) { return std::unexpected(std::string(sql) + ": " + message_of(error)); };
  auto statement = connection.prepare(sql);
  if (!statement) return failure(statement.error());
  auto row = statement->step();
  if (!row) return failure(row.error());
  if (!*row) return std::unexpected(std::string(sql) + " answered no row");
  auto first = statement->column(0);
  if (!first) return failure(first.error());
  if (first->is_integer()) return first->as_integer();
  return std::unexpected(std::string(sql) + " answered " + debug_value(*first));
}

std::expected<std::vector<Check>, std::string> verify_staged(const std::filesystem::path& staging,
                                                             const retrieval::index::Index& source,
                                                             Manifest& manifest) {
  std::vector<Check> recorded;
  if (auto kept = record_check(manifest, recorded, structure_check(staging)); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  std::vector<Check> first;
  {
    // The target lives only in this block, so the first open is over before its verdicts are
    // journalled and before the second open begins. The checks recorded so far go along to be
    // quoted if the reopen fails.
    auto target = reopen_staged(staging, "the first reopen", recorded);
    if (!target) return std::unexpected(std::move(target.error()));
    first = verify_tables(source, *target);
  }
  for (auto& check : first) {
    if (auto kept = record_check(manifest, recorded, std::move(check)); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
  }
  std::vector<Check> second;
  {
    auto target = reopen_staged(staging, "the second reopen", recorded);
    if (!target) return std::unexpected(std::move(target.error()));
    second = verify_tables(source, *target);
  }
  // The second round is judged on its own results, not compared with the first: a check that fails
  // both times appears under its own name and again in the detail of "reopen".
  const bool all = std::ranges::all_of(second, [](const Check& check) { return check.passed; });
  Check reopen = all ? remote::passed_check("reopen", std::to_string(second.size()) + " checks pass again on a fresh open")
                     : remote::failed_check("reopen", check_list(second, true));
  if (auto kept = record_check(manifest, recorded, std::move(reopen)); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return recorded;
}

}  // namespace qv::migrate_program
