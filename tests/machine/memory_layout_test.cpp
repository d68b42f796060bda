// The chip's memories as data: the machine serves the device memories its layout lists on the
// peripheral path, to the firmware, the models and the debugger alike, and nothing else there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chip/stm32g473.h"
#include "machine/elf_image.h"
#include "machine/emulator.h"
#include "machine/firmware_profile.h"
#include "support/board_fixture.h"

namespace {

constexpr std::uint32_t kScenario = 0x2001E000;
constexpr std::uint32_t kTestMemory = 0x50000000;  // what the watchdogs image's scenario 1 reads

struct Observed {
    std::uint32_t address;
    bool write;
    std::uint32_t value;
};

// The image stores what it read in gated_read and then reaches scenario_done, where a breakpoint
// ends the run. The same image runs with and without the extra memory, so the layout alone decides
// the outcome.
TEST(MemoryLayout, TheFirmwareReachesADeviceMemoryOnlyWhenTheLayoutListsIt) {
    const sim::ElfImage image = sim::ElfImage::load(support::test_image("watchdogs"));
    const auto done = image.symbol("scenario_done");
    const auto result = image.symbol("gated_read");
    ASSERT_TRUE(done && result);
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        sim::MemoryLayout layout = sim::stm32g473::memory_layout();
        if (listed) layout.device_memories.push_back({"test memory", kTestMemory, 0x100});
        sim::Emulator emulator(layout);
        emulator.load(image, sim::FirmwareProfile::from_image(image));
        emulator.write_word(kScenario, 1);
        if (listed) emulator.write_word(kTestMemory, 0xCAFEF00Du);  // as a model would
        std::vector<Observed> seen;
        // Registered after the host's own write to the test memory, so that write cannot be among
        // the accesses counted below.
        emulator.observe_peripherals(
            [&](std::uint32_t address, unsigned, bool write, std::uint32_t value) {
                seen.push_back({address, write, value});
            });
        emulator.add_breakpoint(done->address);
        const sim::RunResult r = emulator.run_until(sim::ms(1));
        if (!listed) {
            EXPECT_EQ(r.kind, sim::StopKind::Error);
            // The run must end at the read itself, so gated_read holds no result to check and the
            // rest of the turn is skipped.
            EXPECT_NE(r.message.find("unmodelled read of 4 bytes at 0x50000000"), std::string::npos)
                << r.message;
            continue;
        }
        ASSERT_EQ(r.kind, sim::StopKind::Breakpoint) << r.message;
        std::uint32_t read = 0;
        ASSERT_TRUE(emulator.read_memory(result->address, &read, 4));
        EXPECT_EQ(read, 0xCAFEF00Du);
        // One entry means that the firmware's read was reported once, and that its store to
        // gated_read was not reported as a peripheral access.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].address, kTestMemory);
        EXPECT_FALSE(seen[0].write);
        EXPECT_EQ(seen[0].value, 0xCAFEF00Du);
    }
}

TEST(MemoryLayout, TheCanMessageRamIsReachedByModelsAndTheDebuggerToItsLastWord) {
    const sim::MemoryLayout layout = sim::stm32g473::memory_layout();
    ASSERT_EQ(layout.device_memories.size(), 1u);
    const sim::DeviceMemory ram = layout.device_memories[0];
    EXPECT_EQ(ram.base, 0x4000A400u);
    // Three blocks of 0x350 bytes make 0x9F0, so the memory ends just before 0x4000ADF0.
    EXPECT_EQ(ram.size, 3u * 0x350u);
    sim::Emulator emulator(layout);
    // The first word, the first word of the second block (0x4000A750) and the last word
    // (0x4000ADEC).
    for (const std::uint32_t address : {ram.base, ram.base + 0x350, ram.base + ram.size - 4}) {
        SCOPED_TRACE(address);
        // Starts as 1 so that the zero expected below must come from the read.
        std::uint32_t word = 1;
        ASSERT_TRUE(emulator.read_memory(address, &word, 4));
        EXPECT_EQ(word, 0u) << "device memory starts zeroed";
        emulator.write_word(address, 0x11223344u);
        EXPECT_EQ(emulator.read_word(address), 0x11223344u);
        std::uint8_t bytes[4] = {};
        ASSERT_TRUE(emulator.debug_read(address, bytes, 4));
        // Words are little-endian: 0x11223344 has 0x44 at its lowest address. In the other
        // direction the bytes A1 B2 C3 D4 read back as 0xD4C3B2A1.
        EXPECT_EQ(bytes[0], 0x44);
        EXPECT_EQ(bytes[3], 0x11);
        const std::uint8_t written[4] = {0xA1, 0xB2, 0xC3, 0xD4};
        ASSERT_TRUE(emulator.debug_write(address, written, 4));
        EXPECT_EQ(emulator.read_word(address), 0xD4C3B2A1u);
    }
    // Checked before the accesses past the end, so that the failure expected later cannot stem
    // from the valid ones.
    EXPECT_FALSE(emulator.failed());
    // Past its end nothing answers.
    std::uint32_t word = 0;
    EXPECT_FALSE(emulator.read_memory(ram.base + ram.size, &word, 4));
    std::uint8_t byte = 0;
    EXPECT_FALSE(emulator.debug_read(ram.base + ram.size, &byte, 1));
    // Four bytes from 0x4000ADEE: two lie inside the memory and two past its end, so a start
    // address within the range is not enough for the write to be accepted.
    emulator.write_word(ram.base + ram.size - 2, 0);
    ASSERT_TRUE(emulator.failed());
    EXPECT_NE(emulator.failure().message.find("model write of plain memory at 0x4000adee"),
              std::string::npos)
        << emulator.failure().message;
}

}  // namespace
