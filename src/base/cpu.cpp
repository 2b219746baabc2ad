/*
 * Reads the processor's feature bits once and serves them from two function-local statics, the
 * second of which can be blanked by an environment variable. Because each static is filled on
 * first use, later changes to the environment have no effect.
 */
#include "base/cpu.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define QV_CPUID 1
#endif

namespace qv::cpu {

namespace {

#if QV_CPUID
// The register state the operating system saves on a context switch (XCR0).
unsigned long long saved_state() {
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}
#endif

Features read_features() {
  Features f;
#if QV_CPUID
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Without leaf 1, or below without leaf 7, the flags not yet set keep their false defaults.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.ssse3 = (c >> 9) & 1;
  f.sse41 = (c >> 19) & 1;
  const bool osxsave = (c >> 27) & 1;
  const bool avx = (c >> 28) & 1;
  // XGETBV raises an invalid-opcode fault unless OSXSAVE is set, so the bit must be tested before
  // the call.
  const unsigned long long xcr0 = osxsave ? saved_state() : 0;
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;     // XMM and YMM state
  const bool zmm_saved = (xcr0 & 0xe6) == 0xe6;   // and the opmask and ZMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
  f.sha = ((b >> 29) & 1) && f.sse41;
  f.bmi1 = (b >> 3) & 1;
  f.bmi2 = (b >> 8) & 1;
  f.avx2 = avx && ymm_saved && ((b >> 5) & 1);
  f.avx512 = f.avx2 && zmm_saved && ((b >> 16) & 1) && ((b >> 30) & 1) && ((b >> 31) & 1);
#endif
  return f;
}

bool portable_forced() {
  const char* v = std::getenv("QV_PORTABLE_CRYPTO");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace

const Features& detected() {
  static const Features f = read_features();
  return f;
}

const Features& features() {
  static const Features f = portable_forced() ? Features{} : detected();
  return f;
}

}  // namespace qv::cpu
