/*
 * Answers, from a fixed table of strings, which build options are reported, either as the whole
 * list or as a yes or no for one name.
 */
#include "base/compile_options.h"

#include <algorithm>
#include <array>

namespace qv {
namespace {

constexpr std::array<std::string_view, 18> kOptions = {
    "ENGINE=quorvandel",
    "THREADSAFE=0",
    "DEFAULT_JOURNAL_MODE=wal",
    "DEFAULT_LOCKING_MODE=exclusive",
    "DEFAULT_ENCODING=UTF-8",
    "ENABLE_FTS3",
    "ENABLE_FTS4",
    "ENABLE_FTS5",
    "ENABLE_GEOPOLY",
    "ENABLE_RTREE",
    "ENABLE_DBSTAT_VTAB",
    "ENABLE_DBPAGE_VTAB",
    "ENABLE_STMTVTAB",
    "ENABLE_JSON1",
    "ENABLE_VECTOR",
    "ENABLE_HNSW",
    "ENABLE_SESSION",
    "OMIT_SHARED_CACHE",
};

}  // namespace

std::span<const std::string_view> compile_options() { return kOptions; }

bool compile_option_used(std::string_view name) {
  constexpr std::string_view kPrefix = "SQLITE_";
  // One prefix at most is removed: "SQLITE_THREADSAFE=0" becomes "THREADSAFE=0" and is found,
  // while "THREADSAFE" alone is not.
  if (name.size() >= kPrefix.size() && name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  return std::find(kOptions.begin(), kOptions.end(), name) != kOptions.end();
}

}  // namespace qv
