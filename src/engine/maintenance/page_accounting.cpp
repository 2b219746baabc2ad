/*
 * Builds a map from page number to owner, then walks the file and sets that map against the free
 * map. The claims must be complete before the walk, since an allocated page with no owner counts
 * as leaked unless it is reserved or can be given back. A clash between two claims ends the work
 * at once, while leaked pages are gathered and told together at the end.
 */
#include "engine/maintenance/page_accounting.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "engine/maintenance/state_access.h"
#include "sql/parse_error.h"

namespace qv::engine::maintenance {
namespace {

constexpr std::size_t kNamedLeaks = 100;
constexpr std::uint64_t kMetaPages = 2;

// The owner of a page: the meta record, the free map, a tree (by the text
// that names it) or a shared extent page.
struct Owner {
  enum class Kind : std::uint8_t { Meta, FreeMap, Tree, SharedExtent };
  Kind kind = Kind::Meta;
  std::string tree;

  std::string text() const {
    switch (kind) {
      case Kind::Meta: return "the meta record";
      case Kind::FreeMap: return "the free map";
      case Kind::Tree: return tree;
      case Kind::SharedExtent: return "a shared extent page";
    }
    return tree;
  }
};

class OwnerMap {
 public:
  // Keeps the first owner of a page: try_emplace leaves an existing entry alone, so a second claim
  // can name both. Two shared extent claims agree; every other pair is a fault, even two claims by
  // the same tree.
  Result<void> claim(std::uint64_t page, Owner owner) {
    const auto [at, fresh] = owners_.try_emplace(page, owner);
    if (fresh) return {};
    if (at->second.kind == Owner::Kind::SharedExtent && owner.kind == Owner::Kind::SharedExtent) return {};
    return fail(corrupt_error("page " + std::to_string(page) + " is used by " + at->second.text() + " and also by " +
                              owner.text()));
  }
  const Owner* find(std::uint64_t page) const {
    const auto at = owners_.find(page);
    return at == owners_.end() ? nullptr : &at->second;
  }

 private:
  std::map<std::uint64_t, Owner> owners_;
};

Result<void> claim_tree(OwnerMap& owners, pool::Pool& pool, tree::PagedTree& tree, std::string description) {
  QV_TRY(std::vector<tree::OccupiedPage> pages, tree.pages_occupied(pool));
  for (const tree::OccupiedPage& p : pages) {
    // A shared page is claimed without the tree's name, as it may hold values of other trees too.
    Owner owner = p.shared ? Owner{Owner::Kind::SharedExtent, {}} : Owner{Owner::Kind::Tree, description};
    QV_TRY_VOID(owners.claim(p.page, std::move(owner)));
  }
  return {};
}

}  // namespace

DbError corrupt_error(std::string text) {
  DbError error = DbError::with_text(code::kCorrupt, text);
  error.context_mut().detail = std::move(text);
  return error;
}

// A table's own id is compared before those of its indexes. Module indexes are passed over, so a
// tree that matches nothing else is named by its root page.
std::string tree_description(DatabaseState& db, std::uint64_t tree_id, std::uint64_t root) {
  for (const DatabaseCatalog& database : db.catalog()->databases()) {
    for (const sql::TableHandle& table : database.tables) {
      if (table->kind != sql::TableKind::Table) continue;
      if (table->root == tree_id) return "table " + sql::lossy_utf8(table->name);
      for (const sql::IndexInfo& index : table->indexes)
        if (index.root == tree_id && index.origin != sql::IndexOrigin::Module)
          return "index " + sql::lossy_utf8(index.name);
    }
  }
  return "the tree rooted at page " + std::to_string(root);
}

Result<PageCensus> account_pages(DatabaseState& db) {
  pool::Database& file = db.database();
  pool::Pool& pool = file.pool();
  OwnerMap owners;
  PageCensus census;
  census.page_count = file.page_count();
  for (std::uint64_t page = 0; page < kMetaPages; ++page) QV_TRY_VOID(owners.claim(page, Owner{}));
  for (const auto& [page, image] : file.free_map_pages())
    QV_TRY_VOID(owners.claim(page, Owner{Owner::Kind::FreeMap, {}}));
  std::set<std::uint64_t> open;
  for (std::uint64_t id : open_tree_ids(db)) {
    tree::PagedTree* tree = db.open_tree(id);
    if (!tree) continue;
    // Remembered so that the pass over trees awaiting release skips it; claiming one tree twice
    // would report its pages as a clash with itself.
    open.insert(id);
    QV_TRY_VOID(claim_tree(owners, pool, *tree, tree_description(db, id, tree->root())));
  }
  // A tree dropped in the running batch keeps its pages until the commit.
  for (tree::PagedTree* tree : db.catalog_trees().trees_awaiting_release())
    if (!open.contains(tree->tree_id()))
      QV_TRY_VOID(claim_tree(owners, pool, *tree, tree_description(db, tree->tree_id(), tree->root())));

  census.meta = std::min(kMetaPages, census.page_count);
  // A page a release holds back is free once its transaction has ended.
  const std::vector<std::uint64_t> held_list = file.held_pages();
  const std::set<std::uint64_t> held(held_list.begin(), held_list.end());
  // A page stranded before a clean close goes back now, as the settle an
  // open makes after a crash would have given it back.
  const std::optional<pool::FreeMap> unsettled = db.take_unsettled_free_map();
  std::vector<std::uint64_t> leaked;
  std::uint64_t more = 0;
  for (std::uint64_t page = kMetaPages; page < census.page_count; ++page) {
    bool allocated = file.page_is_allocated(page) && !held.contains(page);
    // The page goes back when the current map has it allocated, nothing owns or reserves it, and
    // the unsettled map covers it and has it allocated too. A page the unsettled map does not
    // cover, or lists as free, stays and counts as leaked.
    if (allocated && !owners.find(page) && !file.page_is_reserved(page) && unsettled && unsettled->covers(page) &&
        unsettled->is_allocated(page)) {
      QV_TRY_VOID(file.release(page, 1));
      allocated = false;
    }
    if (const Owner* owner = owners.find(page)) {
      // A held page that still has an owner ends here as well, because held pages were turned into
      // free ones above.
      if (!allocated)
        return fail(corrupt_error("page " + std::to_string(page) + " is used by " + owner->text() +
                                  " but the free map says it is free"));
      if (owner->kind == Owner::Kind::FreeMap) ++census.free_map;
      else ++census.occupied;
    } else if (!allocated) {
      ++census.free;
    } else if (file.page_is_reserved(page)) {
      ++census.reserved;
    } else if (leaked.size() < kNamedLeaks) {
      leaked.push_back(page);
    } else if (more < UINT64_MAX) {
      ++more;
    }
  }
  if (!leaked.empty()) {
    std::string text;
    for (std::uint64_t page : leaked) {
      if (!text.empty()) text += '\n';
      text += "Page " + std::to_string(page) + ": never used";
    }
    if (more != 0) text += "\nand " + std::to_string(more) + " more pages never used";
    return fail(corrupt_error(std::move(text)));
  }
  return census;
}

}  // namespace qv::engine::maintenance
