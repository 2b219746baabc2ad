#pragma once
// The small tensors the model layer hands to and reads from the runtime.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qv::models {

inline constexpr int kElementFloat = 1;
inline constexpr int kElementInt64 = 7;

struct Int64Tensor {
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> data;
};

struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// A model input: its name and a tensor that owns its values.
struct NamedInput {
  std::string name;
  std::variant<Int64Tensor, FloatTensor> tensor;
};

}  // namespace qv::models
