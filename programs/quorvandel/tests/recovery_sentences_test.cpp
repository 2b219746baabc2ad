// The recovery sentences for reports a process test cannot easily make:
// dropped records, and dropped records in a report that says no replay ran.

#include <gtest/gtest.h>

#include "recovery_report.h"

namespace qv::front {
namespace {

TEST(RecoverySentences, EachPartOfTheReport) {
  const std::string gap(22, ' ');
  const std::string dropped = "\n4 log record(s) were DROPPED: they name a tree this recovery had no" + gap +
                              "shape for. That is usually a table dropped inside the replayed window, and" + gap +
                              "their changes are not in the database file. Run" + gap +
                              "`quorvandel integrity-check` and compare the row counts you expect.";
  struct Case {
    engine::RecoveryReport report;
    std::vector<std::uint64_t> strays;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {{}, {}, "rows", "rows"},
      {{true, 9, 7, 0, 2, 0}, {}, "",
       "replayed the log: 2 committed transactions were in the log and not yet in the database file (9 records "
       "scanned, 7 applied). A connection that still has the file open, or one that ended before a checkpoint, "
       "wrote them."},
      {{true, 9, 7, 0, 2, 1}, {}, "rows", "rows\nrecovered the log: 9 records scanned, 7 applied, 2 transactions "
                                          "committed, 1 discarded."},
      {{false, 9, 5, 4, 1, 0}, {}, "rows",
       "rows\nrecovered the log: 9 records scanned, 5 applied, 1 transactions committed, 0 discarded." + dropped},
      {{}, {7, 12}, "rows",
       "rows\nlog segments beside this database that its chain does not reach: 0000000007, 0000000012. Nothing "
       "replays them."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string body = c.body;
    append_recovery_sentences(body, c.report, c.strays);
    EXPECT_EQ(body, c.expected);
  }
}

}  // namespace
}  // namespace qv::front
