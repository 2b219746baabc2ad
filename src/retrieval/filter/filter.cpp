/*
 * Turns a restriction written in text into dictionary ids of one store and tests chunks against
 * it. compile does the text lookups once, so passes, which runs per chunk, works on numbers only;
 * candidate_chunks narrows a scan to the named sources beforehand. The ids have a meaning only in
 * the store they came from, so all three must be given the same one. The admitted count and
 * matches_everything describe that store as it was at compile time.
 */
#include "retrieval/filter/filter.h"

#include <algorithm>

namespace qv::retrieval::filter {

AttributeFilter AttributeFilter::any_of(std::string name, std::vector<std::string> values) {
  return AttributeFilter{std::move(name), std::move(values), std::nullopt};
}

AttributeFilter AttributeFilter::containing_text(std::string name, std::string text) {
  return AttributeFilter{std::move(name), {}, std::move(text)};
}

Filter Filter::of_source(std::string name) {
  Filter f;
  f.source = std::move(name);
  return f;
}

// Callable only on a temporary or moved filter, so conditions chain by moving:
// Filter::of_source("a").with_flag("b", true).
Filter Filter::with_attribute(AttributeFilter condition) && {
  attributes.push_back(std::move(condition));
  return std::move(*this);
}

Filter Filter::with_flag(std::string name, bool required) && {
  flags.emplace_back(std::move(name), required);
  return std::move(*this);
}

namespace {

bool sorted_contains(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  if (v.size() == 1) return v[0] == x;
  return std::binary_search(v.begin(), v.end(), x);
}

bool linear_contains(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Keeps first-seen order, which sorting to drop repeats would lose.
void push_once(std::vector<std::uint32_t>& v, std::uint32_t x) {
  if (!linear_contains(v, x)) v.push_back(x);
}

}  // namespace

CompiledFilter CompiledFilter::compile(const Filter& f, const store::Store& s) {
  CompiledFilter c;
  bool nothing = false;
  // Sources. A repeated name would visit its chunks twice: it is kept once.
  if (f.sources && !f.sources->empty()) {
    std::vector<std::uint32_t> ids;
    for (const auto& name : *f.sources) {
      // Unknown names are skipped; the filter matches nothing only when no name is known.
      if (auto id = s.source_names.get(name)) push_once(ids, *id);
    }
    nothing = nothing || ids.empty();
    c.sources = std::move(ids);
  } else if (f.source) {
    std::vector<std::uint32_t> ids;
    if (auto id = s.source_names.get(*f.source)) ids.push_back(*id);
    nothing = nothing || ids.empty();
    c.sources = std::move(ids);
  }
  if (f.space_key) {
    c.space_key_id = s.space_keys.get(*f.space_key);
    nothing = nothing || !c.space_key_id;
  }
  if (f.author) {
    auto a = s.authors.get(*f.author);
    auto b = s.author_ids.get(*f.author);
    c.has_author_exact = a || b;
    c.exact_author = a;
    c.exact_author_id = b;
    nothing = nothing || !c.has_author_exact;
  }
  if (f.author_containing) {
    // passes looks up both lists by binary search, so they have to come back ascending.
    c.author_matches = s.authors.find_containing(*f.author_containing);
    c.author_id_matches = s.author_ids.find_containing(*f.author_containing);
    nothing = nothing || (c.author_matches->empty() && c.author_id_matches.empty());
  }
  if (f.source_author_ids && !f.source_author_ids->empty()) {
    std::vector<std::uint32_t> paired;
    for (const auto& [source, author_id] : *f.source_author_ids) {
      auto sid = s.source_names.get(source);
      if (!sid) continue;
      // Recorded before the author lookup: a source whose listed author ids are all unknown then
      // has no pair, and passes rejects its documents instead of leaving them unrestricted. The
      // nothing flag stays untouched, as documents of other sources can still match.
      paired.push_back(*sid);
      if (auto aid = s.author_ids.get(author_id)) c.pairs.emplace_back(*sid, *aid);
    }
    c.paired_sources = std::move(paired);
  }
  if (f.labels && !f.labels->empty()) {
    std::vector<std::uint32_t> ids;
    for (const auto& l : *f.labels) {
      if (auto id = s.label_names.get(l)) ids.push_back(*id);
    }
    nothing = nothing || ids.empty();
    c.label_ids = std::move(ids);
  }
  for (const auto& [name, required] : f.flags) {
    auto bit = s.flag_bit(name);
    // A flag without a bit cannot be set on a document, so requiring it matches nothing and
    // excluding it asks for nothing.
    if (!bit) {
      nothing = nothing || required;
      continue;
    }
    (required ? c.required_flags : c.excluded_flags) |= *bit;
  }
  for (const AttributeFilter& a : f.attributes) {
    if (a.values.empty() && !a.containing) continue;
    auto name = s.attribute_names.get(a.name);
    if (!name || *name >= s.attribute_values.size()) {
      nothing = true;
      continue;
    }
    const store::Dictionary& dict = s.attribute_values[*name];
    // Up to two groups form, one for the values and one for the contained text. passes wants a hit
    // in each, but different pairs of the document may supply them: value "red" with text "lu" is
    // met by red and blue under the same name.
    AttributeCondition cond{*name, {}};
    bool empty_group = false;
    if (!a.values.empty()) {
      std::vector<std::uint32_t> ids;
      for (const auto& v : a.values) {
        if (auto id = dict.get(v)) ids.push_back(*id);
      }
      // sorted_contains needs ascending ids; sorting also puts repeats side by side for unique.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      if (ids.empty()) {
        empty_group = true;
      } else {
        cond.groups.push_back(std::move(ids));
      }
    }
    if (!empty_group && a.containing) {
      auto ids = dict.find_containing(*a.containing);
      if (ids.empty()) {
        empty_group = true;
      } else {
        cond.groups.push_back(std::move(ids));
      }
    }
    if (empty_group) {
      nothing = true;
      continue;
    }
    c.attribute_conditions.push_back(std::move(cond));
  }
  c.updated_from = f.updated_from;
  c.updated_to = f.updated_to;
  c.include_deleted = f.include_deleted;
  c.matches_nothing = nothing;

  const bool no_condition = !f.source && !f.sources && !f.space_key && !f.author && !f.author_containing &&
                            !f.source_author_ids && !f.labels && !f.updated_from && !f.updated_to && f.flags.empty() &&
                            f.attributes.empty();
  // Lets a scan skip passes altogether, so it must not hold while a deleted chunk has to be kept
  // out. An empty list counts as a condition in no_condition, which costs only this shortcut.
  c.matches_everything = !nothing && no_condition && (f.include_deleted || s.deleted_chunk_count == 0);

  if (nothing) {
    c.admitted = 0;
  } else if (c.updated_from || c.updated_to || c.has_author_exact || c.space_key_id || c.paired_sources ||
             c.author_matches || c.label_ids || c.required_flags != 0 || c.excluded_flags != 0 ||
             !c.attribute_conditions.empty() || c.include_deleted) {
    std::uint64_t n = 0;
    // passes reads matches_nothing, so the count has to come after that field is set.
    for (std::size_t i = 0; i < s.chunks.size(); ++i) n += c.passes(static_cast<std::uint32_t>(i), s) ? 1 : 0;
    c.admitted = n;
  } else if (!c.sources) {
    c.admitted = s.live_chunk_count;
  } else {
    std::uint64_t n = 0;
    // Adds ready-made counts: sources with 3 and 5 live chunks give 8. A source listed twice would
    // count double, which push_once prevents.
    for (std::uint32_t id : *c.sources) n += id < s.live_chunks_by_source.size() ? s.live_chunks_by_source[id] : 0;
    c.admitted = n;
  }
  return c;
}

// Conditions are joined by "and", and the first that fails ends the test. Ids out of range are
// refused before they index anything. The parallel scans call this from several threads at once,
// so it must not write to shared state.
bool CompiledFilter::passes(std::uint32_t chunk, const store::Store& s) const {
  if (matches_nothing || chunk >= s.chunks.size()) return false;
  const std::uint32_t doc_id = s.chunks[chunk].document;
  if (doc_id >= s.documents.size()) return false;
  const store::Document& d = s.documents[doc_id];
  if (d.deleted && !include_deleted) return false;
  if (sources && !linear_contains(*sources, d.source)) return false;
  // With required_flags 5, document flags 7 pass (7 & 5 is 5) and flags 4 fail (4 & 5 is 4).
  if ((d.flags & required_flags) != required_flags || (d.flags & excluded_flags) != 0) return false;
  if (space_key_id && d.space_key != space_key_id) return false;
  const bool has_time = d.updated_at != store::kNoTime;
  // Both bounds are inclusive, and a document without a time fails either of them.
  if (updated_from && (!has_time || d.updated_at < *updated_from)) return false;
  if (updated_to && (!has_time || d.updated_at > *updated_to)) return false;
  // Pairs replace the exact author test: a document whose source is not paired passes this step
  // whatever has_author_exact says.
  if (paired_sources) {
    if (linear_contains(*paired_sources, d.source)) {
      if (!d.author_id) return false;
      if (std::find(pairs.begin(), pairs.end(), std::make_pair(d.source, *d.author_id)) == pairs.end()) return false;
    }
  } else if (has_author_exact) {
    const bool by_author = exact_author && d.author && *d.author == *exact_author;
    const bool by_id = exact_author_id && d.author_id && *d.author_id == *exact_author_id;
    if (!by_author && !by_id) return false;
  }
  if (author_matches) {
    const bool ok = (d.author && sorted_contains(*author_matches, *d.author)) ||
                    (d.author_id && std::binary_search(author_id_matches.begin(), author_id_matches.end(), *d.author_id));
    if (!ok) return false;
  }
  if (label_ids) {
    bool any = false;
    if (d.labels_start <= d.labels_end && d.labels_end <= s.document_labels.size()) {
      for (std::uint32_t i = d.labels_start; i < d.labels_end && !any; ++i) {
        any = linear_contains(*label_ids, s.document_labels[i]);
      }
    }
    if (!any) return false;
  }
  if (!attribute_conditions.empty()) {
    const bool range_ok = d.attributes_start <= d.attributes_end && d.attributes_end <= s.attribute_pairs.size();
    for (const AttributeCondition& cond : attribute_conditions) {
      for (const auto& group : cond.groups) {
        bool found = false;
        // Without a usable range found stays false, so the document is rejected.
        if (range_ok) {
          for (std::uint32_t i = d.attributes_start; i < d.attributes_end && !found; ++i) {
            const store::AttributePair& p = s.attribute_pairs[i];
            found = p.name == cond.name && sorted_contains(group, p.value);
          }
        }
        if (!found) return false;
      }
    }
  }
  return true;
}

std::optional<std::vector<std::span<const std::uint32_t>>> CompiledFilter::candidate_chunks(
    const store::Store& s) const {
  // No lists means every chunk is a candidate. An empty sources list also lands here, but compile
  // has then set matches_nothing, so passes admits none.
  if (!sources || sources->empty()) return std::nullopt;
  std::vector<std::span<const std::uint32_t>> out;
  for (std::uint32_t id : *sources) {
    if (id < s.chunks_by_source.size()) {
      out.emplace_back(s.chunks_by_source[id]);
    } else {
      out.emplace_back();
    }
  }
  return out;
}

}  // namespace qv::retrieval::filter
