#pragma once
// The hand-over to the shell program, quorvandel-shell, found beside this
// program's executable.

#include <string>
#include <string_view>
#include <vector>

namespace qv::front {

// Whether a first word that is no command is to be read as a database file.
bool names_database_file(std::string_view word);

// Runs the shell program with the words and answers the status to exit with:
// the child's own, or 1 when it is missing, cannot start or died of a signal.
int launch_shell(const std::vector<std::string>& words);

}  // namespace qv::front
