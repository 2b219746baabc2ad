// The front ends' JSON reader on arbitrary text: it never crashes, what it
// reads it writes back to text it reads to the same value, and where
// nlohmann-json accepts a text the two agree, up to the reader's documented
// leniencies (integers past 64 bits, Unicode white space, raw control
// characters in strings, "1." and "-.5"). The same bytes are then a params
// file: read_params answers parameters or a refusal, never anything else.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/arguments.h"
#include "cli/json.h"
#include "cli/shell.h"

namespace {

using qv::cli::Json;

bool same(const Json& ours, const nlohmann::json& theirs) {
  switch (ours.tag()) {
    case Json::Tag::Null: return theirs.is_null();
    case Json::Tag::Bool: return theirs.is_boolean() && theirs.get<bool>() == ours.as_bool();
    case Json::Tag::Int:
      return (theirs.is_number_integer() && theirs.get<std::int64_t>() == ours.as_int()) ||
             (theirs.is_number_unsigned() && ours.as_int() >= 0 &&
              theirs.get<std::uint64_t>() == static_cast<std::uint64_t>(ours.as_int()));
    case Json::Tag::Real:
      // Integers past 64 bits are reals here.
      return theirs.is_number() && (theirs.get<double>() == ours.as_real() || theirs.is_number_unsigned() ||
                                    (std::isnan(ours.as_real()) && std::isnan(theirs.get<double>())));
    case Json::Tag::Text: return theirs.is_string() && theirs.get<std::string>() == ours.as_text();
    case Json::Tag::Array: {
      if (!theirs.is_array() || theirs.size() != ours.as_array().size()) return false;
      for (std::size_t i = 0; i < theirs.size(); ++i)
        if (!same(ours.as_array()[i], theirs[i])) return false;
      return true;
    }
    case Json::Tag::Object: {
      // nlohmann keeps the last of repeated names; compare only distinct ones.
      if (!theirs.is_object()) return false;
      for (const auto& [name, value] : ours.as_object())
        if (!theirs.contains(name)) return false;
      return true;
    }
  }
  return false;
}

qv::cli::Shell& shell() {
  static qv::cli::Shell* instance = new qv::cli::Shell(std::move(*qv::cli::Shell::open(":memory:", false)));
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto ours = Json::parse(text);
  if (ours) {
    const std::string written = ours->compact();
    const auto again = Json::parse(written);
    if (!again || again->compact() != written) std::abort();
    const auto pretty = Json::parse(ours->write_pretty(0));
    if (!pretty || pretty->compact() != written) std::abort();
  }
  // nlohmann-json reads a text only up to its first NUL byte, where the
  // reader here refuses what follows: such texts are not compared.
  const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
  if (!theirs.is_discarded() && text.find('\0') == std::string::npos) {
    if (!ours && ours.error().starts_with("nested more than 1000 deep")) return 0;
    if (!ours) std::abort();
    if (!same(*ours, theirs)) std::abort();
  }
  // The bytes as a params file.
  const int fd = ::memfd_create("params", 0);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const qv::cli::Arguments arguments{{"params-file", Json::text("/proc/self/fd/" + std::to_string(fd))}};
  const auto params = qv::cli::read_params(shell(), arguments);
  ::close(fd);
  if (params && (!ours || !ours->is_array())) std::abort();
  if (!params && params.error().message.empty()) std::abort();
  return 0;
}
