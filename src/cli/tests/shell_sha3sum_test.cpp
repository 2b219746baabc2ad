// .sha3sum and the hashed stream of a query: the tagged bytes, widths,
// patterns and the option messages.
#include <gtest/gtest.h>

#include "cli/query_hash.h"
#include "cli/shell.h"
#include "cli/text.h"

namespace qv::cli {
namespace {

using namespace std::string_literals;

std::string hex(Sha3& state) {
  const std::vector<std::uint8_t> digest = state.finish();
  return text::hex_lower({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::string digest_of(std::string_view stream) {
  Sha3 state(224);
  state.update({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
  return hex(state);
}

TEST(QueryHash, FeedsTaggedBytes) {
  Shell shell = std::move(*Shell::open(":memory:", false));
  struct Case {
    std::string_view sql;
    std::string stream;
    bool ran;
  };
  const Case cases[] = {
      {"SELECT 1", std::string("S8:SELECT 1RI") + std::string(7, '\0') + "\x01", true},
      {"SELECT '', NULL", "S15:SELECT '', NULLRT0:N", true},
      {"SELECT x'00ff' WHERE 0", "S22:SELECT x'00ff' WHERE 0", true},
      {"SELECT x'00ff'", "S14:SELECT x'00ff'RB2:\x00\xff"s, true},
      {"SELECT 1.0", std::string("S10:SELECT 1.0RF\x3f\xf0") + std::string(6, '\0'), true},
      {"SELEC 1", "S7:SELEC 1", false},
  };
  for (const Case& c : cases) {
    Sha3 state(224);
    shell.failed = false;
    EXPECT_EQ(hash_query(shell, c.sql, state), c.ran) << c.sql;
    EXPECT_EQ(shell.failed, !c.ran);
    EXPECT_EQ(hex(state), digest_of(c.stream)) << c.sql;
  }
}

TEST(QueryHash, Sha3sumWidthsPatternsAndMessages) {
  Shell shell = std::move(*Shell::open(":memory:", false));
  auto run = [&](std::string_view text) { return shell.run_captured(text); };
  EXPECT_EQ(run(".sha3sum"), digest_of("") + "\n");
  EXPECT_EQ(run(".sha3sum --sha3-256").size(), 65u);
  run("CREATE TABLE Data(x); INSERT INTO Data VALUES(1); CREATE TABLE da2(y);");
  const std::string both = run(".sha3sum d%");
  EXPECT_NE(both.find("|data\n"), std::string::npos);
  EXPECT_NE(both.find("|da2\n"), std::string::npos);
  EXPECT_LT(both.find("|da2\n"), both.find("|data\n"));
  EXPECT_EQ(run(".sha3sum nomatch"), "");
  EXPECT_NE(run(".sha3sum --schema"), run(".sha3sum"));
  EXPECT_EQ(run(".sha3sum a b\n.sha3sum --bogus"),
            "Usage: .sha3sum ?OPTIONS? ?LIKE-PATTERN?\nUnknown option \"-bogus\" on \"sha3sum\"\n");
}

}  // namespace
}  // namespace qv::cli
