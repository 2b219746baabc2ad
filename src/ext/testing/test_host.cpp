/*
 * Plays the engine's part around virtual tables: it gives a module its shadow tables, connects it,
 * then drives writes, transactions and scans against one memory store. Each transaction step is
 * applied to both the connected tables and the store, in an order that keeps a module's own state
 * and its shadow rows in step. The first write begins the transaction, and begun_ remembers that
 * until commit or rollback. Scans use the read-only host and recheck conditions the plan does not
 * mark as omitted.
 */
#include "ext/testing/test_host.h"

#include "base/ascii.h"
#include "ext/shadow/owned_shadow_tables.h"
#include "value/compare.h"

namespace qv::ext::testing {

using vtab::ConstraintOp;

namespace {
DbError no_such_table(std::string_view name) {
  return DbError::with_text(code::kMisuse, "no such table: " + std::string(name));
}

// Table names match without regard to ASCII case, so T1 and t1 are one table.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii::lower(a[i]) != ascii::lower(b[i])) return false;
  }
  return true;
}
}  // namespace

// Nulls are settled before any comparison: null IS null and null IS NOT 5 hold, while null = null
// does not, because every operator past the first switch is false when either side is null.
bool condition_holds(const Value& left, ConstraintOp op, const Value& right) {
  switch (op) {
    case ConstraintOp::IsNull: return left.is_null();
    case ConstraintOp::IsNotNull: return !left.is_null();
    case ConstraintOp::Is:
      if (left.is_null() || right.is_null()) return left.is_null() && right.is_null();
      return compare::compare_values(left, right, Collation::Binary) == std::weak_ordering::equivalent;
    case ConstraintOp::IsNot:
      if (left.is_null() || right.is_null()) return left.is_null() != right.is_null();
      return compare::compare_values(left, right, Collation::Binary) != std::weak_ordering::equivalent;
    default: break;
  }
  if (left.is_null() || right.is_null()) return false;
  const std::weak_ordering order = compare::compare_values(left, right, Collation::Binary);
  switch (op) {
    case ConstraintOp::Eq: return order == std::weak_ordering::equivalent;
    case ConstraintOp::Ne: return order != std::weak_ordering::equivalent;
    case ConstraintOp::Gt: return order == std::weak_ordering::greater;
    case ConstraintOp::Ge: return order != std::weak_ordering::less;
    case ConstraintOp::Lt: return order == std::weak_ordering::less;
    case ConstraintOp::Le: return order != std::weak_ordering::greater;
    default: return true;  // MATCH, LIKE, GLOB, REGEXP: left to the module
  }
}

// Roots are settled before connect, since the module receives them in its arguments. The new table
// then goes through begin, sync and commit at once, so rows it holds back until sync reach the
// store; if any step fails, the table is not listed.
Result<vtab::VirtualTable*> TestHost::create(const vtab::Module& module, std::string table,
                                             std::vector<std::string> arguments) {
  vtab::ModuleArguments args;
  args.module = std::string(module.name());
  args.database = "main";
  args.table = std::move(table);
  args.arguments = std::move(arguments);
  QV_TRY(std::vector<vtab::ShadowTableSpec> specs, module.shadow_tables(args));
  for (const vtab::ShadowTableSpec& spec : specs) {
    if (!spec.prefix) {
      args.shadow_tables.push_back({spec.suffix, store_.create_table()});
      continue;
    }
    const std::string name = shadow::spec_table_name(args.table, spec);
    const std::optional<std::uint32_t> root = root_of(name);
    if (!root) return fail(no_such_table(name));
    args.shadow_tables.push_back({spec.suffix, *root});
  }
  QV_TRY(std::unique_ptr<vtab::VirtualTable> made, module.connect(args, true));
  StoreHost host = write_host();
  QV_TRY_VOID(made->begin(host));
  QV_TRY_VOID(made->sync(host));
  QV_TRY_VOID(made->commit(host));
  // With no write transaction running, this ends the one the store opened by itself at a module's
  // write; otherwise it stays open, so a later rollback undoes the creation's rows too.
  if (!store_.in_transaction() || !begun_) store_.commit();
  // Stays valid after the move, as only ownership changes hands, until the table is replaced,
  // reconnected or dropped.
  vtab::VirtualTable* raw = made.get();
  for (Connected& c : tables_) {
    if (same_name(c.arguments.table, args.table)) {
      c = Connected{&module, std::move(args), std::move(specs), std::move(made)};
      return raw;
    }
  }
  tables_.push_back(Connected{&module, std::move(args), std::move(specs), std::move(made)});
  return raw;
}

Result<std::uint32_t> TestHost::create_plain_table(std::string name) {
  const std::uint32_t root = store_.create_table();
  plain_tables_.push_back({std::move(name), root});
  return root;
}

std::optional<std::uint32_t> TestHost::root_of(std::string_view name) const {
  for (const PlainTable& p : plain_tables_) {
    if (same_name(p.name, name)) return p.root;
  }
  for (const Connected& c : tables_) {
    for (std::size_t i = 0; i < c.specs.size() && i < c.arguments.shadow_tables.size(); ++i) {
      // An adopted table is not this table's own, so it is looked for under its creator instead.
      if (c.specs[i].prefix) continue;
      if (same_name(shadow::spec_table_name(c.arguments.table, c.specs[i]), name)) {
        return c.arguments.shadow_tables[i].root;
      }
    }
  }
  return std::nullopt;
}

bool TestHost::is_shadow_table(std::string_view name) const {
  for (const Connected& c : tables_) {
    if (shadow::owns_shadow_table(c.arguments.table, c.specs, name)) return true;
  }
  return false;
}

Result<void> TestHost::drop(std::string_view name) {
  for (auto c = tables_.begin(); c != tables_.end(); ++c) {
    if (!same_name(c->arguments.table, name)) continue;
    for (std::size_t i = 0; i < c->specs.size() && i < c->arguments.shadow_tables.size(); ++i) {
      // Adopted tables are left standing, since this table did not create them.
      if (!c->specs[i].prefix) store_.drop_table(c->arguments.shadow_tables[i].root);
    }
    tables_.erase(c);
    return {};
  }
  for (auto p = plain_tables_.begin(); p != plain_tables_.end(); ++p) {
    if (!same_name(p->name, name)) continue;
    store_.drop_table(p->root);
    plain_tables_.erase(p);
    return {};
  }
  return fail(no_such_table(name));
}

Result<vtab::VirtualTable*> TestHost::reconnect(std::string_view table) {
  for (Connected& c : tables_) {
    if (!same_name(c.arguments.table, table)) continue;
    // Passes the stored arguments, with the same shadow roots, but false where create passes true.
    // The earlier object is destroyed once replaced, so pointers to it must not be used
    // afterwards.
    QV_TRY(c.table, c.module->connect(c.arguments, false));
    return c.table.get();
  }
  return fail(DbError::with_text(code::kError, "no such table: " + std::string(table)));
}

// Named after its module, given no shadow tables and owned by the caller; it is not listed, so
// commit, rollback and savepoints do not reach it.
Result<std::unique_ptr<vtab::VirtualTable>> TestHost::eponymous(const vtab::Module& module) {
  vtab::ModuleArguments args;
  args.module = std::string(module.name());
  args.database = "main";
  args.table = std::string(module.name());
  return module.connect(args, false);
}

vtab::VirtualTable* TestHost::table(std::string_view name) {
  for (Connected& c : tables_) {
    if (same_name(c.arguments.table, name)) return c.table.get();
  }
  return nullptr;
}

const vtab::ModuleArguments* TestHost::arguments(std::string_view name) const {
  for (const Connected& c : tables_) {
    if (same_name(c.arguments.table, name)) return &c.arguments;
  }
  return nullptr;
}

// Runs the step on every table even after a failure and reports the first error; later ones are
// dropped.
template <class Step>
Result<void> TestHost::every_table(Step step) {
  std::optional<DbError> first;
  for (Connected& c : tables_) {
    StoreHost host = write_host();
    Result<void> r = step(*c.table, host);
    if (!r && !first) first = std::move(r).error();
  }
  if (first) return fail(std::move(*first));
  return {};
}

Result<std::optional<std::int64_t>> TestHost::write(vtab::VirtualTable& table, const vtab::RowChange& change) {
  // The store's copy is taken before the tables' begin calls, so rows they write there are undone
  // by rollback as well.
  if (!begun_) {
    begun_ = true;
    store_.begin();
    QV_TRY_VOID(every_table([](vtab::VirtualTable& t, StoreHost& h) { return t.begin(h); }));
  }
  StoreHost host = write_host();
  return table.update(host, change);
}

Result<void> TestHost::commit() {
  // Sync then commit each table in turn; the first failure stops the walk.
  for (Connected& c : tables_) {
    StoreHost host = write_host();
    QV_TRY_VOID(c.table->sync(host));
    QV_TRY_VOID(c.table->commit(host));
  }
  // Reached only if all tables succeeded; after a failure the store's transaction stays open, and
  // rollback can still restore it.
  begun_ = false;
  store_.commit();
  return {};
}

Result<void> TestHost::rollback() {
  begun_ = false;
  // The result is held back so that the store is restored even when a table's rollback fails.
  Result<void> r = every_table([](vtab::VirtualTable& t, StoreHost& h) { return t.rollback(h); });
  store_.rollback();
  return r;
}

// Tables sync and commit first, so that rows they were holding back are in the store when it takes
// its copy; a failure there returns before any mark is made.
Result<void> TestHost::savepoint(std::int32_t level) {
  for (Connected& c : tables_) {
    StoreHost host = write_host();
    QV_TRY_VOID(c.table->sync(host));
    QV_TRY_VOID(c.table->commit(host));
  }
  store_.savepoint(level);
  return every_table([level](vtab::VirtualTable& t, StoreHost& h) { return t.savepoint(h, level); });
}

Result<void> TestHost::release(std::int32_t level) {
  store_.release(level);
  return every_table([level](vtab::VirtualTable& t, StoreHost& h) { return t.release(h, level); });
}

Result<void> TestHost::rollback_to(std::int32_t level) {
  // The store goes first, so a table that rereads its shadow rows in its own rollback_to sees the
  // restored ones.
  store_.rollback_to(level);
  return every_table([level](vtab::VirtualTable& t, StoreHost& h) { return t.rollback_to(h, level); });
}

void TestHost::external_change() {
  for (Connected& c : tables_) c.table->external_change();
}

Result<ScanResult> TestHost::scan(vtab::VirtualTable& table, const std::vector<Condition>& conditions,
                                  const std::vector<vtab::IndexOrderTerm>& order_by) {
  std::vector<vtab::IndexConstraint> constraints;
  for (const Condition& c : conditions) constraints.push_back({c.column, c.op, c.usable});
  ScanResult out;
  out.plan = vtab::IndexQuery(std::move(constraints), order_by);
  QV_TRY_VOID(table.best_index(out.plan));
  vtab::FilterRequest request;
  request.index_number = out.plan.index_number;
  request.index_string = out.plan.index_string;
  // Constraints were built in the order of the conditions, so the plan's indices fit both: an
  // order of 2, 0 passes the third value, then the first.
  for (const std::size_t i : out.plan.argument_order()) request.arguments.push_back(conditions[i].value);
  QV_TRY(std::unique_ptr<vtab::VirtualCursor> cursor, table.open());
  StoreHost host = read_host();
  QV_TRY_VOID(cursor->filter(host, request));
  const std::size_t width = table.declaration().columns.size();
  while (!cursor->eof()) {
    std::vector<Value> row;
    for (std::size_t k = 0; k < width; ++k) {
      QV_TRY(Value v, cursor->column(host, k));
      QV_TRY(Value owned, std::move(v).into_owned());
      row.push_back(std::move(owned));
    }
    QV_TRY(const std::int64_t rowid, cursor->rowid());
    bool keep = true;
    for (std::size_t i = 0; i < conditions.size() && keep; ++i) {
      // With omit set, the plan leaves this condition to the module; the others are checked again
      // here, so a module may return too many rows but not too few.
      if (i < out.plan.usage.size() && out.plan.usage[i].omit) continue;
      const Condition& c = conditions[i];
      // A negative column is the rowid, and one past the declared width reads as null, which fails
      // an ordinary comparison.
      const Value left = c.column < 0 ? Value::integer(rowid)
                                      : (static_cast<std::size_t>(c.column) < width ? row[c.column] : Value::null());
      keep = condition_holds(left, c.op, c.value);
    }
    if (keep) {
      // Rows keep the cursor's order: order_by goes only to the plan, and nothing is sorted here.
      out.rowids.push_back(rowid);
      out.rows.push_back(std::move(row));
    }
    QV_TRY_VOID(cursor->next());
  }
  return out;
}

Result<ScanResult> call_function(TestHost& host, vtab::VirtualTable& table, const std::vector<Value>& arguments,
                                 std::vector<Condition> more, const std::vector<vtab::IndexOrderTerm>& order_by) {
  std::vector<Condition> conditions;
  std::size_t next = 0;
  const auto& columns = table.declaration().columns;
  // Arguments fill the hidden columns in order: with columns value, start (hidden) and stop
  // (hidden), arguments 1, 5 become start = 1 and stop = 5. Surplus arguments are ignored, and
  // hidden columns left over get no condition.
  for (std::size_t k = 0; k < columns.size() && next < arguments.size(); ++k) {
    if (!columns[k].hidden) continue;
    conditions.push_back({static_cast<std::int32_t>(k), ConstraintOp::Eq, arguments[next++], true});
  }
  for (Condition& c : more) conditions.push_back(std::move(c));
  return host.scan(table, conditions, order_by);
}

}  // namespace qv::ext::testing
