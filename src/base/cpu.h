#pragma once
// What the processor offers the hash and cipher code beyond baseline x86-64,
// read once by CPUID. The fast paths are compiled per function for their
// instructions (target attributes), so one build runs on every x86-64 and
// each algorithm picks its code once, from features().
//
// Setting the environment variable QV_PORTABLE_CRYPTO to anything but "" or
// "0" before the first use makes features() report nothing, so every hash
// and cipher runs its portable code (to cover it on processors that have the
// instructions, or to rule a fast path out).

namespace qv::cpu {

struct Features {
  bool ssse3 = false;
  bool sse41 = false;
  bool sha = false;     // the SHA-256 extensions (with SSE4.1)
  bool bmi1 = false;    // ANDN among others
  bool bmi2 = false;    // RORX among others
  bool avx2 = false;    // with the operating system saving the 256-bit registers
  bool avx512 = false;  // AVX-512 F, VL and BW, with the 512-bit registers saved
};

// What the processor and the operating system support, whatever the
// environment says.
const Features& detected();

// What the fast paths may use: detected(), or nothing under QV_PORTABLE_CRYPTO.
const Features& features();

}  // namespace qv::cpu
