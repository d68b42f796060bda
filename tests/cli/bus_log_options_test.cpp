// board-sim with bus logs as other tools write them: a malformed line of a candump or Vector
// ASCII log before its first frame, a time too far from reset and a bus 1 start that is no
// time are refused before the run with exit status 2, naming the file and the line or the
// option; a malformed line further on, read as the log plays, ends the run with the same
// status and message and every output completed; the log's start in
// the duration syntax, its first frame placed at a virtual time, and the summary's line for
// frames that came during the firmware's start-up.
#include <gtest/gtest.h>

#include <filesystem>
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
                                         "   1.600000 1  610  Rq   d 1 AA\n");
    const std::string error = folder.write("err.log",
                                           "(1.0) can1 20000080#\n"
                                           "(1.1) can1 20000000#\n");
    const struct {
        std::string arguments, says;
    } cases[] = {
        {"--can1 " + absolute + " --can1-start=--1",
         "--can1-start: '--1' is not a time such as 1.5s"},
        {"--can1 " + absolute + " --can1-start 1.5 s", "not expected"},
        {"--can1 " + absolute + " --can1-start 1e13", "is out of range"},
        {"--can1 " + absolute + " --can1-start 1s --can1-at 1s", "excludes"},
        {"--can1-at 1s", "--can1-at: places the --can1 log, and there is none"},
        {"--can1 - --can1-at 1s", "not with --can1 -"},
        {"--can1 " + asc, "bus1.asc:2: direction \"Rq\" is not Rx, Tx or TxRq"},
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

// The log is read as it plays: a malformed line after the first frame stops the run where it is
// read (when the frame before it is taken to be sent) with exit status 2 and its file and line;
// one after the run's end is read once the run is over, with the same status. The frames
// played before it are forwarded to the bus 2 log, the waveform file is complete and the
// summary printed.
TEST(BusLogOptions, AMalformedLineFoundAsTheLogPlaysEndsTheRunWithItsOutputsComplete) {
    const support::TempFolder folder("bus_log_options");
    const std::string frames = "(1.100000) can1 610#01\n(1.400000) can1 610#02\n";
    const struct {
        std::string name, content, says, stopped_at;
        bool second_played;  // 610#02, due at 1.4 s, reached bus 2
    } cases[] = {
        {"bad.log", frames + "(1.6) can1 610#0\n", "bad.log:3: bad data byte", "1.400000", false},
        {"long.log", frames + "(1.6) can1 610#" + std::string(5000, '0') + "\n",
         "long.log:3: line of 5015 bytes, longer than the 4096", "1.400000", false},
        {"late.log", frames + "(3.5) can1 610#03\n(3.6) can1 610#0\n", "late.log:4: bad data byte",
         "3.000000", true},
        {"late.asc",
         "base hex  timestamps absolute\n   1.100000 1  610  Rx   d 1 01\n"
         "   1.400000 1  610  Rx   d 1 02\n   3.500000 1  610  Rx   d 1 03\n"
         "   3.600000 1  610  Rq   d 1 AA\n",
         "late.asc:5: direction \"Rq\"", "3.000000", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = folder.write(c.name, c.content);
        const std::string bus2 = folder.file("bus2.log"), vcd = folder.file("pins.vcd"),
                          json = folder.file("summary.json");
        const support::SimOutput r = support::run_board_sim(
            folder,
            "--duration 3s --can2-log " + bus2 + " --vcd " + vcd + " --summary-json " + json +
                " --can1 " + log + " " FIRMWARE_ELF,
            "timeout 60");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("simulated " + c.stopped_at + " s"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("waveforms: " + vcd), std::string::npos) << r.out;
        const std::string forwarded = support::read_file(bus2);
        EXPECT_NE(forwarded.find("can2 610#01"), std::string::npos) << forwarded;
        EXPECT_EQ(forwarded.find("can2 610#02") != std::string::npos, c.second_played) << forwarded;
        // The waveforms go up to the stop: their last time stamp (in ns) is the run's end.
        const std::string waves = support::read_file(vcd);
        const std::string end_stamp =
            std::string("\n#") + (c.stopped_at == "3.000000" ? "3000000000" : "1400000000") + "\n";
        EXPECT_NE(waves.find("$enddefinitions"), std::string::npos);
        EXPECT_NE(waves.rfind(end_stamp), std::string::npos) << waves.substr(waves.size() - 200);
        const std::string summary = support::read_file(json);
        EXPECT_NE(summary.find("\"status\": 2, \"reason\": \"input error\""), std::string::npos)
            << summary;
        for (const std::string &f : {bus2, vcd, json}) std::filesystem::remove(f);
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

// A log with absolute times, as asc2log or a capture of a real bus writes it: by default its
// first frame plays at reset, inside the start-up, which the summary says with the option
// that moves it; placed by its first frame or by the log time of reset, it is routed.
TEST(BusLogOptions, ALogPlacedLaterIsRoutedAndOneInTheStartUpIsToldSo) {
    const support::TempFolder folder("bus_log_options");
    const std::string log = folder.write("abs.log",
                                         "(1798656460.100000) can1 610#0102\n"
                                         "(1798656460.200000) can1 630#4142\n"
                                         "(1798656460.300000) can1 620#A5\n");
    const std::string hint = "came during the firmware's start-up";
    const struct {
        std::string options;
        std::string first_frame;  // the timeline line of the first frame
        bool told;
    } cases[] = {
        {"", "[      0.252000 ms] can1 610#0102", true},
        {"--can1-at 1.5s", "[   1500.252000 ms] can1 610#0102", false},
        {"--can1-at=1200ms", "[   1200.252000 ms] can1 610#0102", false},
        {"--can1-start 1798656458.6s", "[   1500.252000 ms] can1 610#0102", false},
        {"--can1-start=1798656458600ms", "[   1500.252000 ms] can1 610#0102", false},
        // Digits below the picosecond count for nothing, however many there are.
        {"--can1-start=1798656458.600000000000000000000000009s",
         "[   1500.252000 ms] can1 610#0102", false},
        {"--can1-start 1798656459.62", "[    480.252000 ms] can1 610#0102", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        const support::SimOutput r = support::run_board_sim(
            folder, "--duration 2.5s --can1 " + log + " " + c.options + " " FIRMWARE_ELF,
            "timeout 60");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.first_frame), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(hint) != std::string::npos, c.told) << r.out;
        if (c.told) {
            EXPECT_NE(r.out.find("--can1-at 1.5s plays the log's first frame"), std::string::npos)
                << r.out;
        } else {
            // Placed after the start-up, every route runs.
            EXPECT_NE(r.out.find("usart3 TX 41 42"), std::string::npos) << r.out;
        }
    }
    // The same file fed to standard input is on the bus at once, and told so.
    const support::SimOutput piped = support::run_board_sim(
        folder, "--duration 1.5s --can1 - " FIRMWARE_ELF " < " + log, "timeout 60");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("3 frames " + hint), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("a file fed to --can1 - is on the bus at once"), std::string::npos)
        << piped.out;
}

}  // namespace
