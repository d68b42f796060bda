// board-sim --quiet prints nothing but errors: no timeline, no summary and no output-file
// lines on stdout, nothing on stderr unless something went wrong; the output files are the
// same as those of a run without it.
#include <gtest/gtest.h>

#include <string>

#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

using Output = support::SimOutput;

const std::string kFirmware = FIRMWARE_ELF;
// Three frames, all on can1. The first test looks for "bus 1: 3 frames received" in the summary,
// so a frame added or removed here has to be matched there.
const char *const kRoutes = "(1.01) can1 610#1122\n(1.30) can1 620#A1\n(1.60) can1 630#48690D\n";

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST(QuietRun, WritesTheSameFilesAsALoudRunAndPrintsNothing) {
    support::TempFolder folder;
    const std::string bus1 = folder.write("bus1.log", kRoutes);
    const auto outputs = [&](const std::string &run) {
        return " --can2-log " + folder.file(run + "-bus2.log") + " --onewire-log " +
               folder.file(run + "-bridge.log") + " --rs232-out " +
               folder.file(run + "-rs232.bin") + " --vcd " + folder.file(run + "-pins.vcd");
    };
    const std::string common = "--duration 2s --can1 " + bus1;
    const Output quiet =
        support::run_board_sim(folder, "--quiet " + common + outputs("quiet") + " " + kFirmware);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    const Output loud =
        support::run_board_sim(folder, "--verbose " + common + outputs("loud") + " " + kFirmware);
    ASSERT_EQ(loud.status, 0) << loud.err;
    // What quiet leaves out: the summary, the output-file lines and the wall-time lines (with
    // the emulator's figures, which --verbose adds).
    for (const std::string &shown :
         {std::string("bus 1: 3 frames received"), ": " + folder.file("loud-bus2.log") + "\n",
          ": " + folder.file("loud-pins.vcd") + "\n", std::string("simulated 2.000000 s"),
          std::string("executed ")})
        EXPECT_TRUE(contains(loud.out, shown)) << shown << " missing in: " << loud.out;
    for (const char *name : {"bus2.log", "bridge.log", "rs232.bin", "pins.vcd"}) {
        SCOPED_TRACE(name);
        const std::string q = support::read_file(folder.file(std::string("quiet-") + name));
        const std::string l = support::read_file(folder.file(std::string("loud-") + name));
        EXPECT_FALSE(q.empty());
        EXPECT_TRUE(q == l) << "the quiet run wrote another " << name;
    }
}

TEST(QuietRun, ErrorsStillGoToStandardError) {
    support::TempFolder folder;
    // Status 1 is for a run that ends in an error, status 2 for arguments or files that are
    // refused. `says` is matched as a part of stderr, so the bad value or the file name is enough.
    const struct {
        std::string arguments;
        int status;
        const char *says;
    } cases[] = {
        {"--fault hse-missing --duration 1s " + kFirmware, 1, "Error_Handler"},
        {"--duration 12parsecs " + kFirmware, 2, "12parsecs"},
        {"--duration 1ms " + folder.file("absent.elf"), 2, "absent.elf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        const Output r = support::run_board_sim(folder, "--quiet " + c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
}

}  // namespace
