// Forwarding header for the test fixtures that still include it; the owner lives in base/.
#pragma once

#include "base/unique_fd.h"

namespace varnelo::interceptor {
using varnelo::UniqueFd;
}  // namespace varnelo::interceptor
