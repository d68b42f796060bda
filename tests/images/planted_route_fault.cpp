// The gateway with one routing fault planted, for the firmware fuzzer's own check that it finds
// a fault only some traffic reaches: an extended frame with identifier 0x620 is read as a 0x630
// frame, so its bytes go out on RS232 instead of to the 1-Wire bridge. The frame reader is
// wrapped at link time; the gateway's sources are built as they are.
#include "fdcan.h"

extern "C" {

HAL_StatusTypeDef __real_HAL_FDCAN_GetRxMessage(FDCAN_HandleTypeDef *hfdcan, uint32_t RxLocation,
                                                FDCAN_RxHeaderTypeDef *pRxHeader, uint8_t *pRxData);

HAL_StatusTypeDef __wrap_HAL_FDCAN_GetRxMessage(FDCAN_HandleTypeDef *hfdcan, uint32_t RxLocation,
                                                FDCAN_RxHeaderTypeDef *pRxHeader,
                                                uint8_t *pRxData) {
    const HAL_StatusTypeDef status =
        __real_HAL_FDCAN_GetRxMessage(hfdcan, RxLocation, pRxHeader, pRxData);
    if (status == HAL_OK && pRxHeader->IdType == FDCAN_EXTENDED_ID &&
        pRxHeader->Identifier == 0x620)
        pRxHeader->Identifier = 0x630;
    return status;
}

}  // extern "C"
