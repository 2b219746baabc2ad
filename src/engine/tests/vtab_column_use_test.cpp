// Which columns a statement asks of a virtual table's cursor: a column that
// only a MATCH or a hidden-column condition taken by the module reads is
// never asked, while one the result, the ORDER BY, a condition the module
// leaves to the engine or a join reads still is; the rows are the same
// either way.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/connect.h"
#include "engine/state.h"
#include "engine/tests/query_lines.h"
#include "engine/vtab/modules.h"
#include "ext/vtab/module.h"

namespace qv::engine {
namespace {

using Asked = std::shared_ptr<std::set<std::size_t>>;

struct Row {
  std::string a, b, h;
};

const std::vector<Row> kRows = {{"a1", "b1", "x"}, {"a2", "b2", "y"}, {"a3", "b1", "x"}, {"a14", "b2", "y"}};

std::string text_of(const Value& v) {
  return v.has_bytes() ? std::string(reinterpret_cast<const char*>(v.span().data()), v.span().size()) : std::string();
}

// Columns a, b and the hidden h. The filter keeps the rows whose h equals
// its 'h' argument and whose a holds its 'm' argument; every column read is
// recorded.
class AskedCursor final : public ::qv::vtab::VirtualCursor {
 public:
  explicit AskedCursor(Asked asked) : asked_(std::move(asked)) {}
  Result<void> filter(::qv::vtab::ModuleHost&, const ::qv::vtab::FilterRequest& request) override {
    std::optional<std::string> h, m;
    for (std::size_t i = 0; i < request.index_string.size() && i < request.arguments.size(); ++i) {
      if (request.index_string[i] == 'h') h = text_of(request.arguments[i]);
      if (request.index_string[i] == 'm') m = text_of(request.arguments[i]);
    }
    rows_.clear();
    for (const Row& r : kRows)
      if ((!h || r.h == *h) && (!m || r.a.find(*m) != std::string::npos)) rows_.push_back(r);
    at_ = 0;
    return {};
  }
  Result<void> next() override {
    ++at_;
    return {};
  }
  bool eof() const override { return at_ >= rows_.size(); }
  Result<Value> column(::qv::vtab::ModuleHost&, std::size_t index) override {
    asked_->insert(index);
    const Row& r = rows_[at_];
    return Value::owned_text(index == 0 ? r.a : index == 1 ? r.b : r.h);
  }
  Result<std::int64_t> rowid() override { return static_cast<std::int64_t>(at_ + 1); }

 private:
  Asked asked_;
  std::vector<Row> rows_;
  std::size_t at_ = 0;
};

// Takes an equality on h and a MATCH on a as applied in full, and an
// equality on b as a filter argument the engine checks again.
class AskedTable final : public ::qv::vtab::VirtualTable {
 public:
  explicit AskedTable(Asked asked) : asked_(std::move(asked)) {
    declaration_.columns = {sql::DeclaredColumn::visible("a"), sql::DeclaredColumn::visible("b"),
                            sql::DeclaredColumn::hidden_column("h")};
  }
  const ::qv::vtab::TableDeclaration& declaration() const override { return declaration_; }
  Result<void> best_index(::qv::vtab::IndexQuery& query) override {
    std::string letters;
    for (std::size_t i = 0; i < query.constraints.size(); ++i) {
      const ::qv::vtab::IndexConstraint& c = query.constraints[i];
      if (!c.usable) continue;
      if (c.column == 2 && c.op == ::qv::vtab::ConstraintOp::Eq && letters.find('h') == std::string::npos) {
        query.use_constraint(i, true);
        letters += 'h';
      } else if (c.column == 0 && c.op == ::qv::vtab::ConstraintOp::Match && letters.find('m') == std::string::npos) {
        query.use_constraint(i, true);
        letters += 'm';
      } else if (c.column == 1 && c.op == ::qv::vtab::ConstraintOp::Eq) {
        query.use_constraint(i, false);
        letters += 'b';
      }
    }
    query.index_string = letters;
    query.estimated_cost = letters.empty() ? 1000.0 : 10.0;
    return {};
  }
  Result<std::unique_ptr<::qv::vtab::VirtualCursor>> open() override {
    return std::unique_ptr<::qv::vtab::VirtualCursor>(std::make_unique<AskedCursor>(asked_));
  }

 private:
  Asked asked_;
  ::qv::vtab::TableDeclaration declaration_;
};

class AskedModule final : public ::qv::vtab::Module {
 public:
  explicit AskedModule(Asked asked) : asked_(std::move(asked)) {}
  std::string_view name() const override { return "asked"; }
  Result<std::unique_ptr<::qv::vtab::VirtualTable>> connect(const ::qv::vtab::ModuleArguments&, bool) const override {
    return std::unique_ptr<::qv::vtab::VirtualTable>(std::make_unique<AskedTable>(asked_));
  }

 private:
  Asked asked_;
};

TEST(VtabColumnUse, ACursorIsAskedOnlyForColumnsReadOutsideTheConditionsItsScanApplies) {
  connect::Database db = *connect::Database::open(":memory:");
  connect::Connection c = db.connect();
  const Asked asked = std::make_shared<std::set<std::size_t>>();
  db.state().modules().registry.register_module(std::make_shared<AskedModule>(asked));
  ASSERT_TRUE(c.execute_batch("CREATE VIRTUAL TABLE t USING asked; CREATE TABLE o(n INTEGER, g TEXT);"
                              "INSERT INTO o VALUES (1, 'x'), (2, 'y')"));
  using Columns = std::set<std::size_t>;
  using Lines = std::vector<std::string>;
  struct Case {
    const char* sql;
    Columns columns;  // asked of the cursor: 0 a, 1 b, 2 h
    Lines rows;
  };
  const Case cases[] = {
      // Read only by conditions the module applies: never asked.
      {"SELECT a FROM t WHERE h = 'x'", {0}, {"a1|", "a3|"}},
      {"SELECT b FROM t WHERE a MATCH '1'", {1}, {"b1|", "b2|"}},
      {"SELECT count(*) FROM t WHERE h = 'y'", {}, {"2|"}},
      {"SELECT rowid FROM t WHERE h = 'x' AND a MATCH '3'", {}, {"1|"}},
      // Read elsewhere too: asked, with the same rows.
      {"SELECT a, h FROM t WHERE h = 'x'", {0, 2}, {"a1|x|", "a3|x|"}},
      {"SELECT a FROM t WHERE h = 'x' ORDER BY h, a DESC", {0, 2}, {"a3|", "a1|"}},
      {"SELECT a FROM t WHERE h = 'x' AND length(h) = 1", {0, 2}, {"a1|", "a3|"}},
      {"SELECT b, a FROM t WHERE a MATCH '1' AND a <> 'a1'", {0, 1}, {"b2|a14|"}},
      // The same condition written twice: the copy the module does not take
      // is checked by the engine, which reads the column for it.
      {"SELECT a FROM t WHERE h = 'x' AND h = 'x'", {0, 2}, {"a1|", "a3|"}},
      // An equality the engine checks again reads its column.
      {"SELECT a FROM t WHERE b = 'b2'", {0, 1}, {"a2|", "a14|"}},
      // A join: asked once per outer row with the outer row's value, or
      // read once with a constant; neither asks for h.
      {"SELECT o.n, t.a FROM o JOIN t ON t.h = o.g ORDER BY o.n, t.a", {0}, {"1|a1|", "1|a3|", "2|a14|", "2|a2|"}},
      {"SELECT o.n, t.a FROM o, t WHERE t.h = 'y' AND o.n = 1 ORDER BY t.a", {0}, {"1|a14|", "1|a2|"}},
      {"SELECT o.n, t.h FROM o, t WHERE t.h = 'y' AND o.n = 2 AND t.a = 'a2'", {0, 2}, {"2|y|"}},
      {"SELECT o.n, t.a FROM o LEFT JOIN t ON t.h = o.g AND t.a = 'a1' ORDER BY o.n", {0}, {"1|a1|", "2|NULL|"}},
  };
  for (const Case& k : cases) {
    asked->clear();
    EXPECT_EQ(testing::lines(c, k.sql), k.rows) << k.sql;
    EXPECT_EQ(*asked, k.columns) << k.sql;
  }
}

}  // namespace
}  // namespace qv::engine
