/*
 * Builds key lists in one of two forms, plain integers or rows, and hands single keys back as rows
 * from either. Where rows are held, owned or borrowed, they are the keys; the integer vector
 * counts when there are none.
 */
#include "exec/write/key_list.h"

#include <utility>

namespace qv::exec::dml {

KeyList KeyList::owning(std::vector<Row> rows) {
  KeyList list;
  list.owned_ = std::move(rows);
  return list;
}

KeyList KeyList::of_integers(std::vector<std::int64_t> integers) {
  KeyList list;
  list.integers_ = std::move(integers);
  return list;
}

Result<KeyList> KeyList::unpacked(const PackedRows& packed) {
  std::vector<std::int64_t> integers;
  integers.reserve(static_cast<std::size_t>(packed.size()));
  std::vector<Datum> row;
  std::size_t at = 0;
  bool all_integers = true;
  while (true) {
    QV_TRY(bool read, packed.read(at, row));
    if (!read) break;
    // One key that is not a lone integer turns the whole list to rows: after 4 and 9, a text key
    // discards both integers and everything is unpacked again as rows.
    if (row.size() != 1 || !row[0].is_integer()) {
      all_integers = false;
      break;
    }
    integers.push_back(row[0].as_integer());
  }
  if (all_integers) return of_integers(std::move(integers));
  integers = {};
  QV_TRY(std::vector<Row> rows, packed.unpacked());
  return owning(std::move(rows));
}

void KeyList::load(std::size_t i, Row& out) const {
  if (const std::vector<Row>* rows = rows_or_null()) {
    out = (*rows)[i];
    return;
  }
  out.assign(1, OwnedDatum::integer(integers_[i]));
}

Row KeyList::row(std::size_t i) const {
  Row out;
  load(i, out);
  return out;
}

}  // namespace qv::exec::dml
