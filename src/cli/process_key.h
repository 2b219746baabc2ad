#pragma once
// The key a command-line program opens its databases with: its key-file
// option, else $QUORVANDEL_KEY_FILE, else $QUORVANDEL_KEY. A variable that is
// set but is not UTF-8 is refused, never taken for unset (which would write a
// new database in the clear). The key file is read before the process
// confines itself to a root, and never served afterwards.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vfs/crypt/key.h"

namespace qv::cli {

struct KeyRefusal {
  // "cannot read the key file …", "the key file … is empty", or
  // "<variable> is set but is not valid UTF-8."
  std::string message;
  // The refusal is of an environment variable, not of a key file.
  bool environment = false;
  // The error class of a refusal by the confinement ("outside_root", or "io"
  // for a root that is no directory); empty for the others.
  std::string error_class;
};

// The key (none when nothing applies), or why it cannot be had. The key file
// is read before any confinement to `root`, wherever it lies, and is withheld
// from everything the process serves afterwards.
std::expected<std::optional<EncryptionKey>, KeyRefusal> key_from_sources(std::optional<std::string_view> key_file,
                                                                         std::optional<std::string_view> root = {});

// Wipes and removes QUORVANDEL_KEY from the environment, once its key is
// held: no child, core image or `ps e` sees it after.
void forget_key_variable();

}  // namespace qv::cli
