/*
 * Implements the SQL functions over the embedding and reranking models and registers them together
 * with the search module. Each function first turns its arguments into text and answers NULL if
 * one is NULL, then looks at the state of a shared model handle, and only then runs the model.
 * Failures of a handle or a model come back as embed_refusal errors.
 */
#include "search/functions.h"

#include "retrieval/error.h"
#include "search/encoding.h"
#include "search/model_handles.h"
#include "search/refusals.h"
#include "search/search_table.h"
#include "value/vector.h"

namespace qv::search {

namespace {

// Direct-only and deterministic; never innocuous.
constexpr registry::FunctionFlags kFlags = sql::ExternalFunction::kDirectOnly | sql::ExternalFunction::kDeterministic;

// Wraps a plain function as an external scalar function. The flags are set before the move into
// the registry, so every function added here carries the same ones.
void add(registry::Registry& r, std::string name, std::int32_t arity, expr::tree::ScalarFunction body) {
  registry::UserFunction f = registry::UserFunction::external(std::move(name), arity, expr::tree::make_scalar_body(std::move(body)));
  f.flags = kFlags;
  r.register_function(std::move(f));
}

}  // namespace

namespace embed {

Result<Value> embed(std::span<const Value> args) {
  auto text = args.empty() ? std::nullopt : value_text(args[0]);
  // Comes before the handle is asked for, so NULL input gives NULL even where no model is
  // installed.
  if (!text) return Value::null();
  const auto& handle = embedder_handle();
  // The session is used only once both of these states are ruled out; a failed handle carries its
  // reason in failure.
  if (handle.state == HandleState::NotInstalled) return fail(embed_refusal::no_model());
  if (handle.state == HandleState::Failed) return fail(embed_refusal::model_would_not_run(handle.failure));
  // The model takes a batch, so the one text is sent as a batch of one and the first vector of the
  // answer is the result.
  const std::string texts[] = {*text};
  auto vectors = handle.session->call(
      [&](const models::embed_onnx::OnnxEmbedder& e) { return e.embed_prefixed(std::span<const std::string>(texts)); });
  if (!vectors) {
    const std::string why = retrieval::text_of(vectors.error());
    // On a CUDA handle a failed run is reported as CUDA not starting, with the function's name;
    // otherwise as the model not running.
    return fail(handle.cuda ? embed_refusal::cuda_would_not_start("embed", why) : embed_refusal::model_would_not_run(why));
  }
  if (vectors->empty()) return fail(embed_refusal::misuse_error("embed: the model returned no vector"));
  return Value::owned_blob(vector::encode(vectors->front()));
}

Result<Value> embed_tokens(std::span<const Value> args) {
  auto text = args.empty() ? std::nullopt : value_text(args[0]);
  if (!text) return Value::null();
  // Counting needs the token counter's handle alone, so this function does not touch the
  // embedder's session.
  const auto& handle = token_counter_handle();
  if (handle.state == HandleState::NotInstalled) return fail(embed_refusal::no_model());
  if (handle.state == HandleState::Failed) return fail(embed_refusal::model_would_not_run(handle.failure));
  auto n = handle.counter->count(*text);
  if (!n) return fail(embed_refusal::model_would_not_run(retrieval::text_of(n.error())));
  return Value::integer(static_cast<std::int64_t>(*n));
}

void register_functions(registry::Registry& registry) {
  add(registry, "embed_tokens", 1, &embed_tokens);
  add(registry, "embed", 1, &embed::embed);
}

}  // namespace embed

namespace rerank {

Result<Value> rerank(std::span<const Value> args) {
  auto query = args.size() > 0 ? value_text(args[0]) : std::nullopt;
  auto passage = args.size() > 1 ? value_text(args[1]) : std::nullopt;
  // Either argument being NULL or absent is enough for a NULL result, again before the handle is
  // looked at.
  if (!query || !passage) return Value::null();
  const auto& handle = embed::reranker_handle();
  if (handle.state == embed::HandleState::NotInstalled) return fail(embed_refusal::no_reranker());
  if (handle.state == embed::HandleState::Failed) return fail(embed_refusal::reranker_would_not_run(handle.failure));
  // A view into passage, which stays alive in this function until the scores are back.
  const std::string_view passages[] = {*passage};
  auto scores = handle.session->call([&](const models::rerank_onnx::OnnxReranker& r) {
    return r.score(*query, std::span<const std::string_view>(passages));
  });
  if (!scores) {
    const std::string why = retrieval::text_of(scores.error());
    return fail(handle.cuda ? embed_refusal::cuda_would_not_start("rerank", why) : embed_refusal::reranker_would_not_run(why));
  }
  if (scores->empty()) return fail(embed_refusal::misuse_error("rerank: the reranker returned no score"));
  return Value::real(scores->front());
}

void register_functions(registry::Registry& registry) { add(registry, "rerank", 2, &rerank::rerank); }

}  // namespace rerank

// Meant for one database's registry at a time; the module object is created anew for each call.
void register_search(registry::Registry& registry) {
  registry.register_module(std::make_shared<const SearchModule>());
  embed::register_functions(registry);
  rerank::register_functions(registry);
}

}  // namespace qv::search
