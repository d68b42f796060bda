// The gateway application: board lines, the identifiers that choose a route, and the state
// shared by the routing loop and the CAN and serial modules.
#ifndef MAIN_H
#define MAIN_H

#include "stm32g4xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

// Identifiers of the frames on bus 1 that take a route.
#define BASE    0x600U  // base of the gateway's identifier block
#define CAN     0x610U  // forwarded on bus 2
#define ONEWIRE 0x620U  // data bytes written to the 1-Wire bridge
#define RS232   0x630U  // data bytes sent on the RS232 port

// Board lines: port and pin mask of each.
#define LED_RT_Pin            GPIO_PIN_15
#define LED_RT_GPIO_Port      GPIOC
#define SYS_RESETN_Pin        GPIO_PIN_10
#define SYS_RESETN_GPIO_Port  GPIOG
#define LED_GN_Pin            GPIO_PIN_0
#define LED_GN_GPIO_Port      GPIOA
#define MEM_NSS_Pin           GPIO_PIN_4
#define MEM_NSS_GPIO_Port     GPIOA
#define BIGMEM_NCS2_Pin       GPIO_PIN_5
#define BIGMEM_NCS2_GPIO_Port GPIOA
#define CAN2_ON_Pin           GPIO_PIN_14
#define CAN2_ON_GPIO_Port     GPIOB
#define CAN1_ON_Pin           GPIO_PIN_6
#define CAN1_ON_GPIO_Port     GPIOC
#define EEPROM_SDA_Pin        GPIO_PIN_8
#define EEPROM_SDA_GPIO_Port  GPIOA
#define EEPROM_SCL_Pin        GPIO_PIN_9
#define EEPROM_SCL_GPIO_Port  GPIOA
#define OneWire_SCL_Pin       GPIO_PIN_15
#define OneWire_SCL_GPIO_Port GPIOA
#define MEM_SCK_Pin           GPIO_PIN_10
#define MEM_SCK_GPIO_Port     GPIOC
#define MEM_MISO_Pin          GPIO_PIN_11
#define MEM_MISO_GPIO_Port    GPIOC
#define MEM_MOSI_Pin          GPIO_PIN_5
#define MEM_MOSI_GPIO_Port    GPIOB
#define OneWire_SDA_Pin       GPIO_PIN_7
#define OneWire_SDA_GPIO_Port GPIOB

// Intake buffer: data bytes of the frame taken last by the intake read.
extern uint8_t Buffer[8];
// DLC code of the pass (0 to 15): byte count of the serial routes and length selector of the
// CAN reads and sends.
extern int DLC;

// 160 MHz system clock from the PLL on the 16 MHz crystal; Error_Handler if it cannot be had.
void SystemClock_Config(void);

// Fatal stop of the start-up: interrupts off, then an endless loop.
void Error_Handler(void);

#ifdef __cplusplus
}
#endif

#endif  // MAIN_H
