/*
 * Looks up the interrupt lines, pins and kernel clock in an instance's record; asking for one it
 * lacks throws a logic_error that names the instance.
 */
#include "base/instance.h"

#include <stdexcept>

namespace sim::chip {

int Instance::irq(std::size_t index) const {
    if (index >= irqs.size())
        throw std::logic_error(name + ": no interrupt line " + std::to_string(index) +
                               " in its instance record");
    return irqs[index];
}

// The first pin with the signal wins, and the result refers to the record's own element.
const PinSignal &Instance::signal(std::string_view wanted) const {
    for (const PinSignal &s : pins)
        if (s.signal == wanted) return s;
    throw std::logic_error(name + ": no pin for signal '" + std::string(wanted) +
                           "' in its instance record");
}

KernelClock Instance::clock() const {
    if (!kernel_clock) throw std::logic_error(name + ": no kernel clock in its instance record");
    return *kernel_clock;
}

}  // namespace sim::chip
