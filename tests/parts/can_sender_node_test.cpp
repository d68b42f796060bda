// External nodes: a candump log played onto a bus, a log written of a bus, and the board's
// CAN side built from the run options.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "can/can_test_node.h"
#include "board/board_assembly.h"
#include "can/candump.h"
#include "parts/can_sender_node.h"
#include "can/candump_writer.h"
#include "devices/fdcan.h"
#include "support/model_machine.h"
#include "support/temp_folder.h"

namespace {

using cantest::frame;
using cantest::ScriptNode;
using sim::CandumpEntry;
using sim::Picos;

// Pins unconfigured by a test are in the CAN alternate function, so the controllers are on their
// buses.
const sim::chip::Instance &kFdcan1 = sim::chip::instance("fdcan1");
const sim::chip::Instance &kFdcan2 = sim::chip::instance("fdcan2");
const sim::PinConfig kCanPins = modeltest::alternate_push_pull(kFdcan1.signal("rx").af);

// The CAN side set up from run options as the board does it.
sim::CanSetup setup_of(const sim::BoardOptions &options) {
    return sim::CanSetup::of(options, sim::FaultPlan::parse(options.faults));
}

CandumpEntry at(Picos t, const sim::CanFrame &f) {
    return CandumpEntry{t, "can1", f, 0};
}

// A log file in a folder of its own, removed with the folder.
class TempFile {
  public:
    explicit TempFile(const std::string &tag, const std::string &content = "")
        : folder(tag), path(folder.file(tag + ".log")) {
        if (!content.empty()) folder.write(tag + ".log", content);
    }
    std::string read() const {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    const support::TempFolder folder;
    const std::string path;
};

TEST(CanSenderNode, SendsEachFrameAtItsTimeOrWhenTheBusIsFree) {
    modeltest::TestMachine m{kCanPins};
    sim::CanBus bus(m, "can1", 250'000);
    std::vector<sim::CanBusRecord> seen;
    bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });
    ScriptNode listener(bus, "listener");
    sim::CanSenderNode player(m, bus,
                              {at(sim::ms(10), frame(0x610, {1, 2, 3, 4, 5, 6, 7, 8})),
                               at(sim::ms(10), frame(0x611, {})),  // same time: queued
                               at(sim::ms(10) + sim::us(100), frame(0x001, {})),  // bus busy
                               at(sim::ms(20), frame(0x612, {9}))},
                              "bus1.log");
    EXPECT_EQ(player.remaining(), 4u);
    m.run_until(sim::ms(30));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].start, sim::ms(10));
    EXPECT_EQ(seen[0].frame.id, 0x610u);
    // The player sends its frames in log order, one at a time, each as soon as the bus is
    // idle again: a low identifier does not overtake frames queued before it.
    EXPECT_EQ(seen[1].frame.id, 0x611u);
    EXPECT_EQ(seen[1].start, seen[0].end + bus.bits(3));
    EXPECT_EQ(seen[2].frame.id, 0x001u);
    EXPECT_EQ(seen[2].start, seen[1].end + bus.bits(3));
    EXPECT_EQ(seen[3].start, sim::ms(20));
    EXPECT_EQ(seen[3].sender, "bus1.log");
    EXPECT_EQ(player.sent(), 4u);
    EXPECT_EQ(player.remaining(), 0u);
    EXPECT_EQ(listener.got.size(), 4u);
}

TEST(CanSenderNode, LosesArbitrationLikeARealNodeAndTriesAgain) {
    modeltest::TestMachine m{kCanPins};
    sim::CanBus bus(m, "can1", 250'000);
    std::vector<sim::CanBusRecord> seen;
    bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });
    ScriptNode other(bus, "other");
    sim::CanSenderNode player(m, bus, {at(sim::ms(1), frame(0x700, {1}))}, "bus1.log");
    m.schedule(
        sim::ms(1), [&] { other.send(frame(0x100, {2})); }, "other");
    m.run_until(sim::ms(5));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].sender, "other");
    EXPECT_EQ(seen[1].sender, "bus1.log");
    EXPECT_EQ(player.sent(), 1u);
}

TEST(CanSenderNode, FrameWithoutAckIsTriedOnceAndTheLogGoesOn) {
    modeltest::TestMachine m{kCanPins};
    sim::CanBus bus(m, "can1", 250'000);
    std::vector<sim::CanBusRecord> seen;
    bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });
    sim::CanSenderNode player(
        m, bus, {at(sim::ms(1), frame(0x610, {1})), at(sim::ms(2), frame(0x611, {2}))}, "bus1.log");
    m.run_until(sim::ms(5));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].acknowledged);
    EXPECT_EQ(seen[1].start, sim::ms(2));
    EXPECT_EQ(player.failed(), 2u);
    EXPECT_EQ(player.sent(), 0u);
}

// A log read as it plays: the node holds the frame it sends and the next one, and the reader its
// buffer and a line, however long the log, even where the log's frames come faster than the bus
// carries them; and the bus sees what the same frames held in memory give.
TEST(CanSenderNode, HoldsTheSameWhateverTheLengthOfTheLogItReadsAsItPlays) {
    struct Played {
        std::size_t held = 0, bytes = 0, lines_ahead = 0;
        std::uint64_t sent = 0;
        std::vector<std::pair<Picos, std::uint32_t>> frames;  // start and identifier
    };
    // Two frames a millisecond, and every second a burst of 40 at one time that the bus takes
    // some 10 ms to carry; a comment every tenth line.
    const auto write_log = [](const std::string &path, std::size_t lines) {
        std::ofstream out(path);
        for (std::size_t i = 0; i < lines; ++i) {
            const std::size_t us = i % 2000 < 40 ? i / 2000 * 1'000'000 : i * 500;
            char line[64];
            std::snprintf(line, sizeof line, "(%zu.%06zu) can1 %03zX#%02zX\n%s", us / 1'000'000,
                          us % 1'000'000, 0x600 + i % 16, i & 0xFF, i % 10 == 0 ? "# note\n" : "");
            out << line;
        }
    };
    const auto play = [](const std::string &path, bool streamed) {
        modeltest::TestMachine m{kCanPins};
        sim::CanBus bus(m, "can1", 250'000);
        Played played;
        ScriptNode listener(bus, "listener");
        // The line of each frame in the file.
        std::vector<std::size_t> lines;
        for (const CandumpEntry &e : sim::read_candump_file(path)) lines.push_back(e.line);
        std::unique_ptr<sim::CanSenderNode> player =
            streamed
                ? std::make_unique<sim::CanSenderNode>(m, bus, sim::open_can_log(path), path)
                : std::make_unique<sim::CanSenderNode>(m, bus, sim::read_candump_file(path), path);
        bus.on_frame([&](const sim::CanBusRecord &r) {
            played.frames.emplace_back(r.start, r.frame.id);
            played.held = std::max(played.held, player->held());
            if (const sim::CanLogReader *reader = player->source()) {
                played.bytes = std::max(played.bytes, reader->held_bytes());
                played.lines_ahead = std::max(
                    played.lines_ahead, reader->lines_read() - lines.at(played.frames.size() - 1));
            }
        });
        while (player->remaining() != 0 && m.failures.empty()) m.run_until(m.now() + sim::ms(10));
        EXPECT_TRUE(m.failures.empty());
        played.sent = player->sent();
        return played;
    };
    const support::TempFolder folder("streamed");
    const std::string short_log = folder.file("short.log"), long_log = folder.file("long.log");
    write_log(short_log, 2'000);
    write_log(long_log, 20'000);
    const Played in_memory = play(short_log, false), short_run = play(short_log, true),
                 long_run = play(long_log, true);
    EXPECT_EQ(short_run.sent, 2'000u);
    EXPECT_EQ(long_run.sent, 20'000u);
    EXPECT_EQ(short_run.frames, in_memory.frames);
    // The whole log in memory holds the burst; read as it plays, two frames at most.
    EXPECT_GE(in_memory.held, 30u);
    EXPECT_LE(long_run.held, 2u);
    EXPECT_EQ(long_run.held, short_run.held);
    EXPECT_EQ(long_run.bytes, short_run.bytes);
    // Lines read beyond the frame just sent: those up to the next one or two frames.
    EXPECT_EQ(long_run.lines_ahead, short_run.lines_ahead);
    EXPECT_LE(long_run.lines_ahead, 4u);
}

TEST(CandumpWriter, WritesEveryValidFrameAtItsEndOfFrame) {
    modeltest::TestMachine m{kCanPins};
    sim::CanBus bus(m, "can2", 500'000);
    TempFile out("writer");
    auto writer = std::make_unique<sim::CandumpWriter>(bus.trace(), bus.name(), out.path, "can2");
    ScriptNode sender(bus, "sender");
    ScriptNode listener(bus, "listener");
    m.run_until(sim::ms(1));
    sender.send(frame(0x610, {0xAA, 0xBB}));
    m.run_until(sim::ms(2));
    listener.set_acks(false);
    sender.send(frame(0x611, {}));  // not acknowledged: not in the log
    m.run_until(sim::ms(3));
    ASSERT_EQ(listener.got.size(), 1u);
    const std::string expected =
        sim::candump_line(listener.got[0].end, "can2", frame(0x610, {0xAA, 0xBB})) + "\n";
    EXPECT_EQ(out.read(), expected);
    EXPECT_EQ(writer->lines(), 1u);
}

// The board's two controllers on the test machine, as the chip builds them.
struct Controllers {
    explicit Controllers(modeltest::TestMachine &m, bool kernel_clock_fails = false)
        : fdcan1(add(m, kFdcan1, kernel_clock_fails)),
          fdcan2(add(m, kFdcan2, kernel_clock_fails)) {}
    sim::Fdcan &add(modeltest::TestMachine &m, const sim::chip::Instance &row, bool fails) {
        return static_cast<sim::Fdcan &>(
            m.add(std::make_unique<sim::Fdcan>(m, row, shared, fails)));
    }
    sim::FdcanShared shared;
    sim::Fdcan &fdcan1;
    sim::Fdcan &fdcan2;
};

TEST(CanBusNetwork, BuildsTheBoardsBusesFromTheOptions) {
    TempFile input("network_in", "# bus 1\n(0.001) can1 610#01\n");
    TempFile log("network_log");
    struct Case {
        bool can1_ack, can2_ack;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        modeltest::TestMachine m{kCanPins};
        sim::BoardOptions options;
        options.can1_input = input.path;
        options.can2_log = log.path;
        options.can1_ack = c.can1_ack;
        options.can2_ack = c.can2_ack;
        Controllers fdcans(m);
        sim::CanBusNetwork network(m, fdcans.fdcan1, fdcans.fdcan2, setup_of(options));
        EXPECT_EQ(network.bus1().bitrate(), 250'000u);
        EXPECT_EQ(network.bus2().bitrate(), 500'000u);
        EXPECT_EQ(network.fdcan1().bus(), &network.bus1());
        EXPECT_EQ(network.fdcan2().bus(), &network.bus2());
        EXPECT_EQ(network.fdcan1().base(), 0x40006400u);
        EXPECT_EQ(network.fdcan2().base(), 0x40006800u);
        EXPECT_EQ(network.listener1() != nullptr, c.can1_ack);
        EXPECT_EQ(network.listener2() != nullptr, c.can2_ack);
        ASSERT_NE(network.player(), nullptr);
        m.run_until(sim::ms(2));
        EXPECT_EQ(network.player()->sent(), c.can1_ack ? 1u : 0u);
        EXPECT_EQ(network.player()->failed(), c.can1_ack ? 0u : 1u);
    }
}

TEST(CanBusNetwork, BitRatesAndFaultsComeFromTheOptions) {
    modeltest::TestMachine m{kCanPins};
    sim::BoardOptions options;
    options.can1_bitrate = 125'000;
    options.can2_bitrate = 1'000'000;
    options.faults["fdcan-clock-fail"] = "";
    options.faults["can2-stuck-dominant"] = "";
    Controllers fdcans(m, true);  // the kernel clock fault is the chip's
    sim::CanBusNetwork network(m, fdcans.fdcan1, fdcans.fdcan2, setup_of(options));
    EXPECT_FALSE(network.bus1().held_dominant());
    EXPECT_TRUE(network.bus2().held_dominant());
    EXPECT_EQ(network.bus1().bitrate(), 125'000u);
    EXPECT_EQ(network.bus2().bitrate(), 1'000'000u);
    EXPECT_EQ(network.player(), nullptr);
    EXPECT_EQ(network.fdcan1().kernel_hz(), 0u);
    EXPECT_EQ(network.fdcan2().kernel_hz(), 0u);
}

// A malformed line before the first frame refuses the log when the network is built; one after
// it is read when the frame before is taken to be sent, and stops the run there.
TEST(CanBusNetwork, MalformedInputNamesFileAndLine) {
    const struct {
        const char *content;
        bool refused_at_once;
    } cases[] = {
        {"# a comment\n(0.2) can1 610#0Z\n", true},
        {"(0.1) can1 610#01\n(0.2) can1 610#0Z\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        TempFile input("network_bad", c.content);
        const std::string where = input.path + ":2: bad data byte";
        modeltest::TestMachine m{kCanPins};
        sim::BoardOptions options;
        options.can1_input = input.path;
        try {
            Controllers fdcans(m);
            sim::CanBusNetwork network(m, fdcans.fdcan1, fdcans.fdcan2, setup_of(options));
            EXPECT_FALSE(c.refused_at_once) << "accepted";
            m.run_until(sim::ms(99));
            EXPECT_TRUE(m.failures.empty());
            m.run_until(sim::ms(100));
            ASSERT_EQ(m.failures.size(), 1u);
            EXPECT_EQ(m.failures[0].find(where), 0u) << m.failures[0];
            ASSERT_TRUE(network.player()->input_error());
            EXPECT_EQ(network.player()->input_error()->find(where), 0u);
            EXPECT_EQ(network.player()->remaining(), 1u);  // 610#01, ready
        } catch (const sim::CandumpError &e) {
            EXPECT_TRUE(c.refused_at_once) << e.what();
            EXPECT_EQ(e.line(), 2u);
            EXPECT_NE(std::string(e.what()).find(where), std::string::npos);
        }
    }
}

}  // namespace
