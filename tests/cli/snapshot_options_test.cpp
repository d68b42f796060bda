// board-sim --snapshot-at writes the whole board during a run and --from-snapshot starts a run
// from it: the run on from the snapshot writes what the first run wrote from that time on, a
// bus 1 log given with the snapshot plays its later frames, and a file that is not a snapshot
// of this image as it was written is refused with exit status 2 and a message naming it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

const std::string kFirmware = FIRMWARE_ELF;
const std::string kDemo = std::string(SOURCE_DIR) + "/examples/demo.log";

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The lines of a log stamped at or after `from` seconds (the first number of each line).
std::string lines_from(const std::string &text, double from) {
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        const std::size_t digit = line.find_first_of("0123456789");
        if (digit != std::string::npos && std::stod(line.substr(digit)) >= from) out += line + "\n";
    }
    return out;
}

std::vector<char> bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string &path, const std::vector<char> &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

class SnapshotOptions : public ::testing::Test {
  protected:
    std::string file(const std::string &name) const { return folder_.file(name); }
    support::SimOutput run(const std::string &arguments, const std::string &image = kFirmware) {
        return support::run_board_sim(folder_, arguments + " " + image, "timeout 120");
    }
    // The bus 2 log, bridge log and RS232 bytes of a run with `arguments`, named by `tag`.
    struct Outputs {
        std::string bus2, bridge, rs232;
    };
    Outputs run_with_outputs(const std::string &arguments, const std::string &tag) {
        const std::string bus2 = file(tag + ".can2"), bridge = file(tag + ".1w"),
                          rs232 = file(tag + ".rs232");
        const support::SimOutput r = run("--quiet " + arguments + " --can2-log " + bus2 +
                                         " --onewire-log " + bridge + " --rs232-out " + rs232);
        EXPECT_EQ(r.status, 0) << r.err;
        return {support::read_file(bus2), support::read_file(bridge), support::read_file(rs232)};
    }

    support::TempFolder folder_;
};

TEST_F(SnapshotOptions, ARunFromASnapshotWritesWhatTheRunThatTookItWroteFromThen) {
    // Snapshots in the start-up wait and half-way through the demo's traffic, given out of
    // order; the run goes on after each.
    const Outputs whole =
        run_with_outputs("--can1 " + kDemo + " --duration 5s --snapshot-at 2.4s " +
                             file("traffic.snap") + " --snapshot-at 0.8s " + file("startup.snap"),
                         "whole");
    ASSERT_FALSE(whole.bus2.empty());
    ASSERT_FALSE(whole.rs232.empty());
    for (const auto &[snapshot, at] :
         {std::pair{std::string("startup.snap"), 0.8}, {std::string("traffic.snap"), 2.4}}) {
        SCOPED_TRACE(snapshot);
        const Outputs from =
            run_with_outputs("--duration 5s --from-snapshot " + file(snapshot), snapshot);
        EXPECT_EQ(from.bus2, lines_from(whole.bus2, at));
        EXPECT_EQ(from.bridge, lines_from(whole.bridge, at));
        // Every RS232 byte of the demo is sent after 3 s.
        EXPECT_EQ(from.rs232, whole.rs232);
    }
    // The summary counts what this run did: from the snapshot's time to the end.
    const support::SimOutput loud = run("--duration 5s --from-snapshot " + file("traffic.snap"));
    EXPECT_EQ(loud.status, 0) << loud.err;
    EXPECT_TRUE(contains(loud.out, "simulated 2.600000 s of virtual time")) << loud.out;
}

TEST_F(SnapshotOptions, ABus1LogGivenWithTheSnapshotPlaysItsFramesFromTheSnapshotsTimeOn) {
    // A board booted without traffic, then the demo's frames (all after 1.5 s) from the
    // snapshot at 1.2 s on: what the demo does from reset, from 1.2 s on.
    const support::SimOutput booted =
        run("--quiet --duration 1.2s --snapshot-at 1.2s " + file("booted.snap"));
    ASSERT_EQ(booted.status, 0) << booted.err;
    const Outputs demo = run_with_outputs("--can1 " + kDemo + " --duration 5s", "demo");
    const Outputs from = run_with_outputs(
        "--can1 " + kDemo + " --duration 5s --from-snapshot " + file("booted.snap"), "from");
    ASSERT_FALSE(demo.bus2.empty());
    EXPECT_EQ(from.bus2, demo.bus2);
    EXPECT_EQ(from.bridge, demo.bridge);
    EXPECT_EQ(from.rs232, demo.rs232);
}

TEST_F(SnapshotOptions, ASnapshotThatCannotBeUsedIsRefusedNamingTheFile) {
    const std::string good = file("good.snap");
    ASSERT_EQ(run("--quiet --duration 1.1s --snapshot-at 1.1s " + good).status, 0);
    const std::vector<char> bytes = bytes_of(good);
    ASSERT_GT(bytes.size(), 1000u);
    // Another image: the firmware with one byte more at its end, an image that runs as well.
    const std::string other_image = file("other.elf");
    std::vector<char> elf = bytes_of(kFirmware);
    elf.push_back(0);
    write_bytes(other_image, elf);
    const std::string other = file("other.snap");
    ASSERT_EQ(run("--quiet --duration 1.1s --snapshot-at 1.1s " + other, other_image).status, 0);

    struct Bad {
        const char *name;
        std::function<std::string()> make;  // the file to start from
        const char *says;
    };
    const auto spoilt = [&](const char *name, const std::function<void(std::vector<char> &)> &f) {
        std::vector<char> b = bytes;
        f(b);
        const std::string path = file(name);
        write_bytes(path, b);
        return path;
    };
    const Bad cases[] = {
        {"of another image", [&] { return other; }, "a snapshot of another image"},
        {"damaged", [&] { return spoilt("damaged.snap", [](auto &b) { b[b.size() / 2] ^= 4; }); },
         "damaged: the state does not match its SHA-256"},
        {"truncated",
         [&] { return spoilt("truncated.snap", [](auto &b) { b.resize(b.size() / 3); }); },
         "cut short"},
        {"of a later format", [&] { return spoilt("later.snap", [](auto &b) { b[8] = 9; }); },
         "snapshot format 9, newer than the format 2"},
        {"not a snapshot", [&] { return folder_.write("text.snap", "(1.0) can1 123#\n"); },
         "not a board snapshot"},
        {"missing", [&] { return file("missing.snap"); }, "cannot be read"},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        const support::SimOutput r = run("--duration 2s --from-snapshot " + path);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "board-sim: " + path + ": ")) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(contains(r.out, "simulated")) << r.out;
    }
}

TEST_F(SnapshotOptions, OptionsASnapshotRunCannotHonourAreRefused) {
    const std::string snap = file("booted.snap");
    ASSERT_EQ(run("--quiet --duration 1.1s --snapshot-at 1.1s " + snap).status, 0);
    struct Refusal {
        std::string arguments;
        const char *says;
        int status;
    };
    const Refusal cases[] = {
        {"--from-snapshot " + snap + " --fault bridge-absent", "--fault: not with --from-snapshot",
         2},
        {"--from-snapshot " + snap + " --seed 7", "--seed: not with --from-snapshot", 2},
        {"--from-snapshot " + snap + " --can2-no-ack", "--can2-no-ack: not with --from-snapshot",
         2},
        {"--from-snapshot " + snap + " --duration 1s", "not before the run ends at 1.000000 s", 2},
        {"--from-snapshot " + snap + " --duration 2s --snapshot-at 1s " + file("early.snap"),
         "1.000000 s is before the run starts at 1.100000 s", 2},
        {"--duration 1s --snapshot-at 2s " + file("late.snap"),
         "--snapshot-at: a snapshot at 2 s, after the run ends at 1 s", 2},
        {"--duration 1s --snapshot-at 0.2s " + file("a.snap") + " --snapshot-at 0.5s " +
             file("a.snap"),
         "two snapshots into one file", 2},
        {"--gdb 0 --duration 1s --snapshot-at 0.5s " + file("gdb.snap"),
         "--snapshot-at cannot be used with --gdb", 2},
        {"--snapshot-at 0.5s", "--snapshot-at", 2},
        // Written where no folder is: the run stops there, naming the file and the reason.
        {"--duration 1s --snapshot-at 0.5s " + file("no/such/folder.snap"),
         "cannot be written (creating", 1},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.arguments);
        const support::SimOutput r = run("--quiet " + c.arguments);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(file("early.snap")));
    EXPECT_FALSE(std::filesystem::exists(file("late.snap")));
    EXPECT_FALSE(std::filesystem::exists(file("a.snap")));
    // A bus 1 log read from a pipe cannot be read again from a saved place: refused before the
    // run, saying why.
    const support::SimOutput piped =
        support::run_board_sim(folder_,
                               "--quiet --duration 1s --snapshot-at 0.5s " + file("piped.snap") +
                                   " --can1 /dev/stdin " + kFirmware,
                               "cat " + kDemo + " |");
    EXPECT_EQ(piped.status, 2) << piped.err;
    EXPECT_TRUE(contains(piped.err,
                         "--snapshot-at: no snapshot of a board whose bus 1 log "
                         "/dev/stdin is not a regular file (a FIFO or a pipe)"))
        << piped.err;
    EXPECT_FALSE(std::filesystem::exists(file("piped.snap")));
}

}  // namespace
