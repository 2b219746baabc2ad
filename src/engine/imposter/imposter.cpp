// Imposter tables: a read view of an index tree of the main database as if
// it were a WITHOUT ROWID table whose columns are the index entry's (the key
// columns, then the table row's identity) and whose primary key is all of
// them. They live in the connection's state, never in the file, until they
// are cleared; each reads a copy of the index tree's handle, taken afresh
// whenever the schema is loaded, under a tree id of its own.
#include <string>

#include "catalog/load.h"
#include "engine/errors.h"
#include "engine/layouts.h"
#include "engine/state.h"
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

Result<std::optional<std::string>> DatabaseState::imposter(std::optional<std::string_view> index_name,
                                                              std::string_view table_name) {
  if (!index_name) {
    imposters_.clear();
    QV_TRY_VOID(load_schemas());
    return std::optional<std::string>();
  }
  const std::string folded = sql::fold_name(*index_name);
  const sql::TableInfo* owner = nullptr;
  const sql::IndexInfo* found = nullptr;
  // Only the main database's indexes: the imposter reads the main file's pages.
  for (const sql::TableHandle& table : catalog()->databases().front().tables) {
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
  if (index.root == 0 || !catalog_trees_.open().contains(index.root))
    return fail(misuse_error("the index " + index.name + " has no tree"));
  std::string list;
  for (const std::string& name : imposter_columns(table, index)) {
    if (!list.empty()) list += ",";
    list += sql::catalog_view::quoted_name(name);
  }
  const std::string text = "CREATE TABLE " + sql::catalog_view::quoted_name(sql::lossy_utf8(table_name)) + "(" + list +
                           ",PRIMARY KEY(" + list + "))WITHOUT ROWID";
  const std::uint64_t tree_id = take_tree_id();
  QV_TRY(sql::TableInfo definition, load::table_from_create_sql(text, 0, static_cast<std::uint32_t>(tree_id)));
  definition.without_rowid = true;
  const std::shared_ptr<const exec::TreeLayout> index_layout = catalog_trees_.open().at(index.root).layout;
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
  std::erase_if(imposters_, [&](const Imposter& i) { return i.table.name == table_name; });
  imposters_.push_back(Imposter{std::move(definition), std::make_shared<const exec::TreeLayout>(std::move(layout)),
                                index.root});
  if (auto loaded = load_schemas(); !loaded) {
    imposters_.pop_back();
    (void)load_schemas();
    return fail(std::move(loaded.error()));
  }
  return std::optional<std::string>(text + ";");
}

bool DatabaseState::is_imposter_tree(std::uint64_t tree_id) const {
  return std::ranges::any_of(imposters_, [&](const Imposter& i) { return i.table.root == tree_id; });
}

void DatabaseState::open_imposter_trees(std::map<std::uint64_t, OpenTree>& opened) {
  for (const Imposter& imposter : imposters_) {
    const auto index = opened.find(imposter.index_tree);
    if (index == opened.end()) continue;
    OpenTree copy;
    copy.tree = std::make_unique<tree::PagedTree>(*index->second.tree);
    copy.layout = imposter.layout;
    opened.insert_or_assign(imposter.table.root, std::move(copy));
  }
}

void DatabaseState::merge_imposters(std::vector<sql::TableInfo>& tables) const {
  for (const Imposter& imposter : imposters_) {
    std::erase_if(tables, [&](const sql::TableInfo& t) { return t.folded == imposter.table.folded; });
    tables.push_back(imposter.table);
  }
}

}  // namespace qv::engine
