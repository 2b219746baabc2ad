#pragma once
// The model layer reports its failures with the retrieval index's error
// helpers: one error vocabulary for index files and model files alike.

#include "retrieval/error.h"

namespace qv::models {

using retrieval::end_of_data;
using retrieval::error;
using retrieval::from_vfs;
using retrieval::invalid_data;
using retrieval::text_of;
using retrieval::wrap;
using retrieval::wrapped;

}  // namespace qv::models
