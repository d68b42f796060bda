// The gateway application: brings the board up in a fixed order, holds CAN1_ON and CAN2_ON high
// for one second, then routes the frames of bus 1 for ever.
#include "main.h"

#include "fdcan.h"
#include "gpio.h"
#include "i2c.h"
#include "rng.h"
#include "spi.h"
#include "tim.h"
#include "usart.h"

extern "C" {
uint8_t Buffer[8];
int DLC;
}

int main(void) {
    // 1. Platform: priority grouping, 1 ms tick, HAL_MspInit.
    HAL_Init();
    // 2. 160 MHz from the PLL on the 16 MHz crystal.
    SystemClock_Config();
    // 3. Board lines; the LEDs and both CAN lines start low.
    MX_GPIO_Init();
    // 4. FDCAN1
    MX_FDCAN1_Init();
    // 5. I2C1
    MX_I2C1_Init();
    // 6. TIM6
    MX_TIM6_Init();
    // 7. I2C2
    MX_I2C2_Init();
    // 8. SPI3
    MX_SPI3_Init();
    // 9. USART3
    MX_USART3_UART_Init();
    // 10. RNG
    MX_RNG_Init();
    // 11. FDCAN2
    MX_FDCAN2_Init();
    // 12. FDCAN1 filters
    FDCAN1FilterConfig();
    // 13. FDCAN2 filters
    FDCAN2FilterConfig();
    // 14. FDCAN2 transmit header defaults
    FDCAN2TxHeaderConfig();
    // 15. FDCAN1 notification: new message in RX FIFO 0
    HAL_FDCAN_ActivateNotification(&hfdcan1, FDCAN_IT_RX_FIFO0_NEW_MESSAGE, 0);
    // 16. FDCAN2 notification: new message in RX FIFO 1
    HAL_FDCAN_ActivateNotification(&hfdcan2, FDCAN_IT_RX_FIFO1_NEW_MESSAGE, 0);

    // 17., 18. Both CAN lines high for the start wait.
    HAL_GPIO_WritePin(CAN1_ON_GPIO_Port, CAN1_ON_Pin, GPIO_PIN_SET);
    HAL_GPIO_WritePin(CAN2_ON_GPIO_Port, CAN2_ON_Pin, GPIO_PIN_SET);
    // 19. One second.
    HAL_Delay(1000);

    // Routing loop.
    for (;;) {
        // 1. Start both controllers (refused without effect once they run).
        HAL_FDCAN_Start(&hfdcan1);
        HAL_FDCAN_Start(&hfdcan2);
        // 2. Intake read into Buffer.
        FDCanChooseSize(Buffer);
        // 3. DLC from the header of the frame read last.
        DLC = static_cast<int>(RxHeader.DataLength);
        // 4. Length-sorted read.
        FDCAN1_Rx(DLC);

        // Bytes of the frame that Buffer holds: a classic frame carries at most 8, whatever
        // its DLC code says.
        constexpr int kBufferBytes = static_cast<int>(sizeof(Buffer));
        const int bytes = DLC < kBufferBytes ? DLC : kBufferBytes;

        // 5. CAN route.
        if (RxHeader.Identifier == CAN) {
            TxHeader.Identifier = CAN;
            HAL_GPIO_WritePin(LED_GN_GPIO_Port, LED_GN_Pin, GPIO_PIN_RESET);
            HAL_GPIO_WritePin(LED_RT_GPIO_Port, LED_RT_Pin, GPIO_PIN_SET);
            FDCAN2_Tx(DLC);
        }
        // 6. ONEWIRE route.
        if (RxHeader.Identifier == ONEWIRE) {
            for (int i = 0; i < bytes; i++) {
                HAL_GPIO_WritePin(LED_GN_GPIO_Port, LED_GN_Pin, GPIO_PIN_RESET);
                HAL_GPIO_TogglePin(LED_RT_GPIO_Port, LED_RT_Pin);
                I2C_Tx(DeviceWrite, ONEWWB, &Buffer[i]);
            }
        }
        // 7. RS232 route.
        if (RxHeader.Identifier == RS232) {
            HAL_GPIO_WritePin(LED_RT_GPIO_Port, LED_RT_Pin, GPIO_PIN_RESET);
            HAL_GPIO_WritePin(LED_GN_GPIO_Port, LED_GN_Pin, GPIO_PIN_SET);
            RS232_Tx(Buffer, bytes);
        }
    }
}

extern "C" {

// Regulator in range 1 boost; HSE, HSI48 and the PLL (16 MHz / 1 x 20 / 2 = 160 MHz) on; system
// clock from the PLL with all buses undivided and four flash wait states.
void SystemClock_Config(void) {
    RCC_OscInitTypeDef RCC_OscInitStruct = {};
    RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

    HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1_BOOST);

    RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_HSI48;
    RCC_OscInitStruct.HSEState = RCC_HSE_ON;
    RCC_OscInitStruct.HSI48State = RCC_HSI48_ON;
    RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
    RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    RCC_OscInitStruct.PLL.PLLM = RCC_PLLM_DIV1;
    RCC_OscInitStruct.PLL.PLLN = 20;
    RCC_OscInitStruct.PLL.PLLP = RCC_PLLP_DIV2;
    RCC_OscInitStruct.PLL.PLLQ = RCC_PLLQ_DIV2;
    RCC_OscInitStruct.PLL.PLLR = RCC_PLLR_DIV2;
    if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
        Error_Handler();
    }

    RCC_ClkInitStruct.ClockType =
        RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
    RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
    RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
    RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV1;
    RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_4) != HAL_OK) {
        Error_Handler();
    }
}

// Interrupts off and nothing more: the board stays as it is until it is reset.
void Error_Handler(void) {
    __disable_irq();
    for (;;) {
    }
}

}  // extern "C"
