// The CAN options of the board-sim command as a user gives them: the bus 1 log, the bus 2 log,
// the acknowledging listeners, the FDCAN clock fault, and malformed input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

using Outcome = support::SimOutput;

// GoogleTest builds a new fixture for every TEST_F, so each test has its own folder_ object, and
// the files it names belong to that test alone.
class CanCli : public ::testing::Test {
  protected:
    std::string file(const std::string &name) { return folder_.file(name); }
    std::string write(const std::string &name, const std::string &content) {
        return folder_.write(name, content);
    }
    // The firmware path goes last, after the options, so callers pass options only.
    Outcome run(const std::string &arguments) {
        return support::run_board_sim(folder_, arguments + " " + FIRMWARE_ELF);
    }
    support::TempFolder folder_;
};

TEST_F(CanCli, ForwardedFramesGoToTheBus2Log) {
    const std::string in = write("in.log", "# bus 1\n(1.01) can1 610#0A0B0C\n");
    struct Case {
        const char *options;
        std::size_t lines;  // in the bus 2 log after 1.3 s: the route at 1.01 s and its repeat
    };
    // A missing acknowledgement on either bus is enough to leave the bus 2 log without a line.
    for (const Case c : {Case{"", 2}, Case{"--can2-no-ack", 0}, Case{"--can1-no-ack", 0}}) {
        SCOPED_TRACE(c.options);
        // All three cases reuse this path, so the cases expecting 0 also need the run to replace
        // the two lines left by the first.
        const std::string log = file("bus2.log");
        const Outcome r =
            run("--quiet --duration 1.3s --can1 " + in + " --can2-log " + log + " " + c.options);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string text = support::read_file(log);
        std::size_t lines = 0;
        std::istringstream s(text);
        for (std::string line; std::getline(s, line);) {
            ++lines;
            // The 12 characters are the bracket, ten digits of seconds and the point. Six fraction
            // digits, a bracket and a space fill columns 12 to 19, so the frame text starts at 20;
            // the fraction is not compared. A line shorter than 20 characters makes substr throw.
            EXPECT_EQ(line.substr(0, 12), "(0000000001.");
            EXPECT_EQ(line.substr(20), "can2 610#0A0B0C");
        }
        EXPECT_EQ(lines, c.lines) << text;
    }
}

TEST_F(CanCli, TimelineShowsFramesOfBothBusesAndMissingAcks) {
    const std::string in = write("in.log", "(1.01) can1 610#01\n");
    const Outcome r = run("--trace --duration 1.1s --can2-no-ack --can1 " + in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("can1 610#01"), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find("no ACK for 610#01 from fdcan2"), std::string::npos);
}

TEST_F(CanCli, BadInputStopsBeforeTheRunWithFileAndLine) {
    struct Case {
        const char *content;
        const char *message;
    };
    const Case cases[] = {
        {"(1.0) can1 610#01\n(1.1) can1 610#0\n", ":2: bad data byte"},
        {"(1.0) can1 61#01\n", ":1: identifier"},
        {"can1 610#01\n", ":1: expected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        const std::string in = write("bad.log", c.content);
        const Outcome r = run("--quiet --can1 " + in);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(in + c.message), std::string::npos) << r.err;
    }
    // The name is only formed here; nothing writes the file.
    const Outcome missing = run("--quiet --can1 " + file("absent.log"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

TEST_F(CanCli, FdcanClockFaultEndsTheRunInErrorHandler) {
    const Outcome r = run("--quiet --duration 100ms --fault fdcan-clock-fail");
    // Status 1 marks a run that started and failed, unlike the 2 for rejected input.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error_Handler"), std::string::npos) << r.err;
}

}  // namespace
