// The gateway application: brings the board up in a fixed order, holds CAN1_ON and CAN2_ON high
// for one second, then routes the frames of bus 1 for ever.
#include "main.h"

#include "gpio.h"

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
    // 5. I2C1
    // 6. TIM6
    // 7. I2C2
    // 8. SPI3
    // 9. USART3
    // 10. RNG
    // 11. FDCAN2
    // 12. FDCAN1 filters
    // 13. FDCAN2 filters
    // 14. FDCAN2 transmit header defaults
    // 15. FDCAN1 notification: new message in RX FIFO 0
    // 16. FDCAN2 notification: new message in RX FIFO 1

    // 17., 18. Both CAN lines high for the start wait.
    HAL_GPIO_WritePin(CAN1_ON_GPIO_Port, CAN1_ON_Pin, GPIO_PIN_SET);
    HAL_GPIO_WritePin(CAN2_ON_GPIO_Port, CAN2_ON_Pin, GPIO_PIN_SET);
    // 19. One second.
    HAL_Delay(1000);

    // Routing loop.
    for (;;) {
        // 1. Start both controllers (refused without effect once they run).
        // 2. Intake read into Buffer.
        // 3. DLC from the header of the frame read last.
        // 4. Length-sorted read.
        // 5. CAN route.
        // 6. ONEWIRE route.
        // 7. RS232 route.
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
