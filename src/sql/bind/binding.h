#pragma once
// The binder's working class: every binding step as a member, and the state
// the steps share. Only the binder's own files (sql/bind/) and the layer's
// tests include this header; callers use sql/binder.h, whose Binder holds a
// Binding as a private base and shows only construction, settings and
// bind_statement.
//
// Bind errors are ParseErrors with a span into `sql`: an unsupported construct
// (rendered "unsupported: " and its text) or an owned message.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/limits.h"
#include "sql/ast.h"
#include "sql/authorizer.h"
#include "sql/bind_rules.h"
#include "sql/binder_scratch.h"
#include "sql/bound/bound.h"
#include "sql/bound/bound_statement.h"
#include "sql/bound/catalog_view.h"
#include "sql/function_registry.h"
#include "sql/parse_error.h"
#include "sql/statement.h"

namespace qv::sql {

class Binding {
 public:
  static constexpr std::uint32_t kMaxSelectDepth = 64;
  static constexpr std::uint32_t kMaxGeneratedDepth = 32;
  static constexpr std::uint64_t kMaxForeignKeyDepth = 64;
  static constexpr std::uint64_t kForeignKeyBudget = 256;

  // Asks the catalog for its word (its only call into the catalog) and starts
  // every field at its starting value.
  Binding(const CatalogView& catalog, const Ast& ast, Authorizer& authorizer);

  Binding(Binding&&) noexcept = default;
  Binding& operator=(Binding&&) noexcept = default;
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // The entry point: dispatches on the statement's kind (Binding::bind_statement).
  ParseResult<BoundStatement> bind_statement(const ParsedStatement& statement);
  ParseResult<BoundInsert> bind_insert(const Insert& insert);      // bind/insert.cpp
  ParseResult<BoundUpdate> bind_update(const Update& update);      // bind/update.cpp
  ParseResult<BoundDelete> bind_delete(const Delete& del);         // bind/delete.cpp
  ParseResult<BoundDirective> bind_directive(const ParsedStatement& statement);  // bind/directive.cpp

  // Records the database's schema cookie once per bind.
  void schema_cookie_of(std::uint64_t database);

  // Asks the authorizer; a denial fails with "not authorized" at `span`.
  ParseResult<AuthVerdict> authorize(const AuthRequest& request, Span span);
  // Whether the authorizer is the one that allows everything, so that a
  // request need not be written out to learn its answer.
  bool allows_everything() const { return allows_everything_; }

  // ---- SELECT ----------------------------------------------------------------
  ParseResult<BoundSelect> bind_select(SelectId id);

  // ---- expressions ---------------------------------------------------------
  ParseResult<BoundExpr> bind_expr(ExprId id);
  ParseResult<BoundExpr> bind_literal(const Literal& literal, Span span);
  ParseResult<BoundExpr> bind_unary(UnaryOp op, ExprId operand);
  ParseResult<BoundExpr> bind_binary(BinaryOp op, ExprId left, ExprId right);
  ParseResult<BoundExpr> bind_is(bool negated, bool distinct_from, ExprId left, ExprId right);
  ParseResult<BoundExpr> bind_raise(RaiseAction action, std::optional<ExprId> message);
  ParseResult<BoundExpr> bind_call(ExprId id, const Expr::Function& call);
  // The comparison rules of a Compare: the plain rules, except that a Blob
  // column of a FROM subquery whose result column has no affinity of its own
  // counts as having none.
  ComparisonRules comparison_rules_for(const BoundExpr& left, const BoundExpr& right) const;

  // ---- inputs ----------------------------------------------------------------
  const CatalogView& catalog() const { return *catalog_; }
  const Ast& ast() const { return *ast_; }
  // Makes another Ast current (view and trigger bodies); returns the previous one.
  const Ast* swap_ast(const Ast* ast) { return std::exchange(ast_, ast); }
  std::uint64_t catalog_word() const { return catalog_word_; }

  // ---- settings (filled in by the caller after construction) ---------------
  std::string sql;
  std::vector<ExternalFunction> external_functions;
  std::vector<RegisteredCollation> collations;
  bool trusted_schema = true;
  bool foreign_keys = false;
  bool defer_foreign_keys = false;
  // A trigger fired inside its own program is named, not skipped.
  bool recursive_triggers = false;
  bool in_schema = false;
  // The main schema table may be named as a write target (writable_schema).
  bool writable_schema = false;
  // Folded names of the virtual-table modules only top-level SQL may name
  // (none when null); shared with the database that worked them out.
  std::shared_ptr<const std::vector<std::string>> direct_only_modules;

  // ---- limits and counters -------------------------------------------------
  std::uint64_t trigger_depth_limit = 1000;
  std::uint64_t column_limit = 2000;  // result columns of one select, stars expanded
  std::uint32_t select_depth = 0;
  std::uint32_t generated_depth = 0;
  std::uint64_t foreign_key_depth = 0;
  std::uint64_t foreign_key_budget = kForeignKeyBudget;
  std::uint64_t next_subquery_id = 0;
  std::uint64_t next_select_id = 0;

  // The next subquery id; the counter saturates.
  std::uint64_t take_subquery_id();
  // Whether a subquery expression was bound, here or by a binding this one
  // made for a stored expression: when not, the bound tree holds none.
  bool bound_a_subquery() const { return subquery_bound_; }

  // ---- working state (the reused lists) --------------------------------------
  BinderScratch lists;

  // ---- state that is not reused ------------------------------------------------
  std::optional<TableInfo> excluded_table;
  // Present while a trigger program is bound; RAISE is accepted only then.
  std::optional<TableHandle> trigger_table;
  std::optional<std::string> default_schema;

  // ---- context flags -------------------------------------------------------
  bool select_is_ordered = true;
  bool aggregates_allowed = false;
  bool windows_allowed = false;
  bool in_aggregate_arguments = false;
  bool binding_group_by = false;
  bool colon_form = false;
  bool misuse_reported = false;

  // ---- FROM sources, query levels, result columns and select cores -----------
  // (bind/from.cpp, bind/cte.cpp, bind/level.cpp, bind/result_columns.cpp, bind/select.cpp)

  // A parenthesised join's columns: (qualifier, folded column name, position).
  struct NestedColumn {
    std::string qualifier;
    std::string folded;
    std::uint16_t position = 0;
  };
  // The references to one view or common table expression the statement may
  // expand, and to all of them together (which bounds the work of an
  // expansion through many names).
  static constexpr std::uint32_t kMaxExpandedReferences = 65535;
  static constexpr std::uint32_t kMaxExpansions = 1u << 18;
  static constexpr std::size_t kMaxJoinSources = 64;
  static constexpr std::size_t kMaxFromTerms = 200;  // written in one FROM clause
  static constexpr std::size_t kMaxCompoundArms = 500;

  ParseResult<void> bind_from_term(FromTermId id);
  ParseResult<void> bind_from_clause(const std::vector<FromTermId>& terms);
  ParseResult<std::optional<BoundExpr>> using_condition(std::size_t position, const std::vector<std::string>& names);
  ParseResult<BoundExpr> coalesce_columns(const std::vector<std::pair<SourceId, ColumnNumber>>& columns, Span span);
  ParseResult<BoundExpr> build_column(SourceId source, ColumnNumber column, Span span);
  std::optional<BoundExpr> bind_source_expression_text(std::string_view text, const BoundSource& source);
  ParseResult<void> bind_named_source(std::optional<NameId> database, NameId name, std::optional<NameId> alias,
                                      JoinKind join, Span span);
  ParseResult<void> bind_subquery_source(SelectId select, std::optional<std::string> alias,
                                         const std::vector<std::string>& columns, JoinKind join);
  ParseResult<void> add_subquery_source(BoundSelect select, std::string name, const std::vector<std::string>& columns,
                                        JoinKind join);
  ParseResult<bool> bind_with_clause(const With& with);
  // A reference to a common table expression of an enclosing WITH clause.
  ParseResult<void> bind_cte_reference(const PendingCte& cte, std::optional<std::string> alias, JoinKind join,
                                       Span span);
  ParseResult<void> bind_recursive_cte(const PendingCte& cte, const std::string& name, JoinKind join);
  // All references of a volatile common table expression named twice or more share its rows.
  void share_cte_if_volatile(const PendingCte& cte);
  ParseResult<void> bind_view(const TableInfo& view, std::optional<std::string> alias, JoinKind join, Span span);
  // Counts one view or common-table-expression expansion of the statement.
  ParseResult<void> count_expansion(std::string_view name, Span span);
  bool select_names_table(SelectId id, std::string_view folded) const;
  bool term_names_table(FromTermId id, std::string_view folded) const;

  // A SELECT's WITH clause, cores, compound arms, ORDER BY, LIMIT and OFFSET.
  ParseResult<BoundSelect> bind_query(SelectId id);
  ParseResult<BoundSelect> bind_core_in_level(SelectCoreId core);
  ParseResult<BoundSelect> bind_core(SelectCoreId core);
  void note_correlation(SourceId source);
  ParseResult<BoundExpr> read_column(SourceId source, ColumnNumber column, Span span);
  ParseResult<BoundExpr> bind_where(const SelectBody::Select& core, ExprId where);
  ParseError reword_aggregate_misuse(ParseError error, const std::vector<ResultColumn>& columns,
                                     std::size_t group_by_terms);

  ParseResult<std::vector<BoundResultColumn>> bind_result_columns(const std::vector<ResultColumn>& terms);
  ParseResult<BoundExpr> resolve_column(std::optional<NameId> database, std::optional<NameId> table, NameId column,
                                        Span span);
  ParseResult<BoundSelect> bind_subquery(SelectId select);
  std::optional<ColumnOrigin> column_origin(const BoundExpr& expr) const;
  // The declared type of the table column a Column, Generated or Rowid reads.
  std::string declared_type_of(const BoundExpr& expr) const;
  void number_subqueries(BoundSelect& select);

  ParseResult<std::vector<BoundOrderTerm>> bind_order_by(const std::vector<OrderTerm>& terms);
  ParseResult<std::vector<BoundOrderTerm>> bind_select_order_by(const std::vector<OrderTerm>& terms,
                                                                const std::vector<ResultColumn>& written,
                                                                const std::vector<BoundResultColumn>& columns);
  ParseResult<std::vector<BoundOrderTerm>> bind_compound_order_by(const std::vector<OrderTerm>& terms,
                                                                  const BoundSelect& first,
                                                                  const std::vector<CompoundArm>& arms);
  // A COLLATE around the term: its operand and the named collation.
  ParseResult<std::pair<ExprId, std::optional<Collation>>> strip_collate(ExprId id);

  // Query state that is not reused between statements.
  std::vector<std::vector<std::pair<std::string, ExprId>>> alias_scopes;
  std::vector<std::pair<SourceId, std::vector<NestedColumn>>> nested_columns;
  std::array<std::uint64_t, 2> level_marks{};  // bit d: a core is bound at scope depth d
  std::uint32_t expanded_references = 0;
  std::map<std::string, std::uint32_t, std::less<>> references_by_name;
  // (tree, select) of each shared common table expression; the position is its shared id.
  std::vector<std::pair<const Ast*, std::uint32_t>> shared_ctes;
  std::optional<std::pair<std::string, Span>> deferred_aggregate;

  // ---- function calls and aggregates (bind/call.cpp, bind/aggregate.cpp) ------
  // Aggregates met in a nested query whose arguments read only an enclosing
  // query's sources: one entry per owning level. The nested query reads each
  // value as a column of the entry's pseudo-source.
  struct OuterAggregate {
    BoundAggregate aggregate;
    std::string name;  // as written, for messages
    Span span;
  };
  struct OuterAggregates {
    std::vector<OuterAggregate> aggregates;
    std::size_t level = 0;  // scope depth of the owning query, counted from 1
    SourceId source = 0;    // the pseudo-source
  };
  std::vector<OuterAggregates> outer_aggregates;
  // Where aggregates stood in a level when a query nested in it opened: one
  // entry per open level (its depth, the enclosing level's flags then).
  struct AggregateContext {
    bool allowed = false;
    bool in_arguments = false;
    bool group_by = false;
    bool colon = false;
  };
  std::vector<std::pair<std::size_t, AggregateContext>> enclosing_contexts;

  // Whether a source of an open scope is a virtual table (whose auxiliary
  // functions a call may name).
  bool virtual_source_in_scope() const;
  // Refuses a virtual table of a direct-only module named from schema SQL.
  ParseResult<void> check_module_use(const TableInfo& table, Span span) const;
  // A call of a built-in or registered aggregate: placement, argument count,
  // arguments, FILTER and ORDER BY, then `place_aggregate`.
  ParseResult<BoundExpr> bind_aggregate_call(const Expr::Function& call, std::string_view written,
                                             std::string_view folded, AggregateFunction func, Span span);
  // The reference that stands for a bound aggregate: a slot of the current
  // query, or a pseudo-source column for an enclosing query's aggregate.
  ParseResult<BoundExpr> place_aggregate(BoundAggregate aggregate, bool disallowed, std::string_view written,
                                         Span span);
  // Takes out the entry owned by the level at `depth`, if any.
  std::optional<OuterAggregates> take_outer_aggregates(std::size_t depth);
  // Splits a query whose aggregates its subqueries use into an aggregating
  // inner query and a projection over it (the entry's pseudo-source).
  ParseResult<BoundSelect> hoist_outer_aggregates(BoundSelect select, OuterAggregates entry);

  // ---- window functions (bind/window.cpp) --------------------------------------
  // A call written with OVER; bind_call hands it here.
  ParseResult<BoundExpr> bind_window_call(ExprId id, const Expr::Function& call);
  // One bound of a frame; an offset must be constant. Errors carry `span`.
  ParseResult<BoundWindow::FrameBound> bind_frame_bound(const FrameBound& bound, Span span);
  // The definition `id` with its base window (looked up in lists.named_windows)
  // followed: the result has no base. Callers pass depth 0.
  ParseResult<Window> resolve_window(WindowId id, Span span, std::uint32_t depth = 0);
  // Registers a core's WINDOW clause in lists.named_windows, checking the
  // inheritance of every definition after the first.
  ParseResult<void> register_named_windows(const std::vector<std::pair<NameId, WindowId>>& windows);

  // likely(), unlikely() and likelihood(): the argument count (folded name in
  // the message) and likelihood's constant. Call with the folded name, before
  // the arguments are bound as a plain scalar call.
  ParseResult<void> check_likelihood(std::string_view folded, const std::vector<ExprId>& arguments, Span span);
  // subtype(x) with one argument: a constant 74 or 0 where the answer is known
  // at bind time, else the Subtype call over the bound argument.
  ParseResult<BoundExpr> bind_subtype(ExprId argument);
  // Whether the JSON function always returns JSON text (json, json_array,
  // json_insert, json_object, json_patch, json_remove, json_replace, json_set,
  // json_quote, json_array_insert).
  static bool returns_json_text(JsonFunction func);

  // ---- schema-object checks (bind/schema_checks.cpp) --
  // Checks of CREATE TABLE, INDEX, VIEW and TRIGGER. Failures are messages
  // without a position unless one is named.
  // "table X already exists" or "view X already exists" for the object the
  // database holds under that name, at the span of `name`.
  ParseError ensure_name_is_free(std::string_view database, std::string_view folded, NameId name) const;
  // "there is already an index named X" when the database holds such an index.
  static ParseResult<void> ensure_index_name_is_free(const CatalogView& catalog, std::string_view database,
                                                     std::string_view folded, std::string_view written);
  // The error of a CREATE INDEX whose table is not in database `database`.
  ParseError resolve_index_table(std::uint64_t database, NameId table) const;
  // Every COLLATE name of the term must resolve.
  ParseResult<void> check_index_column_collation(const IndexedColumn& column) const;
  // Refuses a column list in which every column is generated.
  static ParseResult<void> require_stored_column(const std::vector<ColumnDef>& columns);
  // A DEFAULT must be constant and a COLLATE name must resolve.
  ParseResult<void> check_column_defaults(const ColumnDef& column) const;
  // The terms' collations, the expression terms and the partial-index WHERE.
  ParseResult<void> bind_index_expressions(const TableInfo& table, const std::vector<IndexedColumn>& columns,
                                           std::optional<ExprId> where);
  // Each (expression, clause name) checked and bound against `table` alone;
  // the binder's sources and scopes are left as they were.
  ParseResult<void> check_schema_expression(TableInfo table,
                                            const std::vector<std::pair<ExprId, std::string_view>>& items);
  // Refuses INSERT, UPDATE and DELETE targets that name a database.
  static ParseResult<void> check_trigger_targets(const Ast& ast, const std::vector<ParsedStatement>& body);
  // Whether `holds` is true anywhere in the expression of the current tree.
  bool any_expr(ExprId id, bool (*holds)(const Ast&, const Expr&)) const;

  // ---- INSERT, upsert, write targets and RETURNING (bind/insert.cpp, bind/upsert.cpp, bind/write_target.cpp) --
  // (also bind/dml_checks.cpp)
  // The table a statement writes, for `event`; a view only through an INSTEAD
  // OF trigger of that event (then described with its select's columns).
  ParseResult<TableHandle> resolve_write_target(std::optional<NameId> database, NameId table, Span span,
                                                const catalog_view::TriggerEvent& event);
  // The target term of an UPDATE or DELETE as a source: (description, source position).
  ParseResult<std::pair<TableHandle, SourceId>> bind_target_term(FromTermId id,
                                                                 const catalog_view::TriggerEvent& event);
  // Appends the target as a source and opens a scope holding only it.
  SourceId add_target_source(std::string name, TableHandle target);
  // The name INSERT messages give the target: alias, else [database.]table as written.
  std::string insert_target_name(const Insert& insert) const;
  // The values of SET (c1, c2, ...) = value for `columns` columns.
  ParseResult<BoundExprList> bind_assigned_values(std::size_t columns, ExprId value);
  ParseResult<std::vector<BoundResultColumn>> bind_returning(const std::vector<ResultColumn>& columns);
  // Refuses a database-qualified column reference anywhere inside a RETURNING expression.
  ParseResult<void> check_returning_names(ExprId id);
  // The rows that feed a view's INSTEAD OF UPDATE or DELETE triggers; an empty
  // box when the target is no pending view.
  ParseResult<Box<BoundSelect>> view_write_select(const TableInfo& target, OptionalExpr filter);
  // Adds the further FROM sources and one "value" column per assignment.
  void add_view_write_values(BoundSelect& select, const std::vector<BoundSource>& sources,
                             const std::vector<BoundAssignment>& assignments);
  // A view's stored SELECT, bound out of sight of the writing statement's sources.
  ParseResult<BoundSelect> bind_view_body(const TableInfo& view, Span span);
  // The INDEXED BY / NOT INDEXED of a write target if the planner can honour it.
  ParseResult<std::optional<BoundSource::IndexHint>> check_target_index_hint(
      const std::vector<BoundSource>& sources, SourceId target, const std::vector<BoundIndexExprs>& index_exprs,
      const BoundExpr* filter, const std::vector<BoundSource>& from);
  ParseResult<std::vector<BoundCheck>> bind_checks(const std::vector<CheckInfo>& checks);
  ParseResult<std::vector<BoundUpsert>> bind_upserts(const TableInfo& target, const Insert& insert);
  // The source of a view being written through INSTEAD OF triggers, until
  // view_write_select takes it.
  std::optional<SourceId> pending_view_target;

  // ---- UPDATE, DELETE, triggers, stored expressions, generated columns (bind/update.cpp, bind/delete.cpp, bind/trigger.cpp, bind/schema_expr.cpp, bind/generated.cpp) --
  // Ordinary trigger expansions one statement may make in all (its nested
  // bodies included), so that triggers fanning out cannot make binding explode.
  static constexpr std::uint64_t kTriggerExpansionBudget = 10000;

  // The trigger context: which of trigger_table's rows a body may name, whether
  // ordinary triggers fire at all, and the conflict resolution that statements
  // inside a trigger body take instead of their own.
  bool old_available = false;
  bool new_available = false;
  bool triggers_off = false;
  ConflictResolution conflict_override;
  std::uint64_t trigger_budget = kTriggerExpansionBudget;

  // The ordinary triggers `event` fires on `table`, bound (`changed`: folded
  // names of the assigned columns of an UPDATE).
  ParseResult<std::vector<BoundTrigger>> bind_triggers(const TableInfo& table, const catalog_view::TriggerEvent& event,
                                                       const std::vector<std::string>& changed);
  // The foreign-key enforcement triggers `event` fires on `table`, bound.
  ParseResult<std::vector<BoundTrigger>> bind_foreign_key_triggers(const TableInfo& table,
                                                                   const catalog_view::TriggerEvent& event,
                                                                   const std::vector<std::string>& changed);
  // One trigger in the trigger setting the caller has made.
  ParseResult<BoundTrigger> bind_trigger(const TriggerInfo& trigger, const TableInfo& table);
  // The DELETE triggers that REPLACE conflict handling may fire.
  ParseResult<std::vector<BoundTrigger>> bind_replace_delete_triggers(const TableInfo& table, ConflictResolution own);
  // Ordinary then foreign-key triggers of an UPDATE with these assignments.
  ParseResult<std::vector<BoundTrigger>> bind_update_triggers(const TableInfo& table,
                                                              const std::vector<BoundAssignment>& assignments);
  // The changed names extended with every generated column that depends on them.
  ParseResult<std::vector<std::string>> changed_with_generated(const TableInfo& table,
                                                               const std::vector<std::string>& changed);
  // Binds a trigger being created, to refuse a body that cannot be bound.
  ParseResult<void> check_trigger(const TriggerInfo& trigger, const TableInfo& table);

  // One stored expression text, bound in the current sources and scopes.
  ParseResult<BoundExpr> bind_schema_expr(std::string_view text);
  // A DEFAULT text; a bare column name is the text of that name.
  ParseResult<BoundExpr> bind_default(std::string_view text);
  // The generation expression of one column; none for a column that is not generated.
  ParseResult<std::optional<BoundExpr>> bind_generation(const std::vector<ColumnInfo>& columns, ColumnNumber column);
  ParseResult<std::vector<BoundIndexExprs>> bind_index_exprs(const TableInfo& table);
  ParseResult<std::vector<ColumnBoundExpr>> bind_not_null_defaults(const TableInfo& table);
  ParseResult<std::vector<ColumnBoundExpr>> bind_virtual_generated_checks(const TableInfo& table);
  ParseResult<BoundWriteDeclarations> bind_update_declarations(const TableInfo& table);

  // A virtual generated column of a source, as a Generated expression.
  ParseResult<BoundExpr> bind_generated_column(SourceId source, ColumnNumber column);
  // A virtual generated column of a row known by description only (excluded,
  // old, new): bound through a temporary source, then moved onto `target`.
  ParseResult<BoundExpr> bind_table_generated_column(const TableInfo& table, SourceId target, ColumnNumber column);
  // Appends a source over a copy of the table, named by it, and answers its id;
  // the caller pops it again.
  SourceId push_table_source(const TableInfo& table);
  // A Column, Rowid or Generated node of source `from` moved onto `to`; other nodes as they are.
  static void renumber_source(BoundExpr& node, SourceId from, SourceId to);

  // ---- row values, scope exit, utilities (bind/row_value.cpp; rewriting visitors live in src/sql/rewrite/) --
  // Row values never survive binding: every row comparison, row IN, row
  // BETWEEN and row CASE becomes scalar comparisons joined by AND / OR, or
  // EXISTS probes inside a CASE. A row is one bound expression per column.
  using BoundRow = BoundExprList;

  // `(a, b) [NOT] IN rhs`: the operand's elements bound in order, then row_in.
  ParseResult<BoundExpr> bind_row_in(const std::vector<ExprId>& elements, const InRhs& rhs, bool negated, Span span);
  ParseResult<BoundExpr> row_in(BoundRow row, const InRhs& rhs, bool negated, Span span);
  // A row-valued sub-select bound and split into one scalar subquery per column.
  ParseResult<BoundRow> bind_subquery_row(SelectId select);
  // A RowValue element by element, or a row-valued sub-select split into
  // columns; anything else is "row value misused".
  ParseResult<BoundRow> bind_as_row(ExprId id);
  // The element ids of a RowValue node.
  std::optional<std::vector<ExprId>> row_value_elements(ExprId id) const;
  // A sub-select written with more than one result column and no star (or a
  // VALUES whose first row has more than one value).
  bool is_row_subquery(ExprId id) const;
  BoundRow split_subquery_columns(BoundSelect select);
  ParseResult<BoundExpr> compare_rows(BinaryOp op, BoundRow left, BoundRow right);
  BoundExpr row_equality(BoundRow left, BoundRow right);
  BoundExpr row_equality_under(BoundRow left, BoundRow right, const std::vector<ComparisonRules>& rules);
  BoundExpr row_ordering(BinaryOp op, BoundRow left, BoundRow right);
  ParseResult<BoundExpr> compare_row_to_row(BinaryOp op, const std::vector<ExprId>& left,
                                            const std::vector<ExprId>& right);
  // The elements of two rows of the same shape bound pair by pair; for an
  // equality (= or IS, `nested`), a row nested in both at the same place is
  // taken element by element, as SQLite takes it.
  ParseResult<void> bind_row_pairs(const std::vector<ExprId>& left, const std::vector<ExprId>& right, bool nested,
                                   BoundRow& l, BoundRow& r);
  ParseResult<BoundExpr> compare_row_to_subquery(BinaryOp op, const std::vector<ExprId>& left, SelectId select);
  ParseResult<BoundExpr> bind_row_comparison(BinaryOp op, const std::vector<ExprId>& left, ExprId right);
  ParseResult<BoundExpr> bind_row_between(bool negated, const std::vector<ExprId>& row, ExprId low, ExprId high);
  // Rows of equal length; the caller reports unequal ones.
  BoundExpr row_is(bool negated, BoundRow left, BoundRow right);
  ParseResult<BoundExpr> bind_case_row(const std::vector<ExprId>& operand,
                                       const std::vector<std::pair<ExprId, ExprId>>& branches,
                                       std::optional<ExprId> otherwise);
  // One rule per column for `operand IN (row, row, ...)`.
  std::vector<ComparisonRules> row_list_rules(const BoundRow& operand, const std::vector<BoundRow>& rows,
                                              bool values) const;
  // `ft MATCH 'q'` under an OR of the WHERE becomes `ft.rowid IN (SELECT rowid
  // FROM ft WHERE ft MATCH 'q')`.
  ParseResult<void> lift_match_under_or(BoundExpr& where);
  // A new EXISTS subquery over a copy of `select`: one result column 1, the
  // filter ANDed behind its own WHERE, the given correlations.
  BoundExpr exists_subquery(const BoundSelect& select, std::optional<BoundExpr> filter,
                            const std::vector<SourceId>& correlations);

  // ---- directives: dispatch, CREATE TABLE, CREATE INDEX, datatypes (bind/directive.cpp, bind/create_table.cpp, bind/create_index.cpp) --
  // Steps every directive shares. Failures are messages without a position
  // unless one is named.
  // The name as written (invalid UTF-8 repaired); empty for an id out of range.
  std::string name_text(NameId id) const;
  // Position of the database a qualifier names, 0 (main) without one; an
  // unknown name fails with "unknown database X" at the qualifier's span.
  ParseResult<std::uint64_t> resolve_database(std::optional<NameId> schema) const;
  // The database of CREATE TEMP TABLE / VIEW / TRIGGER (the temp database);
  // none without TEMP, when the caller uses resolve_database.
  ParseResult<std::optional<std::uint64_t>> resolve_create_database(bool temporary, std::optional<NameId> schema,
                                                                    bool trigger) const;
  // A schema name given as a word or a string (ATTACH ... AS, DETACH).
  ParseResult<std::string> schema_name_text(ExprId id) const;
  // The folded name begins with "sqlite_".
  static bool is_reserved_name(std::string_view folded);
  // "object name reserved for internal use: X".
  static ParseError reserved_name_error(std::string_view written);
  // Byte offset of the object name in `sql`: the start of its span, or just
  // past the qualifier when the name and its qualifier are the same word.
  std::uint32_t name_offset(std::optional<NameId> schema, NameId name) const;

  // CREATE TABLE with a column list.
  ParseResult<BoundDirective> bind_create_table(const ParsedStatement::CreateTable& create,
                                                const TableBody::Columns& body);
  // Every COLLATE column constraint must name a known collation.
  ParseResult<void> check_column_collations(const std::vector<ColumnDef>& columns) const;
  // CREATE INDEX, also USING a vector index module.
  ParseResult<BoundDirective> bind_create_index(const ParsedStatement::CreateIndex& create);
  // The key terms resolved against the table's columns.
  ParseResult<std::vector<IndexKeyColumn>> bind_index_key_columns(const TableInfo& table,
                                                                  const std::vector<IndexedColumn>& terms) const;

  // ---- directives: views, triggers, DROP, ALTER, PRAGMA, ATTACH, transactions (bind/create_view.cpp, bind/drop.cpp, bind/alter.cpp, bind/pragma.cpp, bind/create_as.cpp) --
  // (also bind/maintenance.cpp: VACUUM, ANALYZE, REINDEX)
  // The database and name of a new view, table or virtual table, checked:
  // reserved names, a table or view already there (`exists` under IF NOT
  // EXISTS), an index of that name.
  struct NewTableName {
    std::uint64_t database = 0;
    std::string database_name;
    std::string written;
    bool exists = false;
  };
  ParseResult<NewTableName> claim_table_name(bool temporary, std::optional<NameId> schema, NameId name,
                                             bool if_not_exists);
  ParseResult<BoundDirective> bind_create_view(const ParsedStatement::CreateView& view);
  // Every schema-qualified table reference of the view's tree must name `database`.
  static ParseResult<void> check_view_database(const Ast& ast, std::string_view view, std::string_view database);
  ParseResult<BoundDirective> bind_create_trigger(const ParsedStatement::CreateTrigger& trigger);
  ParseResult<BoundDirective> bind_drop(const ParsedStatement::Drop& drop);
  ParseResult<BoundDirective> bind_alter_table(const ParsedStatement::AlterTable& alter);
  ParseResult<BoundAlterAction> bind_alter_action(const TableInfo& table, const AlterAction& action);
  ParseResult<BoundAlterAction> bind_add_column(const TableInfo& table, const ColumnDef& column);
  // Every column an added CHECK reads must be one of the table's (or its rowid).
  ParseResult<void> check_added_check_columns(const TableInfo& table, ExprId id) const;
  // The declared name and position of a column; "no such column: X" otherwise.
  static ParseResult<std::pair<std::string, ColumnNumber>> find_column_by_name(
      const Ast& ast, const std::vector<ColumnInfo>& columns, NameId name);
  // Refuses dropping a key, UNIQUE or the only column.
  static ParseResult<void> check_drop_column(const TableInfo& table, ColumnNumber position, std::string_view written);
  // BEGIN, COMMIT / END, ROLLBACK [TO], SAVEPOINT and RELEASE.
  ParseResult<BoundDirective> bind_transaction(const ParsedStatement& statement);
  ParseResult<BoundDirective> bind_pragma(const ParsedStatement::Pragma& pragma);
  ParseResult<BoundDirective> bind_attach(const ParsedStatement::Attach& attach);
  ParseResult<BoundDirective> bind_detach(const ParsedStatement::Detach& detach);
  ParseResult<BoundDirective> bind_vacuum(const ParsedStatement::Vacuum& vacuum);
  ParseResult<BoundDirective> bind_analyze(const ParsedStatement::Analyze& analyze);
  ParseResult<BoundDirective> bind_reindex(const ParsedStatement::Reindex& reindex);
  ParseResult<BoundDirective> bind_create_table_as(const ParsedStatement::CreateTable& create, SelectId query);
  // The CREATE TABLE text of a table made from a query's result columns.
  static std::string create_table_as_text(std::string_view table, const std::vector<BoundResultColumn>& columns,
                                          const std::vector<std::string>& names);
  ParseResult<BoundDirective> bind_create_virtual_table(const ParsedStatement::CreateVirtualTable& create);

 private:
  ParseResult<BoundExprList> bind_list(const std::vector<ExprId>& ids);
  ParseResult<BoundExpr> bind_collate(ExprId id, const Expr::Collate& node);
  ParseResult<BoundExpr> bind_pattern(const Expr::Pattern& node);
  ParseResult<BoundExpr> bind_between(const Expr::Between& node);
  ParseResult<BoundExpr> bind_in(ExprId id, const Expr::In& node);
  // x IN (SELECT ...), apart from bind_in so that an IN list's frame stays small.
  [[gnu::noinline]] ParseResult<BoundExpr> bind_in_subquery(BoundExpr operand, const Expr::In& node, Span span);
  ParseResult<BoundExpr> bind_case(const Expr::Case& node);
  ParseResult<BoundExpr> bind_subquery_expr(ExprId id, SelectId select, std::optional<bool> exists_negated);
  ParseResult<BoundExpr> bind_column_ref(ExprId id, const Expr::Column& node);
  // The source a Column reads when it is one of `lists.sources`.
  const BoundSource* source_of(SourceId id) const;

  const CatalogView* catalog_;
  const Ast* ast_;
  Authorizer* authorizer_;
  bool allows_everything_ = false;
  std::uint64_t catalog_word_ = 0;
  bool subquery_bound_ = false;
};

namespace bind {

// The affinity CAST gives a type name.
Affinity affinity_of_type_name(std::string_view text);
// The elements of a RowValue expression, or none.
std::optional<std::vector<ExprId>> case_operand_row(const Ast& ast, ExprId id);

// ---- diagnostics ------------------------------------------------------------
ParseError unknown_function_error(std::string_view name, Span span);
ParseError wrong_argument_count_error(std::string_view name, Span span);
ParseError no_such_column_error(std::string_view name, Span span);
ParseError no_such_collation_error(std::string_view name);
ParseError row_value_misused();
// Fails with "expression tree depth exceeded" at `span` when the thread's stack
// is nearly spent: every recursive binding step asks before it goes deeper.
ParseResult<void> check_stack(Span span);

// An ORDER BY or GROUP BY term read as a column number: `fits` when it is an
// integer literal below 2^31 (a negated one fits with value 0).
struct TermNumber {
  bool fits = false;
  std::uint64_t value = 0;
  friend bool operator==(const TermNumber&, const TermNumber&) = default;
};
TermNumber integer_term_value(const Ast& ast, ExprId id);
// "1st", "2nd", "3rd", "4th", "11th", "21st" ...
std::string ordinal(std::uint64_t n);
ParseError order_by_range_error(std::uint64_t position, std::uint64_t columns, Span span);
ParseError unknown_column_error(std::string_view name, bool double_quoted, Span span);
// "no such table: t" becomes "no such table: aux.t" for a database other than temp.
ParseError qualify_missing_table(ParseError error, std::string_view database);
std::optional<ParseError> having_check(bool having, std::size_t group_by_terms, std::size_t aggregates);
ParseError values_arity_error();
ParseError compound_arity_error(CompoundOp op);
ParseError subselect_columns_error(std::uint64_t found);
ParseError message_error(std::string_view text, Span span);

// ---- comparison rules and collations --------------------------------------------
// comparison_rules (sql/bind_rules.h) with the two affinities given by the caller.
ComparisonRules comparison_rules_over(const BoundExpr& left, const BoundExpr& right,
                                      std::optional<Affinity> left_affinity, std::optional<Affinity> right_affinity);
// One rule per (WHEN, THEN) pair for operand = WHEN.
std::vector<ComparisonRules> case_comparisons(const BoundExpr& operand,
                                              const std::vector<std::pair<BoundExpr, BoundExpr>>& branches);
BoundExpr collate_expr(BoundExpr operand, Collation collation);

}  // namespace bind
}  // namespace qv::sql
