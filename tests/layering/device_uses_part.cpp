// A source compiled as one of the peripheral models: it may use the parts a model is given.
#include "parts/can_bus.h"

int device_uses_part() {
    return sizeof(sim::CanBus) > 0 ? 0 : 1;
}
