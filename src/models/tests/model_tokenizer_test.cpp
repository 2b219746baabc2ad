/*
 * Loads small hand-written tokenizer documents and checks the exact ids, masks, type ids and
 * decoded text they give, for WordPiece, byte-level BPE and Unigram models. Each vocabulary is so
 * small that an expected list can be worked out by hand from the document. Tests get their own
 * Tokenizer from load and may change its truncation or padding before encoding. The last test runs
 * the token counter on the WordPiece document, so an edit to that document affects both groups of
 * tests.
 */
#include <gtest/gtest.h>

#include "models/embed_onnx/embedder.h"
#include "models/error.h"
#include "models/model_tokenizer/tokenizer.h"

namespace qv::models::model_tokenizer {

// The truncation to 4 tokens and the padding are there to be cleared or replaced by the tests. The
// vocabulary has no comma and no entry for `d`, which the unknown-token cases rely on.
constexpr const char* kWordPiece = R"({
  "version": "1.0",
  "truncation": {"direction": "Right", "max_length": 4, "strategy": "LongestFirst", "stride": 0},
  "padding": {"strategy": "BatchLongest", "pad_id": 0},
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "[UNK]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "[SEP]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {
    "type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
             {"Sequence": {"id": "B", "type_id": 1}}, {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
    "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}
  },
  "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 100,
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "the": 4, "cat": 5, "##s": 6, "sat": 7, ".": 8,
                      "on": 9, "mat": 10, "hello": 11, "中": 12}}
})";

namespace {

using Ids = std::vector<std::uint32_t>;

// Byte-level BPE: "Ġ" is the byte-level form of a space, "Ã©" of é.
constexpr const char* kByteLevel = R"({
  "added_tokens": [{"id": 7, "content": "<|end|>", "special": true}],
  "normalizer": null,
  "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": true},
  "post_processor": {"type": "ByteLevel", "trim_offsets": true},
  "decoder": {"type": "ByteLevel"},
  "model": {"type": "BPE", "unk_token": null, "continuing_subword_prefix": null, "end_of_word_suffix": null,
            "vocab": {"h": 0, "i": 1, "Ġ": 2, "hi": 3, "Ġhi": 4, "Ġh": 5, "Ã©": 6, "<|end|>": 7, "Ã": 8, "©": 9},
            "merges": ["Ġ h", "h i", ["Ġh", "i"], "Ã ©"]}
})";

// The scores decide how a word is split, as the path with the highest sum wins. The ids are the
// positions in the vocabulary list, from 0 for `<unk>` to 9 for `</s>`.
constexpr const char* kUnigram = R"({
  "added_tokens": [{"id": 9, "content": "</s>", "special": true}],
  "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]},
  "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
    "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
             {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
    "special_tokens": {"</s>": {"id": "</s>", "ids": [9], "tokens": ["</s>"]}}},
  "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
  "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": false,
            "vocab": [["<unk>", 0.0], ["▁", -2.0], ["▁the", -1.0], ["cat", -1.5], ["c", -3.0], ["a", -3.0],
                      ["t", -3.0], ["▁ca", -2.5], ["s", -2.0], ["</s>", 0.0]]}
})";

// Returns the tokenizer by value, so a test that changes truncation or padding doesn't affect the
// others.
Tokenizer load(const char* json) {
  auto t = Tokenizer::from_json(json);
  EXPECT_TRUE(t) << text_of(t.error());
  return *t;
}

TEST(ModelTokenizer, WordPieceWithBertNormalisation) {
  Tokenizer t = load(kWordPiece);
  EXPECT_TRUE(t.padding());
  ASSERT_TRUE(t.truncation());
  // Both settings came from the document. With the limit of 4 left in place, the nine ids expected
  // for the first case would be cut.
  t.set_no_padding();
  ASSERT_TRUE(t.set_truncation(std::nullopt));
  struct Case {
    const char* text;
    bool special;
    Ids ids;
  };
  // In the first case the text is lower-cased and loses its accent, so `Héllo` is 11. The comma is
  // unknown and gives 1, and `CATS` splits into `cat` (5) and `##s` (6). Special tokens add 2 in
  // front and 3 at the end. `[SEP]` written in the text is also matched as the token 3. Tabs and
  // the no-break space separate words, the control character is dropped, and a Chinese character
  // is a word of its own. A word that can't be split fully, such as `dogs`, becomes a single 1.
  const Case cases[] = {
      {"Héllo, the CATS sat.", true, {2, 11, 1, 4, 5, 6, 7, 8, 3}},
      {"Héllo, the CATS sat.", false, {11, 1, 4, 5, 6, 7, 8}},
      {"the [SEP] cat", true, {2, 4, 3, 5, 3}},
      {"\t the\u00A0cat\x01", false, {4, 5}},
      {"the中cat", false, {4, 12, 5}},
      {"dogs", false, {1}},
      {"", true, {2, 3}},
  };
  for (const Case& c : cases) {
    auto e = t.encode(c.text, c.special);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->ids, c.ids) << c.text;
    // One entry for each id, all 1, because nothing is padded.
    EXPECT_EQ(e->attention_mask, Ids(c.ids.size(), 1));
    EXPECT_FALSE(e->overflowed);
  }
  // Skipping special tokens also drops the unknown token, since it is marked special, so the comma
  // is gone from the result. The decoder's clean-up removes the space before the full stop.
  auto d = t.decode(Ids{2, 11, 1, 4, 5, 6, 7, 8, 3}, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "hello the cats sat.");
  EXPECT_EQ(*t.decode(Ids{2, 4, 3}, false), "[CLS] the [SEP]");
}

TEST(ModelTokenizer, PairsAreCutOnlyFromTheSecond) {
  Tokenizer t = load(kWordPiece);
  // Of the 7 places, three go to special tokens and two to `the cat`, which leaves two for the
  // second text. `sat on the mat` is therefore cut to `sat on` (7, 9).
  ASSERT_TRUE(t.set_truncation(Truncation{7, 0, TruncationStrategy::OnlySecond, TruncationDirection::Right}));
  auto cut = t.encode_pair("the cat", "sat on the mat", true);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->ids, (Ids{2, 4, 5, 3, 7, 9, 3}));
  EXPECT_EQ(cut->type_ids, (Ids{0, 0, 0, 0, 1, 1, 1}));
  EXPECT_TRUE(cut->overflowed);
  auto whole = t.encode_pair("the", "cat", true);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->ids, (Ids{2, 4, 3, 5, 3}));
  EXPECT_FALSE(whole->overflowed);
  // Nothing of the second is left to cut.
  auto refused = t.encode_pair("the cat sat on", "mat", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "Truncation error: Second sequence not long enough to be truncated");
  std::vector<std::pair<std::string, std::string>> pairs = {{"the", "cat"}, {"the cat", "sat on the mat"}};
  auto batch = t.encode_pair_batch(pairs, true);
  ASSERT_TRUE(batch);
  // The batch keeps the order of the pairs and gives the same ids as single calls. The document's
  // padding is still set here, yet the shorter pair is expected with its five ids and no filler.
  EXPECT_EQ((*batch)[0].ids, whole->ids);
  EXPECT_EQ((*batch)[1].ids, cut->ids);
}

TEST(ModelTokenizer, ByteLevelBpe) {
  Tokenizer t = load(kByteLevel);
  struct Case {
    const char* text;
    Ids ids;
  };
  // Merges apply in list order, not from left to right. For ` hi`, `Ġ h` comes before `h i`, so
  // `Ġh` forms first and then joins `i` to give 4. Merging `h i` first would leave 2 and 3. In `
  // é` the two bytes of the letter join to 6, but no merge ties them to the space, which stays as
  // 2. `<|end|>` is taken out before BPE runs, so the second `hi` has no space and is 3.
  const Case cases[] = {
      {"hi hi", {3, 4}},
      {"hi é", {3, 2, 6}},
      {"hi<|end|>hi", {3, 7, 3}},
  };
  for (const Case& c : cases) {
    auto e = t.encode(c.text, true);
    ASSERT_TRUE(e) << c.text << ": " << text_of(e.error());
    EXPECT_EQ(e->ids, c.ids) << c.text;
  }
  // Id 7 is dropped only when special tokens are skipped. Otherwise it is written as its plain
  // text.
  EXPECT_EQ(*t.decode(Ids{3, 2, 6, 7}, true), "hi é");
  EXPECT_EQ(*t.decode(Ids{3, 7}, false), "hi<|end|>");
}

TEST(ModelTokenizer, UnigramWithMetaspace) {
  Tokenizer t = load(kUnigram);
  struct Case {
    const char* text;
    Ids ids;
  };
  // `▁cats` can be `▁` + `cat` + `s` with a sum of -5.5, or `▁ca` + `t` + `s` with -7.5, so the
  // first wins and gives 1, 3, 8. `THE` matches `▁the` only because the normalizer lower-cases it.
  // `x` is in no entry and byte fallback is off, so it becomes the unknown id 0 after the `▁`
  // added in front.
  const Case cases[] = {
      {"the cats", {2, 1, 3, 8, 9}},
      {"THE", {2, 9}},
      {"x", {1, 0, 9}},
  };
  for (const Case& c : cases) {
    auto e = t.encode(c.text, true);
    ASSERT_TRUE(e) << c.text << ": " << text_of(e.error());
    EXPECT_EQ(e->ids, c.ids) << c.text;
  }
  // The `▁` put in front of the first word is removed again, so the decoded text doesn't start
  // with a space.
  EXPECT_EQ(*t.decode(Ids{2, 1, 3, 8, 9}, true), "the cats");
  std::vector<std::string> texts = {"the cats", "THE"};
  auto batch = t.encode_batch(texts, true);
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)[1].ids, (Ids{2, 9}));
}

TEST(ModelTokenizer, UnknownComponentsFailTheLoad) {
  struct Case {
    std::string json;
    std::string message;
  };
  // A component that isn't known must stop the load, because a tokenizer that skipped it would
  // give wrong ids without any sign. A document without a model is refused too.
  const std::vector<Case> cases = {
      {R"({"model": {"type": "WordLevel", "vocab": {}}})", "unknown model type WordLevel"},
      {R"({"pre_tokenizer": {"type": "Digits"}, "model": {"type": "WordPiece", "vocab": {}}})",
       "unknown pre_tokenizer type Digits"},
      {R"({"normalizer": {"type": "Precompiled"}, "model": {"type": "WordPiece", "vocab": {}}})",
       "unknown normalizer type Precompiled"},
      {R"({"decoder": {"type": "CTC"}, "model": {"type": "WordPiece", "vocab": {}}})", "unknown decoder type CTC"},
      {R"({"post_processor": {"type": "Nope"}, "model": {"type": "WordPiece", "vocab": {}}})",
       "unknown post_processor type Nope"},
      {R"({"added_tokens": []})", "the tokenizer has no model"},
  };
  for (const Case& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t) << c.json;
    EXPECT_EQ(text_of(t.error()), c.message);
  }
  // Broken JSON only has to fail, and for the regular expression only the start of the message is
  // compared, so the detail after it may change.
  EXPECT_FALSE(Tokenizer::from_json("[1, 2"));
  auto bad_regex = Tokenizer::from_json(
      R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "("}, "behavior": "Isolated"}, "model": {"type": "WordPiece", "vocab": {}}})");
  ASSERT_FALSE(bad_regex);
  EXPECT_TRUE(text_of(bad_regex.error()).starts_with("bad regular expression ("));
}

}  // namespace
}  // namespace qv::models::model_tokenizer

namespace qv::models::embed_onnx {
namespace {

TEST(TokenCounter, CountsWithSpecialTokensAfterDisarming) {
  // The file's own truncation (4 tokens) is cleared.
  auto counter = token_counter_from_json(model_tokenizer::kWordPiece);
  ASSERT_TRUE(counter);
  // Seven pieces and the two special tokens make 9, the same ids as in the first WordPiece case.
  // An empty text still counts the two special tokens.
  EXPECT_EQ(counter->count("Héllo, the CATS sat.").value(), 9u);
  EXPECT_EQ(counter->count("").value(), 2u);
  // The byte 0xFF can't occur in UTF-8. The counter returns an error for it instead of counting a
  // replacement character.
  auto bad = counter->count("\xFF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(text_of(bad.error()), "tokenizing: the text is not valid UTF-8");
}

}  // namespace
}  // namespace qv::models::embed_onnx
