/*
 * Checks how a snapshot of several database catalogs resolves names, using catalogs built in
 * memory from CREATE TABLE texts instead of files. Two tests share a three-database fixture in
 * which the same table name occurs in more than one place; the first column differs between the
 * namesakes, so its name tells which table a lookup reached. The last test gives two snapshots one
 * shared list of eponymous tables and counts how often that list gets built.
 */
#include "catalog/snapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/load.h"

namespace qv {
namespace {

// A text that fails to parse marks the test as failed but still yields a non-null handle, to a
// description without columns.
sql::TableHandle table(std::string_view create, std::uint64_t database) {
  auto info = std::make_shared<sql::TableInfo>();
  if (auto t = load::table_from_create_sql(create, database, 2)) {
    *info = std::move(*t);
  } else {
    ADD_FAILURE() << t.error().to_string();
  }
  return info;
}

// Picks one schema-table alias by position, without a range check. For database 1, position 1 is
// sqlite_temp_master, as the listing of every table below shows.
sql::TableHandle with_alias_names(std::uint64_t database, std::size_t which) {
  return std::make_shared<const sql::TableInfo>(load::schema_table_aliases(database)[which]);
}

// main: t(a) with index i, Shared(m); temp: Shared(x) with index i; aux: only(y), t(z).
CatalogSnapshot three_databases() {
  std::vector<DatabaseCatalog> databases(3);
  databases[0] = {"main", {table("CREATE TABLE t(a UNIQUE)", 0), table("CREATE TABLE Shared(m)", 0)}, 5};
  // The cookie has a bit set above the low 32, and schema_cookie(1) is expected to give 7, the low
  // half alone.
  databases[1] = {"TEMP", {table("CREATE TABLE Shared(x PRIMARY KEY)", 1), with_alias_names(1, 1)}, 0x1'0000'0007ULL};
  databases[2] = {"aux", {table("CREATE TABLE only(y)", 2), table("CREATE TABLE t(z)", 2)}, 9};
  return CatalogSnapshot(std::move(databases), {table("CREATE TABLE series(value)", 0), table("CREATE TABLE only(e)", 0)},
                         42);
}

// A null table reads as "none", so one string comparison covers both a wrong table and a missing
// one.
std::string column0(const sql::TableInfo* t) { return t ? t->columns.at(0).name : "none"; }

TEST(CatalogSnapshot, FindTableSearchesTempThenMainThenAttachedThenEponymous) {
  const CatalogSnapshot s = three_databases();
  struct Case {
    std::optional<std::string_view> database;
    std::string_view name;
    const char* column;
  };
  // Temp holds sqlite_temp_master and no table called sqlite_master, so the last two rows pass
  // only if the lookup maps the main database's name to temp's own.
  const Case cases[] = {
      {std::nullopt, "shared", "x"},   // temp hides main
      {"main", "shared", "m"},
      {"tEmP", "shared", "x"},
      {std::nullopt, "t", "a"},        // main hides aux
      {"aux", "t", "z"},
      {std::nullopt, "only", "y"},     // a database table hides the eponymous one
      {std::nullopt, "series", "value"},
      {"main", "series", "none"},      // eponymous tables only unqualified
      {"nowhere", "t", "none"},
      {std::nullopt, "Shared", "x"},     // names match ignoring ASCII case
      {"main", "SHARED", "m"},
      {"temp", "sqlite_master", "type"},
      {"temp", "SQLite_Master", "type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.database.value_or("-")) + "." + std::string(c.name));
    EXPECT_EQ(column0(s.find_table(c.database, c.name)), c.column);
    const sql::TableHandle shared = s.shared_table(c.database, c.name);
    // Both lookups must give the same object, not an equal copy; for the "none" cases both
    // pointers are null.
    EXPECT_EQ(shared.get(), s.find_table(c.database, c.name));
  }
}

TEST(CatalogSnapshot, IndexesDatabasesCookiesAndLists) {
  const CatalogSnapshot s = three_databases();
  // Only temp's Shared declares a key, so this automatic index exists there alone and the
  // unqualified search must end in database 1.
  auto index = s.find_index(std::nullopt, "sqlite_autoindex_shared_1");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->table->database, 1u);
  EXPECT_EQ(s.find_index("main", "sqlite_autoindex_t_1")->index->columns.at(0).column, 0);
  EXPECT_FALSE(s.find_index("aux", "sqlite_autoindex_t_1").has_value());
  EXPECT_FALSE(s.find_index("nowhere", "sqlite_autoindex_t_1").has_value());

  EXPECT_EQ(s.database_index("AUX"), 2u);
  // A prefix of a name is no match.
  EXPECT_FALSE(s.database_index("au").has_value());
  EXPECT_EQ(s.database_name(1), "TEMP");
  // Position 3 is one past the last database: the name reads as empty and the cookie as 0, with no
  // failure.
  EXPECT_EQ(s.database_name(3), "");
  EXPECT_EQ(s.schema_cookie(0), 5u);
  EXPECT_EQ(s.schema_cookie(1), 7u);
  EXPECT_EQ(s.schema_cookie(3), 0u);
  EXPECT_EQ(s.word(), 42u);
  EXPECT_EQ(s.database_count(), 3u);

  // Listing goes by position, main before temp, unlike the lookup order. Hidden namesakes stay in,
  // so both Shared and both t appear, while the eponymous tables are left out.
  std::vector<std::string> every;
  for (const auto* t : s.every_table()) every.push_back(t->name);
  EXPECT_EQ(every, (std::vector<std::string>{"t", "Shared", "Shared", "sqlite_temp_master", "only", "t"}));
  EXPECT_EQ(s.tables_of(2).size(), 2u);
  EXPECT_TRUE(s.tables_of(3).empty());
}

TEST(CatalogSnapshot, EmptyAndSingle) {
  const CatalogSnapshot empty({}, {}, 0);
  EXPECT_EQ(empty.find_table(std::nullopt, "t"), nullptr);
  EXPECT_FALSE(empty.find_index(std::nullopt, "i").has_value());
  EXPECT_TRUE(empty.every_table().empty());
  EXPECT_EQ(empty.schema_cookie(0), 0u);
  EXPECT_EQ(empty.database_name(0), "");

  // The number given last comes back from handle() here and from word() in the test above.
  const CatalogSnapshot one = CatalogSnapshot::single({"main", {table("CREATE TABLE t(a)", 0)}, 3}, 77);
  EXPECT_EQ(one.handle(), 77u);
  EXPECT_TRUE(one.eponymous().empty());
  EXPECT_EQ(column0(one.find_table(std::nullopt, "t")), "a");
  EXPECT_EQ(column0(one.databases()[0].table("t")), "a");
  EXPECT_EQ(one.databases()[0].table("u"), nullptr);
}

// A list shared by snapshots is made by the first lookup that reaches the
// eponymous tables, once: lookups the databases answer never make it.
TEST(CatalogSnapshot, EponymousTablesAreListedAtTheFirstLookupThatReachesThem) {
  // The callback captures this counter by reference, so it is declared before the list that may
  // call it.
  int made = 0;
  auto list = std::make_shared<const EponymousList>([&] {
    ++made;
    return std::vector<sql::TableHandle>{table("CREATE TABLE series(value)", 0)};
  });
  auto main_only = [] {
    std::vector<DatabaseCatalog> databases(1);
    databases[0] = {"main", {table("CREATE TABLE t(a)", 0)}, 1};
    return databases;
  };
  const CatalogSnapshot first = CatalogSnapshot::listing(main_only(), list, 1);
  const CatalogSnapshot second = CatalogSnapshot::listing(main_only(), list, 2);
  EXPECT_EQ(column0(first.find_table(std::nullopt, "t")), "a");
  EXPECT_EQ(column0(first.find_table("main", "series")), "none");
  EXPECT_EQ(first.every_table().size(), 1u);
  // Nothing so far needed the list: t was found in main, a qualified name skips eponymous tables,
  // and every_table leaves them out.
  EXPECT_EQ(made, 0);
  EXPECT_EQ(column0(first.find_table(std::nullopt, "SERIES")), "value");
  EXPECT_EQ(column0(second.find_table(std::nullopt, "series")), "value");
  // Equal pointers across two snapshots show that they share the tables themselves, not just the
  // text they were made from.
  EXPECT_EQ(second.shared_table(std::nullopt, "series").get(), first.find_table(std::nullopt, "series"));
  // A name found nowhere searches the list again but must not build it again, so the count stays
  // at 1.
  EXPECT_EQ(column0(second.find_table(std::nullopt, "nothing")), "none");
  EXPECT_EQ(second.eponymous().size(), 1u);
  EXPECT_EQ(made, 1);
  // No list at all reads as an empty one.
  EXPECT_EQ(column0(CatalogSnapshot::listing(main_only(), nullptr, 3).find_table(std::nullopt, "series")), "none");
}

}  // namespace
}  // namespace qv
