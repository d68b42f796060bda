// The STM32G473 as the board uses it: one record per peripheral instance, with the facts a
// model needs to be that instance (register block, interrupt lines, bus-clock gate, kernel
// clock, pins). Models take their record in their constructor and keep no instance fact of
// their own, so a further instance of a peripheral is one more row of the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instance.h"

namespace sim::chip {

// The instances of the board, in the order the board builds their models.
const std::vector<Instance> &stm32g473();

// The record named `name` in `table`; throws std::invalid_argument if there is none.
const Instance &find(const std::vector<Instance> &table, std::string_view name);
inline const Instance &instance(std::string_view name) {
    return find(stm32g473(), name);
}

}  // namespace sim::chip
