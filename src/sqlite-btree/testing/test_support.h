#pragma once
// Helpers shared by the tests of the SQLite-format storage layer.

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace qv::sqlite::test {

// The sentence an error carries: its message when one replaces the standard
// text, else its detail.
inline std::string text_of(const DbError& e) {
  if (e.context_ptr() && e.context_ptr()->message) return *e.context_ptr()->message;
  return std::string(e.detail());
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<no error>") : text_of(r.error());
}

#define QV_ASSERT_OK(expr)                                                       \
  do {                                                                           \
    const auto& qv_ok_ = (expr);                                                 \
    ASSERT_TRUE(qv_ok_.has_value()) << ::qv::sqlite::test::text_of(qv_ok_.error()); \
  } while (0)

#define QV_EXPECT_FAILS_WITH(expr, code_, text_)                                         \
  do {                                                                                   \
    const auto& qv_r_ = (expr);                                                          \
    ASSERT_FALSE(qv_r_.has_value()) << "expected: " << (text_);                         \
    EXPECT_EQ(qv_r_.error().code(), (code_));                                            \
    EXPECT_EQ(::qv::sqlite::test::text_of(qv_r_.error()), std::string(text_));           \
  } while (0)

}  // namespace qv::sqlite::test

#include <memory>

#include "sqlite-btree/pager.h"
#include "vfs/memory.h"

namespace qv::sqlite::test {

// A new database in memory, opened read-write with no journal.
inline std::unique_ptr<Pager> new_pager(const VfsRef& vfs, std::string_view path = "t.db",
                                        std::uint32_t page_size = 4096, VacuumMode vacuum = VacuumMode::None,
                                        std::uint8_t reserved = 0, TextEncoding encoding = TextEncoding::Utf8) {
  auto pager = Pager::create(vfs, DbPath::from(path), PagerOptions{}, page_size, reserved, encoding, vacuum);
  EXPECT_TRUE(pager) << text_of(pager.error());
  return pager ? std::move(*pager) : nullptr;
}

inline ByteVec file_bytes(MemoryVfs& vfs, std::string_view path) {
  return vfs.snapshot(DbPath::from(path)).value_or(ByteVec{});
}

}  // namespace qv::sqlite::test

#include <filesystem>
#include <stdlib.h>

namespace qv::sqlite::test {

// A directory under /tmp removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/qv_sqlite_XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qv::sqlite::test
