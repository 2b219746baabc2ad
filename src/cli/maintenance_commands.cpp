// explain, checkpoint, integrity-check, analyze and stats.
#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/shell.h"
#include "cli/text.h"
#include "pool/pool.h"

namespace qv::cli {

// Runs the statement under the EXPLAIN QUERY PLAN prefix and returns the plan twice: as
// newline-joined text for people and as one-column rows for structured output. A missing sql
// argument or a failed query ends in an error before any output is built.
CommandResult handle_explain(Shell& shell, const Arguments& arguments) {
  std::expected<std::string, CommandError> sql = required_text(arguments, "sql");
  if (!sql) return std::unexpected(std::move(sql.error()));
  // The plan only: the statement itself is not run.
  constexpr std::string_view kPrefix = "EXPLAIN QUERY PLAN ";
  std::expected<QueryRows, QueryFailure> plan = shell.query_rows(std::string(kPrefix) + *sql);
  if (!plan) {
    // The offset counts the statement as the user wrote it, without the prefix.
    CommandError failure = CommandError::from_db(plan.error().error);
    // The prefix is 19 characters long, so an offset of 25 in the prefixed text becomes 6 in the
    // user's own. An offset inside the prefix becomes 0, because the unsigned subtraction would
    // otherwise wrap to a huge number.
    if (failure.offset)
      failure.offset = *failure.offset >= kPrefix.size() ? *failure.offset - static_cast<std::uint32_t>(kPrefix.size()) : 0;
    return std::unexpected(std::move(failure));
  }
  CommandOutput output = CommandOutput::make("explain", "");
  output.columns.push_back({"plan", "text"});
  for (const std::vector<Value>& row : plan->rows) {
    // The readable plan step is taken from the last column. Rows without text there are skipped,
    // so the total set below counts the kept lines and not the rows fetched.
    if (row.empty() || !row.back().is_text()) continue;
    const ByteSpan bytes = row.back().span();
    std::string line = text::lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!output.rows.empty()) output.text += '\n';
    output.text += line;
    // The line is moved into the row here, so it has to be appended to the text first.
    output.rows.push_back({Json::text(std::move(line))});
  }
  output.total = output.rows.size();
  return output;
}

CommandResult handle_checkpoint(Shell& shell, const Arguments&) {
  return run_statement(shell, "checkpoint", "PRAGMA wal_checkpoint", {}, 0);
}

CommandResult handle_integrity_check(Shell& shell, const Arguments&) {
  CommandResult output = run_statement(shell, "integrity-check", "PRAGMA integrity_check", {}, 0);
  if (!output) return output;
  std::vector<std::string> texts;
  for (const JsonRow& row : output->rows)
    for (const Json& value : row) texts.push_back(value.is_text() ? value.as_text() : value.debug());
  // This has to come before the loop below: with no texts, sound would stay true and an empty
  // answer would pass as a good one.
  if (texts.empty())
    return std::unexpected(CommandError::of(ErrorKind::Corrupt,
                                            "PRAGMA integrity_check returned no rows at all, so this database's "
                                            "soundness is unknown rather than confirmed"));
  bool sound = true;
  for (const std::string& t : texts) sound = sound && text::trim(t) == "ok";
  if (sound) return output;
  std::string message;
  // Several findings are joined in the order they were returned, so "a" and "b" give "a; b".
  for (std::size_t i = 0; i < texts.size(); ++i) message += (i > 0 ? "; " : "") + texts[i];
  return std::unexpected(CommandError::of(ErrorKind::Corrupt, std::move(message)));
}

CommandResult handle_analyze(Shell& shell, const Arguments& arguments) {
  std::string sql = "ANALYZE";
  // A table argument that is absent or not text leaves the bare ANALYZE, with no table named.
  if (const Json* table = argument(arguments, "table"); table && table->is_text())
    sql += " " + text::identifier(table->as_text());
  if (Result<void> done = shell.current_connection().connection().execute_batch(sql); !done)
    return std::unexpected(CommandError::from_db(done.error()));
  return CommandOutput::make("analyze", "ok. sqlite_stat1 is up to date.");
}

CommandResult handle_stats(Shell& shell, const Arguments&) {
  const pool::Pool& pool = shell.current_connection().database.engine().state().database().pool();
  const pool::PoolStats& counters = pool.stats();
  const std::uint64_t frames = pool.frame_total();
  const std::uint64_t page = pool.page_size();
  // The product saturates instead of overflowing: 1000 frames of 4096 bytes give 4096000, while a
  // product past 64 bits gives UINT64_MAX. A page size of 0 skips the division and gives 0.
  const std::uint64_t pool_bytes = page != 0 && frames > UINT64_MAX / page ? UINT64_MAX : frames * page;
  const std::string page_count = shell.query_text("PRAGMA page_count").value_or("");
  const std::string page_size = shell.query_text("PRAGMA page_size").value_or("");
  const std::string free_pages = shell.query_text("PRAGMA freelist_count").value_or("");
  std::string out = "pool bytes:      " + std::to_string(pool_bytes) + "\npage size:       " + page_size +
                    "\npage count:      " + page_count + "\nfree pages:      " + free_pages +
                    "\ncache hits:      " + std::to_string(counters.hits) +
                    "\ncache misses:    " + std::to_string(counters.misses);
  const auto number = [](const std::string& t) { return Json::integer(text::decimal(t).value_or(0)); };
  return CommandOutput::make("stats", std::move(out))
      .with_field("pool_bytes", Json::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(pool_bytes, INT64_MAX))))
      .with_field("page_size", number(page_size))
      .with_field("page_count", number(page_count))
      .with_field("free_pages", number(free_pages))
      .with_field("cache_hits", Json::integer(static_cast<std::int64_t>(counters.hits)))
      .with_field("cache_misses", Json::integer(static_cast<std::int64_t>(counters.misses)));
}

}  // namespace qv::cli
