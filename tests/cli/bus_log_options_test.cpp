// board-sim with bus logs as other tools write them: a malformed line of a candump or Vector
// ASCII log, a time too far from reset and a bus 1 start that is no number are refused before
// the run with exit status 2, naming the file and the line or the option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

TEST(BusLogOptions, MalformedLogsAndStartsAreRefusedWithWhereAndWhy) {
    const support::TempFolder folder("bus_log_options");
    const std::string absolute = folder.write("abs.log",
                                              "(1700000000.000000) can1 610#01 R\n"
                                              "(1700000001.000000) can1 611#02 T\n");
    const std::string asc = folder.write("bus1.asc",
                                         "base hex  timestamps absolute\n"
                                         "   1.500000 1  610  Rx   d 1 AA\n"
                                         "   1.600000 1  610  Rq   d 1 AA\n");
    const std::string error = folder.write("err.log",
                                           "(1.0) can1 20000080#\n"
                                           "(1.1) can1 20000000#\n");
    const struct {
        std::string arguments, says;
    } cases[] = {
        {"--can1-start 1e3x", "--can1-start: '1e3x' is not a time such as 1700000000.25"},
        {"--can1-start=--1", "--can1-start: '--1' is not a time such as"},
        {"--can1-start=1.5min", "--can1-start: '1.5min' is not a time such as"},
        {"--can1-start=1e13", "--can1-start: '1e13' is out of range"},
        {"--can1 " + asc, "bus1.asc:3: direction \"Rq\" is not Rx, Tx or TxRq"},
        {"--can1 " + absolute + " --can1-start 0",
         "abs.log:1: timestamp 1700000000 is out of range"},
        {"--can1 " + error, "err.log:2: error frame \"20000000#\" names no error class"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        const support::SimOutput r = support::run_board_sim(
            folder, "--duration 1s " + c.arguments + " " FIRMWARE_ELF, "timeout 60");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("simulated"), std::string::npos) << r.out;
    }
}

TEST(BusLogOptions, TheSummaryCountsWhatTheLogHeldBesideClassicFrames) {
    const support::TempFolder folder("bus_log_options");
    const std::string log = folder.write("bus1.log",
                                         "(1700000000.000000) can1 100#01 R\n"
                                         "(1700000001.000000) can1 20000080#\n"
                                         "(1700000002.500000) can1 620##0 R\n"
                                         "(1700000002.800000) can1 610#01 T\n");
    const struct {
        std::string start, says;
    } cases[] = {
        {"",
         "bus 1 log: 1 CAN FD frames (played; classic CAN controllers ignore them), 1 error "
         "frames (not played), 0 entries before reset (skipped)"},
        {"--can1-start 1700000001.2",
         "bus 1 log: 1 CAN FD frames (played; classic CAN "
         "controllers ignore them), 0 error frames (not played), 2 "
         "entries before reset (skipped)"},
        // The same start in the notations of --duration: a unit, an exponent.
        {"--can1-start=1700000001200ms", "0 error frames (not played), 2 entries before reset"},
        {"--can1-start=1.7000000012e9", "0 error frames (not played), 2 entries before reset"},
        {"--can1-start=1700000001.2s", "0 error frames (not played), 2 entries before reset"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        const support::SimOutput r = support::run_board_sim(
            folder, "--duration 3s --can1 " + log + " " + c.start + " " FIRMWARE_ELF, "timeout 60");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // The FD frame is on bus 1, and FDCAN1, classic only, does not store it.
        EXPECT_NE(r.out.find("can1 620##0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("1 FD frame, controller classic"), std::string::npos) << r.out;
    }
}

}  // namespace
