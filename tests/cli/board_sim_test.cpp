// board-sim as a user drives it: when --until-idle stops, --realtime pacing, images that are
// not for this board, the help text, and the demo run with its timeline, summary and files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

using Output = support::SimOutput;

std::size_t count_lines(const std::string &text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class BoardSim : public ::testing::Test {
  protected:
    std::string file(const std::string &name) { return folder_.file(name); }
    std::string write(const std::string &name, const std::string &content) {
        return folder_.write(name, content);
    }
    // Runs board-sim with `arguments` (the image included).
    Output run(const std::string &arguments) { return support::run_board_sim(folder_, arguments); }
    support::TempFolder folder_;
};

// Where `text` holds, from `from` on, the pattern pieces[0] N pieces[1] N ... pieces[k], each N
// a non-empty run of the characters in `digits` (each piece after the first begins with a
// character that is not among them). The runs found and where the match ends, for the first
// place that matches; nothing when none does.
struct Found {
    std::vector<std::string> runs;
    std::size_t end;
};
std::optional<Found> find_pattern(std::string_view text, const std::vector<std::string> &pieces,
                                  std::string_view digits, std::size_t from = 0) {
    for (std::size_t start = text.find(pieces[0], from); start != std::string_view::npos;
         start = text.find(pieces[0], start + 1)) {
        Found found{{}, start + pieces[0].size()};
        bool matched = true;
        for (std::size_t i = 1; i < pieces.size() && matched; ++i) {
            const std::size_t run_end = text.find_first_not_of(digits, found.end);
            const std::size_t stop = run_end == std::string_view::npos ? text.size() : run_end;
            matched = stop > found.end && text.substr(stop, pieces[i].size()) == pieces[i];
            if (!matched) break;
            found.runs.emplace_back(text.substr(found.end, stop - found.end));
            found.end = stop + pieces[i].size();
        }
        if (matched) return found;
    }
    return std::nullopt;
}

// "simulated 1.700214 s of virtual time in 0.123 s wall time"
double simulated_seconds(const std::string &out, double *wall = nullptr) {
    const auto found =
        find_pattern(out, {"simulated ", " s of virtual time in ", " s wall"}, "0123456789.");
    if (!found) return -1;
    if (wall) *wall = std::stod(found->runs[1]);
    return std::stod(found->runs[0]);
}

// A line of `text` with "error: " and after it "at <time> ms, PC 0x" and eight hex digits.
bool has_fault_error(const std::string &text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t error = line.find("error: ");
        if (error == std::string::npos) continue;
        for (std::size_t from = error + 7;;) {
            const auto found = find_pattern(line, {"at ", " ms, PC 0x"}, "0123456789.", from);
            if (!found) break;
            const std::string_view pc = std::string_view(line).substr(found->end, 8);
            if (pc.size() == 8 && pc.find_first_not_of("0123456789abcdef") == std::string::npos)
                return true;
            from = found->end - std::string_view(" ms, PC 0x").size();
        }
    }
    return false;
}

const std::string kFirmware = FIRMWARE_ELF;

TEST_F(BoardSim, UntilIdleStopsASettleTimeAfterTheLastBus1Frame) {
    const std::string one = write("one.log", "(1.2) can1 611#01\n");
    const std::string two = write("two.log", "(1.1) can1 630#41\n(1.6) can1 620#\n");
    const struct {
        std::string options;
        double from, to;  // where the run ends, in seconds
    } cases[] = {
        {"--until-idle=300ms", 0.3, 0.3},                 // no bus 1 log: from reset
        {"--until-idle", 1.0, 1.0},                       // default 1 s
        {"--until-idle=0.5s --can1 " + one, 1.7, 1.701},  // the frame ends within 1 ms of 1.2 s
        {"--until-idle=0.2s --can1 " + two, 1.8, 1.801},  // the last frame counts, not the first
        {"--until-idle=0.5s --duration 1.5s --can1 " + one, 1.5, 1.5},  // --duration is the limit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        const Output r = run(c.options + " " + kFirmware);
        ASSERT_EQ(r.status, 0) << r.err;
        const double at = simulated_seconds(r.out);
        EXPECT_GE(at, c.from) << r.out;
        EXPECT_LE(at, c.to) << r.out;
    }
    const Output bad = run("--quiet --until-idle=soon " + kFirmware);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("soon"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
}

TEST_F(BoardSim, RealtimeIsNeverFasterThanTheWallClock) {
    double fast_wall = 0, paced_wall = 0;
    // The start-up wait is jumped over, so unpaced this runs far faster than real time.
    const Output fast = run("--duration 400ms " + kFirmware);
    const Output paced = run("--realtime --duration 400ms " + kFirmware);
    ASSERT_EQ(fast.status, 0) << fast.err;
    ASSERT_EQ(paced.status, 0) << paced.err;
    EXPECT_EQ(simulated_seconds(fast.out, &fast_wall), 0.4);
    EXPECT_EQ(simulated_seconds(paced.out, &paced_wall), 0.4);
    EXPECT_GE(paced_wall, 0.4) << paced.out;
}

// A minimal 32-bit ELF executable with one loadable segment of `words` at `load`.
std::string tiny_elf(std::uint16_t machine, std::uint8_t data_order, std::uint32_t entry,
                     std::uint32_t load, std::vector<std::uint32_t> words) {
    std::string f;
    auto u8 = [&](std::uint32_t v) { f.push_back(static_cast<char>(v)); };
    auto u16 = [&](std::uint32_t v) { u8(v & 0xFF), u8(v >> 8 & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    for (std::uint32_t b : {0x7Fu, std::uint32_t{'E'}, std::uint32_t{'L'}, std::uint32_t{'F'}})
        u8(b);
    u8(1), u8(data_order), u8(1);
    while (f.size() < 16) u8(0);
    u16(2), u16(machine), u32(1), u32(entry), u32(52), u32(0), u32(0x05000400);
    u16(52), u16(32), u16(1), u16(40), u16(0), u16(0);
    const auto size = static_cast<std::uint32_t>(4 * words.size());
    u32(1), u32(84), u32(load), u32(load), u32(size), u32(size), u32(5), u32(4);
    for (std::uint32_t w : words) u32(w);
    return f;
}

TEST_F(BoardSim, ImagesNotForThisBoardAreRefusedWithExitTwo) {
    constexpr std::uint16_t kArm = 40, kX86 = 3;
    constexpr std::uint8_t kLittle = 1, kBig = 2;
    const struct {
        const char *name;
        std::string content;
        const char *says;
    } cases[] = {
        {"text", "not an image\n", "not an ELF file"},
        {"big-endian", tiny_elf(kArm, kBig, 0x08000009, 0x08000000, {0x20020000, 0x08000009}),
         "not little-endian"},
        {"x86", tiny_elf(kX86, kLittle, 0x08000009, 0x08000000, {0x20020000, 0x08000009}),
         "not an Arm image"},
        {"sram-only", tiny_elf(kArm, kLittle, 0x20000009, 0x20000000, {0x20020000, 0x20000009}),
         "no loadable segment in flash"},
        {"no-vectors", tiny_elf(kArm, kLittle, 0x08000101, 0x08000100, {0x20020000, 0x08000101}),
         "no vector table"},
        {"stack-in-flash",
         tiny_elf(kArm, kLittle, 0x08000009, 0x08000000, {0x08001000, 0x08000009}),
         "stack pointer 0x08001000"},
        {"reset-outside", tiny_elf(kArm, kLittle, 0x08000009, 0x08000000, {0x20020000, 0x00000101}),
         "reset vector 0x00000101 points outside flash"},
        {"reset-arm-state",
         tiny_elf(kArm, kLittle, 0x08000009, 0x08000000, {0x20020000, 0x08000008}),
         "not a Thumb address"},
        {"entry-outside", tiny_elf(kArm, kLittle, 0x00000101, 0x08000000, {0x20020000, 0x08000009}),
         "entry point 0x00000101"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(std::string(c.name) + ".elf", c.content);
        const Output r = run("--quiet --duration 1ms " + path);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    const Output host = run("--quiet --duration 1ms /bin/sh");
    EXPECT_EQ(host.status, 2);
    EXPECT_NE(host.err.find("not a 32-bit ELF"), std::string::npos) << host.err;
}

TEST_F(BoardSim, FaultValuesThatAreNoNumberAreRefusedWithExitTwo) {
    const struct {
        const char *fault, *says;
    } cases[] = {
        {"bus-busy=abc", "fault bus-busy: expected a duration in milliseconds, got 'abc'"},
        {"bus-busy=-5", "got '-5'"},  // would wrap round to an endless busy bus
        {"bus-busy", "got ''"},       // a busy bus needs its duration
        {"bridge-absent=2x", "fault bridge-absent: expected a number of transactions, got '2x'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        const Output r =
            run(std::string("--quiet --duration 1ms --fault ") + c.fault + " " + kFirmware);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(BoardSim, FaultsExitWithOneNamingTimeAndPc) {
    // Vectors fine, but the reset handler is erased flash: the core cannot run it.
    const std::string erased =
        write("erased.elf", tiny_elf(40, 1, 0x08000009, 0x08000000, {0x20020000, 0x08000009}));
    for (const std::string &args :
         {"--fault hse-missing --duration 1s " + kFirmware, "--duration 10ms " + erased}) {
        SCOPED_TRACE(args);
        const Output r = run("--quiet " + args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has_fault_error(r.err)) << r.err;
    }
}

TEST_F(BoardSim, HelpGivesAnExampleForEveryOption) {
    const Output r = run("--help");
    ASSERT_EQ(r.status, 0);
    // Each option's entry: its line and the indented continuation lines under it.
    std::vector<std::string> entries;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  -", 0) == 0)
            entries.push_back(line);
        else if (!entries.empty() && line.rfind("        ", 0) == 0)
            entries.back() += line;
    }
    for (const char *option :
         {"--duration",        "--until-idle",   "--realtime", "--seed",        "--can1 ",
          "--can1-no-ack",     "--can2-no-ack",  "--can2-log", "--onewire-log", "--rs232-out",
          "--rs232-in",        "--vcd",          "--quiet",    "--trace",       "--pins",
          "--no-fast-forward", "--timing",       "--gdb",      "--fault",       "--can1-at",
          "--verbose",         "--summary-json", "--version",  "firmware"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    std::size_t checked = 0;
    for (const auto &entry : entries) {
        if (entry.find("--help") != std::string::npos) continue;
        ++checked;
        EXPECT_NE(entry.find("e.g. "), std::string::npos) << entry;
    }
    EXPECT_GE(checked, 18u);
}

TEST_F(BoardSim, DemoRunShowsEveryRouteAndItsSummaryMatchesTheFiles) {
    const std::string bus2 = file("bus2.log"), bridge = file("bridge.log"),
                      rs232 = file("rs232.bin"), vcd = file("pins.vcd");
    const Output r = run("--until-idle=1.5s --can1 " + std::string(SOURCE_DIR) +
                         "/examples/demo.log --can2-log " + bus2 + " --onewire-log " + bridge +
                         " --rs232-out " + rs232 + " --vcd " + vcd + " " + kFirmware);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &t = r.out;
    // One line per thing a user cares about, not per pin toggle.
    EXPECT_LT(count_lines(t), 120u) << t.substr(0, 3000);
    for (const char *shown :
         {"can1 610#1122334455667788", "can2 610#1122334455667788",
          "i2c1 START 30 ACK A5 ACK A1 ACK STOP", "i2c1 START 30 ACK A5 ACK B2 ACK STOP",
          "usart3 TX 48 65 6C 6C 6F \"Hello\"", "can1 611#DEADBEEF", "PC15 LED_RT 1",
          "PA0 LED_GN 1", "PC6 CAN1_ON pulsed"})
        EXPECT_NE(t.find(shown), std::string::npos) << shown;
    EXPECT_EQ(t.find("OneWire_SCL"), std::string::npos);
    // The burst of six 0x630 frames: one taken, three wait, two lost; ten frames on bus 1, the
    // eight stored in FIFO 0 are received.
    EXPECT_NE(t.find("bus 1: 8 frames received, 2 lost to a full FIFO 0, 0 seen, not stored (10 "
                     "frames on the bus)"),
              std::string::npos)
        << t;
    EXPECT_NE(
        t.find("0x630 to the RS232 port             5 received,      2 lost,      0 not stored"),
        std::string::npos)
        << t;
    const auto outputs = find_pattern(
        t, {"outputs: ", " frames on bus 2, ", " 1-Wire bridge transactions, ", " RS232 bytes"},
        "0123456789");
    ASSERT_TRUE(outputs) << t;
    const std::vector<std::string> &m = outputs->runs;
    EXPECT_EQ(std::stoul(m[0]), count_lines(support::read_file(bus2)));
    EXPECT_EQ(std::stoul(m[1]), count_lines(support::read_file(bridge)));
    EXPECT_EQ(std::stoul(m[2]), support::read_file(rs232).size());
    EXPECT_GE(std::stoul(m[0]), 2u);
    EXPECT_EQ(std::stoul(m[1]), 2u);
    for (const std::string &path : {bus2, bridge, rs232, vcd})
        EXPECT_NE(t.find(": " + path + "\n"), std::string::npos) << path;
    // Stops 1.5 s after the last frame of the log (4.005 s).
    const double at = simulated_seconds(t);
    EXPECT_GE(at, 5.505);
    EXPECT_LE(at, 5.506);
}

}  // namespace
