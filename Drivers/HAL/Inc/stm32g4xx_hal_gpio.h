// GPIO module of the platform layer: pin configuration and pin levels on ports A to G.
#ifndef STM32G4XX_HAL_GPIO_H
#define STM32G4XX_HAL_GPIO_H

#include "stm32g4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// Configuration applied to every pin of the mask `Pin`.
typedef struct {
    uint32_t Pin;        // GPIO_PIN_x, several joined with |
    uint32_t Mode;       // GPIO_MODE_x
    uint32_t Pull;       // GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN
    uint32_t Speed;      // GPIO_SPEED_FREQ_x; outputs and alternate functions only
    uint32_t Alternate;  // GPIO_AFn_x; alternate-function modes only
} GPIO_InitTypeDef;

typedef enum {
    GPIO_PIN_RESET = 0U,
    GPIO_PIN_SET = 1U,
} GPIO_PinState;

// Pin masks: bit n for pin n.
#define GPIO_PIN_0   ((uint16_t)0x0001U)
#define GPIO_PIN_1   ((uint16_t)0x0002U)
#define GPIO_PIN_2   ((uint16_t)0x0004U)
#define GPIO_PIN_3   ((uint16_t)0x0008U)
#define GPIO_PIN_4   ((uint16_t)0x0010U)
#define GPIO_PIN_5   ((uint16_t)0x0020U)
#define GPIO_PIN_6   ((uint16_t)0x0040U)
#define GPIO_PIN_7   ((uint16_t)0x0080U)
#define GPIO_PIN_8   ((uint16_t)0x0100U)
#define GPIO_PIN_9   ((uint16_t)0x0200U)
#define GPIO_PIN_10  ((uint16_t)0x0400U)
#define GPIO_PIN_11  ((uint16_t)0x0800U)
#define GPIO_PIN_12  ((uint16_t)0x1000U)
#define GPIO_PIN_13  ((uint16_t)0x2000U)
#define GPIO_PIN_14  ((uint16_t)0x4000U)
#define GPIO_PIN_15  ((uint16_t)0x8000U)
#define GPIO_PIN_All ((uint16_t)0xFFFFU)

// Modes: bits 1:0 are the MODER value (0 input, 1 output, 2 alternate function, 3 analog),
// bit 4 selects the open-drain output type.
#define GPIO_MODE_INPUT     0x00000000U
#define GPIO_MODE_OUTPUT_PP 0x00000001U
#define GPIO_MODE_OUTPUT_OD 0x00000011U
#define GPIO_MODE_AF_PP     0x00000002U
#define GPIO_MODE_AF_OD     0x00000012U
#define GPIO_MODE_ANALOG    0x00000003U

// Output speeds (OSPEEDR).
#define GPIO_SPEED_FREQ_LOW       0x00000000U
#define GPIO_SPEED_FREQ_MEDIUM    0x00000001U
#define GPIO_SPEED_FREQ_HIGH      0x00000002U
#define GPIO_SPEED_FREQ_VERY_HIGH 0x00000003U

// Pulls (PUPDR).
#define GPIO_NOPULL   0x00000000U
#define GPIO_PULLUP   0x00000001U
#define GPIO_PULLDOWN 0x00000002U

// Alternate functions of the pins this board uses.
#define GPIO_AF4_I2C1   ((uint8_t)0x04U)
#define GPIO_AF4_I2C2   ((uint8_t)0x04U)
#define GPIO_AF6_SPI3   ((uint8_t)0x06U)
#define GPIO_AF7_USART3 ((uint8_t)0x07U)
#define GPIO_AF9_FDCAN1 ((uint8_t)0x09U)
#define GPIO_AF9_FDCAN2 ((uint8_t)0x09U)

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
// One store to BSRR (set) or BRR (reset); other pins of the port are not touched.
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
// Inverts the masked pins' output bits with one store to BSRR.
void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);

#ifdef __cplusplus
}
#endif

#endif  // STM32G4XX_HAL_GPIO_H
