#pragma once
// OpenTree: one tree a database state holds open, keyed by its stored tree
// id, with the layout the executor reads its rows in.

#include <memory>

#include "tree/tree.h"

namespace qv::exec {
struct TreeLayout;
}

namespace qv::engine {

struct OpenTree {
  std::unique_ptr<tree::PagedTree> tree;
  std::shared_ptr<const exec::TreeLayout> layout;
};

}  // namespace qv::engine
