#pragma once
// A catalog built from CREATE texts, for tests that bind statements against
// a real schema: tables (virtual ones too), indexes, views and triggers, in
// the order given. A TEMP object goes to database temp, everything else to
// main. Tables and indexes get root pages 2, 3, ... in order; automatic
// indexes get theirs after the written objects. A text that does not load
// fails the test and is left out.

#include <string>
#include <vector>

#include "catalog/snapshot.h"

namespace qv::testing {

CatalogSnapshot catalog_from_sql(const std::vector<std::string>& creates);

}  // namespace qv::testing
