/*
 * Turns each foreign key into SQL text: triggers that enforce it, queries that find child rows
 * breaking it, and a statement that applies its ON DELETE action to such rows. The builders start
 * from the child and parent column names paired by position and give nothing when the two lists
 * cannot be paired. Trigger text is parsed back into a statement and stored with the syntax tree
 * it refers to. plan_schema drives this for a whole schema: it marks the keys that lie on a
 * reference cycle, then gives each ordinary table one list holding the triggers or fault messages
 * for the keys it declares, followed by those for keys that point at it.
 */
#include "sql/plan/foreign_key_plan.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "sql/parser.h"

namespace qv::sql::foreign_key {

namespace {

std::string_view suffix_of(ForeignKeyTriggerKind kind) {
  switch (kind) {
    case ForeignKeyTriggerKind::ChildInsert: return "ci";
    case ForeignKeyTriggerKind::ChildUpdate: return "cu";
    case ForeignKeyTriggerKind::ParentDelete: return "pd";
    case ForeignKeyTriggerKind::ParentUpdate: return "pu";
  }
  // Reached only when kind holds none of the four values above; it gives the function a result on
  // that path too.
  return "ci";
}

std::string quoted(std::string_view name) {
  std::string out;
  push_quoted(name, out);
  return out;
}

// "database"."table"
std::string qualified(std::string_view database, std::string_view table) {
  std::string out = quoted(database);
  out += '.';
  push_quoted(table, out);
  return out;
}

// Each element made by `item(i)`, joined with `separator`; "1" when there are none
// and the list is a list of conditions.
template <class Item>
std::string joined(std::size_t count, std::string_view separator, Item&& item) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += item(i);
  }
  return out;
}

// An empty list becomes the constant 1, so that the text put after WHERE is still a valid
// expression that lets each row through.
std::string conditions(const std::vector<std::string>& terms) {
  if (terms.empty()) return "1";
  return joined(terms.size(), " AND ", [&](std::size_t i) { return terms[i]; });
}

// The two column lists of a key, paired; none when either is missing, they
// differ in length, or they are empty.
struct KeyPairs {
  // child[i] refers to parent[i]. A value made by key_pairs has equal lengths and at least one
  // pair, so the builders index both lists with one counter and never join an empty set of pairs.
  std::vector<std::string> child;
  std::vector<std::string> parent;
};

std::optional<KeyPairs> key_pairs(const TableInfo& child, const TableInfo& parent, const ForeignKeyInfo& key) {
  auto c = child_columns(key, child);
  auto p = parent_columns(key, parent);
  if (!c || !p || c->size() != p->size() || c->empty()) return std::nullopt;
  return KeyPairs{std::move(*c), std::move(*p)};
}

// A collation name with the default spelled out, for comparing.
std::string effective_collation(std::string_view name) { return name.empty() ? "binary" : fold_name(name); }

// Whether every plain key column of the index carries its table column's collation.
bool collations_match(const TableInfo& table, const IndexInfo& index) {
  for (const IndexColumnInfo& key : index.columns) {
    const auto column = key.plain_column();
    // A key column that is an expression has no table column to compare with and is passed over
    // here; parent_key_is_unique turns such an index down later, by count.
    if (!column || *column >= table.columns.size()) continue;
    if (effective_collation(key.collation) != effective_collation(table.columns[*column].collation)) return false;
  }
  return true;
}

// Whether `names` (folded) and the folded names of `columns` hold the same count and every name is among them.
bool names_cover(const std::vector<std::string>& names, const std::vector<std::string>& columns) {
  // Order does not matter: a key naming (b, a) is covered by an index on (a, b). The equal count
  // is what rejects a key that names just a part of the index columns.
  if (names.size() != columns.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
  });
}

// The value SET DEFAULT writes: the column's default text, or NULL. A default
// written as a bare name is the text of that name, so it is written as a
// string rather than read as a column of the child.
std::string default_value(const ColumnInfo& column) {
  if (!column.default_sql) return "NULL";
  const std::string& text = *column.default_sql;
  // Text that does not parse as an expression falls through and is returned as it stands. A name
  // with a table or database before it does too.
  if (auto parsed = parser::parse_expression(text, Limits::defaults())) {
    const auto* name = parsed->ast.expr(parsed->root).as<Expr::Column>();
    if (name != nullptr && !name->table && !name->database) {
      // DEFAULT active gives 'active'. An apostrophe inside the name is doubled so that it does
      // not end the literal early: it's becomes 'it''s'.
      std::string literal = "'";
      for (char c : parsed->ast.text(name->column)) {
        literal += c;
        if (c == '\'') literal += '\'';
      }
      return literal + "'";
    }
  }
  return text;
}

// Folds the name before the lookup, so the caller may pass it as written. The pointer leads into
// table.columns and is valid only while that vector is unchanged; it is null when no column has
// the name.
const ColumnInfo* column_named(const TableInfo& table, std::string_view name) {
  const auto position = table.column_position(fold_name(name));
  return position ? &table.columns[*position] : nullptr;
}

// Builds a trigger that aborts when its SELECT finds a reason to. The terms are joined with AND,
// so the row is refused only if every key column is set, no parent row matches and, where the
// table refers to itself, the row is not its own parent.
std::string child_side_text(const TableInfo& child, const TableInfo& parent, const ForeignKeyInfo& key,
                            ForeignKeyTriggerKind kind, std::string_view database, const KeyPairs& pairs) {
  std::vector<std::string> terms;
  // One NULL among the key columns makes the whole condition false, so a partly NULL key is
  // accepted without a look at the parent.
  for (const std::string& c : pairs.child) terms.push_back("NEW." + quoted(c) + " IS NOT NULL");
  // The child's value is compared under the parent key's affinity and
  // collation alone: the unary plus takes the child column's affinity away.
  const std::string matches = joined(pairs.child.size(), " AND ", [&](std::size_t i) {
    return quoted(pairs.parent[i]) + " = +NEW." + quoted(pairs.child[i]);
  });
  terms.push_back("NOT EXISTS (SELECT 1 FROM " + qualified(database, parent.name) + " WHERE " + matches + ")");
  // The trigger runs before the row is stored, so the NOT EXISTS search cannot see the row itself.
  // Without this term, inserting a row with id 5 and parent_id 5 into an empty table would be
  // refused.
  if (child.folded == parent.folded) {
    terms.push_back("NOT (" + joined(pairs.child.size(), " AND ", [&](std::size_t i) {
                      // IS yields true or false even for NULL. With = a NULL parent column would
                      // make the term NULL, and the abort would be skipped.
                      return "+NEW." + quoted(pairs.parent[i]) + " IS +NEW." + quoted(pairs.child[i]);
                    }) + ")");
  }
  // UPDATE OF limits the trigger to statements that assign a child key column; other updates
  // cannot break this side of the key and do not pay for the search.
  const std::string event = kind == ForeignKeyTriggerKind::ChildInsert
                                ? "BEFORE INSERT ON"
                                : "BEFORE UPDATE OF " + quoted_names(pairs.child) + " ON";
  return "CREATE TRIGGER " + quoted(trigger_name(child.folded, key.id, kind)) + " " + event + " " +
         quoted(child.name) + " BEGIN SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed') WHERE " +
         conditions(terms) + "; END";
}

// Builds the trigger that sits on the parent table and acts on the child rows that held the old
// key. The action picks the body and the timing; the same match condition serves every body.
std::string parent_side_text(const TableInfo& child, const TableInfo& parent, const ForeignKeyInfo& key,
                             ForeignKeyTriggerKind kind, std::string_view database, const KeyPairs& pairs) {
  const bool on_delete = kind == ForeignKeyTriggerKind::ParentDelete;
  const ForeignKeyAction action = on_delete ? key.on_delete : key.on_update;
  const std::size_t n = pairs.child.size();
  // The explicit COLLATE on the OLD side makes the parent column's collation decide the
  // comparison, ahead of any collation of the child column. With a parent column under nocase,
  // deleting 'Ab' also reaches a child row holding 'AB'.
  const std::string match = joined(n, " AND ", [&](std::size_t i) {
    const ColumnInfo* column = column_named(parent, pairs.parent[i]);
    const std::string collation = column != nullptr && !column->collation.empty() ? column->collation : "binary";
    return quoted(pairs.child[i]) + " = OLD." + quoted(pairs.parent[i]) + " COLLATE " + quoted(collation);
  });
  const std::string target = qualified(database, child.name);
  // Builds the UPDATE shared by SET NULL, SET DEFAULT and the cascade of a key change; value_of(i)
  // supplies the text assigned to the i-th child column.
  auto update = [&](auto&& value_of) {
    return "UPDATE " + target + " SET " +
           joined(n, ", ", [&](std::size_t i) { return quoted(pairs.child[i]) + " = " + value_of(i); }) + " WHERE " +
           match + ";";
  };
  std::string body;
  switch (action) {
    case ForeignKeyAction::SetNull:
      body = update([](std::size_t) { return std::string("NULL"); });
      break;
    case ForeignKeyAction::SetDefault:
      // The parentheses keep a default that is an expression together as one value in the SET
      // list.
      body = update([&](std::size_t i) {
        const ColumnInfo* column = column_named(child, pairs.child[i]);
        return "(" + (column != nullptr ? default_value(*column) : std::string("NULL")) + ")";
      });
      break;
    case ForeignKeyAction::Cascade:
      // A deleted parent takes its child rows with it, while a changed parent key is copied from
      // NEW into the child rows that still hold the OLD values.
      body = on_delete ? "DELETE FROM " + target + " WHERE " + match + ";"
                       : update([&](std::size_t i) { return "NEW." + quoted(pairs.parent[i]); });
      break;
    case ForeignKeyAction::Restrict:
    case ForeignKeyAction::NoAction:
      body = "SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed') WHERE EXISTS (SELECT 1 FROM " + target +
             " WHERE " + match + ");";
      break;
  }
  // RESTRICT must look before the parent row changes. The others run after it, so NO ACTION judges
  // what is left: deleting a row with id 5 and parent_id 5 passes, because the row that referred
  // to the key is gone too.
  const std::string timing = action == ForeignKeyAction::Restrict ? "BEFORE" : "AFTER";
  const std::string event =
      on_delete ? timing + " DELETE ON" : timing + " UPDATE OF " + quoted_names(pairs.parent) + " ON";
  std::string when;
  // UPDATE OF fires when a column is merely assigned, even with the same value. This condition
  // skips rows whose key did not change, and IS NOT counts a change to or from NULL, which <>
  // would miss.
  if (!on_delete) {
    when = " WHEN " + joined(n, " OR ", [&](std::size_t i) {
             return "OLD." + quoted(pairs.parent[i]) + " IS NOT NEW." + quoted(pairs.parent[i]);
           });
  }
  return "CREATE TRIGGER " + quoted(trigger_name(child.folded, key.id, kind)) + " " + event + " " +
         quoted(parent.name) + when + " BEGIN " + body + " END";
}

// Copies the UPDATE OF names out of the tree as strings. It has to run while the tree still holds
// them, which is why trigger_for calls it before moving the tree away.
catalog_view::TriggerEvent stored_event(const Ast& ast, const TriggerEvent& event) {
  if (const auto* update = std::get_if<TriggerEvent::Update>(&event.value)) {
    std::vector<std::string> columns;
    for (NameId name : update->columns) columns.emplace_back(ast.text(name));
    return catalog_view::TriggerEvent::update(std::move(columns));
  }
  if (event.kind() == TriggerEvent::Kind::Insert) return catalog_view::TriggerEvent::insert();
  return catalog_view::TriggerEvent::del();
}

// The "c.{c} IS NOT NULL" terms of the violation and orphan queries, with `qualifier` before each column.
std::vector<std::string> not_null_terms(std::string_view qualifier, const std::vector<std::string>& columns) {
  std::vector<std::string> terms;
  for (const std::string& c : columns) terms.push_back(std::string(qualifier) + "." + quoted(c) + " IS NOT NULL");
  return terms;
}

// True for a child row that no parent row matches. The parent is read under the alias p, which
// keeps its columns apart from the child's when both are the same table. The unary plus drops the
// child column's affinity, as in the insert and update triggers.
std::string missing_parent_term(std::string_view database, const TableInfo& parent, std::string_view qualifier,
                                const KeyPairs& pairs) {
  return "NOT EXISTS (SELECT 1 FROM " + qualified(database, parent.name) + " AS p WHERE " +
         joined(pairs.child.size(), " AND ",
                [&](std::size_t i) {
                  return "p." + quoted(pairs.parent[i]) + " = +" + std::string(qualifier) + "." +
                         quoted(pairs.child[i]);
                }) +
         ")";
}

// The child row's rowid under a name none of its columns takes: each of rowid,
// _rowid_ and oid reads the rowid unless a column has that name, and an
// INTEGER PRIMARY KEY column is the rowid. When every spelling is a column's
// and there is no such key, no name reaches the rowid and the row reads NULL,
// as a WITHOUT ROWID row does.
std::string row_selector(const TableInfo& child) {
  if (child.without_rowid) return "NULL";
  // A table with an ordinary column called rowid is read through c._rowid_ instead.
  for (std::string_view name : {"rowid", "_rowid_", "oid"}) {
    if (child.is_rowid_name(name)) return "c." + std::string(name);
  }
  if (child.rowid_alias && *child.rowid_alias < child.columns.size()) {
    return "c." + quoted(child.columns[*child.rowid_alias].name);
  }
  return "NULL";
}

// An entry that carries a message and no trigger, for a key that cannot be enforced because its
// parent table is absent or its parent columns are not a unique key.
ForeignKeyTrigger fault_entry(std::string fault, bool is_check) {
  ForeignKeyTrigger entry;
  entry.is_check = is_check;
  entry.fault = std::move(fault);
  return entry;
}

std::string mismatch(const TableInfo& child, const TableInfo& parent) {
  return "foreign key mismatch - \"" + child.name + "\" referencing \"" + parent.name + "\"";
}

}  // namespace

void push_quoted(std::string_view name, std::string& out) { out += catalog_view::quoted_name(name); }

std::string quoted_names(const std::vector<std::string>& names) {
  return joined(names.size(), ", ", [&](std::size_t i) { return quoted(names[i]); });
}

// Key 0 of the child table orders gives sqlite_fk_orders_0_ci for its insert trigger. The parent's
// triggers also carry the child's name, so keys of different children pointing at one parent do
// not collide.
std::string trigger_name(std::string_view child_folded, std::uint32_t id, ForeignKeyTriggerKind kind) {
  return "sqlite_fk_" + std::string(child_folded) + "_" + std::to_string(id) + "_" + std::string(suffix_of(kind));
}

// Columns written in the key are returned as written, without checking that the parent has them;
// parent_key_is_unique rejects unknown ones, since no key of the parent contains them. A key that
// names no columns means the parent's primary key, and there is no result if the parent has none.
std::optional<std::vector<std::string>> parent_columns(const ForeignKeyInfo& key, const TableInfo& parent) {
  if (!key.parent_columns.empty()) return key.parent_columns;
  const std::vector<ColumnNumber> primary = parent.primary_key();
  if (primary.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (ColumnNumber column : primary) {
    if (column >= parent.columns.size()) return std::nullopt;
    names.push_back(parent.columns[column].name);
  }
  return names;
}

// A column number outside the table gives no result, while a key without columns gives an empty
// list. Callers therefore test for both.
std::optional<std::vector<std::string>> child_columns(const ForeignKeyInfo& key, const TableInfo& child) {
  std::vector<std::string> names;
  for (ColumnNumber column : key.columns) {
    if (column >= child.columns.size()) return std::nullopt;
    names.push_back(child.columns[column].name);
  }
  return names;
}

// Accepts the parent columns if they are the rowid alias, the primary key, or the columns of a
// unique index, tried in that order. Names are compared folded, and the collations of the index
// must agree with those of the table's columns.
bool parent_key_is_unique(const TableInfo& parent, const ForeignKeyInfo& key) {
  auto written = parent_columns(key, parent);
  if (!written) return false;
  std::vector<std::string> names;
  for (const std::string& name : *written) names.push_back(fold_name(name));

  // An INTEGER PRIMARY KEY is the rowid itself and may have no index, so it is settled before any
  // index is examined.
  if (names.size() == 1 && parent.rowid_alias && *parent.rowid_alias < parent.columns.size() &&
      parent.columns[*parent.rowid_alias].folded == names[0]) {
    return true;
  }

  // True also when the parent has no index of primary key origin, so a primary key without one is
  // still considered below.
  const bool primary_collations_match =
      std::all_of(parent.indexes.begin(), parent.indexes.end(), [&](const IndexInfo& index) {
        return index.origin != IndexOrigin::PrimaryKey || collations_match(parent, index);
      });
  if (primary_collations_match) {
    std::vector<std::string> primary;
    for (ColumnNumber column : parent.primary_key()) primary.push_back(parent.columns[column].folded);
    if (names_cover(names, primary)) return true;
  }

  for (const IndexInfo& index : parent.indexes) {
    // The count must be exact: a unique index on (a, b) does not make a alone unique.
    if (!index.unique || index.columns.size() != names.size() || !collations_match(parent, index)) continue;
    std::vector<std::string> keys;
    for (const IndexColumnInfo& column : index.columns) {
      const auto plain = column.plain_column();
      // An expression column adds nothing to keys. An index on (a, lower(b)) leaves one name
      // against a key of two, and names_cover rejects it.
      if (plain && *plain < parent.columns.size()) keys.push_back(parent.columns[*plain].folded);
    }
    if (names_cover(names, keys)) return true;
  }
  return false;
}

std::optional<std::string> trigger_text(const TableInfo& child, const TableInfo& parent, const ForeignKeyInfo& key,
                                        ForeignKeyTriggerKind kind, std::string_view database) {
  auto pairs = key_pairs(child, parent, key);
  if (!pairs) return std::nullopt;
  if (kind == ForeignKeyTriggerKind::ChildInsert || kind == ForeignKeyTriggerKind::ChildUpdate) {
    return child_side_text(child, parent, key, kind, database, *pairs);
  }
  return parent_side_text(child, parent, key, kind, database, *pairs);
}

// Goes through SQL text and the parser, so the result has the same form as a trigger that was
// written by hand. Text that cannot be built, does not parse, or is not a CREATE TRIGGER gives no
// trigger.
std::optional<TriggerInfo> trigger_for(const TableInfo& child, const TableInfo& parent, const ForeignKeyInfo& key,
                                       ForeignKeyTriggerKind kind, std::string_view database, const Limits& limits) {
  auto text = trigger_text(child, parent, key, kind, database);
  if (!text) return std::nullopt;
  auto parsed = parser::parse_next_statement_into(*text, 0, limits, Ast());
  if (!parsed) return std::nullopt;
  const auto* create = parsed->statement.as<ParsedStatement::CreateTrigger>();
  if (create == nullptr) return std::nullopt;
  TriggerInfo info;
  info.name = trigger_name(child.folded, key.id, kind);
  info.folded = fold_name(info.name);
  info.time = create->time.value_or(TriggerTime::Before);
  info.event = stored_event(parsed->ast, create->event);
  info.when = create->when;
  info.body = create->body;
  // The tree moves last because stored_event reads names from it. The when and body taken above
  // belong to this tree, so the two must stay together in one TriggerInfo.
  info.ast = std::move(parsed->ast);
  return info;
}

// Selects one value per child row whose key is fully set and has no parent: the rowid, or NULL
// where no name reaches it. For a child t(x) referring to p(id) in main, the filter is c."x" IS
// NOT NULL AND NOT EXISTS a row of p whose "id" equals +c."x".
std::optional<std::string> violation_query(const TableInfo& child, const TableInfo& parent, const ForeignKeyInfo& key,
                                           std::string_view database) {
  auto pairs = key_pairs(child, parent, key);
  if (!pairs) return std::nullopt;
  std::vector<std::string> terms = not_null_terms("c", pairs->child);
  terms.push_back(missing_parent_term(database, parent, "c", *pairs));
  return "SELECT " + row_selector(child) + " FROM " + qualified(database, child.name) + " AS c WHERE " +
         conditions(terms);
}

// Needs no parent table: each child row with a fully set key is selected, which is the right
// answer when there is no parent row that could match.
std::optional<std::string> orphan_query(const TableInfo& child, const ForeignKeyInfo& key, std::string_view database) {
  auto columns = child_columns(key, child);
  if (!columns || columns->empty()) return std::nullopt;
  return "SELECT " + row_selector(child) + " FROM " + qualified(database, child.name) + " AS c WHERE " +
         conditions(not_null_terms("c", *columns));
}

// Applies the ON DELETE action in one statement to every child row that has already lost its
// parent, without per-row triggers. RESTRICT and NO ACTION change no rows, so they have no
// statement.
std::optional<std::string> sweep_statement(const TableInfo& child, const TableInfo& parent, const ForeignKeyInfo& key,
                                           std::string_view database) {
  if (key.on_delete == ForeignKeyAction::Restrict || key.on_delete == ForeignKeyAction::NoAction) return std::nullopt;
  auto pairs = key_pairs(child, parent, key);
  if (!pairs) return std::nullopt;
  // The target of the UPDATE or DELETE carries no alias here, so its columns are qualified by the
  // table name. In a self-referencing table the inner copy is named p, and the table name still
  // means the outer row.
  const std::string table = quoted(child.name);
  std::vector<std::string> terms = not_null_terms(table, pairs->child);
  terms.push_back(missing_parent_term(database, parent, table, *pairs));
  const std::string target = qualified(database, child.name);
  const std::string where = " WHERE " + conditions(terms);
  auto assignments = [&](auto&& value_of) {
    return joined(pairs->child.size(), ", ", [&](std::size_t i) { return quoted(pairs->child[i]) + " = " + value_of(i); });
  };
  switch (key.on_delete) {
    case ForeignKeyAction::SetNull:
      return "UPDATE " + target + " SET " + assignments([](std::size_t) { return std::string("NULL"); }) + where;
    case ForeignKeyAction::SetDefault:
      return "UPDATE " + target + " SET " + assignments([&](std::size_t i) {
               const ColumnInfo* column = column_named(child, pairs->child[i]);
               return "(" + (column != nullptr ? default_value(*column) : std::string("NULL")) + ")";
             }) +
             where;
    case ForeignKeyAction::Cascade:
      return "DELETE FROM " + target + where;
    default:
      return std::nullopt;
  }
}

// Works in two passes. The first sets cyclic on every key; the second builds the trigger lists
// from a copy of the tables taken after that, so the copied keys carry the flag as well.
void plan_schema(std::vector<TableInfo>& tables, std::string_view database, const Limits& limits) {
  // Which tables each table's foreign keys point at, in table and key order.
  std::unordered_map<std::string, std::vector<std::string>> parents_of;
  for (const TableInfo& table : tables) {
    for (const ForeignKeyInfo& key : table.foreign_keys) parents_of[table.folded].push_back(key.parent_folded);
  }
  for (TableInfo& table : tables) {
    for (ForeignKeyInfo& key : table.foreign_keys) {
      // Walks the references from the key's parent and calls the key cyclic if the walk comes back
      // to its own table. A self-referencing key is found at the first step.
      std::vector<std::string> stack{key.parent_folded};
      std::vector<std::string> visited;
      bool cyclic = false;
      while (!stack.empty()) {
        std::string name = std::move(stack.back());
        stack.pop_back();
        if (name == table.folded) {
          cyclic = true;
          break;
        }
        // Ends the walk on loops that do not pass through this table. With a to b, b to c and c to
        // b, the walk for a visits b and c, skips the second b and leaves a's key not cyclic; the
        // walk for b's key reaches b through c and marks it.
        if (std::find(visited.begin(), visited.end(), name) != visited.end()) continue;
        visited.push_back(name);
        if (auto found = parents_of.find(name); found != parents_of.end()) {
          stack.insert(stack.end(), found->second.begin(), found->second.end());
        }
      }
      key.cyclic = cyclic;
    }
  }

  // The second pass reads tables and keys only from this copy and writes only to the originals.
  // Both have the same order, so position t is the same table in each, and pointers into the copy
  // stay valid throughout.
  const std::vector<TableInfo> snapshot = tables;
  auto find_snapshot = [&](std::string_view folded) -> const TableInfo* {
    for (const TableInfo& table : snapshot) {
      if (table.folded == folded) return &table;
    }
    return nullptr;
  };
  auto add_trigger = [&](std::vector<ForeignKeyTrigger>& list, const TableInfo& child, const TableInfo& parent,
                         const ForeignKeyInfo& key, ForeignKeyTriggerKind kind, bool is_check) {
    // A trigger that cannot be built adds no entry to the list.
    auto trigger = trigger_for(child, parent, key, kind, database, limits);
    if (!trigger) return;
    ForeignKeyTrigger entry;
    entry.is_check = is_check;
    // Both flags are needed: a key that is deferrable but not initially deferred is entered as
    // immediate.
    entry.deferred = key.deferrable && key.initially_deferred;
    entry.trigger = std::move(trigger);
    entry.self_referencing = child.folded == parent.folded;
    list.push_back(std::move(entry));
  };

  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].kind != TableKind::Table) continue;
    const TableInfo& self = snapshot[t];
    std::vector<ForeignKeyTrigger> list;
    // The table as child: each key yields either one fault or the insert and update checks.
    for (const ForeignKeyInfo& key : self.foreign_keys) {
      const TableInfo* parent = find_snapshot(key.parent_folded);
      if (parent == nullptr) {
        list.push_back(fault_entry("no such table: " + std::string(database) + "." + key.parent, true));
      } else if (!parent_key_is_unique(*parent, key)) {
        list.push_back(fault_entry(mismatch(self, *parent), true));
      } else {
        add_trigger(list, self, *parent, key, ForeignKeyTriggerKind::ChildInsert, true);
        add_trigger(list, self, *parent, key, ForeignKeyTriggerKind::ChildUpdate, true);
      }
    }
    // The table as parent: every table's keys are searched, its own included, so a
    // self-referencing key puts all four of its triggers in this one list.
    for (const TableInfo& child : snapshot) {
      if (child.kind != TableKind::Table) continue;
      for (const ForeignKeyInfo& key : child.foreign_keys) {
        if (key.parent_folded != self.folded) continue;
        if (!parent_key_is_unique(self, key)) {
          // The same mismatch is also recorded on the child's list, there as a check; here it is
          // not one.
          list.push_back(fault_entry(mismatch(child, self), false));
          continue;
        }
        // Only NO ACTION counts as a check. RESTRICT also just raises an error, but it is entered
        // with the actions, as are the kinds that write to the child.
        add_trigger(list, child, self, key, ForeignKeyTriggerKind::ParentDelete,
                    key.on_delete == ForeignKeyAction::NoAction);
        add_trigger(list, child, self, key, ForeignKeyTriggerKind::ParentUpdate,
                    key.on_update == ForeignKeyAction::NoAction);
      }
    }
    // Replaces whatever list the table had, so planning the same tables again does not pile up
    // entries.
    tables[t].foreign_key_triggers = std::move(list);
  }
}

}  // namespace qv::sql::foreign_key
