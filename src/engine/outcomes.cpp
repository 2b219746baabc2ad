#include "engine/outcomes.h"

#include "base/compile_options.h"
#include "engine/pragma/pragma.h"
#include "tree/datum.h"

namespace qv::engine::outcomes {
namespace {

constexpr std::string_view kCompileOptions = "compile_options";

// PRAGMA compile_options, without an argument, on any database.
bool is_compile_options(const CompiledStatement& compiled) {
  if (compiled.kind != CompiledStatement::Kind::Directive) return false;
  const auto* pragma = compiled.bound.directive()->as<sql::BoundDirective::Pragma>();
  // The name is compared byte for byte, and an argument of any form makes the test false.
  return pragma && pragma->name == kCompileOptions &&
         std::holds_alternative<sql::PragmaArgument::None>(pragma->argument.value);
}

}  // namespace

Outcome text_rows(std::string column, std::span<const std::string_view> texts) {
  Outcome out;
  out.names.push_back(std::move(column));
  for (std::string_view text : texts) out.rows.push_back({tree::OwnedDatum::text(text)});
  return out;
}

Outcome text_row(std::string column, std::string_view text) {
  // The span covers the local view itself, which lives until text_rows returns.
  return text_rows(std::move(column), std::span<const std::string_view>(&text, 1));
}

Outcome name_rows(std::span<const std::string_view> names) { return text_rows("name", names); }

Outcome compile_options() { return text_rows(std::string(kCompileOptions), qv::compile_options()); }

std::optional<std::string> fixed_pragma_column(const CompiledStatement& compiled) {
  if (is_compile_options(compiled)) return std::string(kCompileOptions);
  return std::nullopt;
}

std::optional<Outcome> fixed_pragma(const CompiledStatement& compiled) {
  if (is_compile_options(compiled)) return compile_options();
  return std::nullopt;
}

std::optional<std::vector<std::string>> pragma_columns(const CompiledStatement& compiled) {
  if (compiled.kind != CompiledStatement::Kind::Directive) return std::nullopt;
  const auto* pragma = compiled.bound.directive()->as<sql::BoundDirective::Pragma>();
  if (!pragma) return std::nullopt;
  return pragma::result_columns(pragma->name, pragma->argument);
}

}  // namespace qv::engine::outcomes
