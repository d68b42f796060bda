// A source compiled as one of the peripheral models that reaches up into the board: the
// layering must refuse it (the board's headers are not on a model's include path).
#include "board/fault_plan.h"

int device_uses_board() {
    return sizeof(sim::FaultPlan) > 0 ? 0 : 1;
}
