// What a user of the board library does: inject frames, run until idle, read pins by name and
// the counters of the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "board/board_impl.h"
#include "sim/board.h"
#include "chip/stm32g473.h"
#include "can/bit_stream.h"
#include "can/candump.h"
#include "devices/rcc.h"
#include "support/board_fixture.h"

namespace {

using sim::Picos;

// Turns candump text such as 123#AB (identifier, #, data bytes in hex) into a frame. Text that
// does not parse throws with the text and the parser's reason, so a mistyped literal ends the test
// instead of putting some other frame on the bus.
sim::CanFrame frame_of(const std::string &text) {
    std::string error;
    const std::optional<sim::CanFrame> f = sim::parse_candump_frame(text, error);
    if (!f) throw std::invalid_argument(text + ": " + error);
    return *f;
}

struct Seen {
    Picos at;
    std::string text;
};

// Picks the frames of one bus out of the events the board has recorded, in the order of the
// record. Other kinds of event and the other bus are left out, so tests can count and compare
// frames directly.
std::vector<Seen> frames_on(const sim::Board &board, const std::string &bus) {
    std::vector<Seen> out;
    for (const auto &e : board.events())
        if (e.kind == sim::TraceKind::CanFrame && e.source == bus) out.push_back({e.at, e.text});
    return out;
}

TEST(BoardApi, AnInjectedFrameIsRoutedToBusTwoAndTheRunEndsWhenIdle) {
    // This board runs the firmware; the routing from bus 1 to bus 2 checked below is the
    // firmware's work.
    sim::Board board(support::firmware_options());
    const Picos at = sim::ms(1010);
    const Picos quiet = sim::ms(300);
    board.inject("can1", frame_of("610#1122334455667788"), at);
    EXPECT_EQ(board.idle_at(quiet), std::nullopt) << "the injected frame is still to be sent";

    // The second argument is a limit on the run. Idle is reached a little after 1310 ms, well
    // short of 5 s, so the limit does not decide where this run ends.
    const sim::RunResult r = board.run_until_idle(quiet, sim::seconds(5));
    ASSERT_TRUE(r.ok()) << r.message;

    const std::vector<Seen> bus1 = frames_on(board, "can1");
    ASSERT_EQ(bus1.size(), 1u);
    EXPECT_EQ(bus1[0].text, "610#1122334455667788");
    EXPECT_GT(bus1[0].at, at);
    // The event carries a time after the injection, once the frame has crossed the bus. With an
    // 11-bit identifier and 8 data bytes a frame has 108 bits before stuffing, 432 us at 4 us a
    // bit, so 600 us leaves room for stuff bits.
    EXPECT_LT(bus1[0].at, at + sim::us(600));  // one frame at 250 kbit/s
    // Idle: quiet time after the end of the last bus 1 frame.
    EXPECT_EQ(board.idle_at(quiet), bus1[0].at + quiet);
    EXPECT_EQ(board.now(), bus1[0].at + quiet);

    const std::vector<Seen> bus2 = frames_on(board, "can2");
    ASSERT_FALSE(bus2.empty());
    // Just the first frame on bus 2 is compared, so the test still holds if further frames follow
    // it.
    EXPECT_EQ(bus2[0].text, "610#1122334455667788");
    EXPECT_GT(bus2[0].at, bus1[0].at);
}

TEST(BoardApi, InjectedFramesOnBusTwoNeedTheListenersAck) {
    struct Case {
        bool can2_ack;
        std::size_t frames;  // valid frames seen on bus 2
    };
    // A CAN sender needs another node to acknowledge its frame. With no firmware image, the
    // listener switched by can2_ack is what supplies that here, and without it no valid frame is
    // recorded.
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        sim::BoardOptions options;  // no image: only the buses run
        options.can2_ack = c.can2_ack;
        sim::Board board(options);
        board.inject("can2", frame_of("123#AB"), sim::ms(2));
        board.run_until(sim::ms(5));
        const std::vector<Seen> bus2 = frames_on(board, "can2");
        ASSERT_EQ(bus2.size(), c.frames) << "ack " << c.can2_ack;
        if (c.frames) {
            EXPECT_EQ(bus2[0].text, "123#AB");
            EXPECT_GT(bus2[0].at, sim::ms(2));
        }
        EXPECT_TRUE(frames_on(board, "can1").empty());
    }
}

// The bus's one injecting node sends in the order of the frames' times, whatever order they
// were given in, also when one is added while the run is under way; two due at the same time
// go out in the order given, as from one controller's queue, not by identifier.
TEST(BoardApi, InjectedFramesGoOutInTheOrderOfTheirTimes) {
    // At 4 ms just 100 has gone out, and 300 is still waiting for 9 ms. The two frames added then
    // are both due at 6 ms: arbitration by identifier would put 200 first, but 250 was given first
    // and goes first.
    sim::Board board(sim::BoardOptions{});
    board.inject("can2", frame_of("300#03"), sim::ms(9));
    board.inject("can2", frame_of("100#01"), sim::ms(3));
    ASSERT_TRUE(board.run_until(sim::ms(4)).ok());
    board.inject("can2", frame_of("250#04"), sim::ms(6));
    board.inject("can2", frame_of("200#02"), sim::ms(6));
    ASSERT_TRUE(board.run_until(sim::ms(12)).ok());
    std::vector<std::string> texts;
    for (const Seen &s : frames_on(board, "can2")) texts.push_back(s.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"100#01", "250#04", "200#02", "300#03"}));
}

TEST(BoardApi, InjectionRefusesAnUnknownBusOrATimePast) {
    sim::Board board(sim::BoardOptions{});
    // Moves the present to 3 ms. Injecting at 2 ms is then refused as past, while exactly 3 ms is
    // still accepted.
    board.run_until(sim::ms(3));
    const sim::CanFrame f = frame_of("123#01");
    EXPECT_THROW(board.inject("can0", f, sim::ms(4)), std::invalid_argument);
    EXPECT_THROW(board.inject("can3", f, sim::ms(4)), std::invalid_argument);
    EXPECT_THROW(board.inject("can1", f, sim::ms(2)), std::invalid_argument);
    EXPECT_NO_THROW(board.inject("can1", f, sim::ms(3)));
    // The frame accepted just above has not been sent, so there is no idle time to give yet,
    // however short the quiet time.
    EXPECT_EQ(board.idle_at(sim::ms(1)), std::nullopt);
}

// The frame events say which node sent each frame by its number on the bus, so the injected
// frames are told apart even from an outside node that took the injecting node's name.
TEST(BoardApi, FrameEventsNumberTheInjectingNodeApartFromOthers) {
    sim::Board board(sim::BoardOptions{});
    // The injecting node comes into being with the first injected frame. Before that a known bus
    // gives nullopt, whereas an unknown bus throws.
    EXPECT_EQ(board.injector_node("can2"), std::nullopt) << "no injecting node before a frame";
    EXPECT_THROW(board.injector_node("can3"), std::invalid_argument);
    std::vector<std::pair<std::string, int>> seen;
    board.trace().can_frames.subscribe([&](const sim::CanFrameSeen &e) {
        seen.emplace_back(std::string(e.sender), e.sender_node);
    });
    board.inject("can2", frame_of("100#01"), sim::ms(1));
    // The name is chosen to equal that of the injecting node, so the node number is the one thing
    // left to tell the two senders apart.
    const int client = board.add_node("can2", "can2 injector");
    board.send_from(client, frame_of("200#02"), sim::ms(2));
    ASSERT_TRUE(board.run_until(sim::ms(5)).ok());
    const std::optional<int> injector = board.injector_node("can2");
    ASSERT_TRUE(injector.has_value());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, *injector);
    EXPECT_EQ(seen[0].first, seen[1].first) << "both senders have the same name";
    EXPECT_NE(seen[1].second, *injector);
    EXPECT_GE(seen[1].second, 0);
}

TEST(BoardApi, WithNothingOnBusOneTheBoardIsIdleAfterTheQuietTime) {
    sim::Board board(sim::BoardOptions{});
    // With no frame on bus 1 the quiet time is counted from the start of the run, so 7 ms of quiet
    // gives an idle time of 7 ms.
    EXPECT_EQ(board.idle_at(sim::ms(7)), sim::ms(7));
    const sim::RunResult r = board.run_until_idle(sim::ms(7), sim::seconds(1));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(board.now(), sim::ms(7));
    // A limit before the idle time ends the run at the limit.
    sim::Board limited(sim::BoardOptions{});
    limited.run_until_idle(sim::ms(7), sim::ms(4));
    EXPECT_EQ(limited.now(), sim::ms(4));
}

// Drives a pin as the firmware would: port clock on, the pin an output, its latch bit.
void drive(sim::Board &board, sim::Pin pin, bool level) {
    // Changes some bits of a register through the debug port, reading and writing the word as four
    // little-endian bytes. Clearing comes before setting, so a field of several bits can be
    // replaced by naming its whole width in clear_mask.
    auto word = [&](std::uint32_t address, std::uint32_t set_mask, std::uint32_t clear_mask) {
        std::uint8_t b[4];
        ASSERT_TRUE(board.impl().machine().debug_read(address, b, 4));
        std::uint32_t v = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        v = (v & ~clear_mask) | set_mask;
        const std::uint8_t w[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 24)};
        ASSERT_TRUE(board.impl().machine().debug_write(address, w, 4));
    };
    const sim::chip::Instance &port = sim::chip::instance(std::string("GPIO") + pin.port);
    // The clock gate comes first: the port's registers take the writes that follow once its bus
    // clock is on.
    word(sim::chip::instance("RCC").base + port.gate->rcc_offset, 1u << port.gate->bit, 0);
    // MODER has two bits a pin. For PC15 the clear mask is 3 << 30 and the set mask 1 << 30, so
    // the old mode is removed before 01, output, goes in.
    word(port.base + 0x00, 1u << (2 * pin.index), 3u << (2 * pin.index));  // MODER: output
    word(port.base + 0x14, level ? 1u << pin.index : 0, level ? 0 : 1u << pin.index);  // ODR
}

TEST(BoardApi, PinsReadByBoardLineNameAndByPortPin) {
    const struct {
        const char *line;
        const char *port_pin;
        sim::Pin pin;
    } kPins[] = {
        {"LED_RT", "PC15", {'C', 15}},
        {"LED_GN", "PA0", {'A', 0}},
        {"CAN2_ON", "PB14", {'B', 14}},
        {"SYS_RESETN", "PG10", {'G', 10}},
    };
    sim::Board board(sim::BoardOptions{});
    for (const auto &p : kPins) {
        // Going high, low and high again makes the pin change both ways, so a reading stuck at one
        // level cannot pass.
        for (const bool level : {true, false, true}) {
            drive(board, p.pin, level);
            EXPECT_EQ(board.pin(p.line), level) << p.line;
            EXPECT_EQ(board.pin(p.port_pin), level) << p.port_pin;
        }
    }
}

TEST(BoardApi, AnUnknownPinNameIsRefusedNamingIt) {
    sim::Board board(sim::BoardOptions{});
    // Besides unknown names the list has the wrong letter case, an index past 15, a missing index,
    // a leading zero and the empty name. Lookup is exact and does not try to repair a name.
    for (const char *name : {"LED_BLUE", "led_rt", "PD3", "PA16", "PC", "PC015", "P", ""}) {
        try {
            (void)board.pin(name);
            ADD_FAILURE() << "accepted '" << name << "'";
        } catch (const std::invalid_argument &e) {
            // The name must appear between single quotes, so even the empty one leaves a visible
            // '' in the message.
            EXPECT_NE(std::string(e.what()).find("'" + std::string(name) + "'"), std::string::npos)
                << e.what();
        }
    }
}

TEST(BoardApi, CountersOfTheRun) {
    sim::Board board(FIRMWARE_ELF, sim::BoardOptions{});
    ASSERT_NE(board.impl().image(), nullptr);
    EXPECT_EQ(board.impl().image()->path(), FIRMWARE_ELF);
    // Taken before anything has run, so time and instruction count are 0 and the core is still on
    // its reset clock, the 16 MHz internal oscillator.
    const sim::BoardCounters at_reset = board.counters();
    EXPECT_EQ(at_reset.now, 0u);
    EXPECT_EQ(at_reset.instructions, 0u);
    EXPECT_EQ(at_reset.clock_source, "HSI16");
    EXPECT_EQ(at_reset.sysclk_hz, 16'000'000u);

    // By 1100 ms the firmware has switched the system clock to the PLL, which the last checks rely
    // on.
    ASSERT_TRUE(board.run_until(sim::ms(1100)).ok());
    const sim::BoardCounters c = board.counters();
    EXPECT_EQ(c.now, sim::ms(1100));
    EXPECT_GT(c.instructions, 0u);
    EXPECT_EQ(c.instructions, board.impl().machine().instructions());
    EXPECT_EQ(c.skipped_cycles, board.impl().machine().skipped_cycles());
    EXPECT_GT(c.skipped_cycles, 0u) << "the start-up waits are jumped over";
    EXPECT_EQ(c.passes_skipped, board.impl().machine().passes_skipped());
    EXPECT_EQ(c.clock_source, "PLL");
    EXPECT_EQ(c.sysclk_hz, board.impl().chip().rcc().sysclk_hz());
    EXPECT_EQ(c.sysclk_hz, 160'000'000u);
}

}  // namespace
