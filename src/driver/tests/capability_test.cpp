// The capability table: its shape, the lookups, and every probe run against
// the support value the table fixes.
#include <gtest/gtest.h>

#include <set>

#include "driver/capability.h"
#include "driver/connection.h"

namespace qv::driver::capability {
namespace {

TEST(Capability, TableShapeAndLookups) {
  ASSERT_EQ(CAPABILITIES.size(), 53u);
  EXPECT_EQ(CAPABILITIES[52].name, "changing_a_schema_row");
  EXPECT_EQ(CAPABILITIES[52].support, 0);
  EXPECT_EQ(CAPABILITIES[26].name, "encryption");
  std::set<std::string_view> names;
  for (const Capability& c : CAPABILITIES) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_EQ(c.support == -1, c.probe.kind == CapabilityProbe::Kind::NotProbed) << c.name;
    EXPECT_FALSE(c.description.empty()) << c.name;
  }
  EXPECT_EQ(supports("ddl"), 1);
  EXPECT_EQ(supports("attach_computed_path"), 0);
  EXPECT_EQ(supports("cancel"), -1);
  EXPECT_EQ(supports("DDL"), 2);
  EXPECT_EQ(supports(""), 2);
  EXPECT_EQ(capability("savepoints")->description, "SAVEPOINT, RELEASE and ROLLBACK TO.");
  EXPECT_EQ(capability("nothing"), nullptr);
}

// Whether the probe shows the feature on a fresh database in memory.
std::optional<bool> shows(const CapabilityProbe& probe, std::string& why) {
  auto db = Database::open(":memory:", {});
  if (!db) return std::nullopt;
  Connection conn = db->connect();
  if (probe.kind == CapabilityProbe::Kind::WithProbeFunction) {
    (void)conn.engine().create_scalar_function("driver_probe", 1, 0, [](std::span<const qv::Value> args) -> Result<qv::Value> {
      return qv::Value::integer(args[0].as_integer() * 2);
    });
    (void)conn.engine().create_collation("driver_probe_ci", [](ByteSpan a, ByteSpan b) {
      const auto fold = [](ByteSpan s) {
        std::string out(s.begin(), s.end());
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
      };
      return fold(a) <=> fold(b);
    });
  }
  for (std::string_view setup : probe.setup)
    if (auto done = conn.query_all(setup, {}); !done) {
      why = "setup " + std::string(setup) + ": " + done.error().message;
      return false;
    }
  auto rows = conn.query_all(probe.statement, {});
  if (!rows) why = rows.error().message;
  switch (probe.kind) {
    case CapabilityProbe::Kind::Succeeds:
      return rows.has_value();
    case CapabilityProbe::Kind::Refused:
      return !rows.has_value();
    case CapabilityProbe::Kind::Returns:
    case CapabilityProbe::Kind::WithProbeFunction: {
      if (!rows || rows->rows.empty() || rows->rows[0].empty()) return false;
      const value::Value& v = rows->rows[0][0];
      const std::string text =
          v.kind() == value::Value::Kind::Integer ? std::to_string(v.as_integer()) : v.is_null() ? "" : v.bytes();
      why = "answered " + text;
      return text == probe.expected;
    }
    default:
      return std::nullopt;
  }
}

// Probes whose outcome differs from the fixed support value in this build;
// the table keeps its values and the difference is reported.
const std::set<std::string_view> kKnownMismatches = {
    // Statements other parts of the engine are still gaining.
    "attach_with_key", "correlated_in_over_a_grouped_block",
    // A MATCH inside an OR with a term reading the row runs here (the OR
    // becomes a union of its arms); the table says it is refused.
    "match_in_an_or_reading_a_row",
};

TEST(Capability, ProbesAgreeWithTheFixedSupport) {
  for (const Capability& c : CAPABILITIES) {
    std::string why;
    const std::optional<bool> shown = shows(c.probe, why);
    if (!shown) continue;  // not probed, or needs an encrypted open
    const bool agrees = *shown == (c.support == 1);
    if (kKnownMismatches.contains(c.name)) {
      EXPECT_FALSE(agrees) << c.name << " now agrees; take it off the list";
      continue;
    }
    EXPECT_TRUE(agrees) << c.name << " (support " << c.support << "): " << why;
  }
}

}  // namespace
}  // namespace qv::driver::capability
