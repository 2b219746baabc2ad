// A vector index's nearest rows: the index's table is asked, as a search
// table, for the k rows nearest a query vector, best first; none when no
// virtual table of the followed table's database has the index's name.
#include <algorithm>

#include "engine/errors.h"
#include "engine/state.h"
#include "engine/vtab/followers.h"
#include "engine/vtab/hosts.h"
#include "engine/vtab/modules.h"
#include "value/vector.h"

namespace qv::engine {
namespace {

using ::qv::vtab::ConstraintOp;

// The query as vector bytes: array text packed, other text and blobs as
// they are; none for any other value.
std::optional<Value> query_vector(const Value& query) {
  if (query.is_text()) {
    if (std::optional<std::vector<float>> numbers = vector::vector_from_json(query.span())) {
      const ByteVec packed = vector::encode(*numbers);
      return Value::owned_blob(ByteSpan(packed.data(), packed.size())).value_or(Value::null());
    }
    return Value::owned_blob(query.span()).value_or(Value::null());
  }
  if (query.is_blob()) return Value::owned_blob(query.span()).value_or(Value::null());
  return std::nullopt;
}

std::optional<std::int32_t> column_named(const ::qv::vtab::TableDeclaration& declaration, std::string_view name) {
  for (std::size_t c = 0; c < declaration.columns.size(); ++c)
    if (sql::equals_ignoring_case(declaration.columns[c].name, name)) return static_cast<std::int32_t>(c);
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::vector<std::int64_t>>> DatabaseState::vector_candidates(std::string_view index,
                                                                                    std::uint64_t table_tree,
                                                                                    const Value& query,
                                                                                    std::uint64_t k) {
  vtab::Modules& modules = this->modules();
  // The index's virtual table lies in the database of the table it follows
  // (the main database when the tree has no such follower).
  const vtab::Follower* follower = vtab::follower_of(*this, table_tree, index);
  const std::uint64_t database = follower ? follower->database : 0;
  const auto found = modules.tables.find(vtab::key_of(database, sql::fold_name(index)));
  if (found == modules.tables.end() || !found->second.table) return std::optional<std::vector<std::int64_t>>();
  ::qv::vtab::VirtualTable& table = *found->second.table;
  // The rows at a NULL distance come first, as that sorts first; the index
  // holds no answer for them.
  vtab::NullDistances nulls;
  if (follower) {
    QV_TRY(nulls, vtab::rows_at_null_distance(*this, table_tree, *follower, query));
  }
  std::optional<Value> vector = query_vector(query);
  if (nulls.every || !vector) return std::optional<std::vector<std::int64_t>>(std::move(nulls.rowids));
  const ::qv::vtab::TableDeclaration& declaration = table.declaration();
  const std::optional<std::int32_t> search = column_named(declaration, found->second.arguments.table);
  const std::optional<std::int32_t> k_column = column_named(declaration, "k");
  const std::optional<std::int32_t> vector_column = column_named(declaration, "vector");
  const std::optional<std::int32_t> rank = column_named(declaration, "rank");
  if (!search || !k_column || !vector_column || !rank)
    return fail(misuse_error("the index's store is not a search table"));
  ::qv::vtab::IndexQuery question({{*search, ConstraintOp::Match, true},
                                   {*vector_column, ConstraintOp::Eq, true},
                                   {*k_column, ConstraintOp::Eq, true}},
                                  {{*rank, false}});
  QV_TRY_VOID(vtab::as_statement_result(table.best_index(question)));
  // A count past what a signed integer holds is asked as the largest one.
  const std::int64_t wanted = static_cast<std::int64_t>(std::min<std::uint64_t>(k, INT64_MAX));
  QV_TRY(Value empty, Value::owned_text(""));
  const Value offered[] = {std::move(empty), std::move(*vector), Value::integer(wanted)};
  ::qv::vtab::FilterRequest request;
  request.index_number = question.index_number;
  request.index_string = question.index_string;
  for (std::size_t i : question.argument_order())
    if (i < std::size(offered)) request.arguments.push_back(offered[i]);
  QV_TRY(std::unique_ptr<::qv::vtab::VirtualCursor> cursor, vtab::as_statement_result(table.open()));
  // Then the k rows the index finds (room for them within reason), less
  // those already there (a zero vector is held by the index).
  std::vector<std::int64_t> rowids = std::move(nulls.rowids);
  const std::size_t at_null = rowids.size();
  rowids.reserve(at_null + static_cast<std::size_t>(std::min<std::uint64_t>(k, 4096)));
  QV_TRY_VOID(vtab::as_statement_result(vtab::with_read_host(*this, database, [&](::qv::vtab::ModuleHost& host) -> Result<void> {
    QV_TRY_VOID(cursor->filter(host, request));
    while (!cursor->eof()) {
      QV_TRY(std::int64_t rowid, cursor->rowid());
      if (!std::binary_search(rowids.begin(), rowids.begin() + static_cast<std::ptrdiff_t>(at_null), rowid))
        rowids.push_back(rowid);
      QV_TRY_VOID(cursor->next());
    }
    return {};
  })));
  return std::optional<std::vector<std::int64_t>>(std::move(rowids));
}

}  // namespace qv::engine
