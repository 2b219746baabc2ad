#pragma once
// The Snowball stemmer library, loaded when a stemmer is first asked for: a
// process that never stems (most never do) neither maps it nor pays for the
// ten thousand relocations of its tables at start.

#include <libstemmer.h>

#include <string>
#include <vector>

namespace qv::retrieval::tokenize {

struct SnowballLibrary {
  sb_stemmer* (*sb_stemmer_new)(const char* algorithm, const char* charenc) = nullptr;
  void (*sb_stemmer_delete)(sb_stemmer* stemmer) = nullptr;
  const sb_symbol* (*sb_stemmer_stem)(sb_stemmer* stemmer, const sb_symbol* word, int size) = nullptr;
  int (*sb_stemmer_length)(sb_stemmer* stemmer) = nullptr;
  // Every entry point was found.
  bool usable = false;
  // Why it is not usable: the loader's last message.
  std::string failure;

  // The library's names, most specific first.
  static std::vector<std::string> default_paths();
  // The first of `paths` that opens, with its entry points.
  static SnowballLibrary load(const std::vector<std::string>& paths);
  // The library of default_paths(), loaded once per process on first use.
  static const SnowballLibrary& get();
};

}  // namespace qv::retrieval::tokenize
