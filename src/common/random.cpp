#include "common/random.hpp"

#include <memory>

namespace pelko {

std::mt19937_64& thread_random_engine() {
  thread_local std::unique_ptr<std::mt19937_64> engine;
  if (!engine) engine = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *engine;
}

}  // namespace pelko
