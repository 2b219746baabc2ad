/*
 * Builds the errors returned when a model, its runtime or the search itself leaves an embedding or
 * rerank request unserved. Nothing here probes the system: the caller decides which case applies
 * and passes in any failure text. Every error carries code::kMisuse, and all but misuse_error go
 * through refusal(), which also fills the requirement.
 */
#include "search/refusals.h"

namespace qv::search::embed_refusal {

namespace {

DbError refusal(std::string message, std::string detail, std::string requirement) {
  DbError e(code::kMisuse);
  e.context_mut().message = std::move(message);
  e.context_mut().detail = std::move(detail);
  e.context_mut().requirement = std::move(requirement);
  return e;
}

}  // namespace

DbError no_model() {
  std::string text = "embed: no embedding model is installed. Run `quorvandel setup-embeddings all` to download " +
                     std::string(kEmbeddingModel) + " and the ONNX Runtime it needs, or set " +
                     std::string(kModelDirVariable) + " to a directory that already holds them";
  // Both arguments are copies of one text. Moving it into one parameter could empty the other, as
  // the order in which they are initialised is not fixed.
  return refusal(text, text, "an embedding model");
}

// The failure text goes into the detail alone, so the message is the same for every cause.
DbError model_would_not_run(std::string_view failure) {
  return refusal(
      "embed: an embedding model is installed but did not run. The usual cause is a missing ONNX Runtime, which "
      "`quorvandel setup-embeddings runtime` installs; open the database with diagnostics on to read what it said",
      "embed: " + std::string(failure), "a working ONNX Runtime");
}

// The message states that the call was not run on the processor, so a caller must not return this
// after falling back to it.
DbError cuda_would_not_start(std::string_view function, std::string_view failure) {
  return refusal(std::string(function) +
                     ": the CUDA device was asked for and did not start. Run `quorvandel setup-embeddings runtime "
                     "--gpu` to install the ONNX Runtime build that carries CUDA, and check that the CUDA toolkit and "
                     "cuDNN are installed. The call was not run on the processor instead. Set " +
                     std::string(kDeviceVariable) + " to cpu to use the processor",
                 std::string(function) + ": " + std::string(failure), "a working CUDA runtime");
}

DbError misuse_error(std::string text) {
  DbError e(code::kMisuse);
  // Copied, since the next line moves the text away; in the other order the message would get a
  // moved-from string.
  e.context_mut().message = text;
  e.context_mut().detail = std::move(text);
  return e;
}

DbError no_reranker() {
  std::string text = "rerank: no reranker is installed. Run `quorvandel setup-embeddings reranker` to download " +
                     std::string(kRerankerModel) + " (about 600 MB), or set " + std::string(kModelDirVariable) +
                     " to a directory that already holds it";
  return refusal(text, text, "a reranker model");
}

// rerank_hits returns this both for a handle that had already failed and for a scoring call that
// fails without CUDA.
DbError reranker_would_not_run(std::string_view failure) {
  return refusal(
      "rerank: a reranker is installed but did not run. The usual cause is a missing ONNX Runtime, which `quorvandel "
      "setup-embeddings runtime` installs; open the database with diagnostics on to read what it said",
      "rerank: " + std::string(failure), "a working ONNX Runtime");
}

DbError nothing_to_rerank() {
  std::string text =
      "quorvandel_search: question needs candidates to rerank. Add a MATCH constraint, a vector constraint, or both, "
      "so the search finds rows for the reranker to reorder";
  return refusal(text, text, "a search to rerank");
}

}  // namespace qv::search::embed_refusal
