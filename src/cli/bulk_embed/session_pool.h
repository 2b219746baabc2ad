#pragma once
// Embedder sessions of the embed command: a process-wide pool that keeps them
// between runs (the MCP server runs many commands in one process), the
// opening of a new one, and one page of texts embedded across the sessions a
// run holds, one thread per session.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/embed_onnx/embedder.h"
#include "models/model/manifest.h"
#include "vfs/path.h"

namespace qv::cli::bulk_embed {

using Session = std::unique_ptr<models::embed_onnx::OnnxEmbedder>;

// "<device label>|<threads or ->|<batch size>".
std::string session_key(const models::embed_onnx::Device& device, std::optional<std::uint64_t> threads,
                        std::uint64_t batch_size);

class SessionPool {
 public:
  // At most `wanted` sessions kept under the key, oldest first; the rest stay.
  static std::vector<Session> take(const std::string& key, std::size_t wanted);
  // Keeps the sessions under the key (closes them when the pool is unusable).
  static void give_back(const std::string& key, std::vector<Session> sessions);
  // The sessions kept under the key (for tests).
  static std::size_t kept(const std::string& key);
  // Leaves the pool unusable for the rest of the process, as a failure while
  // its lock is held does (for tests).
  static void mark_unusable();
};

// A new session of the model in `directory`.
Result<Session> open_session(const DbPath& directory, const models::model::ModelManifest& manifest,
                             const models::embed_onnx::OnnxOptions& options);

struct PageRow {
  std::int64_t rowid = 0;
  std::optional<std::string> text;
};

struct RowResult {
  std::vector<float> vector;
  std::uint64_t tokens = 0;
};

// Which session each text position goes to: positions with a text ordered by
// byte length (stable), the k-th to session k mod `sessions`. Gives, per
// session, the page positions dealt to it in dealt order.
std::vector<std::vector<std::size_t>> deal_positions(const std::vector<PageRow>& page, std::size_t sessions);

using ShareOutcome = std::expected<models::embed_onnx::Embedded, std::string>;

// Runs work(i) for each i below `count`: on the calling thread when `count`
// is 1, else on a thread each, all joined before it returns. A work that
// throws, or whose thread cannot start, leaves "an embedding thread stopped
// unexpectedly" as its outcome.
std::vector<ShareOutcome> run_shares(std::size_t count, const std::function<ShareOutcome(std::size_t)>& work);

// One result per page row (none for a row without text), or "embed: <error>".
std::expected<std::vector<std::optional<RowResult>>, std::string> embed_page(const std::vector<Session>& sessions,
                                                                            const std::vector<PageRow>& page,
                                                                            const std::string& prefix);

}  // namespace qv::cli::bulk_embed
