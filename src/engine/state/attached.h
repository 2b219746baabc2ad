#pragma once
// AttachedDatabases: the databases a state joins to its main one: those
// ATTACH named (slot 2 and up, in attach order) and the temporary database
// of each session that made one (slot 1, for that session only). Each is a
// database state of its own (its storage, log, catalog and trees by stored
// id); the main state lends their trees to the executor under run-time ids,
// which key only the map here, above every stored id of the main file.
// ATTACH and DETACH are attach.h's, the catalogs and the batch's work in
// them DatabaseState's (attach.cpp, batch.cpp); this holds them and answers
// what they are.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv::exec {
struct TreeLayout;
}

namespace qv::engine {

class DatabaseState;

class AttachedDatabases {
 public:
  // The first run-time tree id of an attached database's tree.
  static constexpr std::uint64_t kFirstTreeId = 3221225472u;
  // The tree id of temp's schema table while the session has no temporary
  // database: its first read makes the database (empty), as SQLite opens
  // its temporary database when it is first read.
  static constexpr std::uint64_t kAbsentTempCatalogId = kFirstTreeId - 1;

  struct Database {
    std::string name;
    std::unique_ptr<DatabaseState> db;
    std::map<std::uint64_t, std::uint64_t> root_map;  // stored tree id -> run-time id
    std::uint64_t owner = 0;  // a temporary database's session
  };
  // A tree of an attached database as the main state lends it.
  struct Tree {
    DatabaseState* db = nullptr;
    std::uint64_t stored = 0;
    std::shared_ptr<const exec::TreeLayout> layout;  // its tree id the run-time one
  };

  AttachedDatabases();
  AttachedDatabases(AttachedDatabases&&) noexcept;
  AttachedDatabases& operator=(AttachedDatabases&&) noexcept;
  ~AttachedDatabases();

  // The databases ATTACH named, by slot from 2.
  std::vector<Database>& named() { return named_; }
  const std::vector<Database>& named() const { return named_; }
  // Temporary databases, one per session that made one; each lives in memory
  // as long as the state.
  std::vector<Database>& temps() { return temps_; }
  // The temporary database a session owns; null when it has none.
  const Database* temp_of(std::uint64_t session) const;
  Database* temp_of(std::uint64_t session);
  // Every database that takes part in the batch besides the main one: the
  // attached ones, then every session's temporary one.
  std::vector<std::reference_wrapper<Database>> joined();
  // Whose temporary database the catalog view shows.
  std::uint64_t& catalog_session() { return catalog_session_; }

  // The lent tree of a run-time tree id; null for a tree of the main database.
  const Tree* tree(std::uint64_t tree_id) const;
  // The lent trees by run-time id, entered as the catalog view is assembled.
  std::map<std::uint64_t, Tree>& trees() { return trees_; }
  // The next run-time tree id (the last one repeats once they run out).
  std::uint64_t take_tree_id();

 private:
  std::vector<Database> named_;
  std::vector<Database> temps_;
  std::uint64_t catalog_session_ = 0;
  std::map<std::uint64_t, Tree> trees_;
  std::uint64_t next_tree_id_ = kFirstTreeId;
};

}  // namespace qv::engine
