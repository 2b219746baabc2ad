#pragma once
// A prepared statement of a driver connection, run again and again with
// fresh bindings, also over many rows of parameters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/database.h"
#include "driver/rows.h"

namespace qv::driver {

class Connection;
using ParamRows = std::vector<std::vector<value::Value>>;

class Statement {
 public:
  Statement(connect::Statement engine, std::string sql, Connection& connection)
      : engine_(std::move(engine)), sql_(std::move(sql)), tag_word_(rows::tag_word(sql_)), connection_(&connection) {}

  // Runs from the beginning with these values; no statement budget is armed.
  Outcome<rows::Rows> query(const std::vector<value::Value>& params, std::uint64_t limit);
  // The same into `into`, whose storage from an earlier run is used again.
  Outcome<void> query_into(const std::vector<value::Value>& params, std::uint64_t limit, rows::Rows& into);
  // Every row of parameters; adds the rows changed to `total`.
  Outcome<void> execute_many(const ParamRows& rows, std::uint64_t& total);
  // Whether execute_many would take the rows in one pass.
  Outcome<bool> runs_at_once(const ParamRows& rows);
  Outcome<void> one_at_a_time(const ParamRows& rows, std::uint64_t& total);

  const std::string& sql() const { return sql_; }
  std::uint32_t parameter_count() const { return engine_.parameter_count(); }

 private:
  // Binds the values as clearing the bindings and binding them all would,
  // binding again only those that differ from the last run's.
  Outcome<void> bind_changed(const std::vector<value::Value>& params);

  connect::Statement engine_;
  std::string sql_;
  std::string tag_word_;
  // How many values the engine statement holds bound, parameters 1 to that
  // count, all of them set.
  std::size_t bound_count_ = 0;
  Connection* connection_;
};

}  // namespace qv::driver
