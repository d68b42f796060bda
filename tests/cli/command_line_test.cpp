// The command line as a newcomer meets it: a misspelt option is named first, with the option
// meant; --version; --until-idle takes its time after a space as the other options do; flags
// in --help without the parser's defaults; durations in minutes and hours; the emulator's
// figures only with --verbose.
#include <gtest/gtest.h>

#include <string>

#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

const std::string kFirmware = FIRMWARE_ELF;
const std::string kDemo = std::string(SOURCE_DIR) + "/examples/demo.log";

TEST(CommandLine, AMisspeltOptionIsNamedFirstWithTheOptionMeant) {
    const support::TempFolder folder;
    const struct {
        std::string arguments, says;
    } cases[] = {
        {"--durtion 1s", "unknown option '--durtion'; did you mean --duration?"},
        {"--vcd-form=1s --vcd x.vcd", "unknown option '--vcd-form'; did you mean --vcd-from?"},
        {"--gbd 3333", "unknown option '--gbd'; did you mean --gdb?"},
        {"--can1-noack", "unknown option '--can1-noack'; did you mean --can1-no-ack?"},
        {"--until-idel", "unknown option '--until-idel'; did you mean --until-idle?"},
        {"--frobnicate", "unknown option '--frobnicate'; board-sim --help lists the options"},
        // The value of a known option is never taken for an option.
        {"--can1 x.log --durtion 1s", "unknown option '--durtion'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        // The image does not exist: the option is still what is named.
        const support::SimOutput r =
            support::run_board_sim(folder, c.arguments + " " + folder.file("missing.elf"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("board-sim: " + c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("missing.elf"), std::string::npos) << r.err;
    }
}

TEST(CommandLine, VersionHelpAndFlags) {
    const support::TempFolder folder;
    const support::SimOutput version = support::run_board_sim(folder, "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("board-sim 0.1.0: ", 0), 0u) << version.out;
    const support::SimOutput help = support::run_board_sim(folder, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.find("{false}"), std::string::npos) << help.out;
    // The flags that turn something off still do.
    const support::SimOutput no_ack = support::run_board_sim(
        folder, "--duration 1.6s --can1-no-ack --can1 " + kDemo + " " + kFirmware);
    EXPECT_EQ(no_ack.status, 0) << no_ack.err;
    EXPECT_NE(no_ack.out.find("0 frames on the bus"), std::string::npos) << no_ack.out;
}

TEST(CommandLine, UntilIdleTakesItsTimeAfterASpace) {
    const support::TempFolder folder;
    const std::string common = "--can1 " + kDemo + " ";
    const support::SimOutput spaced =
        support::run_board_sim(folder, common + "--until-idle 0.5s " + kFirmware);
    const support::SimOutput joined =
        support::run_board_sim(folder, common + "--until-idle=0.5s " + kFirmware);
    const support::SimOutput bare =
        support::run_board_sim(folder, common + "--until-idle " + kFirmware);
    for (const auto *r : {&spaced, &joined, &bare}) EXPECT_EQ(r->status, 0) << r->err;
    // The demo's last frame ends at 4.005224 s: half a second or the default second after it.
    EXPECT_NE(spaced.out.find("simulated 4.505224 s"), std::string::npos) << spaced.out;
    EXPECT_NE(joined.out.find("simulated 4.505224 s"), std::string::npos) << joined.out;
    EXPECT_NE(bare.out.find("simulated 5.005224 s"), std::string::npos) << bare.out;
}

TEST(CommandLine, DurationsTakeMinutesAndHours) {
    const support::TempFolder folder;
    for (const char *duration : {"0.0005h", "0.03min", "1.8s", "1800ms"}) {
        SCOPED_TRACE(duration);
        const support::SimOutput r =
            support::run_board_sim(folder, std::string("--duration ") + duration + " " + kFirmware);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("simulated 1.800000 s"), std::string::npos) << r.out;
    }
}

TEST(CommandLine, TheEmulatorsFiguresOnlyWithVerbose) {
    const support::TempFolder folder;
    const std::string run = "--duration 1.2s " + kFirmware;
    const support::SimOutput plain = support::run_board_sim(folder, run);
    const support::SimOutput verbose = support::run_board_sim(folder, "--verbose " + run);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(plain.out.find("jumped over"), std::string::npos) << plain.out;
    EXPECT_NE(verbose.out.find("M instructions"), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find("jumped over"), std::string::npos) << verbose.out;
}

}  // namespace
