// The binder's construction, its reusable lists, authorization and the
// statement entry.
#include "sql/binder.h"

namespace qv::sql {
namespace {

// It holds no state and its answer does not depend on the request, which is what makes cacheable()
// true.
class AllowEverything final : public Authorizer {
 public:
  AuthVerdict authorize(const AuthRequest&) override { return AuthVerdict::Allow; }
  bool cacheable() const override { return true; }
};

// Releases a list's elements, keeping its storage.
template <class List>
void empty_keeping_storage(List& list) {
  list.clear();
}

}  // namespace

Authorizer& default_authorizer() {
  // One shared object, created on first use. Its address matters: Binding compares against it to
  // learn that requests need not be built.
  static AllowEverything instance;
  return instance;
}

// Only pointers are kept, so the catalog, the tree and the authorizer must outlive the binding.
// The test for allowing everything compares addresses, so a different authorizer that happens to
// allow everything is still asked.
Binding::Binding(const CatalogView& catalog, const Ast& ast, Authorizer& authorizer)
    : catalog_(&catalog),
      ast_(&ast),
      authorizer_(&authorizer),
      allows_everything_(&authorizer == &default_authorizer()),
      catalog_word_(catalog.word()) {}

Binder::Binder(const CatalogView& catalog, const Ast& ast, Authorizer& authorizer)
    : Binding(catalog, ast, authorizer) {}

Binder Binder::with_limits(const Limits& limits) && {
  take_limits(limits);
  return std::move(*this);
}

// Values below 1 become 1. Testing before the cast matters: -1 converted to an unsigned number
// would become an enormous limit instead of the smallest one.
void Binder::take_limits(const Limits& limits) {
  const std::int64_t depth = limits.get(Limit::TriggerDepth);
  trigger_depth_limit = depth < 1 ? 1 : static_cast<std::uint64_t>(depth);
  const std::int64_t columns = limits.get(Limit::Column);
  column_limit = columns < 1 ? 1 : static_cast<std::uint64_t>(columns);
}

Binder Binder::with_scratch(BinderScratch scratch) && {
  adopt_scratch(std::move(scratch));
  return std::move(*this);
}

void Binder::adopt_scratch(BinderScratch scratch) {
  // The previous statement's elements are released here, so they lived until
  // the next statement began.
  empty_keeping_storage(scratch.sources);
  empty_keeping_storage(scratch.scopes);
  empty_keeping_storage(scratch.aggregates);
  empty_keeping_storage(scratch.named_results);
  empty_keeping_storage(scratch.schema_cookies);
  empty_keeping_storage(scratch.with_stack);
  empty_keeping_storage(scratch.recursive_targets);
  empty_keeping_storage(scratch.expanding);
  empty_keeping_storage(scratch.correlations);
  empty_keeping_storage(scratch.windows);
  empty_keeping_storage(scratch.named_windows);
  empty_keeping_storage(scratch.active_triggers);
  empty_keeping_storage(scratch.active_foreign_key_triggers);
  empty_keeping_storage(scratch.pending_constraints);
  // The lists are replaced as a whole, so anything this binder had already recorded in them is
  // lost. Adopt the scratch before binding starts.
  lists = std::move(scratch);
}

// The lists leave with their elements still in them; adopt_scratch empties them when the next
// statement takes them over. The optional state that is not reused is cleared here.
BinderScratch Binder::into_scratch() && {
  BinderScratch scratch = std::move(lists);
  excluded_table.reset();
  trigger_table.reset();
  default_schema.reset();
  return scratch;
}

std::uint64_t Binding::take_subquery_id() {
  const std::uint64_t id = next_subquery_id;
  // At the maximum the counter stays put, so ids would repeat there but never wrap round to 0.
  if (next_subquery_id != UINT64_MAX) ++next_subquery_id;
  subquery_bound_ = true;
  return id;
}

void Binding::schema_cookie_of(std::uint64_t database) {
  // A linear search keeps one entry per database, in the order first met. If database 0 is used,
  // then 1, then 0 again, two pairs are stored and the catalog is asked twice.
  for (const auto& [index, cookie] : lists.schema_cookies) {
    if (index == database) return;
  }
  lists.schema_cookies.emplace_back(database, catalog_->schema_cookie(database));
}

ParseResult<AuthVerdict> Binding::authorize(const AuthRequest& request, Span span) {
  const AuthVerdict verdict = authorizer_->authorize(request);
  // Only Deny becomes an error. Any other verdict is handed back, and acting on it is up to the
  // caller.
  if (verdict == AuthVerdict::Deny) return parse_fail(ParseError::unsupported("not authorized", span));
  return verdict;
}

// Each branch binds its kind and wraps the result; a failure inside QV_TRY leaves with the error
// at once. Kinds without a case of their own are treated as directives.
ParseResult<BoundStatement> Binding::bind_statement(const ParsedStatement& statement) {
  switch (statement.kind()) {
    case ParsedStatement::Kind::Empty: return BoundStatement::empty();
    case ParsedStatement::Kind::Select: {
      QV_TRY(auto select, bind_select(statement.as<ParsedStatement::Select>()->select));
      return BoundStatement::of_select(std::move(select));
    }
    case ParsedStatement::Kind::Insert: {
      QV_TRY(auto insert, bind_insert(*statement.insert()));
      return BoundStatement::of_insert(std::move(insert));
    }
    case ParsedStatement::Kind::Update: {
      QV_TRY(auto update, bind_update(*statement.update()));
      return BoundStatement::of_update(std::move(update));
    }
    case ParsedStatement::Kind::Delete: {
      QV_TRY(auto del, bind_delete(*statement.del()));
      return BoundStatement::of_delete(std::move(del));
    }
    case ParsedStatement::Kind::Explain: return parse_fail(ParseError::unsupported("nested EXPLAIN", Span{}));
    default: {
      QV_TRY(auto directive, bind_directive(statement));
      return BoundStatement::of_directive(std::move(directive));
    }
  }
}

// ---- SELECT ----------------------------------------------------------------

ParseResult<BoundSelect> Binding::bind_select(SelectId id) {
  // The id is checked before it is used to index the tree, also for the span that the later errors
  // need.
  if (id.index >= ast_->selects().size()) return parse_fail(ParseError::unsupported("missing select", Span{}));
  const Span span = ast_->select(id).span;
  QV_TRY_VOID(bind::check_stack(span));
  // With the default authorizer the answer is known, so the request is not built.
  if (!allows_everything()) {
    QV_TRY(auto verdict, authorize(AuthRequest{AuthRequest::Select{}}, span));
    (void)verdict;
  }
  // The counter is raised before it is tested and lowered by the guard on every way out, including
  // the refusal below, so it is balanced after errors too. With a limit of 64, the 64th nested
  // SELECT passes and the 65th is refused.
  if (select_depth != UINT32_MAX) ++select_depth;
  struct Lower {
    std::uint32_t& depth;
    ~Lower() {
      if (depth > 0) --depth;
    }
  } lower{select_depth};
  if (select_depth > kMaxSelectDepth) {
    return parse_fail(ParseError::unsupported("too many levels of nested SELECT", span));
  }
  return bind_query(id);
}

}  // namespace qv::sql
