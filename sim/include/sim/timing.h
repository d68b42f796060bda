// How executed code turns into core cycles.
#pragma once

namespace sim {

enum class Timing {
    Instructions,  // one instruction a cycle, no wait states, exceptions in no time
    // About as the Cortex-M4 takes them: its instruction timings, the pipeline refill of taken
    // branches, the flash wait states the accelerator leaves, exception entry and return.
    Cycles,
};

}  // namespace sim
