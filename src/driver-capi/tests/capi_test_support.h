#pragma once
// What the C interface's tests share: a scratch directory and a batch run
// whose error record is freed.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "driver-capi/quorvandel.h"

namespace qv::capi_test {

// A fresh directory under /tmp, removed with everything in it at the end.
struct Dir {
  std::filesystem::path path;
  Dir() {
    char pattern[] = "/tmp/qv-capi-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

// The status of quorvandel_execute_batch, its error freed.
inline std::int32_t batch(quorvandel_conn* conn, const char* sql) {
  quorvandel_error* error = nullptr;
  const std::int32_t status = quorvandel_execute_batch(conn, sql, &error);
  quorvandel_error_free(error);
  return status;
}

}  // namespace qv::capi_test
