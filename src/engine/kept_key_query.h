#pragma once
// The key query of a prepared UPDATE or DELETE kept built: the SELECT of the
// keys, its plan, its prepared stages and its compiled chain are made at the
// statement's first run and reused by later runs while the table's layout is
// the same object (a schema change binds the statement again, which starts
// with an empty slot), so a run only reads. The compiled chain keeps its own
// validity rules (the LIKE setting and the length limit it was built under).

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "exec/plan/compiled.h"
#include "exec/write/key_list.h"
#include "exec/write_target.h"
#include "sql/plan/physical_plan.h"

namespace qv::engine {

class KeyQuerySlot {
 public:
  using Build = std::function<Result<sql::BoundSelect>()>;
  // The key rows of one run: the held query when it was built for this
  // layout, else `build`'s, planned and held for the next run.
  Result<std::vector<exec::dml::Row>> run(const std::shared_ptr<const exec::TreeLayout>& layout, const Build& build,
                                          exec::TreeCatalog& catalog, exec::physical::params::Params& params);
  // The same keys, packed as the query makes them and held as integers when
  // each is one: a rowid key takes eight bytes instead of an owned row.
  Result<exec::dml::KeyList> run_keys(const std::shared_ptr<const exec::TreeLayout>& layout, const Build& build,
                                      exec::TreeCatalog& catalog, exec::physical::params::Params& params);

 private:
  struct Held {
    std::shared_ptr<const exec::TreeLayout> layout;
    sql::PhysicalPlan plan;
    exec::physical::stages::Prepared prepared;
    exec::compiled::Slot compiled;
  };
  // The held query for this layout, planned and prepared anew when there is none.
  Result<Held*> held_for(const std::shared_ptr<const exec::TreeLayout>& layout, const Build& build,
                         exec::TreeCatalog& catalog);

  std::unique_ptr<Held> held_;
  bool in_use_ = false;
};

}  // namespace qv::engine
