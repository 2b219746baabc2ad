// Declaring an imposter table: its columns are the index entry's, its
// CREATE TABLE text names them all as its primary key, and its layout reads
// the index tree's entries as its rows.
#include "engine/imposter/imposter.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog/load.h"
#include "engine/errors.h"
#include "engine/layouts.h"
#include "engine/state.h"
#include "engine/state/imposters.h"
#include "sql/bound/schema_info.h"
#include "sql/parse_error.h"

namespace qv::engine {
namespace {

// The entry's column names: each key column's table column ("expr" for an
// expression), then the identity columns ("_ROWID_" for a rowid table).
std::vector<std::string> imposter_columns(const sql::TableInfo& table, const sql::IndexInfo& index) {
  std::vector<std::string> names;
  for (const sql::IndexColumnInfo& key : index.columns) {
    const bool named = key.column && !key.expr_sql && *key.column < table.columns.size();
    names.push_back(named ? table.columns[*key.column].name : "expr");
  }
  if (!table.without_rowid) {
    names.push_back("_ROWID_");
    return names;
  }
  std::vector<std::size_t> identity;
  for (std::size_t c = 0; c < table.columns.size(); ++c)
    if (table.columns[c].primary_key_position) identity.push_back(c);
  std::ranges::sort(identity, {}, [&](std::size_t c) { return *table.columns[c].primary_key_position; });
  for (std::size_t c : identity) names.push_back(table.columns[c].name);
  return names;
}

}  // namespace

Result<std::optional<std::string>> declare_imposter(DatabaseState& db, std::optional<std::string_view> index_name,
                                                    std::string_view table_name) {
  Imposters& imposters = db.imposters();
  if (!index_name) {
    imposters.clear();
    QV_TRY_VOID(db.load_schemas());
    return std::optional<std::string>();
  }
  const std::string folded = sql::fold_name(*index_name);
  const sql::TableInfo* owner = nullptr;
  const sql::IndexInfo* found = nullptr;
  // Only the main database's indexes: the imposter reads the main file's pages.
  for (const sql::TableHandle& table : db.catalog()->databases().front().tables) {
    for (const sql::IndexInfo& index : table->indexes) {
      if (index.origin == sql::IndexOrigin::Module) continue;  // a vector index has no tree
      if (index.folded != folded && sql::fold_name(index.name) != folded) continue;
      owner = table.get();
      found = &index;
      break;
    }
    if (found) break;
  }
  if (!found) return fail(misuse_error("no such index: " + sql::catalog_view::quoted_name(sql::lossy_utf8(*index_name))));
  const sql::TableInfo table = *owner;
  const sql::IndexInfo index = *found;
  if (index.root == 0 || !db.catalog_trees().open().contains(index.root))
    return fail(misuse_error("the index " + index.name + " has no tree"));
  std::string list;
  for (const std::string& name : imposter_columns(table, index)) {
    if (!list.empty()) list += ",";
    list += sql::catalog_view::quoted_name(name);
  }
  const std::string text = "CREATE TABLE " + sql::catalog_view::quoted_name(sql::lossy_utf8(table_name)) + "(" + list +
                           ",PRIMARY KEY(" + list + "))WITHOUT ROWID";
  const std::uint64_t tree_id = db.take_tree_id();
  QV_TRY(sql::TableInfo definition, load::table_from_create_sql(text, 0, static_cast<std::uint32_t>(tree_id)));
  definition.without_rowid = true;
  const std::shared_ptr<const exec::TreeLayout> index_layout = db.catalog_trees().open().at(index.root).layout;
  exec::TreeLayout layout;
  const std::size_t n = definition.columns.size();
  layout.key_columns = n;
  layout.width = n;
  layout.tree_id = tree_id;
  for (std::size_t i = 0; i < n; ++i) {
    layout.column_map.push_back(i);
    layout.identity.push_back(i);
    layout.classes.push_back(3);
    // Plain order only where the index itself is ordered plainly.
    if (index_layout && !index_layout->plain_order.empty()) layout.plain_order.push_back(i);
  }
  imposters.declare(table_name, Imposters::Imposter{std::move(definition),
                                                    std::make_shared<const exec::TreeLayout>(std::move(layout)),
                                                    index.root});
  if (auto loaded = db.load_schemas(); !loaded) {
    imposters.drop_newest();
    (void)db.load_schemas();
    return fail(std::move(loaded.error()));
  }
  return std::optional<std::string>(text + ";");
}

}  // namespace qv::engine
