// The summary line for bus 1 frames that came while FDCAN1 was still being set up (the
// firmware's start-up, about its first second): seen on the bus, never stored. It says where
// they came from and which option places them later.
#pragma once

#include <ostream>

#include "options.h"
#include "sim/api.h"

namespace cli {

// Prints nothing when no frame came during the start-up.
void print_start_up_hint(std::ostream &out, const sim::RunCounts &counts, const Settings &s);

}  // namespace cli
