/*
 * Fills a table's vector column with embeddings of its text column. run_embed settles the
 * arguments, probes the table, counts the waiting rows and gathers sessions from the pool or opens
 * them. Then it loops: read_page selects rows past the last rowid, embed_page computes their
 * vectors, and write_page stores them and adds to the shared Counters. A failure inside the loop
 * is held until the sessions are back in the pool. Pages committed before it stay, so a later run
 * without the all flag picks up the rows that are still NULL.
 */
#include "cli/bulk_embed/run_embed.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <tuple>
#include <cstdio>
#include <limits>

#include "base/utf8.h"
#include "cli/arguments.h"
#include "cli/bulk_embed/session_pool.h"
#include "cli/json.h"
#include "cli/setup/setup_reports.h"
#include "cli/shell.h"
#include "models/error.h"
#include "models/install/install.h"
#include "models/model/manifest.h"

namespace qv::cli::bulk_embed {

namespace {

namespace install = models::install;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kModelName = "nomic-embed-text-v1.5";
// Caps the rowids listed in the report; the truncated counter goes on counting past it.
constexpr std::size_t kListedCuts = 20;

// Gives bad arguments, a missing model and embedding failures the same kind of error as the setup
// commands; database failures go through CommandError::from_db instead.
CommandError refusal(std::string message) { return setup::install_error(std::move(message)); }

// Makes a caller's name usable as an SQL identifier by doubling each quote inside it: a"b becomes
// "a""b". Without the doubling, a quote in the name would end the identifier early and the rest
// would be read as SQL.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Compares before adding, because the unsigned sum would wrap to a small number. With b = 5 and a
// one below the maximum, a is greater than max - 5, so the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Turns a cell of any storage class into the text to embed. Numbers become their decimal text, and
// a blob's bytes are read as if they were text. NULL and zero-length cells give nullopt, which
// keeps the row out of the embedding and makes write_page count it as skipped.
std::optional<std::string> text_of_cell(const Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_integer()) return std::to_string(value.as_integer());
  if (value.is_real()) return shortest_positional(value.as_real());
  std::string bytes;
  if (value.is_text()) {
    const auto utf8 = value.as_text().utf8_bytes();
    bytes.assign(reinterpret_cast<const char*>(utf8.span().data()), utf8.size());
  } else {
    bytes.assign(reinterpret_cast<const char*>(value.bytes().data()), value.bytes().size());
  }
  if (bytes.empty()) return std::nullopt;
  // A blob can hold any bytes, so they are repaired to valid UTF-8 before the text goes on to the
  // embedder.
  return utf8::repair(bytes);
}

// Checks the arguments in a fixed order and stops at the first bad one, before the database or the
// model is touched. For the device and the threads, a usable argument wins over the configured
// value.
std::expected<EmbedOptions, CommandError> settle(const Arguments& arguments) {
  EmbedOptions options;
  std::string device_text;
  if (const Json* device = argument(arguments, "device"); device != nullptr && device->is_text()) {
    auto parsed = install::parse_device(device->as_text());
    if (!parsed) return std::unexpected(refusal(parsed.error()));
    device_text = *parsed;
  } else {
    device_text = install::configured_device().device;
  }
  auto device = models::embed_onnx::Device::parse(device_text);
  if (!device) return std::unexpected(refusal(models::text_of(device.error())));
  options.device = *device;
  const Json* threads = argument(arguments, "threads");
  // A threads argument that is absent or not a whole number falls through to the configured value.
  // A whole number is turned back into text because parse_threads takes text and decides which
  // numbers are accepted.
  if (const std::optional<std::int64_t> whole = threads != nullptr ? whole_number(*threads) : std::nullopt) {
    auto parsed = install::parse_threads(std::to_string(*whole));
    if (!parsed) return std::unexpected(refusal(parsed.error()));
    options.threads = *parsed;
  } else {
    options.threads = install::configured_threads().threads;
  }
  // The three names have no default, so a missing one ends the command with the error of
  // required_text.
  for (auto [name, slot] : {std::pair{"table", &options.table}, {"text", &options.text}, {"vector", &options.vector}}) {
    auto value = required_text(arguments, name);
    if (!value) return std::unexpected(value.error());
    *slot = std::move(*value);
  }
  // The prefix is put directly in front of each text with no separator, so any blank wanted
  // between them has to be part of it. A value that is not text leaves it empty.
  if (const Json* prefix = argument(arguments, "prefix"); prefix != nullptr && prefix->is_text()) {
    options.prefix = prefix->as_text();
  }
  for (auto [name, slot, fallback] : {std::tuple{"sessions", &options.sessions, std::int64_t{1}},
                                      {"commit-every", &options.commit_every, std::int64_t{1024}},
                                      {"batch-size", &options.batch_size, std::int64_t{16}}}) {
    auto value = count_option(arguments, name, fallback);
    if (!value) return std::unexpected(value.error());
    *slot = *value;
  }
  options.all = all_flag(arguments);
  return options;
}

// Running totals over all pages of one run. A truncated row is also counted as embedded, so
// embedded plus skipped is the number of rows handled.
struct Counters {
  std::uint64_t embedded = 0, skipped = 0, truncated = 0;
  std::vector<std::int64_t> cut_rowids;
};

// Reads the page of rows after `last`.
Result<std::vector<PageRow>> read_page(connect::Connection& connection, const EmbedOptions& options,
                                       const std::string& condition, std::int64_t last) {
  // The rowid bound is what moves the run forward. Rows without text keep a NULL vector and still
  // meet the condition, so without the bound the same rows would be selected again and the loop
  // would not end. ORDER BY makes the last row of the page the highest rowid, which the caller
  // passes back as `last`.
  QV_TRY(connect::Statement select,
         connection.prepare("SELECT rowid, " + quoted(options.text) + " FROM " + quoted(options.table) + " WHERE " +
                            condition + " AND rowid > ?1 ORDER BY rowid LIMIT " + std::to_string(options.commit_every)));
  QV_TRY_VOID(select.bind(1, Value::integer(last)));
  std::vector<PageRow> page;
  for (;;) {
    QV_TRY(const bool row, select.step());
    if (!row) break;
    QV_TRY(const Value rowid, select.column(0));
    // A rowid that is not an integer could serve neither as the next bound nor as the target of
    // the UPDATE.
    if (!rowid.is_integer()) continue;
    QV_TRY(const Value text, select.column(1));
    page.push_back({rowid.as_integer(), text_of_cell(text)});
  }
  return page;
}

// Writes the page's vectors in one transaction.
Result<void> write_page(connect::Connection& connection, const EmbedOptions& options, const std::vector<PageRow>& page,
                        const std::vector<std::optional<RowResult>>& results, std::uint64_t token_limit,
                        Counters& counters) {
  // An early return from here on leaves before the commit, so the vectors of a page are stored
  // together or not at all. The inner block ends the update statement before the transaction is
  // moved into commit.
  QV_TRY(connect::Transaction transaction, connection.begin());
  {
    QV_TRY(connect::Statement update, transaction.prepare("UPDATE " + quoted(options.table) + " SET " +
                                                          quoted(options.vector) + " = ?1 WHERE rowid = ?2"));
    for (std::size_t i = 0; i < page.size(); ++i) {
      // No result means the row had no text to embed; its vector column is left as it was, even
      // under the all flag.
      if (!results[i]) {
        counters.skipped = saturating_add(counters.skipped, 1);
        continue;
      }
      const std::vector<float>& vector = results[i]->vector;
      // The blob holds four bytes for each float, lowest byte first, whatever the byte order of
      // the machine. 1.0 has the bits 0x3F800000 and is stored as 00 00 80 3F. Readers of the
      // column depend on this layout.
      ByteVec blob(vector.size() * 4);
      for (std::size_t k = 0; k < vector.size(); ++k) {
        std::uint32_t bits = 0;
        // memcpy reads the bit pattern of the float; a cast would convert its value, and reading
        // through a pointer of another type is undefined.
        std::memcpy(&bits, &vector[k], 4);
        for (int b = 0; b < 4; ++b) blob[k * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
      }
      QV_TRY(Bytes owned, Bytes::owned(ByteSpan(blob)));
      QV_TRY_VOID(update.bind(1, Value::blob_bytes(std::move(owned))));
      QV_TRY_VOID(update.bind(2, Value::integer(page[i].rowid)));
      QV_TRY_VOID(update.step());
      // One prepared statement serves the whole page, so it is reset before the next row binds its
      // values.
      update.reset();
      counters.embedded = saturating_add(counters.embedded, 1);
      // A count equal to the limit still fits: with a limit of 100, a text of 100 tokens is whole
      // and one of 101 is reported as cut. The row keeps its vector either way.
      if (results[i]->tokens > token_limit) {
        counters.truncated = saturating_add(counters.truncated, 1);
        if (counters.cut_rowids.size() < kListedCuts) counters.cut_rowids.push_back(page[i].rowid);
      }
    }
  }
  return std::move(transaction).commit();
}

}  // namespace

std::expected<std::int64_t, CommandError> count_option(const Arguments& arguments, std::string_view name,
                                                       std::int64_t fallback) {
  const Json* value = argument(arguments, name);
  if (value == nullptr) return fallback;
  const std::optional<std::int64_t> whole = whole_number(*value);
  if (!whole) return fallback;
  // The floor of 1 is relied on later. Zero sessions would leave sessions.front() without an
  // element, a page size of 0 would end the run at once, and a negative value would turn huge when
  // cast to unsigned.
  if (*whole < 1) {
    return std::unexpected(refusal("embed: " + std::string(name) + " must be a whole number of at least 1, not " +
                                   std::to_string(*whole)));
  }
  return *whole;
}

// Needs a JSON true; the number 1 or the text "true" leaves the flag off.
bool all_flag(const Arguments& arguments) {
  const Json* value = argument(arguments, "all");
  return value != nullptr && value->is_bool() && value->as_bool();
}

// The constant 1 is true for each row and keeps the SQL around it valid, since read_page appends
// AND to the condition. The count and the pages use the same condition, so the progress total
// matches the rows selected.
std::string pending_condition(const EmbedOptions& options) {
  return options.all ? "1" : quoted(options.vector) + " IS NULL";
}

CommandResult run_embed(Shell& shell, const Arguments& arguments) {
  auto settled = settle(arguments);
  if (!settled) return std::unexpected(settled.error());
  const EmbedOptions& options = *settled;
  connect::Connection connection = shell.current_connection().connection();
  const auto engine_error = [](const DbError& e) { return CommandError::from_db(e); };
  // LIMIT 0 compiles the query without reading rows, so a missing table is reported as a database
  // error before the slow loading of sessions starts.
  if (auto probe = connection.query("SELECT rowid, " + quoted(options.text) + ", " + quoted(options.vector) +
                                    " FROM " + quoted(options.table) + " LIMIT 0");
      !probe) {
    return std::unexpected(engine_error(probe.error()));
  }
  const std::string condition = pending_condition(options);
  std::uint64_t total = 0;
  {
    // The total is used just for the progress line, so an unusable count leaves it at 0 and does
    // not stop the run. The block drops the statement before any page is written.
    auto counted = connection.prepare("SELECT count(*) FROM " + quoted(options.table) + " WHERE " + condition);
    if (!counted) return std::unexpected(engine_error(counted.error()));
    auto row = counted->step();
    if (!row) return std::unexpected(engine_error(row.error()));
    if (*row) {
      auto value = counted->column(0);
      if (value && value->is_integer() && value->as_integer() >= 0) total = static_cast<std::uint64_t>(value->as_integer());
    }
  }
  const Clock::time_point load_start = Clock::now();
  const std::optional<DbPath> model_dir = install::model_dir(kModelName);
  if (!model_dir) {
    return std::unexpected(refusal("embed: no embedding model is installed. Run `quorvandel setup-embeddings all` to "
                                   "download nomic-embed-text-v1.5 and the ONNX Runtime it needs"));
  }
  // A manifest that cannot be read falls back to the built-in one for this model.
  const models::model::ModelManifest manifest =
      models::model::ModelManifest::read(*model_dir).value_or(models::model::ModelManifest::nomic_v1_5());
  models::embed_onnx::OnnxOptions session_options = models::embed_onnx::OnnxOptions::for_model(manifest);
  session_options.max_batch = static_cast<std::uint64_t>(options.batch_size);
  session_options.device = options.device;
  session_options.threads = options.threads;
  // The key holds the settings that are fixed when a session is opened. The number of sessions is
  // not part of it, because sessions are pooled one by one.
  const std::string key =
      session_key(options.device, options.threads, static_cast<std::uint64_t>(options.batch_size));
  const auto wanted = static_cast<std::size_t>(options.sessions);
  // Kept sessions are used first and the shortfall is opened: with 3 wanted and 2 kept, one is
  // opened.
  std::vector<Session> sessions = SessionPool::take(key, wanted);
  while (sessions.size() < wanted) {
    auto opened = open_session(*model_dir, manifest, session_options);
    if (!opened) return std::unexpected(refusal("embed: " + models::text_of(opened.error())));
    sessions.push_back(std::move(*opened));
  }
  const double load_seconds = seconds_since(load_start);
  // The sessions share one set of options, so the first one's limit holds for all of them.
  const std::uint64_t token_limit = sessions.front()->options().max_tokens;
  const Clock::time_point run_start = Clock::now();
  // Descriptor 2 is standard error. Progress goes there only when it is a terminal, so redirected
  // output stays free of it.
  const bool terminal = ::isatty(2) == 1;
  Counters counters;
  std::optional<CommandError> failure;
  // Rowids can be negative, so starting at 0 would pass over such rows.
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    auto page = read_page(connection, options, condition, last);
    if (!page) {
      failure = engine_error(page.error());
      break;
    }
    if (page->empty()) break;
    last = page->back().rowid;
    auto results = embed_page(sessions, *page, options.prefix);
    if (!results) {
      failure = refusal(results.error());
      break;
    }
    if (auto written = write_page(connection, options, *page, *results, token_limit, counters); !written) {
      failure = engine_error(written.error());
      break;
    }
    if (terminal) {
      // The floor of a millisecond avoids a division by zero on a very fast first page.
      const double rate = static_cast<double>(counters.embedded) / std::max(seconds_since(run_start), 0.001);
      const std::string line = "embed: " + std::to_string(saturating_add(counters.embedded, counters.skipped)) +
                               " of " + std::to_string(total) + " rows, " + fixed(rate, 0) + " rows a second\n";
      (void)!::write(2, line.data(), line.size());
    }
  }
  // Reached after success and after a failure in the loop alike, so loaded sessions are kept for
  // the next run with the same key.
  SessionPool::give_back(key, std::move(sessions));
  if (failure) return std::unexpected(std::move(*failure));
  const double seconds = seconds_since(run_start);
  const double rate = static_cast<double>(counters.embedded) / std::max(seconds, 0.001);
  std::string text = "embedded " + std::to_string(counters.embedded) + " rows in " + fixed(seconds, 1) + " s, " +
                     fixed(rate, 0) + " rows a second, on " + options.device.label() + " with " +
                     std::to_string(options.sessions) + " session" + (options.sessions == 1 ? "" : "s") + ". " +
                     std::to_string(counters.skipped) + " skipped because the text was NULL or empty. " +
                     std::to_string(counters.truncated) + " cut at the model's token limit";
  Json::Array cut;
  if (!counters.cut_rowids.empty()) {
    text += ". First cut rowids: ";
    for (std::size_t i = 0; i < counters.cut_rowids.size(); ++i) {
      text += (i == 0 ? "" : ", ") + std::to_string(counters.cut_rowids[i]);
    }
  }
  for (const std::int64_t rowid : counters.cut_rowids) cut.push_back(Json::integer(rowid));
  // Counters are unsigned and JSON integers are signed, so a count is capped at the signed maximum
  // before the cast, which could otherwise turn it negative.
  const auto as_int = [](std::uint64_t v) {
    return Json::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max())));
  };
  CommandOutput output = CommandOutput::make("embed", std::move(text))
                             .with_field("embedded", as_int(counters.embedded))
                             .with_field("skipped", as_int(counters.skipped))
                             .with_field("truncated", as_int(counters.truncated))
                             .with_field("truncated_rowids", Json::array(std::move(cut)))
                             .with_field("seconds", Json::real(seconds))
                             .with_field("rows_per_second", Json::real(rate))
                             .with_field("load_seconds", Json::real(load_seconds))
                             .with_field("device", Json::text(options.device.label()))
                             .with_field("sessions", Json::integer(options.sessions));
  output.changes = static_cast<std::int64_t>(std::min<std::uint64_t>(counters.embedded, std::numeric_limits<std::int64_t>::max()));
  return output;
}

}  // namespace qv::cli::bulk_embed
