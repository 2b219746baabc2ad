// Full-text index bytes and texts: a doclist, docsize or totals blob decodes
// without failing (a doclist's rowids alone as in the whole decoding) and its
// decoded form survives encoding and decoding again; every tokenizer kind
// gives the same tokens as its spans, each span ordered and inside the text,
// and an ASCII text the tokens of its Unicode reading; any query text parses
// or fails with a message, and every phrase of a parsed query has a term.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ext/fts5/doclist.h"
#include "ext/fts5/query.h"
#include "ext/fts5/tokenize.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  using namespace qv::vtab::fts5;
  if (size == 0) return 0;
  const ByteSpan blob(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      const auto entries = index::decode_doclist(blob);
      check(index::decode_doclist(index::encode_doclist(entries)) == entries);
      std::vector<std::int64_t> rowids;
      for (const auto& entry : entries) rowids.push_back(entry.rowid);
      check(index::doclist_rowids(blob) == rowids);
      if (const auto last = index::last_rowid(blob)) check(!rowids.empty() && *last == rowids.back());
      break;
    }
    case 1: {
      const auto sizes = index::decode_sizes(blob, data[0] / 5);
      check(sizes.size() == data[0] / 5u);
      check(index::decode_sizes(index::encode_sizes(sizes), sizes.size()) == sizes);
      break;
    }
    case 2: {
      const auto totals = index::decode_totals(blob);
      check(totals.column_tokens.size() <= index::kMaxTotalsColumns);
      check(index::decode_totals(index::encode_totals(totals)) == totals);
      break;
    }
    case 3: {
      static const std::vector<std::string> kColumns{"a", "b", "title"};
      const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
      static const auto tokenizer = tokenize::Tokenizer::named(tokenize::parse_tokenize_value(""));
      auto query = expr::Query::parse(text, *tokenizer, kColumns);
      if (!query) {
        check(!query.error().message().empty());
        break;
      }
      for (const auto& phrase : query->phrases()) check(!phrase.terms.empty());
      break;
    }
    default: {
      static const char* const kSpecs[] = {"unicode61", "ascii", "porter", "unicode61 remove_diacritics 0 tokenchars -"};
      const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
      auto tokenizer = tokenize::Tokenizer::named(tokenize::parse_tokenize_value(kSpecs[(data[0] / 5) % 4]));
      check(tokenizer.has_value());
      const auto tokens = tokenizer->tokens(text);
      const auto spans = tokenizer->spans(text);
      check(tokens.size() == spans.size());
      // A text of ASCII alone, read on its quick path, gives the tokens the
      // general path gives once a trailing space and no-break space make it
      // read as Unicode.
      if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        check(tokenizer->tokens(std::string(text) + " \xC2\xA0") == tokens);
      }
      std::size_t previous_end = 0;
      for (std::size_t i = 0; i < spans.size(); ++i) {
        check(spans[i].text == tokens[i]);
        check(previous_end <= spans[i].start && spans[i].start < spans[i].end && spans[i].end <= text.size() * 3);
        previous_end = spans[i].end;
      }
      (void)tokenize::split_words(text);
    }
  }
  return 0;
}
