/*
 * Puts the outcome of a log recovery into sentences at the end of a command's text. The replay and
 * the stray log segments are reported independently, so either part can appear without the other,
 * and the text is left as it was when neither has something to say.
 */
#include "recovery_report.h"

#include <cstdio>

namespace qv::front {

namespace {

// The line break goes before a sentence only when text is already there, so an empty body gets no
// blank first line.
void append_sentence(std::string& body, const std::string& sentence) {
  if (!body.empty()) body += '\n';
  body += sentence;
}

// The three gaps of the DROPPED text, where a line of the text once broke.
const std::string kGap(22, ' ');

}  // namespace

// The runner asks this for its JSON member too, so the JSON and the text agree on when a recovery
// is reported.
bool recovery_applies(const engine::RecoveryReport& report) {
  return report.recovered || report.records_dropped > 0;
}

void append_recovery_sentences(std::string& body, const engine::RecoveryReport& report,
                               std::span<const std::uint64_t> strays) {
  if (recovery_applies(report)) {
    const std::string scanned = std::to_string(report.records_scanned);
    const std::string applied = std::to_string(report.records_applied);
    const std::string committed = std::to_string(report.transactions_committed);
    // Dropped records or discarded transactions choose the wording that counts what was lost; a
    // replay that lost nothing gets the milder one, which explains where the records came from.
    if (report.records_dropped > 0 || report.transactions_discarded > 0) {
      append_sentence(body, "recovered the log: " + scanned + " records scanned, " + applied + " applied, " +
                                committed + " transactions committed, " +
                                std::to_string(report.transactions_discarded) + " discarded.");
    } else {
      append_sentence(body, "replayed the log: " + committed +
                                " committed transactions were in the log and not yet in the database file (" +
                                scanned + " records scanned, " + applied +
                                " applied). A connection that still has the file open, or one that ended before "
                                "a checkpoint, wrote them.");
    }
    // One of the two sentences above is already in the body at this point, so the line break can
    // be added without a test.
    if (report.records_dropped > 0) {
      body += "\n" + std::to_string(report.records_dropped) +
              " log record(s) were DROPPED: they name a tree this recovery had no" + kGap +
              "shape for. That is usually a table dropped inside the replayed window, and" + kGap +
              "their changes are not in the database file. Run" + kGap +
              "`quorvandel integrity-check` and compare the row counts you expect.";
    }
  }
  if (!strays.empty()) {
    std::string numbers;
    for (std::uint64_t sequence : strays) {
      if (!numbers.empty()) numbers += ", ";
      // A 64-bit number has at most 20 digits, so 24 bytes hold it with its terminating null.
      // Padding to ten digits turns 7 into 0000000007.
      char digits[24];
      std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(sequence));
      numbers += digits;
    }
    append_sentence(body, "log segments beside this database that its chain does not reach: " + numbers +
                              ". Nothing replays them.");
  }
}

}  // namespace qv::front
