// The gateway with one fault planted, for the firmware fuzzer's own checks that it finds a fault
// only some traffic reaches. The frame reader is wrapped at link time; the gateway's sources
// are built as they are. The definition says which:
//   PLANTED_ROUTE  an extended frame with identifier 0x620 is read as a 0x630 frame, so its
//                  bytes go out on RS232 instead of to the 1-Wire bridge;
//   PLANTED_STOP   a remote 0x630 frame with DLC code 15 ends in Error_Handler;
//   PLANTED_HANG   a frame with identifier 0x7FF stops the routing loop: no frame is taken
//                  from FIFO 0 again.
#include "fdcan.h"
#include "main.h"

extern "C" {

HAL_StatusTypeDef __real_HAL_FDCAN_GetRxMessage(FDCAN_HandleTypeDef *hfdcan, uint32_t RxLocation,
                                                FDCAN_RxHeaderTypeDef *pRxHeader, uint8_t *pRxData);

HAL_StatusTypeDef __wrap_HAL_FDCAN_GetRxMessage(FDCAN_HandleTypeDef *hfdcan, uint32_t RxLocation,
                                                FDCAN_RxHeaderTypeDef *pRxHeader,
                                                uint8_t *pRxData) {
    const HAL_StatusTypeDef status =
        __real_HAL_FDCAN_GetRxMessage(hfdcan, RxLocation, pRxHeader, pRxData);
    if (status != HAL_OK) return status;
#if defined(PLANTED_ROUTE)
    if (pRxHeader->IdType == FDCAN_EXTENDED_ID && pRxHeader->Identifier == 0x620)
        pRxHeader->Identifier = 0x630;
#elif defined(PLANTED_STOP)
    if (pRxHeader->RxFrameType == FDCAN_REMOTE_FRAME && pRxHeader->Identifier == 0x630 &&
        pRxHeader->DataLength == 15)
        Error_Handler();
#elif defined(PLANTED_HANG)
    if (pRxHeader->IdType == FDCAN_STANDARD_ID && pRxHeader->Identifier == 0x7FF)
        for (;;) {
        }
#else
#error "define PLANTED_ROUTE, PLANTED_STOP or PLANTED_HANG"
#endif
    return status;
}

}  // extern "C"
