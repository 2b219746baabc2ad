/*
 * Opens the Snowball shared library at run time and fills a table of its entry points. Callers go
 * through get(), which loads once from the default names, and must check usable before calling
 * through the pointers.
 */
#include "retrieval/tokenize/snowball_library.h"

#include <dlfcn.h>

#include <mutex>

namespace qv::retrieval::tokenize {

namespace {

// Stores the symbol under the slot's own function type; a missing symbol leaves the slot null and
// returns false.
template <class F>
bool look_up(void* handle, const char* name, F& slot) {
  void* symbol = dlsym(handle, name);
  slot = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

}  // namespace

std::vector<std::string> SnowballLibrary::default_paths() {
#if defined(__APPLE__)
  return {"libstemmer.0d.dylib", "libstemmer.dylib", "/opt/homebrew/lib/libstemmer.dylib",
          "/usr/local/lib/libstemmer.dylib"};
#else
  return {"libstemmer.so.0d", "libstemmer.so.0", "libstemmer.so"};
#endif
}

SnowballLibrary SnowballLibrary::load(const std::vector<std::string>& paths) {
  SnowballLibrary library;
  void* handle = nullptr;
  for (const auto& path : paths) {
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols out of global lookup.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    // dlerror reports the latest failure, so it is read before the next path is tried.
    const char* why = dlerror();
    library.failure = why != nullptr ? why : "cannot open " + path;
  }
  if (handle == nullptr) {
    if (paths.empty()) library.failure = "no library named";
    return library;
  }
  // Earlier paths may have left a message although this one opened.
  library.failure.clear();
  bool all = true;
  // The &= form does not short-circuit, so every slot is looked up even after one is missing.
  all &= look_up(handle, "sb_stemmer_new", library.sb_stemmer_new);
  all &= look_up(handle, "sb_stemmer_delete", library.sb_stemmer_delete);
  all &= look_up(handle, "sb_stemmer_stem", library.sb_stemmer_stem);
  all &= look_up(handle, "sb_stemmer_length", library.sb_stemmer_length);
  library.usable = all;
  if (!all) library.failure = "the Snowball stemmer library lacks an entry point";
  return library;
}

const SnowballLibrary& SnowballLibrary::get() {
  static std::once_flag once;
  static SnowballLibrary library;
  // Concurrent first callers wait for the one load. A failed result is kept as well and not
  // retried.
  std::call_once(once, [] { library = load(default_paths()); });
  return library;
}

}  // namespace qv::retrieval::tokenize
