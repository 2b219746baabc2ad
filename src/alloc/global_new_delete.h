#pragma once
// A program's replacement of the global operator new/delete.
//
// A program (never a library: a host process would free, through our delete,
// memory it allocated before loading us) links exactly one of the targets
// qv_alloc_global_shared, qv_alloc_global_per_thread, qv_alloc_global_carved
// or qv_alloc_global_system. Sanitizer and fuzz builds make all four the
// system strategy.
//
// An unsized delete does not say which class a block came from, so the class
// strategies keep each block's layout in the 16 bytes just before it.

#include "alloc/allocator.h"

namespace qv::alloc {

// The strategy of the replacement this program links (defined by the
// replacement itself: calling it without one fails to link).
Strategy global_strategy();

}  // namespace qv::alloc
