// External nodes: a candump log played onto a bus, a log written of a bus, and the board's
// CAN side built from the run options.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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

TEST(CanBusNetwork, MalformedInputNamesFileAndLine) {
    TempFile input("network_bad", "(0.1) can1 610#01\n(0.2) can1 610#0Z\n");
    modeltest::TestMachine m{kCanPins};
    sim::BoardOptions options;
    options.can1_input = input.path;
    try {
        Controllers fdcans(m);
        sim::CanBusNetwork network(m, fdcans.fdcan1, fdcans.fdcan2, setup_of(options));
        FAIL() << "accepted";
    } catch (const sim::CandumpError &e) {
        EXPECT_EQ(e.line(), 2u);
        EXPECT_NE(std::string(e.what()).find(input.path + ":2:"), std::string::npos);
    }
}

}  // namespace
