#pragma once
// No exception leaves an export: running out of memory gives status 11, any
// other escape status 13; readers give their neutral value instead.

#include <cstdint>
#include <new>

#include "driver-capi/handles.h"

namespace qv::capi {

template <typename Body>
std::int32_t shielded(quorvandel_error** out, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    try {
      return failed(out, driver::error::Error::of(driver::Status::TooBig, "out of memory"), false);
    } catch (...) {
      return static_cast<std::int32_t>(driver::Status::TooBig);
    }
  } catch (...) {
    try {
      return failed(out, driver::error::Error::of(driver::Status::Internal, "an unexpected failure stopped the call"),
                    false);
    } catch (...) {
      return static_cast<std::int32_t>(driver::Status::Internal);
    }
  }
}

template <typename T, typename Body>
T quietly(T neutral, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return neutral;
  }
}

}  // namespace qv::capi
