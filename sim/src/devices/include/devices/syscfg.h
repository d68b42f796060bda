// System configuration controller (SYSCFG): present with its registers at their
// reset values; nothing on this board depends on its settings.
#pragma once

#include "base/instance.h"
#include "base/peripheral.h"

namespace sim {

class Syscfg final : public RegisterPeripheral {
  public:
    Syscfg(Machine &machine, const chip::Instance &record);
};

}  // namespace sim
