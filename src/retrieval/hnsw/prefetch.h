#pragma once
// Starting to load one cache line ahead of its use. GCC drops a
// __builtin_prefetch behind bounds checks as code without effect, so on x86
// the instruction is written out.

namespace qv::retrieval::hnsw {

inline void prefetch_line(const void* at) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(at)));
#else
  __builtin_prefetch(at);
#endif
}

}  // namespace qv::retrieval::hnsw
