#pragma once
// The virtual tables of one engine state: the module registry, the connected
// tables keyed by database and folded name (each with the arguments it was
// connected with and the catalog text it came from), the eponymous tables
// the binder sees, and the transaction state the modules share: whether the
// batch has written through a module, and which running statements opened a
// module savepoint.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "catalog/snapshot.h"
#include "ext/registry/registry.h"
#include "engine/vtab/followers.h"
#include "ext/vtab/module.h"
#include "sql/bound/schema_info.h"

namespace qv::engine {
class DatabaseState;
}

namespace qv::engine::vtab {

using TableKey = std::pair<std::uint64_t, std::string>;  // database, folded name

struct Connected {
  sql::vtab::ModuleArguments arguments;
  std::unique_ptr<::qv::vtab::VirtualTable> table;
  std::string create_sql;  // the catalog text it was connected from
  // The folded names of the shadow tables it made; those it adopted are not its own.
  std::vector<std::string> owned_shadow;
};

// The transaction events a module receives besides sync and commit.
enum class ModuleEvent : std::uint8_t { Begin = 0, Rollback = 1, RollbackTo = 2, Savepoint = 3, Release = 4 };

// The registry every open starts from: the built-in modules, then the hybrid
// search module and its SQL functions; a copy of one made once for the
// process, sharing its modules.
registry::Registry builtin_registry();

struct Modules {
  registry::Registry registry = builtin_registry();
  std::map<TableKey, Connected> tables;
  // Listed when a lookup first reaches it; made again when eponymous_listed is false.
  std::shared_ptr<const EponymousList> eponymous;
  bool eponymous_listed = false;
  bool begun = false;                  // the batch wrote through a module
  std::set<std::uint32_t> savepoints;  // statement depths whose module savepoint is open
  IndexSources followers;              // the vector indexes following tables
  NullRowsByFollower null_rows;        // kept by the vector indexes' queries
  // What direct_only_modules answered, and the registry's modules it was
  // worked out from.
  std::shared_ptr<const std::vector<std::string>> direct_only;
  std::uint64_t direct_only_stamp = 0;
};

TableKey key_of(std::uint64_t database, std::string_view name);

// A module's failure as the statement reports it: the module's own sentence
// (its detail) becomes the message, as SQLite shows a module's error text.
DbError module_failure(DbError error);
template <class T>
Result<T> as_statement_result(Result<T> done) {
  if (done) return done;
  return fail(module_failure(std::move(done.error())));
}

// The name of a module's shadow table: base, underscore, suffix (the base alone for an empty suffix).
std::string shadow_table_name(std::string_view base, std::string_view suffix);

// Connects every virtual table of `tables` (the descriptions of database
// `database`, named `database_name`) not yet connected from the same text,
// forgets connected tables of that database no longer there, and gives each
// description the columns its module declared. Shadow tables are looked up
// in `own`: the same database's tables under their stored tree ids (for an
// attached database, its own catalog's). A module the registry does not
// know leaves its table unconnected.
Result<void> connect_virtual_tables(DatabaseState& db, std::uint64_t database, std::string_view database_name,
                                    std::vector<sql::TableInfo>& tables, const std::vector<sql::TableInfo>& own);
// DETACH of the database at `slot`: its tables are disconnected, and those
// of the databases after it move down one slot as their databases do.
void forget_database(DatabaseState& db, std::uint64_t slot);

// The shadow tables the specifications name, found among `tables` (as
// (suffix, tree id) pairs); MISUSE when one is missing.
Result<std::vector<sql::vtab::ShadowTable>> find_shadow_tables(const std::vector<::qv::vtab::ShadowTableSpec>& specs,
                                                              const std::vector<sql::TableInfo>& tables,
                                                              std::string_view table);

// Whether the name (any case) is a shadow table of a connected virtual
// table of database `database`.
bool is_shadow_table(DatabaseState& db, std::uint64_t database, std::string_view name);

// Registers the modules on the database (a module of the same name is
// replaced), lists the eponymous tables afresh and loads the catalog again,
// so that virtual tables of those modules connect. An empty list does nothing.
Result<void> make_modules_ready(DatabaseState& db, std::vector<std::shared_ptr<const ::qv::vtab::Module>> modules);

// The folded names of the registered modules only top-level SQL may name;
// worked out again only when the registry's modules change (a database
// still on the built-in modules shares the list made once for them). Never
// null.
std::shared_ptr<const std::vector<std::string>> direct_only_modules(DatabaseState& db);

// Another process changed the database and the catalogs were read again:
// every connected table hears it and stays connected.
void announce_external_change(DatabaseState& db);

// The eponymous tables of the registry's modules and the engine's own, as
// the binder sees them (sorted by folded name). The list is described when a
// lookup first reaches it, not when a catalog is loaded: a database on the
// built-in modules shares the one list of the process, and a database with
// modules of its own shares the built-in modules' descriptions.
std::shared_ptr<const EponymousList> eponymous_list(DatabaseState& db);
// That list's tables, described now.
const std::vector<sql::TableHandle>& eponymous_tables(DatabaseState& db);

// Sends one event to every connected table; every table hears it, the first
// failure is the result.
Result<void> notify_modules(DatabaseState& db, ModuleEvent event, std::int32_t savepoint = 0);
// Syncs then commits every connected table; the first failure stops the walk.
Result<void> commit_modules(DatabaseState& db);
// As commit_modules, leaving out the tables that undo to savepoints themselves.
Result<void> commit_modules_at_statement_end(DatabaseState& db);

// The batch's commit is about to be made: the modules write what they hold.
Result<void> before_commit(DatabaseState& db);
// The batch was undone: every module forgets what it held.
void after_rollback(DatabaseState& db);

// Before a write through a module: the modules begin with the batch's first
// such write, and the running statement opens its module savepoint.
Result<void> begin_module_write(DatabaseState& db);

// The module savepoint a statement that writes through modules gets at its
// first module write: a number no user savepoint takes.
std::int32_t statement_savepoint_level(std::uint32_t depth);
// Ends the module savepoint of the statement at `depth` if it opened one:
// released (and the modules' pending rows written) on success, rolled back
// to on failure. A success whose release fails becomes that failure.
Result<void> finish_statement(DatabaseState& db, std::uint32_t depth, bool succeeded);

}  // namespace qv::engine::vtab
