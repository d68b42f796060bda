// The device interrupt words of the built image's vector table: the four lines the firmware
// forwards hold their own handlers, every other device word leads to Default_Handler.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "machine/elf_image.h"

namespace {

constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr int kFirstDeviceWord = 16;
constexpr int kWords = 118;

TEST(InterruptEntriesImage, ForwardedLinesHaveTheirHandlersAndAllOthersTheDefault) {
    const sim::ElfImage image = sim::ElfImage::load(FIRMWARE_ELF);
    auto address = [&](const std::string &name) {
        const auto s = image.symbol(name);
        EXPECT_TRUE(s.has_value()) << name;
        return s ? s->address | 1u : 0u;
    };
    const std::map<int, std::string> forwarded = {
        {37, "FDCAN1_IT0_IRQHandler"},
        {38, "FDCAN1_IT1_IRQHandler"},
        {55, "USART3_IRQHandler"},
        {70, "TIM6_DAC_IRQHandler"},
    };
    // Interrupt numbers the device leaves out: 67 to 74 and 85.
    const std::set<int> reserved = {83, 84, 85, 86, 87, 88, 89, 90, 101};
    const std::uint32_t default_handler = address("Default_Handler");

    int defaults = 0;
    for (int word = kFirstDeviceWord; word < kWords; ++word) {
        SCOPED_TRACE(word);
        const auto value = image.word_at(kFlashBase + 4u * static_cast<std::uint32_t>(word));
        ASSERT_TRUE(value.has_value());
        if (reserved.count(word)) {
            EXPECT_EQ(*value, 0u);
        } else if (auto f = forwarded.find(word); f != forwarded.end()) {
            EXPECT_EQ(*value, address(f->second)) << f->second;
            EXPECT_NE(*value, default_handler) << f->second;
        } else {
            EXPECT_EQ(*value, default_handler);
            ++defaults;
        }
    }
    EXPECT_EQ(defaults, 89);
}

}  // namespace
