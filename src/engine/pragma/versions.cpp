/*
 * Changes to the in-memory meta share one snapshot in the batch: the first change takes it, and
 * commit or rollback empties it. Commit compares it with the meta to decide whether to checkpoint;
 * rollback copies it back. Both setters must therefore run before the settle call that ends their
 * transaction.
 */
#include "engine/pragma/versions.h"

#include <optional>
#include <utility>

#include "engine/plan_cache.h"
#include "engine/state/batches.h"

namespace qv::engine::pragma {
namespace {

KeptVersions header_values(const pool::Meta& meta) {
  return KeptVersions{meta.user_version, meta.application_id, meta.auto_vacuum, meta.schema_version};
}

// Deferred foreign keys last one transaction; statements bound under them
// bind again.
void end_deferral(DatabaseState& db) {
  if (!db.settings().defer_foreign_keys) return;
  db.settings().defer_foreign_keys = false;
  db.plans().clear();
}

}  // namespace

void set_header_value(DatabaseState& db, HeaderField field, std::uint32_t value) {
  pool::Meta& meta = db.database().meta();
  std::optional<KeptVersions>& kept = db.batch().kept_versions;
  // With user_version 3 set to 5 and then to 7, the snapshot still holds 3, so rollback restores
  // 3.
  if (!kept) kept = header_values(meta);
  switch (field) {
    case HeaderField::UserVersion: meta.user_version = value; break;
    case HeaderField::ApplicationId: meta.application_id = value; break;
    case HeaderField::AutoVacuum: meta.auto_vacuum = static_cast<std::uint8_t>(value); break;
  }
}

void raise_schema_version(DatabaseState& db) {
  pool::Meta& meta = db.database().meta();
  std::optional<KeptVersions>& kept = db.batch().kept_versions;
  if (!kept) kept = header_values(meta);
  meta.schema_version += 1;
}

Result<void> settle_at_commit(DatabaseState& db) {
  // Reading the flag also clears it, so one setting carries the deferral over a single commit.
  if (!std::exchange(db.batch().keep_deferral_once, false)) end_deferral(db);
  if (!db.batch().kept_versions) return {};
  // Emptied before the checkpoint, so a failed fold leaves no stale snapshot for the next
  // transaction.
  const KeptVersions kept = *std::exchange(db.batch().kept_versions, std::nullopt);
  const KeptVersions now = header_values(db.database().meta());
  // schema_version is not compared: a change to it alone returns without a checkpoint.
  if (now.user_version == kept.user_version && now.application_id == kept.application_id &&
      now.auto_vacuum == kept.auto_vacuum)
    return {};
  return db.checkpoint();
}

void settle_at_rollback(DatabaseState& db) {
  db.batch().keep_deferral_once = false;
  db.settings().defer_foreign_keys = false;
  std::optional<KeptVersions>& kept = db.batch().kept_versions;
  if (!kept) return;
  pool::Meta& meta = db.database().meta();
  meta.user_version = kept->user_version;
  meta.application_id = kept->application_id;
  meta.auto_vacuum = kept->auto_vacuum;
  meta.schema_version = kept->schema_version;
  kept.reset();
}

}  // namespace qv::engine::pragma
