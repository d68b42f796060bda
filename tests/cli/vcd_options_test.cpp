// board-sim's waveform capture options: a window and a pin list reach the file, and options
// that cannot make a capture are refused with exit status 2 before the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

const std::string kFirmware = FIRMWARE_ELF;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST(VcdOptions, AWindowAndAPinListShapeTheFile) {
    support::TempFolder folder;
    const std::string vcd = folder.file("pins.vcd");
    const support::SimOutput r = support::run_board_sim(
        folder, "--quiet --duration 1.2s --vcd " + vcd +
                    " --vcd-from 1050ms --vcd-until 1.06s --vcd-pins CAN1_ON,PB12 " + kFirmware);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = support::read_file(vcd);
    // Declared: the two pins, CAN1_ON under its port pin and its line name, PB12 under its
    // port pin and the signal it carries.
    std::size_t vars = 0;
    for (std::size_t at = text.find("$var "); at != std::string::npos;
         at = text.find("$var ", at + 1))
        ++vars;
    EXPECT_EQ(vars, 4u) << text.substr(0, 600);
    EXPECT_TRUE(contains(text, " PB12 $end\n")) << text.substr(0, 600);
    EXPECT_TRUE(contains(text, " CAN2_RX $end\n")) << text.substr(0, 600);
    EXPECT_TRUE(contains(text, " PC6 $end\n")) << text.substr(0, 600);
    EXPECT_TRUE(contains(text, " CAN1_ON $end\n")) << text.substr(0, 600);
    // The start values are stamped at the window's start, and the last stamp is its end.
    EXPECT_TRUE(contains(text, "$enddefinitions $end\n#1050000000\n$dumpvars\n"))
        << text.substr(0, 600);
    const std::size_t last = text.rfind("\n#");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(text.substr(last), "\n#1060000000\n");
    // CAN1_ON pulses in the idle loop: the window has its changes.
    EXPECT_GT(text.size() - text.find("$end\n", text.find("$dumpvars")), 1000u);
}

TEST(VcdOptions, OptionsThatCannotMakeACaptureAreRefused) {
    const struct {
        std::string options;
        std::string says;
    } cases[] = {
        {"--vcd-from 2s --vcd-until 1s",
         "--vcd-until: the waveforms would end at 1 s, not after "
         "they start at 2 s"},
        {"--vcd-from 1.5s --vcd-until 1500ms", "not after they start at 1.5 s"},
        {"--vcd-from 6s",
         "--vcd-from: the waveforms would start at 6 s, not before the run ends "
         "at 5 s"},
        {"--duration 2s --vcd-from 2s", "not before the run ends at 2 s"},
        {"--vcd-from soon", "--vcd-from: 'soon' is not a duration"},
        {"--vcd-until -1s", "--vcd-until"},
        {"--vcd-pins CAN1_ON,PH3", "no pin 'PH3' on the board"},
        {"--vcd-pins can1_on", "no pin 'can1_on' on the board"},
        {"--vcd-pins CAN1_ON,,PB12", "--vcd-pins: 'CAN1_ON,,PB12' has an empty pin name"},
        {"--vcd-pins LED_RT,", "'LED_RT,' has an empty pin name"},
        {"--vcd-pins all,PB12", "waveform pins: 'all' stands alone"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        support::TempFolder folder;
        const std::string vcd = folder.file("pins.vcd");
        const support::SimOutput r =
            support::run_board_sim(folder, c.options + " --vcd " + vcd + " " + kFirmware);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(vcd));
    }
}

TEST(VcdOptions, TheCaptureOptionsNeedAWaveformFile) {
    for (const char *option : {"--vcd-from 1s", "--vcd-until 2s", "--vcd-pins LED_RT"}) {
        SCOPED_TRACE(option);
        support::TempFolder folder;
        const support::SimOutput r =
            support::run_board_sim(folder, std::string(option) + " " + kFirmware);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "requires --vcd")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
