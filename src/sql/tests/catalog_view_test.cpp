/*
 * Pins down how a static catalog resolves names and how the table, column, index and trigger
 * descriptions answer questions about themselves. The lookup tests share one catalog whose
 * databases hold objects of the same name, so the column or table that comes back shows which
 * database won. The description tests build small records by hand and check rowid names, record
 * layout, vector types, trigger matching and index key text. Each test builds its own catalog or
 * records, so the tests can run in any order.
 */
#include "sql/bound/catalog_view.h"

#include <gtest/gtest.h>

#include "sql/testing/static_catalog.h"

namespace qv::sql {
namespace {

using testing::column;
using testing::table;

// Gives the table both a trigger and an index derived from one word: "same" yields trigger same
// and index same_i. Two such tables in different databases then let index and trigger lookups be
// compared on equal terms.
TableInfo trigger_table(std::string_view name, std::uint64_t database, std::string_view trigger) {
  auto info = table(name, {column("a")}, database);
  TriggerInfo t;
  t.name = std::string(trigger);
  t.folded = fold_name(trigger);
  t.event = catalog_view::TriggerEvent::insert();
  info.triggers.push_back(std::move(t));
  return testing::with_index(std::move(info), std::string(trigger) + "_i", {0});
}

// Databases are numbered in the order they are added after main: main 0, temp 1, aux 2. The three
// dup tables go in as main, aux, temp, so a lookup that merely followed insertion order would
// return in_main where in_temp is expected.
StaticCatalog lookup_catalog() {
  auto master = table("sqlite_master", {column("name")});
  auto temp_master = table("sqlite_temp_master", {column("name")}, 1);
  auto temp_schema = table("sqlite_temp_schema", {column("name")}, 1);
  auto series = TableInfo::eponymous("series", {column("value")}, ModuleRef{"series", "series", {}}, false);
  return StaticCatalog::empty()
      .with_database("temp")
      .with_database("aux")
      .with_table(table("dup", {column("in_main")}))
      .with_table(table("dup", {column("in_aux")}, 2))
      .with_table(table("dup", {column("in_temp")}, 1))
      .with_table(std::move(master))
      .with_table(std::move(temp_master))
      .with_table(std::move(temp_schema))
      .with_table(trigger_table("tm", 0, "same"))
      .with_table(trigger_table("tt", 1, "same"))
      .with_eponymous(std::move(series));
}

TEST(StaticCatalog, EmptyCatalog) {
  const auto catalog = StaticCatalog::empty();
  EXPECT_EQ(catalog.database_count(), 1u);
  EXPECT_EQ(catalog.database_name(0), "main");
  // Numbers past the last database are allowed: the name comes back empty here, and the cookie of
  // database 7 below is 0.
  EXPECT_EQ(catalog.database_name(1), "");
  EXPECT_EQ(catalog.database_index("MAIN"), 0u);
  EXPECT_EQ(catalog.database_index("temp"), std::nullopt);
  EXPECT_EQ(catalog.schema_cookie(0), 0u);
  EXPECT_EQ(catalog.schema_cookie(7), 0u);
  EXPECT_EQ(catalog.word(), 0u);
  EXPECT_TRUE(catalog.every_table().empty());
}

TEST(StaticCatalog, TableLookupOrder) {
  const auto catalog = lookup_catalog();
  struct Case {
    std::optional<std::string_view> database;
    std::string_view name;
    const char* first_column;  // null: not found
  };
  // The schema table names are translated for temp: sqlite_master and sqlite_schema asked of temp
  // find its own two tables. Because those tables all start with a column called name, the rows
  // here cannot tell them apart, so the table names are checked after the loop.
  const Case cases[] = {
      {std::nullopt, "dup", "in_temp"},  // temp first, although added after main
      {"main", "dup", "in_main"},
      {"AUX", "dup", "in_aux"},
      {"nosuch", "dup", nullptr},
      {"temp", "sqlite_master", "name"},
      {"temp", "sqlite_schema", "name"},
      {"main", "sqlite_master", "name"},
      {std::nullopt, "DUP", "in_temp"},  // names match ignoring ASCII case
      {"Main", "Dup", "in_main"},
      {"temp", "SQLITE_SCHEMA", "name"},
      {std::nullopt, "series", "value"},
      {"main", "series", nullptr},  // eponymous tables only unqualified
  };
  for (const auto& c : cases) {
    const TableInfo* found = catalog.find_table(c.database, c.name);
    SCOPED_TRACE(std::string(c.database.value_or("-")) + "." + std::string(c.name));
    if (c.first_column == nullptr) {
      // A miss must be a null pointer from both lookups, and the loop moves on before anything
      // reads columns[0].
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(catalog.shared_table(c.database, c.name), nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->columns[0].name, c.first_column);
    // The shared handle has to point at the very object find_table returned, not at an equal copy.
    EXPECT_EQ(catalog.shared_table(c.database, c.name).get(), found);
  }
  EXPECT_EQ(catalog.find_table("temp", "sqlite_master")->name, "sqlite_temp_master");
  EXPECT_EQ(catalog.find_table("temp", "sqlite_schema")->name, "sqlite_temp_schema");
  EXPECT_EQ(catalog.find_table("main", "sqlite_master")->name, "sqlite_master");
}

TEST(StaticCatalog, SharedHandleOutlivesCatalog) {
  TableHandle kept;
  {
    const auto catalog = lookup_catalog();
    kept = catalog.shared_table("main", "dup");
    // Two owners: the catalog and kept. The handle shares the catalog's table instead of copying
    // it.
    EXPECT_EQ(kept.use_count(), 2);
  }
  // The catalog is gone at the end of the inner block, which leaves kept as the sole owner and the
  // table still readable.
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_EQ(kept->columns[0].name, "in_main");
}

TEST(StaticCatalog, IndexAndTriggerLookup) {
  const auto catalog = lookup_catalog();
  // Indexes: temp first, a named database only, an unknown database nothing.
  EXPECT_EQ(catalog.find_index(std::nullopt, "same_i")->table->name, "tt");
  EXPECT_EQ(catalog.find_index("main", "same_i")->table->name, "tm");
  EXPECT_EQ(catalog.find_index("nosuch", "same_i"), std::nullopt);
  EXPECT_EQ(catalog.find_index(std::nullopt, "none"), std::nullopt);
  // Triggers: catalog order; an unknown database searches every database.
  EXPECT_EQ(catalog.find_trigger(std::nullopt, "same")->table->name, "tm");
  // A known database name does restrict the search: tt is found although tm was added first.
  EXPECT_EQ(catalog.find_trigger("temp", "same")->table->name, "tt");
  EXPECT_EQ(catalog.find_trigger("nosuch", "same")->table->name, "tm");
  EXPECT_EQ(catalog.find_trigger(std::nullopt, "other"), std::nullopt);
}

TEST(StaticCatalog, ListsAndTableNamed) {
  const auto catalog = lookup_catalog();
  // Eight are the three dup tables, the three sqlite_ tables, tm and tt.
  EXPECT_EQ(catalog.every_table().size(), 8u);  // eponymous excluded
  const auto temp = catalog.tables_of(1);
  // Temp holds dup, sqlite_temp_master, sqlite_temp_schema and tt, listed in the order they were
  // added, so dup comes first.
  ASSERT_EQ(temp.size(), 4u);
  EXPECT_EQ(temp[0]->columns[0].name, "in_temp");
  EXPECT_TRUE(catalog.tables_of(9).empty());
  EXPECT_EQ(catalog.table_named("dup")->columns[0].name, "in_main");  // any database, insertion order
  EXPECT_EQ(catalog.table_named("series"), nullptr);
  auto shared = std::make_shared<const TableInfo>(table("e", {}));
  const auto with_shared = StaticCatalog::empty().with_shared_eponymous(shared);
  // Comparing addresses shows that the catalog keeps the handed-in object itself and that an
  // unqualified lookup reaches it.
  EXPECT_EQ(with_shared.find_table(std::nullopt, "e"), shared.get());
}

TEST(TableInfo, RowidNames) {
  const auto catalog = testing::fixture_catalog();
  const TableInfo& t1 = *catalog.find_table("main", "t1");
  const TableInfo& rc = *catalog.find_table("main", "rc");
  const TableInfo& wr = *catalog.find_table("main", "wr");
  // A copy of t1 that differs in its kind alone, so the refused rowid in the last row can come
  // from nothing but its being a view.
  auto view = t1;
  view.kind = TableKind::View;
  struct Case {
    const TableInfo* table;
    std::string_view name;
    bool rowid;
  };
  // Names are compared exactly, so a caller has to fold them first: "rowid" matches and "ROWID"
  // does not. Table rc shows that the three spellings are judged one by one, since it refuses
  // rowid and still accepts oid.
  const Case cases[] = {
      {&t1, "rowid", true}, {&t1, "oid", true},  {&t1, "_rowid_", true}, {&t1, "ROWID", false},
      {&t1, "a", false},    {&rc, "rowid", false}, {&rc, "oid", true},   {&wr, "rowid", false},
      {&view, "rowid", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.table->is_rowid_name(c.name), c.rowid) << c.table->name << "." << c.name;
  EXPECT_EQ(t1.column_position("b"), 1u);
  EXPECT_EQ(t1.column_position("B"), std::nullopt);
}

TEST(TableInfo, PrimaryKeyAndRecordLayout) {
  // WITHOUT ROWID, PRIMARY KEY(b, a), c virtual generated, d stored.
  auto c = column("c");
  c.generated = true;
  // The list {1, 0} gives key positions to columns by number: b comes first in the key and a
  // second.
  auto info = testing::with_primary_key(table("w", {column("a"), column("b"), std::move(c), column("d")}), {1, 0});
  info.without_rowid = true;
  EXPECT_EQ(info.primary_key(), (std::vector<ColumnNumber>{1, 0}));
  // Without a rowid, the key columns lead in key order and the remaining stored columns follow: b,
  // a, d. The virtual column c takes no place, so a is in slot 1, b in slot 0, d in slot 2 and c
  // has none.
  EXPECT_EQ(info.record_order(), (std::vector<ColumnNumber>{1, 0, 3}));
  EXPECT_EQ(info.record_slot(0), 1u);
  EXPECT_EQ(info.record_slot(1), 0u);
  EXPECT_EQ(info.record_slot(2), std::nullopt);
  EXPECT_EQ(info.record_slot(3), 2u);

  // The same columns in a rowid table: slots skip the virtual column.
  info.without_rowid = false;
  // With a rowid the record keeps table order, a, b, d, whatever the key says. Column d is number
  // 3 but sits in slot 2, and column 9, which does not exist, has no slot.
  EXPECT_EQ(info.record_order(), (std::vector<ColumnNumber>{0, 1, 3}));
  EXPECT_EQ(info.record_slot(3), 2u);
  EXPECT_EQ(info.record_slot(2), std::nullopt);
  EXPECT_EQ(info.record_slot(9), std::nullopt);

  // Equal key positions keep column order.
  auto ties = table("ties", {column("p"), column("q")});
  ties.columns[0].primary_key_position = 1;
  ties.columns[1].primary_key_position = 1;
  EXPECT_EQ(ties.primary_key(), (std::vector<ColumnNumber>{0, 1}));
  EXPECT_TRUE(table("none", {column("p")}).primary_key().empty());
}

TEST(TableInfo, SynthesizedDescriptions) {
  // A subquery has no stored rows, so its root is 0 and it is marked as having no rowid. Its name
  // is kept as given with a folded form beside it, and the database number is the one passed in.
  const auto sub = TableInfo::subquery("Sub", 1, {column("v")});
  EXPECT_EQ(sub.folded, "sub");
  EXPECT_EQ(sub.kind, TableKind::Subquery);
  EXPECT_TRUE(sub.without_rowid);
  EXPECT_EQ(sub.root, 0u);
  EXPECT_EQ(sub.database, 1u);
  EXPECT_FALSE(sub.is_rowid_name("rowid"));
  const auto epo = TableInfo::eponymous("Series", {column("value")}, ModuleRef{"series", "series", {}}, false);
  EXPECT_EQ(epo.kind, TableKind::Virtual);
  EXPECT_EQ(epo.database, 0u);
  EXPECT_FALSE(epo.without_rowid);
  ASSERT_TRUE(epo.module.has_value());
  EXPECT_TRUE(epo.is_rowid_name("rowid"));  // virtual tables answer like ordinary tables
}

TEST(ColumnInfo, VectorTypes) {
  struct Case {
    std::string_view type;
    bool is_vector;
    std::optional<std::uint64_t> dimensions;
  };
  // The type counts as a vector when it starts with "vector" in any case and no letter or digit
  // follows, so "vector_x" passes and "vector2" does not. Dimensions need more: the closing
  // parenthesis must end the text, so "vector(3) " has none, and the number inside may carry a
  // plus sign and surrounding blanks, Unicode ones included. The largest accepted value is
  // 18446744073709551615; one more gives none. The literal before the 7 is split because a hex
  // escape would otherwise take in that digit.
  const Case cases[] = {
      {"VECTOR(384)", true, 384},  {"vector ( 384 )", true, 384}, {"Vector(+384)", true, 384},
      {"vector(0)", true, 0},      {"vector(-3)", true, std::nullopt}, {"vector()", true, std::nullopt},
      {"vector(3) ", true, std::nullopt}, {"vectors(3)", false, std::nullopt}, {"vector", true, std::nullopt},
      {"vector_x", true, std::nullopt},   {"vector2", false, std::nullopt},    {"vectorx", false, std::nullopt},
      {"vector(3.5)", true, std::nullopt}, {"vector(+)", true, std::nullopt},  {"vector(\xC2\xA0" "7\xE3\x80\x80)", true, 7},
      {"vector(\xFF)", true, std::nullopt}, {"vector(18446744073709551615)", true, UINT64_MAX},
      {"vector(18446744073709551616)", true, std::nullopt}, {"vec", false, std::nullopt}, {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto col = column("e", c.type);
    EXPECT_EQ(col.is_vector(), c.is_vector) << c.type;
    EXPECT_EQ(col.vector_dimensions(), c.dimensions) << c.type;
  }
}

TEST(TriggerInfo, FiresFor) {
  using Event = catalog_view::TriggerEvent;
  TriggerInfo trigger;
  // With a column list, an update fires the trigger when it touches at least one listed column, so
  // {x, b} does. Names are compared exactly, and an empty list of changed columns touches nothing.
  trigger.event = Event::update({"a", "b"});
  EXPECT_TRUE(trigger.fires_for(Event::update(), {"x", "b"}));
  EXPECT_FALSE(trigger.fires_for(Event::update(), {"B"}));
  EXPECT_FALSE(trigger.fires_for(Event::update(), {}));
  EXPECT_FALSE(trigger.fires_for(Event::insert(), {"a"}));
  // Without a column list the event alone decides, so an empty list of changes is enough.
  trigger.event = Event::update();
  EXPECT_TRUE(trigger.fires_for(Event::update(), {}));
  trigger.event = Event::del();
  EXPECT_TRUE(trigger.fires_for(Event::del(), {}));
  EXPECT_FALSE(trigger.fires_for(Event::insert(), {}));
}

TEST(IndexColumnInfo, PlainAndComputedKeys) {
  const auto t = table("t", {column("we\"ird")});
  // The first two fields are the column number and the expression text, and the four records cover
  // their combinations.
  const IndexColumnInfo plain{0, std::nullopt, {}, false, false};
  const IndexColumnInfo expr{std::nullopt, "a + 1", {}, false, false};
  const IndexColumnInfo named_expr{0, "x", {}, false, false};
  const IndexColumnInfo outside{5, "y", {}, false, false};
  EXPECT_EQ(plain.plain_column(), 0u);
  EXPECT_EQ(plain.computed_text(t), std::nullopt);
  EXPECT_EQ(expr.plain_column(), std::nullopt);
  EXPECT_EQ(expr.computed_text(t), "a + 1");
  // A valid column number wins over the stored text "x": the result is the column's name in
  // quotes, with the quote inside it doubled. Number 5 lies past the single column of t, so there
  // the stored text "y" is used.
  EXPECT_EQ(named_expr.computed_text(t), "\"we\"\"ird\"");
  EXPECT_EQ(outside.computed_text(t), "y");
  EXPECT_EQ(catalog_view::quoted_name(""), "\"\"");
}

}  // namespace
}  // namespace qv::sql
