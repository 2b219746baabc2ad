#pragma once
// The copy of a database's file to another path: written to a temporary name
// beside the destination, synced, checked and renamed into place, so that a
// failed copy leaves the destination as it was.

#include <functional>
#include <string>

#include "driver/database.h"

namespace qv::driver::backup {

// A test seam: called once the copy is written and synced; an error stops the backup there.
using AfterCopy = std::function<Result<void>(const std::string& temporary)>;

Outcome<void> copy_database(const Database& source, const std::string& destination, const AfterCopy& after_copy = {});

}  // namespace qv::driver::backup
