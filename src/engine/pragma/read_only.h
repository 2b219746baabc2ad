#pragma once
// What a read-only connection may run, decided from a statement's text
// alone, before anything is parsed or bound.

#include <string_view>

namespace qv::engine {

namespace readonly {

// Whether a read-only connection may run the text.
bool admits(std::string_view text);
// Whether the text may write the database file.
bool writes_the_file(std::string_view text);

}  // namespace readonly

// Whether a PRAGMA text only reads, or only changes the connection.
bool pragma_is_read_only(std::string_view text);
// Whether the pragma of that folded name changes only the connection.
bool is_connection_pragma(std::string_view folded);
// Whether the pragma of that folded name, with or without an argument,
// leaves the file as it is: it reads, or it changes only the connection.
bool pragma_only_reads(std::string_view folded, bool argued);

}  // namespace qv::engine
