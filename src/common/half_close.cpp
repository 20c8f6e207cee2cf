#include "common/half_close.hpp"

#include <cstdlib>
#include <string>

#include "common/text.hpp"

namespace pelko {

std::chrono::milliseconds half_closed_idle_setting(std::string_view log_target) {
  const std::string name(kHalfClosedIdleSetting);
  return text::millisecond_setting(name, std::getenv(name.c_str()), kHalfClosedIdleDefault, kHalfClosedIdleMost,
                                   log_target)
      .value;
}

}  // namespace pelko
