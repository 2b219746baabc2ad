#pragma once
// The retrieval index's configuration for a search table's options: used
// whenever the table builds an index or starts an empty one.

#include "retrieval/index/config.h"
#include "search/options.h"

namespace qv::search::merge {

retrieval::index::IndexConfig configuration(const Options& options);

}  // namespace qv::search::merge
