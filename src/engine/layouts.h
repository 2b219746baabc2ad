#pragma once
// Tree layouts of tables and indexes as the engine opens them: the
// executor's layout builder, with every key column given the collation its
// definition names (DECIMAL and UINT keyed faithfully, not as BINARY), and
// the check that each key collation can be keyed at all.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "exec/catalog.h"
#include "sql/bind_rules.h"
#include "sql/bound/schema_info.h"

namespace qv::engine::layouts {

// The collation a COLLATE name stands for, a registered one included; BINARY
// for none or an unknown name.
Collation named_collation(std::string_view name, std::span<const sql::RegisteredCollation> registered = {});

// The layout of a table's own tree (none for views and virtual tables).
Result<exec::BuiltLayout> of_table(const sql::TableInfo& table);
// The layout of the index's tree.
exec::BuiltLayout of_index(const sql::TableInfo& table, const sql::IndexInfo& index);
// Fails when a key column of the table or of one of its indexes has a
// collation that cannot be keyed (a registered one among them).
Result<void> check_key_collations(const sql::TableInfo& table, std::span<const sql::RegisteredCollation> registered);

}  // namespace qv::engine::layouts
