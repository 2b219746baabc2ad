#pragma once
// chunk_text(text[, size[, overlap[, heading]]]): a text cut into windows of
// at most `size` characters, ended by preference at a paragraph break, a
// line or sentence end, then at white space, consecutive windows overlapping
// by about `overlap` characters without starting inside a word.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ext/vtab/module.h"

namespace qv::chunk {

struct Window {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Window&, const Window&) = default;
};

// The windows of the characters (Unicode scalar values); size >= 1 and
// 0 <= overlap < size.
std::vector<Window> windows_of(const std::vector<char32_t>& characters, std::uint64_t size, std::uint64_t overlap);

}  // namespace qv::chunk

namespace qv::vtab {

class ChunkTextModule final : public Module {
 public:
  std::string_view name() const override { return "chunk_text"; }
  bool eponymous() const override { return true; }
  bool creatable() const override { return false; }
  Result<std::unique_ptr<VirtualTable>> connect(const ModuleArguments& arguments, bool create) const override;
};

class ChunkTextTable final : public VirtualTable {
 public:
  ChunkTextTable();
  const TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(IndexQuery& query) override;
  Result<std::unique_ptr<VirtualCursor>> open() override;

 private:
  TableDeclaration declaration_;
};

class ChunkTextCursor final : public VirtualCursor {
 public:
  Result<void> filter(ModuleHost& host, const FilterRequest& request) override;
  Result<void> next() override;
  bool eof() const override { return position_ >= windows_.size(); }
  Result<Value> column(ModuleHost& host, std::size_t index) override;
  Result<std::int64_t> rowid() override { return static_cast<std::int64_t>(position_); }

 private:
  std::vector<char32_t> characters_;
  std::vector<chunk::Window> windows_;
  std::string prefix_;
  std::size_t position_ = 0;
};

}  // namespace qv::vtab
