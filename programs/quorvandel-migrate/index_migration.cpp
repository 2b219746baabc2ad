/*
 * Carries a legacy index into a staging database beside the destination, checks the result, and
 * publishes it by rename when every check passed and the caller asked for it. migrate_index loads
 * the source and refuses what cannot be carried over; build_staged then fills the staging file,
 * verify_staged checks it against the loaded index, and publish_staged moves it into place. The
 * manifest is the state shared by all stages: a stage appends its line after its work is done, and
 * a later run uses those lines to skip finished stages. Failures travel as text, so engine errors
 * become strings where they occur.
 */
#include "index_migration.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/connect.h"
#include "index_copy.h"
#include "index_schema.h"
#include "manifest.h"
#include "remote/migration_report.h"
#include "remote/publish.h"
#include "remote/server_migration.h"
#include "retrieval/persist/directory.h"
#include "source_generation.h"
#include "staged_verification.h"
#include "table_digest.h"
#include "vfs/os.h"

namespace qv::migrate_program {

namespace {

using Failure = std::unexpected<std::string>;

// Without a format argument to_chars writes the fewest digits that read back as the same float, so
// 0.1f gives "0.1" where to_string would give "0.100000".
std::string shortest_float(float value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

std::string detail_or_message(const DbError& error) {
  if (!error.detail().empty()) return std::string(error.detail());
  return std::string(error.message());
}

// One table's name for the manifest line and the query whose rows are digested.
struct TableQuery {
  std::string_view table;
  std::string_view sql;
};

// The ORDER BY fixes the row sequence. The label, attribute and flag tables have no key, so they
// sort by all their selected columns; rows that tie are then identical and their order cannot
// matter.
constexpr TableQuery kTargetTables[] = {
    {"document", "SELECT * FROM document ORDER BY id"},
    {"chunk", "SELECT * FROM chunk ORDER BY id"},
    {"document_label", "SELECT document, label FROM document_label ORDER BY document, label"},
    {"document_attribute", "SELECT document, name, value FROM document_attribute ORDER BY document, name, value"},
    {"document_flag", "SELECT document, flag FROM document_flag ORDER BY document, flag"},
};

// Evaluates the expression once and, on failure, returns its error from the enclosing function,
// which must return an expected with a string error. The do-while makes it a single statement, so
// it can follow an if without braces.
#define QV_STAGE_TRY(expr)                                               \
  do {                                                                   \
    if (auto qv_stage_done = (expr); !qv_stage_done) {                   \
      return Failure(std::move(qv_stage_done.error()));                  \
    }                                                                    \
  } while (false)

// Steps 11 to 17: the staged database built and closed; the copy counts.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> build_staged(
    const std::filesystem::path& staging, const retrieval::index::Index& index, Manifest& manifest) {
  auto database = connect::Database::open(staging.string());
  if (database) {
    // A failed ready() is folded into the same expected, so the one test below covers both opening
    // and readiness.
    if (auto ready = database->ready(); !ready) database = fail(std::move(ready.error()));
  }
  if (!database) return Failure(stage_error("cannot open the staging database", database.error()));
  auto connection = database->connect(1);
  const std::uint64_t dims = index.config().dims;
  // The stage line follows the committed schema. A resumed run that finds it must skip
  // create_schema, whose CREATE statements fail on tables that already exist.
  if (!manifest.has_stage("schema")) {
    if (auto made = create_schema(connection, dims); !made) {
      return Failure(stage_error("cannot create the schema", made.error()));
    }
    QV_STAGE_TRY(manifest.append("stage", "schema"));
  }
  const auto& store = index.store();
  // No stage line guards the three copies: they are called on every run and get the manifest to
  // find their resume point. The counts are therefore positions over all runs, not rows written in
  // this one.
  auto documents = copy_documents(connection, store, manifest);
  if (!documents) return Failure(std::move(documents.error()));
  auto chunks = copy_chunks(connection, store, manifest);
  if (!chunks) return Failure(std::move(chunks.error()));
  auto searched = copy_search_rows(connection, store, index.vectors(), dims, manifest);
  if (!searched) return Failure(std::move(searched.error()));
  QV_STAGE_TRY(manifest.append("copied", "indexed " + std::to_string(*searched)));
  if (!manifest.has_stage("build")) {
    const std::string compact =
        "INSERT INTO " + std::string(kSearchTable) + "(" + std::string(kSearchTable) + ") VALUES ('compact')";
    if (auto built = connection.execute_batch(compact); !built) {
      return Failure(stage_error("cannot build the index", built.error()));
    }
    QV_STAGE_TRY(manifest.append("stage", "build"));
  }
  // Also done on every run, so the digests describe the tables as they stand now. A value has the
  // form "document 1200 <digest>", three words that the report splits apart again.
  for (const auto& [table, sql] : kTargetTables) {
    auto digest = table_digest(connection, sql);
    if (!digest) return Failure(std::move(digest.error()));
    QV_STAGE_TRY(manifest.append("target.table", std::string(table) + " " + std::to_string(digest->rows) + " " +
                                                     digest->digest));
  }
  const std::string state = std::string(kSearchTable) + "_state";
  auto sequence = query_text(connection, "SELECT v FROM " + state + " WHERE k = 'sequence'");
  if (!sequence) return Failure(std::move(sequence.error()));
  QV_STAGE_TRY(manifest.append("target.commit_sequence", *sequence));
  auto generation = query_text(connection, "SELECT v FROM " + state + " WHERE k = 'generation'");
  if (!generation) return Failure(std::move(generation.error()));
  QV_STAGE_TRY(manifest.append("target.search_generation", *generation));
  // Comes after the last write of this function; a failure here ends the run before verification
  // and so before publishing.
  if (auto folded = database->checkpoint(); !folded) {
    return Failure(stage_error("cannot checkpoint the staged file", folded.error()));
  }
  return std::pair{*documents, *chunks};
}

}  // namespace

std::string stage_error(std::string_view what, const DbError& error) {
  return std::string(what) + ": " + std::string(error.message());
}

// An outcome does not by itself mean success: failed checks come back in outcome.checks with
// published left false. The error side is for steps that could not be carried out.
std::expected<IndexMigrationOutcome, std::string> migrate_index(const std::filesystem::path& source,
                                                                const std::filesystem::path& destination,
                                                                bool publish) {
  auto generation = read_source_generation(source);
  if (!generation) return Failure(std::move(generation.error()));
  auto vfs = OsVfs::create();
  auto loaded = retrieval::persist::load_with(*vfs, DbPath::from(source.string()), std::nullopt);
  if (!loaded) return Failure("cannot open the legacy index: " + detail_or_message(loaded.error()));
  retrieval::index::Index& index = *loaded;
  (void)index.make_text_resident();
  const float boost = index.config().lexical_heading_boost;
  // Only zero passes, negative zero included, and NaN is refused. The test stands before the
  // manifest is read and the staging file opened, so a refused source leaves nothing new behind.
  if (std::isnan(boost) || boost != 0.0f) {
    return Failure("cannot migrate " + remote::path_text(source) + ": this index was built with lexical_heading_boost = " +
                   shortest_float(boost) +
                   ", and a migrated search table indexes a chunk's text without its heading structure - so the "
                   "migrated index would score differently from the source. Rebuild the source with the boost at "
                   "zero, or migrate the relational tables only.");
  }

  // Staging beside the destination keeps the final rename within one directory, with no data to
  // copy.
  const auto staging = remote::sibling_path(destination, kStagingSuffix);
  auto manifest = Manifest::read(remote::sibling_path(destination, kManifestSuffix));
  std::vector<std::string> files;
  for (const auto& file : generation->files) files.push_back(source_file_value(file));
  // There are three answers: an error ends the run, false means a new journal that needs its
  // header, and true continues the one already there.
  auto resumed = resumes(manifest, files);
  if (!resumed) return Failure(std::move(resumed.error()));
  if (!*resumed) QV_STAGE_TRY(append_header(manifest, source, *generation, staging, destination));
  // Refuses early, before the long copy. publish_staged looks again later, because the destination
  // can appear in the meantime.
  if (remote::path_exists(destination)) {
    return Failure(remote::path_text(destination) + " already exists; this tool never writes over a database");
  }

  auto counts = build_staged(staging, index, manifest);
  if (!counts) return Failure(std::move(counts.error()));

  auto checks = verify_staged(staging, index, manifest);
  if (!checks) return Failure(std::move(checks.error()));
  // Records that the checks ran, not that they passed; a failed check adds "held" below.
  QV_STAGE_TRY(manifest.append("stage", "verify"));

  IndexMigrationOutcome outcome;
  outcome.documents = counts->first;
  outcome.chunks = counts->second;
  outcome.checks = std::move(*checks);
  outcome.manifest = manifest.path();
  outcome.destination = destination;
  const bool all_passed = std::ranges::all_of(outcome.checks, [](const Check& check) { return check.passed; });
  if (!all_passed) {
    QV_STAGE_TRY(manifest.append("stage", "held"));
  } else if (publish) {
    QV_STAGE_TRY(publish_staged(staging, destination));
    outcome.published = true;
    // Written only after the rename succeeded, since the report takes this key as proof of
    // publication.
    QV_STAGE_TRY(manifest.append("destination.published", remote::path_text(destination)));
    QV_STAGE_TRY(manifest.append("stage", "publish"));
  }
  QV_STAGE_TRY(manifest.append("source.retained", remote::path_text(source)));
  // Rendered last so that it includes the lines appended above. Held and unpublished runs get a
  // report too.
  QV_STAGE_TRY(write_report(remote::report_path(destination), render_report(manifest.lines())));
  return outcome;
}

}  // namespace qv::migrate_program
