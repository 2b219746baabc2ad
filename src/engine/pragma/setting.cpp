// The setting pragmas: flags, values, reports and actions recognised by name.
#include <algorithm>
#include <array>

#include "engine/errors.h"
#include "engine/outcomes.h"
#include "engine/pragma/pragma.h"
#include "engine/pragma/tables.h"
#include "engine/pragma/versions.h"
#include "engine/rekey/rekey.h"
#include "pool/journal.h"
#include "sql/declaration/declare.h"

namespace qv::engine::pragma {
namespace {

namespace declare = sql::declare;

// Names are matched exactly as written here, in lower case. setting_columns and setting_pragma
// both test this table first, so a branch for a name that is missing from it can never run.
constexpr std::array<std::string_view, 37> kSettingNames = {
    "key", "rekey", "encryption", "encoding", "page_size", "page_count", "cache_size", "default_cache_size",
    "query_only", "temp_store", "auto_vacuum", "synchronous", "busy_timeout", "data_version", "foreign_keys",
    "journal_mode", "locking_mode", "user_version", "shrink_memory", "secure_delete", "analysis_limit",
    "application_id", "freelist_count", "max_page_count", "schema_version", "trusted_schema", "wal_checkpoint",
    "automatic_index", "writable_schema", "defer_foreign_keys", "incremental_vacuum", "legacy_alter_table",
    "recursive_triggers", "case_sensitive_like", "temp_store_directory", "data_store_directory",
    "ignore_check_constraints",
};

// The setting forms that answer a row under the pragma's own name.
constexpr std::array<std::string_view, 10> kAnsweringSetters = {
    "analysis_limit", "max_page_count", "secure_delete", "locking_mode", "encoding",
    "journal_mode",   "page_count",     "schema_version", "freelist_count", "data_version",
};

// Checked by set_cache_size before the pool is asked to grow. With 4096-byte pages the limit is
// 1024 MiB of page memory.
constexpr std::int64_t kMaxFrames = 262144;
constexpr std::int64_t kMaxPageCount = 4294967294;

bool is_setting_name(std::string_view name) {
  return std::find(kSettingNames.begin(), kSettingNames.end(), name) != kSettingNames.end();
}

// Narrows the view from both ends, then folds what is left, so that callers can compare with
// lower-case words: " FULL\n" becomes "full". Text made only of blanks comes out empty.
std::string trimmed_lower(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return sql::fold_name(text);
}

std::optional<Outcome> none() { return std::optional<Outcome>(Outcome{}); }

// A flag of the settings: set from the argument; on a change the plan cache
// empties when the flag shapes compiled statements.
std::optional<Outcome> set_flag(DatabaseState& db, bool& field, const PragmaArgument& argument, bool shapes_plans) {
  const bool value = declare::argument_boolean(argument);
  if (value != field && shapes_plans) db.plans().clear();
  field = value;
  return none();
}

// Only the first character of a number counts, so "2x" gives 2 and "10" gives 1. The words match
// in any case, and any other text gives 0. Nothing is trimmed: " 1" gives 0 as well.
std::int64_t temp_store_of(std::string_view text) {
  if (text.empty()) return 0;
  if (text[0] == '0' || text[0] == '1' || text[0] == '2') return text[0] - '0';
  if (sql::equals_ignoring_case(text, "file")) return 1;
  if (sql::equals_ignoring_case(text, "memory")) return 2;
  return 0;
}

// A positive argument counts frames and a negative one counts KiB. With 4096-byte pages, -2000
// asks for 2000 * 1024 / 4096 = 500 frames. Zero, or a negative size smaller than one page, asks
// for a single frame.
Result<std::optional<Outcome>> set_cache_size(DatabaseState& db, const PragmaArgument& argument) {
  // At least 1, because the page size is a divisor below.
  const std::int64_t page = std::max<std::int64_t>(static_cast<std::int64_t>(db.database().page_size()), 1);
  std::int64_t n = declare::argument_integer(argument);
  // A number outside 32 bits counts as 0, and so asks for one frame. The range check also keeps n
  // * 1024 below from overflowing.
  if (n < INT32_MIN || n > INT32_MAX) n = 0;
  std::int64_t frames = n >= 1 ? n : n == 0 ? 1 : std::max<std::int64_t>(-((n * 1024) / page), 1);
  // The request is refused before the pool or the setting is touched, so the old cache size stays
  // in force. With 4096-byte pages, 300000 frames would be reported as 1171 MiB.
  if (frames > kMaxFrames) {
    const std::int64_t mib = frames > INT64_MAX / page ? INT64_MAX / 1048576 : frames * page / 1048576;
    return fail(DbError::with_text(
        code::kTooBig, "PRAGMA cache_size asks for " + std::to_string(frames) + " pool frames, past the " +
                           std::to_string(kMaxFrames) +
                           " this build allows. A frame costs a page of memory plus its latch, so the request "
                           "would have been about " +
                           std::to_string(mib) + " MiB."));
  }
  pool::Pool& pool = db.database().pool();
  // The pool is only ever grown here. A smaller request leaves the frames allocated and lowers
  // just the budget.
  if (static_cast<std::uint64_t>(frames) > pool.frame_total())
    QV_TRY_VOID(pool.grow_frames(static_cast<std::uint64_t>(frames)));
  // Read again after growing, because the pool may still hold fewer frames than were asked for.
  const std::uint64_t total = pool.frame_total();
  pool.set_budget(std::min<std::uint64_t>(static_cast<std::uint64_t>(frames), total));
  // The number is kept as the user gave it, sign included, so that reading cache_size returns the
  // same number. If the pool fell short, what it really holds is stored in the same unit: 400
  // frames of 4096 bytes become 400 for a positive request and -1600 for a negative one.
  std::int64_t stored = n;
  if (total < static_cast<std::uint64_t>(frames))
    stored = n > 0 ? static_cast<std::int64_t>(total) : -static_cast<std::int64_t>(total * page / 1024);
  db.settings().cache_size = stored;
  return none();
}

// Takes a digit or its word, in any case and with blanks around it. Any other argument is ignored
// without an error, as is a change that comes too late. Tables whose folded name starts with
// "sqlite_" do not count as the user's own.
Result<std::optional<Outcome>> set_auto_vacuum(DatabaseState& db, const PragmaArgument& argument, Prefix prefix) {
  const std::string text = trimmed_lower(declare::argument_text(argument));
  std::optional<std::uint8_t> mode;
  if (text == "0" || text == "none") mode = 0;
  else if (text == "1" || text == "full") mode = 1;
  else if (text == "2" || text == "incremental") mode = 2;
  if (!mode) return none();
  const std::uint64_t slot = prefix.value_or(0);
  // The mode changes only while the database holds no table of its own.
  for (const sql::TableInfo* table : pragma_tables(db))
    if ((slot == 0 || table->database == slot) && !table->folded.starts_with("sqlite_")) return none();
  QV_TRY(pool::Database * store, pragma_database(db, prefix));
  (void)store;
  db.settings().auto_vacuum = *mode;
  set_header_value(db, HeaderField::AutoVacuum, *mode);
  return none();
}

Result<std::optional<Outcome>> set_synchronous(DatabaseState& db, const PragmaArgument& argument) {
  if (db.in_explicit_batch())
    return fail(misuse_error("Safety level may not be changed inside a transaction"));
  const std::uint8_t level = declare::sqlite_safety_level(declare::argument_text(argument), false, 1);
  // Only the low three bits matter, and 7 counts as 0. Levels from 2 to 6 all run with the Full
  // policy but keep their own number in setting_values, so that effective_synchronous can answer 3
  // after a 3 was set.
  const std::uint8_t l = level & 7;
  const std::int64_t stored = l == 7 ? 0 : l;
  const wal::Synchronous policy = stored == 0 ? wal::Synchronous::Off
                                  : stored == 1 ? wal::Synchronous::Normal
                                                : wal::Synchronous::Full;
  db.settings().setting_values.insert_or_assign("synchronous", stored);
  db.storage().set_synchronous(policy);
  return none();
}

// No switch is ever carried out. An unknown word, the mode already in use, or Off under the
// defensive setting answers the current mode, so the caller sees from the row that nothing
// changed. Any other known mode fails.
Result<std::optional<Outcome>> journal_mode(DatabaseState& db, const PragmaArgument& argument) {
  const std::string current(journal_mode_name(db));
  if (!has_argument(argument)) return std::optional<Outcome>(outcomes::text_row("journal_mode", current));
  const std::string text = trimmed_lower(declare::argument_text(argument));
  const std::optional<pool::JournalMode> mode = pool::journal_mode::named(text);
  if (!mode || (*mode == pool::JournalMode::Off && db.settings().defensive) ||
      pool::journal_mode::name(*mode) == current)
    return std::optional<Outcome>(outcomes::text_row("journal_mode", current));
  return fail(with_feature("switching the journal mode"));
}

Result<std::optional<Outcome>> incremental_vacuum(DatabaseState& db, const PragmaArgument& argument,
                                                  Prefix prefix) {
  if (prefix && *prefix != 0) return fail(with_feature("PRAGMA incremental_vacuum of a database other than main"));
  if (db.database().meta().auto_vacuum != 2) return none();
  const std::uint64_t free = db.database().free_pages();
  // Without this test an argument of 0 would rebuild a database that has no free page at all.
  if (free == 0) return none();
  // Pages are not moved one by one here: once that many pages are free (an
  // argument below 1 counting as 0), the whole database is rebuilt; without
  // an argument nothing runs.
  const std::int64_t limit =
      has_argument(argument) ? std::max<std::int64_t>(declare::argument_integer(argument), 0) : INT64_MAX;
  // With 10 free pages, an argument of 10 goes on to the rebuild and an argument of 11 returns
  // here.
  if (free < static_cast<std::uint64_t>(limit)) return none();
  // The statement's own transaction has written nothing: it ends first.
  BatchState& batch = db.batch();
  // An explicit batch is left open, and so is a transaction that a deeper access still uses. Only
  // the one that this statement opened for itself is committed.
  if (!db.in_explicit_batch() && batch.access_depth <= 1 && batch.txn) QV_TRY_VOID(db.commit_batch());
  QV_TRY_VOID(db.vacuum());
  return none();
}

}  // namespace

// The columns must agree with what setting_pragma later answers for the same name and form. No
// value means the name is not a setting. An empty list means a setting without a result, as for
// foreign_keys with an argument.
std::optional<std::vector<std::string>> setting_columns(std::string_view name, bool argued) {
  if (!is_setting_name(name)) return std::nullopt;
  if (name == "wal_checkpoint") return std::vector<std::string>{"busy", "log", "checkpointed"};
  if (name == "encryption" && !argued) return std::vector<std::string>{"encryption"};
  if (!argued) {
    if (std::optional<std::string_view> column = value_column(name)) return std::vector<std::string>{std::string(*column)};
    if (name == "temp_store_directory") return std::vector<std::string>{"temp_store_directory"};
    return std::vector<std::string>{};
  }
  if (name == "busy_timeout") return std::vector<std::string>{"timeout"};
  if (std::find(kAnsweringSetters.begin(), kAnsweringSetters.end(), name) != kAnsweringSetters.end())
    return std::vector<std::string>{std::string(name)};
  return std::vector<std::string>{};
}

// Answers one row: whether the checkpoint was kept from running, the pages counted, and the pages
// folded. Of the possible arguments only "truncate" makes a difference, and only to the numbers
// reported.
Result<Outcome> wal_checkpoint_rows(DatabaseState& db, const PragmaArgument& argument) {
  const bool truncate =
      has_argument(argument) && sql::equals_ignoring_case(declare::argument_text(argument), "truncate");
  BatchState& batch = db.batch();
  // An explicit batch that has already changed something cannot be ended on the user's behalf, so
  // the checkpoint is refused. One without undo entries may go on.
  if (db.in_explicit_batch() && batch.txn && batch.txn->undo_entries() > 0)
    return fail(DbError::detailed(code::kLocked, "database table is locked"));
  // The statement's own transaction has written nothing: it ends here, so
  // that the fold may run.
  if (!db.in_explicit_batch() && batch.access_depth <= 1 && batch.txn) QV_TRY_VOID(db.commit_batch());
  const bool wal = journal_mode_name(db) == "wal";
  // Counted before the checkpoint runs, so that the number tells what there was to fold. A
  // database in memory has no log to count and shows -1.
  std::int64_t n = wal ? static_cast<std::int64_t>(db.database().pool().dirty_pages()) : -1;
  // Nothing logged since the last fold (or the clean open): nothing is folded
  // or written, and no page is counted (the pool may hold pages the open
  // replayed that the file holds already).
  if (db.nothing_to_fold() && wal) n = 0;
  QV_TRY(bool folded, db.checkpoint_unless_busy());
  // A checkpoint that was held off keeps its count even with "truncate", since the log was not
  // emptied.
  if (wal && truncate && folded) n = 0;
  Outcome out;
  out.names = {"busy", "log", "checkpointed"};
  // With 5 dirty pages the row is 0, 5, 5 after a fold and 1, 5, 0 when busy. A fold with
  // "truncate" gives 0, 0, 0.
  out.rows.push_back({tree::OwnedDatum::integer(folded ? 0 : 1), tree::OwnedDatum::integer(n),
                      tree::OwnedDatum::integer(folded ? n : 0)});
  return out;
}

// The order of the tests matters. Names that treat a missing argument in their own way come first,
// then every remaining reading form goes to value_pragma, and all code below that point may rely
// on an argument being there.
Result<std::optional<Outcome>> setting_pragma(DatabaseState& db, std::string_view name,
                                              const PragmaArgument& argument, Prefix prefix) {
  if (!is_setting_name(name)) return std::optional<Outcome>();
  const bool argued = has_argument(argument);
  EngineSettings& s = db.settings();
  // Reports and actions that answer the same with or without an argument.
  if (name == "page_count" || name == "schema_version" || name == "freelist_count" || name == "data_version")
    return value_pragma(db, name, prefix);
  if (name == "wal_checkpoint") {
    QV_TRY(Outcome rows, wal_checkpoint_rows(db, argument));
    return std::optional<Outcome>(std::move(rows));
  }
  if (name == "key")
    return fail(misuse_error(
        "the key is given when the database is opened, not with PRAGMA key: pass --key-file, set QUORVANDEL_KEY, "
        "or use a driver's key option"));
  if (name == "rekey" || name == "encryption") {
    QV_TRY(Outcome out, name == "rekey" ? rekey_pragma(db, argument, prefix)
                                        : encryption_pragma(db.file_system(), argument));
    return std::optional<Outcome>(std::move(out));
  }
  // value_column does not know case_sensitive_like, so its reading form must be caught here.
  // Passed on to value_pragma, it would come back as a name that is not handled.
  if (name == "shrink_memory" || name == "data_store_directory" || (name == "case_sensitive_like" && !argued))
    return none();
  // Reading answers the column that setting_columns announces, with no rows under it. Setting is
  // accepted and has no effect.
  if (name == "temp_store_directory") {
    if (argued) return none();
    return std::optional<Outcome>(outcomes::text_rows("temp_store_directory", {}));
  }
  if (name == "incremental_vacuum") return incremental_vacuum(db, argument, prefix);
  if (name == "journal_mode") return journal_mode(db, argument);
  if (!argued) return value_pragma(db, name, prefix);

  const std::string text = declare::argument_text(argument);
  if (name == "foreign_keys") {
    // Ignored without an error inside an explicit batch, so that enforcement cannot change halfway
    // through a transaction.
    if (db.in_explicit_batch()) return none();
    return set_flag(db, s.foreign_keys, argument, true);
  }
  if (name == "defer_foreign_keys") return set_flag(db, s.defer_foreign_keys, argument, true);
  if (name == "recursive_triggers") return set_flag(db, s.recursive_triggers, argument, true);
  if (name == "ignore_check_constraints") return set_flag(db, s.ignore_check_constraints, argument, true);
  if (name == "case_sensitive_like") return set_flag(db, s.case_sensitive_like, argument, true);
  if (name == "trusted_schema") return set_flag(db, s.trusted_schema, argument, true);
  if (name == "automatic_index") {
    set_flag(db, s.automatic_index, argument, true);
    // Bit 0x40 of the levers is kept as the inverse of the flag, because the planner is given the
    // levers and not the flag. Both must change together.
    s.levers = s.automatic_index ? (s.levers & ~0x40u) : (s.levers | 0x40u);
    return none();
  }
  // The last argument is false for this flag and the next, so changing them leaves the plan cache
  // as it is.
  if (name == "query_only") return set_flag(db, s.query_only, argument, false);
  if (name == "legacy_alter_table") return set_flag(db, s.legacy_alter_table, argument, false);
  if (name == "writable_schema") {
    const bool value = declare::argument_boolean(argument);
    // Under the defensive setting a request to turn this on is dropped without an error, while
    // turning it off still works.
    if (!(value && s.defensive)) s.writable_schema = value;
    return none();
  }
  if (name == "busy_timeout") {
    // A negative time becomes 0. The stored value is therefore never below 0, which busy_timeout
    // in value.cpp reads as not set.
    const std::int64_t ms = std::max<std::int32_t>(declare::sqlite_atoi(text), 0);
    s.busy_timeout = ms;
    db.database().set_busy_millis(static_cast<std::uint64_t>(ms));
    for (std::size_t i = 0; i < db.attached_count(); ++i)
      if (DatabaseState* a = db.attached_at(2 + i)) a->database().set_busy_millis(static_cast<std::uint64_t>(ms));
    return std::optional<Outcome>(integer_row("timeout", ms));
  }
  if (name == "analysis_limit") {
    s.analysis_limit = std::max<std::int64_t>(declare::argument_integer(argument), 0);
    return std::optional<Outcome>(integer_row("analysis_limit", s.analysis_limit));
  }
  if (name == "max_page_count") {
    const std::int64_t pages = static_cast<std::int64_t>(db.database().page_count());
    // The limit is first raised to the pages the database already has, then held to the cap. In a
    // database of 50 pages, an argument of 10 sets and answers 50.
    s.max_page_count = std::min(std::max(declare::argument_integer(argument), pages), kMaxPageCount);
    return std::optional<Outcome>(integer_row("max_page_count", s.max_page_count));
  }
  if (name == "user_version" || name == "application_id") {
    QV_TRY(DatabaseState * state, pragma_state(db, prefix));
    // Another database's header changes in its own transaction, which the
    // batch commits or undoes with the rest.
    if (state != &db) {
      QV_TRY(txn::Transaction * joined, state->writing());
      (void)joined;
    }
    // The signed number is stored by its 32 bits: -1 goes into the header as 4294967295, and
    // value_pragma turns it back into -1 when reading.
    set_header_value(*state, name == "user_version" ? HeaderField::UserVersion : HeaderField::ApplicationId,
                     static_cast<std::uint32_t>(declare::sqlite_atoi(text)));
    return none();
  }
  if (name == "temp_store") {
    s.temp_store = temp_store_of(text);
    return none();
  }
  if (name == "secure_delete") {
    const std::string word = trimmed_lower(text);
    // The value 2 must be tested first, since the boolean reading can only give 1 or 0.
    s.secure_delete = word == "2" || word == "fast" ? 2 : declare::argument_boolean(argument) ? 1 : 0;
    return std::optional<Outcome>(integer_row("secure_delete", s.secure_delete));
  }
  if (name == "locking_mode") {
    const std::string word = trimmed_lower(text);
    // An unknown word is an error here, unlike in journal_mode and auto_vacuum, which let it pass.
    if (word == "normal") s.exclusive_locking = false;
    else if (word == "exclusive") s.exclusive_locking = true;
    else return fail(misuse_error("no such locking mode: " + word + "; it is normal or exclusive"));
    return std::optional<Outcome>(outcomes::text_row("locking_mode", s.exclusive_locking ? "exclusive" : "normal"));
  }
  if (name == "encoding") {
    if (!sql::equals_ignoring_case(text, "UTF-8"))
      return fail(misuse_error("this engine is UTF-8 only, and cannot be set to " + text));
    return std::optional<Outcome>(outcomes::text_row("encoding", "UTF-8"));
  }
  // Accepted without effect; the reading form goes on answering the size the database really uses.
  if (name == "page_size") return none();
  if (name == "cache_size" || name == "default_cache_size") return set_cache_size(db, argument);
  if (name == "auto_vacuum") return set_auto_vacuum(db, argument, prefix);
  if (name == "synchronous") return set_synchronous(db, argument);
  // Every name in kSettingNames is dealt with above. Only a name added to the table without a
  // branch of its own would end here, accepted but doing nothing.
  return none();
}

}  // namespace qv::engine::pragma
