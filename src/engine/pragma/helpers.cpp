#include "engine/pragma/helpers.h"

#include "catalog/load.h"
#include "engine/errors.h"
#include "sql/bound/column_names.h"
#include "sql/binder.h"
#include "sql/declaration/declare.h"

namespace qv::engine::pragma {
namespace {

constexpr std::string_view kNotAttached = "that pragma names a database that is not attached";

bool is_schema_table_name(std::string_view folded) {
  return folded == "sqlite_schema" || folded == "sqlite_master" || folded == "sqlite_temp_schema" ||
         folded == "sqlite_temp_master";
}

// The catalog lists the schema table of every database under its names.
bool is_schema_alias(const sql::TableInfo& table) { return is_schema_table_name(table.folded); }

// The type name shown when a column's declared type cannot stand for its affinity. Numeric and
// FlexNum share "NUM", so the name does not lead back to a single affinity.
std::string_view standard_type(Affinity affinity) {
  switch (affinity) {
    case Affinity::Blob: return "BLOB";
    case Affinity::Text: return "TEXT";
    case Affinity::Numeric: return "NUM";
    case Affinity::Integer: return "INT";
    case Affinity::Real: return "REAL";
    case Affinity::FlexNum: return "NUM";
  }
  return "";
}

bool numeric(Affinity a) {
  return a == Affinity::Numeric || a == Affinity::Integer || a == Affinity::Real || a == Affinity::FlexNum;
}

}  // namespace

std::vector<std::uint64_t> database_slots(const DatabaseState& db) { return db.database_slots(); }

// An absent prefix becomes slot 0. A null from database_at means the slot holds no database and
// turns into the error.
Result<DatabaseState*> pragma_state(DatabaseState& db, Prefix prefix) {
  if (DatabaseState* found = db.database_at(prefix.value_or(0))) return found;
  return fail(misuse_error(std::string(kNotAttached)));
}

Result<pool::Database*> pragma_database(DatabaseState& db, Prefix prefix) {
  QV_TRY(DatabaseState * state, pragma_state(db, prefix));
  return &state->database();
}

// Slot 1 has a fixed name and is answered without the catalog. The size check keeps the index in
// range, and slot 0 falls through to "main" with any slot past the end.
std::string pragma_schema_name(const DatabaseState& db, std::uint64_t slot) {
  if (slot == 1) return "temp";
  const std::vector<DatabaseCatalog>& databases = db.catalog()->databases();
  if (slot >= 2 && slot < databases.size()) return databases[slot].name;
  return "main";
}

// The pointers are borrowed from the catalog's table handles, so a caller must not keep them
// longer than those handles live.
std::vector<const sql::TableInfo*> pragma_tables(const DatabaseState& db) {
  std::vector<const sql::TableInfo*> out;
  for (const DatabaseCatalog& database : db.catalog()->databases())
    for (const sql::TableHandle& table : database.tables)
      if (!is_schema_alias(*table)) out.push_back(table.get());
  return out;
}

// Built on the first call and shared by all later ones. If the statement did not parse, that
// result is kept too, and each call returns null.
const sql::TableInfo* schema_table(const DatabaseState&) {
  // The columns as SQLite declares its schema table.
  static const std::optional<sql::TableInfo> table = [] {
    auto made =
        load::table_from_create_sql("CREATE TABLE sqlite_schema(type TEXT,name TEXT,tbl_name TEXT,rootpage INT,sql TEXT)", 0, 1);
    return made ? std::optional<sql::TableInfo>(std::move(*made)) : std::nullopt;
  }();
  return table ? &*table : nullptr;
}

// Ordinary tables are tried first, in catalog order, so without a prefix the first database with
// the name wins. The schema table's names match whatever the prefix is.
const sql::TableInfo* pragma_table(const DatabaseState& db, const sql::PragmaArgument& argument, Prefix prefix) {
  if (!has_argument(argument)) return nullptr;
  const std::string folded = folded_argument(argument);
  for (const sql::TableInfo* table : pragma_tables(db))
    if (table->folded == folded && (!prefix || table->database == *prefix)) return table;
  if (is_schema_table_name(folded)) return schema_table(db);
  return nullptr;
}

Result<std::uint64_t> find_table(const DatabaseState& db, std::optional<std::string_view> folded, Prefix prefix) {
  // Without a name the prefix is passed on without checking that its slot holds a database.
  if (!folded) return prefix.value_or(0);
  const std::vector<const sql::TableInfo*> tables = pragma_tables(db);
  auto holds = [&](std::uint64_t slot) {
    for (const sql::TableInfo* table : tables)
      if (table->database == slot && table->folded == *folded) return true;
    return false;
  };
  // A given prefix is binding: if its slot lacks the table the search fails, even when another
  // database has one of that name.
  if (prefix) {
    if (holds(*prefix)) return *prefix;
  } else {
    for (std::uint64_t slot : database_slots(db))
      if (holds(slot)) return slot;
  }
  return fail(misuse_error("no such table: " + std::string(*folded)));
}

// Returns a set of bits, so callers can OR the results of several expressions. NULL adds no bit,
// 0x07 means any kind, and concatenation gives 0x06, text or blob. Unary plus and COLLATE take the
// class of their operand; kinds not listed count as numeric.
std::uint8_t data_class(const sql::BoundExpr& expr) {
  using E = sql::BoundExpr;
  using Kind = E::Kind;
  // Judges by affinity where the value itself is unknown: numeric affinities give numeric or blob,
  // text affinity gives text or blob, and anything else may be any kind.
  auto by_affinity = [&]() -> std::uint8_t {
    const std::optional<Affinity> a = expr.affinity();
    if (a && numeric(*a)) return 0x05;
    if (a && *a == Affinity::Text) return 0x06;
    return 0x07;
  };
  switch (expr.kind()) {
    case Kind::Null: return 0;
    case Kind::Text: return 0x02;
    case Kind::Blob: return 0x04;
    case Kind::Arithmetic: return expr.as<E::Arithmetic>()->op == sql::BinaryOp::Concat ? 0x06 : 0x01;
    case Kind::Unary: {
      const auto* unary = expr.as<E::Unary>();
      return unary->op == sql::UnaryOp::Identity && unary->operand ? data_class(*unary->operand) : 0x01;
    }
    case Kind::Collate: {
      const auto* collate = expr.as<E::Collate>();
      return collate->operand ? data_class(*collate->operand) : 0x01;
    }
    case Kind::Parameter:
    case Kind::Function:
    case Kind::External:
    case Kind::Aggregate: return 0x07;
    case Kind::Column:
    case Kind::Rowid:
    case Kind::Cast:
    case Kind::Subquery: return by_affinity();
    // The union of all results: a text literal in one branch and an addition in ELSE give 0x02 |
    // 0x01 = 0x03. A missing ELSE yields NULL and adds nothing. The WHEN conditions do not count.
    case Kind::Case: {
      const auto* c = expr.as<E::Case>();
      std::uint8_t m = 0;
      for (const auto& [when, then] : c->branches) m |= data_class(then);
      if (c->otherwise) m |= data_class(*c->otherwise);
      return m;
    }
    default: return 0x01;
  }
}

std::vector<sql::ColumnInfo> view_columns(const DatabaseState& db, const sql::TableInfo& view) {
  if (view.kind != sql::TableKind::View || !view.view) return {};
  // The binder takes the snapshot by dereference, so this local pointer keeps it alive until the
  // function returns.
  const std::shared_ptr<const CatalogSnapshot> snapshot = db.catalog();
  sql::Binder binder(*snapshot, view.view->ast, db.registrations().authorizer());
  binder.sql = view.create_sql;
  binder.external_functions = db.function_names();
  binder.collations = db.registrations().collations();
  binder.trusted_schema = db.settings().trusted_schema;
  // The body is bound as a SELECT that names the view binds it.
  auto bound = binder.binding().bind_view_body(view, sql::Span{});
  if (!bound) return {};
  const sql::BoundSelect& select = *bound;
  std::vector<std::string> names;
  // Names from the view's own column list come first; a column past the end of that list takes the
  // SELECT's name.
  for (std::size_t i = 0; i < select.columns.size(); ++i)
    names.push_back(i < view.view->columns.size() ? view.view->columns[i] : select.columns[i].name);
  names = sql::column_names::unique_column_names(names);
  std::vector<sql::ColumnInfo> out;
  for (std::size_t i = 0; i < select.columns.size(); ++i) {
    // Column i of every arm, the first core's first.
    std::vector<const sql::BoundExpr*> arms{&select.columns[i].expr};
    for (const sql::CompoundArm& arm : select.compounds)
      if (i < arm.select.columns.size()) arms.push_back(&arm.select.columns[i].expr);
    std::optional<Affinity> affinity;
    std::size_t taken = 0;
    // Stops at the first arm with an affinity, but the increment still runs after the hit. If arm
    // 0 has none and arm 1 has Text, the loop ends with `taken` at 2, and the decrement below
    // brings it back to 1.
    for (; taken < arms.size() && !affinity; ++taken) affinity = arms[taken]->affinity();
    sql::ColumnInfo column = sql::ColumnInfo::named(names[i]);
    column.collation = "binary";
    if (!affinity) {
      column.affinity = Affinity::Blob;
      column.declared_type.clear();
    } else {
      --taken;
      Affinity a = *affinity;
      // A lone arm or a Blob affinity stands as it is; otherwise the other arms may weaken it.
      if (a != Affinity::Blob && arms.size() > 1) {
        std::uint8_t m = 0;
        for (std::size_t k = 0; k < arms.size(); ++k)
          if (k != taken) m |= data_class(*arms[k]);
        // A text column united with 1+1 gives m = 0x01 and becomes Blob; united with a text
        // literal, m = 0x02 and it stays Text. A numeric affinity gives way to text in the same
        // manner. Failing that, it becomes FlexNum if the first arm is a CAST, whichever arm
        // supplied the affinity.
        if (a == Affinity::Text && (m & 0x01)) a = Affinity::Blob;
        else if (numeric(a) && (m & 0x02)) a = Affinity::Blob;
        else if (numeric(a) && arms[0]->kind() == sql::BoundExpr::Kind::Cast) a = Affinity::FlexNum;
      }
      // The declared type is kept only if it still leads to the settled affinity: TEXT on a column
      // that became Blob is replaced by "BLOB".
      const std::string& declared = select.columns[i].declared_type;
      column.affinity = a;
      column.declared_type =
          !declared.empty() && affinity::for_column(declared) == a ? declared : std::string(standard_type(a));
    }
    out.push_back(std::move(column));
  }
  return out;
}

}  // namespace qv::engine::pragma
