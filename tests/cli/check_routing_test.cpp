// board-sim --check-routing: the routing rules over a run from reset, each one broken printed,
// status 3; the LEDs after the last route judged only once the board has had the time to
// route every frame.
#include <gtest/gtest.h>

#include <string>

#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

TEST(CheckRouting, PrintsEachRuleBrokenAndEndsWithStatusThree) {
    const std::string gateway = FIRMWARE_ELF;
    const std::string planted = std::string(FIRMWARE_DIR) + "/planted_route_fault.elf";
    // The second and third cases share log and options and differ only in the image, so status 3
    // there comes from the firmware and not from the input.
    const struct {
        const char *what;
        std::string image;
        // nullptr plays the demo log in place of a written one.
        const char *log;
        // With the last frame at 1.5 s, --until-idle=10s runs to about 11.5 s, while --duration 2s
        // leaves only about 0.5 s after it, too short for the LED rule.
        const char *options;
        int status;
        const char *printed;  // on standard error; nullptr: nothing
    } cases[] = {
        {"the demo on the gateway", gateway, nullptr, "--until-idle=10s", 0, nullptr},
        {"an extended 0x620 frame on the gateway", gateway,
         "(1.2) can1 630#41\n(1.5) can1 00000620#C33C\n", "--until-idle=10s", 0, nullptr},
        {"the same on the image with extended 0x620 frames sent to RS232", planted,
         "(1.2) can1 630#41\n(1.5) can1 00000620#C33C\n", "--until-idle=10s", 3,
         "board-sim: routing: RS232: byte 3 (C3) does not continue the stored frames' "
         "payloads\nboard-sim: routing: LEDs: red dark, green lit after the 0x620 route\n"},
        {"the same stopped before the board has had its time: the LEDs not judged", planted,
         "(1.2) can1 630#41\n(1.5) can1 00000620#C33C\n", "--duration 2s", 3,
         "board-sim: routing: RS232: byte 3 (C3) does not continue the stored frames' "
         "payloads\n"},
        {"the bridge absent on the gateway: its failed writes excused", gateway,
         "(1.2) can1 620#0102\n", "--until-idle=10s --fault bridge-absent", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder per case keeps one run's bus1.log and captured output from reaching the
        // next.
        support::TempFolder folder;
        const std::string log = c.log ? folder.write("bus1.log", c.log)
                                      : std::string(SOURCE_DIR) + "/examples/demo.log";
        const support::SimOutput out =
            support::run_board_sim(folder, std::string("--quiet --check-routing ") + c.options +
                                               " --can1 " + log + " " + c.image);
        EXPECT_EQ(out.status, c.status) << out.err;
        // The whole text is compared, not searched: an extra rule line fails the case, which is
        // how the 2 s run proves the LEDs were not judged. The nullptr becomes "" first, since a
        // std::string cannot be compared with a null pointer.
        EXPECT_EQ(out.err, c.printed ? c.printed : "");
    }
}

}  // namespace
