/*
 * Saves and loads a register peripheral as a named section holding its registers; the base form
 * throws.
 */
#include "base/peripheral.h"

#include <stdexcept>

#include "base/state_io.h"

namespace sim {

void Peripheral::state(StateIo &) {
    throw std::logic_error(name_ + ": the model has no saved form for a snapshot");
}

void RegisterPeripheral::state(StateIo &io) {
    io.section(name());
    regs_.state(io);
}

}  // namespace sim
