#include "exec/params.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "scalar/datetime_functions.h"
#include "scalar/numeric_fns.h"

namespace qv::exec::physical::params {
namespace {

// A statement binds its values one at a time, in order: the first growth
// makes room for a few, so that binding them reallocates once, not per value.
constexpr std::size_t kFirstRoom = 8;

void put(std::vector<Value>& list, std::size_t index, Value value) {
  if (index < list.size()) {
    list[index] = std::move(value);
    return;
  }
  if (list.capacity() <= index) list.reserve(std::max({index + 1, kFirstRoom, 2 * list.capacity()}));
  list.resize(index);
  list.push_back(std::move(value));
}

// Whether the slot holds the text or blob as copying it there would leave
// it: the same bytes in the same memory, held the same way. A run binding
// such a value unchanged since the last one leaves its slot be, with no
// count of the shared bytes raised and dropped again.
bool holds_same_bytes(const Value& slot, const Value& value) {
  if (slot.storage_class() != value.storage_class() || slot.text_encoding() != value.text_encoding()) return false;
  const Bytes& held = slot.bytes();
  const Bytes& given = value.bytes();
  return held.is_shared() == given.is_shared() && held.data() == given.data() && held.size() == given.size();
}

// What the copies of one Params share, made in one allocation: its slots,
// its store of shared rows and its supplied rows.
struct SharedParts {
  Guarded<Slots> slots;
  std::shared_ptr<SharedRows> shared;
  std::optional<RowSet> supplied;
};

}  // namespace

void Slots::set(std::uint64_t index, Value value) {
  if (index < kFirstInternal - 1)
    put(positional, static_cast<std::size_t>(index), std::move(value));
  else
    put(internal, static_cast<std::size_t>(index - (kFirstInternal - 1)), std::move(value));
}

Value Slots::read(std::uint32_t number) const {
  const Value* value = find(number);
  return value ? *value : Value();
}

const Value* Slots::find(std::uint32_t number) const {
  const std::vector<Value>& list = number >= kFirstInternal ? internal : positional;
  const std::size_t index = number >= kFirstInternal ? number - kFirstInternal : number - 1;
  return index < list.size() ? &list[index] : nullptr;
}

DbError broken_slots() {
  return DbError::detailed(code::kNoMem, "the statement's parameter values were left half-changed by a failed update");
}

Params::Params() {
  auto parts = std::make_shared<SharedParts>();
  slots_ = SharedSlots(parts, &parts->slots);
  shared_ = std::shared_ptr<std::shared_ptr<SharedRows>>(parts, &parts->shared);
  std::optional<RowSet>* supplied = &parts->supplied;
  supplied_ = std::shared_ptr<std::optional<RowSet>>(std::move(parts), supplied);
}

Params Params::from_values(std::vector<Value> values) {
  Params p;
  p.slots_->lock()->positional = std::move(values);
  return p;
}

Params Params::clone() const {
  Params p;
  {
    auto source = slots_->lock();
    auto target = p.slots_->lock();
    if (!source.broken()) target->copy_from(*source);
  }
  p.max_parameter = max_parameter;
  p.reads_ = reads_;
  p.context = context;
  p.connection_flags = connection_flags;
  p.subqueries_ = subqueries_;
  store();
  p.shared_ = shared_;
  return p;
}

Params Params::with_subqueries(std::vector<std::optional<std::vector<OwnedDatum>>> subqueries) const {
  Params p = clone();
  p.subqueries_ = std::move(subqueries);
  return p;
}

Params Params::without_subqueries() const { return with_subqueries({}); }

Params Params::with_last_insert_rowid(std::int64_t rowid) const {
  Params p = clone();
  p.context.last_insert_rowid = rowid;
  return p;
}

bool Params::try_set(std::uint32_t number, Value value) {
  if (number == 0 || (max_parameter && number > *max_parameter) || slots_broken()) return false;
  set(number, std::move(value));
  return true;
}

void Params::set(std::uint32_t number, Value value) {
  if (number == 0) number = 1;
  auto slots = slots_of_run(slots_);
  if (slots.broken()) return;
  slots->set(number - 1, std::move(value));
}

void Params::clear() {
  auto slots = slots_->lock();
  if (!slots.broken()) slots->clear();
}

void Params::rebind_for_run(std::span<const std::optional<Value>> bound) {
  if (slots_->is_broken()) slots_ = std::make_shared<Guarded<Slots>>();
  {
    auto slots = slots_of_run(slots_);
    // As many positional slots as setting each bound value would make.
    std::size_t used = bound.size();
    while (used > 0 && !bound[used - 1]) --used;
    slots->positional.resize(used);
    for (std::size_t i = 0; i < used; ++i) {
      Value& slot = slots->positional[i];
      if (!bound[i]) slot = Value();
      else if (!bound[i]->has_bytes() || !holds_same_bytes(slot, *bound[i])) slot = *bound[i];
    }
    slots->internal.clear();
  }
  subqueries_.clear();
  reads_ = 0;
  max_parameter.reset();
  context = {};
  connection_flags = {false, false};
  forget_shared_rows();
  supplied_->reset();
}

std::size_t Params::len() const {
  auto slots = slots_->lock();
  return slots.broken() ? 0 : slots->positional.size();
}

bool Params::is_empty() const {
  auto slots = slots_->lock();
  return slots.broken() || (slots->positional.empty() && slots->internal.empty());
}

std::vector<Value> Params::values() const {
  auto slots = slots_->lock();
  return slots.broken() ? std::vector<Value>{} : slots->positional;
}

Result<Value> Params::get(std::uint32_t number) {
  count_read();
  if (number == 0) return Value();
  // Silent NULLs would be wrong results: a half-changed slot list is an error.
  if (slots_->is_broken()) return fail(broken_slots());
  return slots_read_by_run(slots_).read(number);
}

ScalarContext Params::next_context() {
  count_read();
  const ScalarContext copy = context;
  context.random_state = numeric_fns::mix(context.random_state + numeric_fns::kGoldenGamma);
  return copy;
}

double Params::statement_now() {
  if (context.now <= 0) context.now = datetime::julian_now();
  return context.now;
}

void Params::set_subquery(std::size_t index, std::vector<OwnedDatum> values) {
  if (index < subqueries_.size()) subqueries_[index] = std::move(values);
}

const std::shared_ptr<SharedRows>& Params::store() const {
  // Made once; a second maker while the first runs would be a re-entrant call.
  if (!*shared_) *shared_ = std::make_shared<SharedRows>();
  assert(*shared_ != nullptr);
  return *shared_;
}

std::optional<RowSet> Params::shared_rows(std::uint64_t key) const {
  const std::shared_ptr<SharedRows>& s = *shared_;
  if (!s || !s->context || *s->context != context) return std::nullopt;
  for (const auto& [k, rows] : s->entries)
    if (k == key) return rows;
  return std::nullopt;
}

void Params::keep_shared_rows(std::uint64_t key, const RowSet& rows) {
  SharedRows& s = *store();
  if (!s.context || *s.context != context) {
    s.entries.clear();
    s.context = context;
  }
  for (const auto& entry : s.entries)
    if (entry.first == key) return;
  s.entries.emplace_back(key, rows);
}

void Params::forget_shared_rows() {
  if (!*shared_) return;
  (*shared_)->entries.clear();
  (*shared_)->context.reset();
}

}  // namespace qv::exec::physical::params
