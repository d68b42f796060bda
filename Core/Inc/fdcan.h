// CAN channels of the board: FDCAN1 listens on bus 1, FDCAN2 forwards on bus 2. Controller
// set-up, the intake read and the length buffers, and the forwarding transmitter.
#ifndef FDCAN_H
#define FDCAN_H

#include "main.h"
#include "stm32g4xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

extern FDCAN_HandleTypeDef hfdcan1;  // bus 1, bus monitoring, 250 kbit/s
extern FDCAN_HandleTypeDef hfdcan2;  // bus 2, normal mode, 500 kbit/s

extern FDCAN_FilterTypeDef FDCANFilter1;
extern FDCAN_FilterTypeDef FDCANFilter2;

// Header of the frame last taken from FDCAN1's RX FIFO 0.
extern FDCAN_RxHeaderTypeDef RxHeader;
// Header of every frame forwarded on bus 2.
extern FDCAN_TxHeaderTypeDef TxHeader;

// Length buffers: the one of size N holds the data of the last frame of length N.
extern uint8_t RxBufferOne[1];
extern uint8_t RxBufferTwo[2];
extern uint8_t RxBufferThree[3];
extern uint8_t RxBufferFour[4];
extern uint8_t RxBufferFive[5];
extern uint8_t RxBufferSix[6];
extern uint8_t RxBufferSeven[7];
extern uint8_t RxBufferEight[8];

void MX_FDCAN1_Init(void);
void MX_FDCAN2_Init(void);
void FDCAN1FilterConfig(void);
void FDCAN2FilterConfig(void);
void FDCAN2TxHeaderConfig(void);

// Intake read: takes the oldest frame of FDCAN1's RX FIFO 0 into RxHeader and its data bytes
// (at most 8) into buffer, which must hold 8 bytes.
void FDCanChooseSize(uint8_t *buffer);
// Length-sorted read: for Length 1 to 8, puts the intake frame's bytes into the length buffer
// of that size, clears the other seven and prepares TxHeader's identifier and length.
void FDCAN1_Rx(int Length);
// Forwarding: for Length 1 to 8, queues TxHeader with the length buffer of that size on bus
// 2; then waits 250 ms.
void FDCAN2_Tx(int Length);

#ifdef __cplusplus
}
#endif

#endif  // FDCAN_H
