#include "remote/migration_source.h"

namespace qv::remote {

std::string_view declared_type(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Integer:
    case ColumnKind::Boolean:
      return "INTEGER";
    case ColumnKind::Real:
      return "REAL";
    case ColumnKind::Blob:
      return "BLOB";
    case ColumnKind::Numeric:
      return "NUMERIC";
    case ColumnKind::Text:
      break;
  }
  return "TEXT";
}

}  // namespace qv::remote
