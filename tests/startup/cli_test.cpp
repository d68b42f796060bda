// board-sim as a user runs it: exit status, what it says on a firmware fault, durations,
// usage errors, and the waveform file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

// The status is -1 when the command could not be started or did not exit normally, so it matches
// none of the 0, 1 and 2 the tests expect.
struct Output {
    int status;
    std::string out;  // stdout and stderr together
};

Output board_sim(const std::string &args) {
    // The shell splits `args` into words, and 2>&1 sends error text down the same pipe, so one
    // search covers both streams.
    const std::string command = std::string(BOARD_SIM) + " " + args + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    Output result{-1, {}};
    if (!pipe) return result;
    std::array<char, 4096> buf;
    // Reading to the end of the pipe before pclose() waits keeps the program from blocking on a
    // full pipe.
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) result.out.append(buf.data(), n);
    const int raw = pclose(pipe);
    // pclose() returns a wait status, not the exit code; the macros take the code out of it.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

const std::string kFirmware = FIRMWARE_ELF;

TEST(BoardSimCli, MissingCrystalStopsInErrorHandlerOnHsi16AndExitsNonZero) {
    const Output r = board_sim("--quiet --duration 1s --fault hse-missing " + kFirmware);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Error_Handler"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("HSI16, 16 MHz"), std::string::npos) << r.out;
    // The HSE time-out is 100 ms, counted from early in SystemClock_Config.
    std::smatch m;
    // The match stays within one line, so the time caught is the one printed with Error_Handler.
    const std::regex at(R"(Error_Handler[^\n]*\(at ([0-9.]+) ms)");
    ASSERT_TRUE(std::regex_search(r.out, m, at)) << r.out;
    const double ms = std::stod(m[1]);
    // The 6 ms above the time-out leave room for the code that runs before the wait begins and
    // after it ends.
    EXPECT_GT(ms, 100.0);
    EXPECT_LT(ms, 106.0);
}

struct DurationCase {
    const char *argument;
    const char *simulated;
};

TEST(BoardSimCli, DurationsInSecondsMillisecondsAndMicroseconds) {
    // The summary is in seconds with six decimals, enough to show a single microsecond: 10us reads
    // 0.000010.
    const DurationCase cases[] = {{"0.5s", "simulated 0.500000 s"},
                                  {"250ms", "simulated 0.250000 s"},
                                  {"10us", "simulated 0.000010 s"}};
    for (const auto &c : cases) {
        const Output r = board_sim(std::string("--duration ") + c.argument + " " + kFirmware);
        EXPECT_EQ(r.status, 0) << c.argument << ": " << r.out;
        EXPECT_NE(r.out.find(c.simulated), std::string::npos) << c.argument << ": " << r.out;
        EXPECT_NE(r.out.find("real time)"), std::string::npos) << r.out;
    }
}

TEST(BoardSimCli, BadUsageAndMalformedInputExitWithTwo) {
    // A file that exists but is no firmware, as against the missing path in the list: the two are
    // told apart by their messages.
    const std::string readme = std::string(SOURCE_DIR) + "/README.md";
    const struct {
        std::string args;
        std::string says;
    } cases[] = {
        {"--duration 12parsecs " + kFirmware, "12parsecs"},
        {"--fault no-such-fault " + kFirmware, "no-such-fault"},
        {"--no-such-option " + kFirmware, "no-such-option"},
        {"/nonexistent/image.elf", "/nonexistent/image.elf"},
        {readme, "not an ELF file"},
        {"", "firmware"},
    };
    for (const auto &c : cases) {
        const Output r = board_sim(c.args);
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
    }
}

TEST(BoardSimCli, WaveformsHavePinAndBoardScopesAndMatchTheTimeline) {
    const support::TempFolder folder;
    const std::string vcd = folder.file("pins.vcd");
    const Output r = board_sim("--duration 1003ms --vcd-pins all --vcd " + vcd + " " + kFirmware);
    ASSERT_EQ(r.status, 0) << r.out;
    // The timeline line of CAN1_ON's rise, in microseconds of virtual time.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\[\s*([0-9.]+) ms\] PC6 CAN1_ON 1)")))
        << r.out;
    // Milliseconds to the file's nanoseconds, rounded: 1000.123 ms would become 1000123000.
    const auto rise_ns = static_cast<long long>(std::stod(m[1]) * 1e6 + 0.5);

    std::ifstream file(vcd);
    ASSERT_TRUE(file) << vcd;
    std::stringstream text;
    text << file.rdbuf();
    const std::string v = text.str();
    EXPECT_NE(v.find("$timescale 1 ns $end"), std::string::npos);
    // One identifier serves PC6 in scope pins and CAN1_ON in scope board.
    std::smatch pc6, line;
    // [^]*? runs over line ends, which a dot would not, and stops at the first PC6 after the
    // scope's opening.
    ASSERT_TRUE(std::regex_search(
        v, pc6, std::regex(R"(\$scope module pins \$end[^]*?\$var wire 1 (\S+) PC6 \$end)")));
    ASSERT_TRUE(std::regex_search(
        v, line, std::regex(R"(\$scope module board \$end[^]*?\$var wire 1 (\S+) CAN1_ON \$end)")));
    EXPECT_EQ(pc6[1], line[1]);
    // The space before and the $end after make the whole name match, so a search for PA1 would not
    // be met by PA11.
    for (const char *name : {"PC15", "PA0", "PB14", "PG10", "PA4", "PA5", "PA11", "PB10"})
        EXPECT_NE(v.find(std::string(" ") + name + " $end"), std::string::npos) << name;
    for (const char *name : {"LED_RT", "LED_GN", "CAN2_ON", "SYS_RESETN", "MEM_NSS", "BIGMEM_NCS2"})
        EXPECT_NE(v.find(std::string(" ") + name + " $end"), std::string::npos) << name;
    // CAN1_ON's first change to 1 is stamped with the timeline's time.
    const std::string id = pc6[1];
    // Starts at the end of the declarations, so that only what follows them is read as value
    // changes.
    std::istringstream lines(v.substr(v.find("$enddefinitions")));
    std::string l;
    // first_rise stays -1 if no rise is found, and the comparison at the end then fails.
    long long t = -1, first_rise = -1;
    while (std::getline(lines, l)) {
        if (!l.empty() && l[0] == '#') t = std::stoll(l.substr(1));
        // A change line has the value followed by the identifier and belongs to the last # time.
        // Asking for t > 0 passes over a level given at time 0.
        if (l == "1" + id && t > 0) {
            first_rise = t;
            break;
        }
    }
    EXPECT_NEAR(first_rise, rise_ns, 1);

    // By default the routing loop's CAN1_ON is left out, the other pins the run uses are in.
    const Output d = board_sim("--duration 1003ms --vcd " + vcd + " " + kFirmware);
    ASSERT_EQ(d.status, 0) << d.out;
    const std::string by_default = support::read_file(vcd);
    for (const char *name : {"PC6", "CAN1_ON"})
        EXPECT_EQ(by_default.find(std::string(" ") + name + " $end"), std::string::npos) << name;
    for (const char *name : {"PC15", "LED_RT", "PB14", "CAN2_ON", "PA11"})
        EXPECT_NE(by_default.find(std::string(" ") + name + " $end"), std::string::npos) << name;
}

}  // namespace
