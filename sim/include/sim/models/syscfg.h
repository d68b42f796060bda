// System configuration controller (SYSCFG, 0x40010000): present with its registers at their
// reset values; nothing on this board depends on its settings.
#pragma once

#include "sim/peripheral.h"

namespace sim {

class Syscfg final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x40010000;
    explicit Syscfg(Machine &machine);
};

}  // namespace sim
