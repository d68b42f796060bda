// A board taken on from a snapshot does what the board it was taken of does next: for
// snapshots at awkward moments (the start-up wait, a frame half-way through on bus 1, a byte
// half-way on the bridge's bus and on RS232, a wait the fast-forward jumps over, bus 2 error
// passive), the run on from there and the run of a new board restored from the snapshot give
// the same bus 2 log, bridge log, RS232 bytes, waveforms, timeline and summary from then on.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "sim/api.h"
#include "support/board_fixture.h"
#include "support/temp_folder.h"

namespace {

using sim::Picos;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a log whose time (the first number in brackets or on the line) is at or after
// `from`.
std::string lines_from(const std::string &text, Picos from) {
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        const std::size_t digit = line.find_first_of("0123456789");
        if (digit == std::string::npos) continue;
        const double seconds = std::stod(line.substr(digit));
        if (static_cast<Picos>(seconds * 1e12 + 0.5) >= from) out += line + "\n";
    }
    return out;
}

// Where two texts part: empty when they are the same, else the line each has there (the
// texts may be too long for a whole diff).
std::string difference(const std::string &a, const std::string &b) {
    if (a == b) return "";
    std::istringstream ia(a), ib(b);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(ia, la));
        const bool more_b = static_cast<bool>(std::getline(ib, lb));
        if (!more_a || !more_b || la != lb)
            return "line " + std::to_string(line) + ": '" + (more_a ? la : "(end)") +
                   "' against '" + (more_b ? lb : "(end)") + "'";
    }
}

// What a board did from a time on.
struct Outputs {
    std::string bus2_log, bridge_log, rs232, vcd, timeline, summary;
};

// Observers attached at the time the comparison starts.
struct Watch {
    std::ostringstream timeline;
    sim::TimelineWriter writer{timeline, sim::TimelineWriter::Detail::Full};
    sim::RunSummary summary;
    std::uint64_t rs232_before = 0;  // bytes on the RS232 output before the time

    explicit Watch(sim::Board &board) {
        writer.attach(board.trace());
        summary.attach(board.trace());
    }
    std::string counts() const {
        std::ostringstream s;
        summary.print_bus1(s);
        summary.print_outputs(s);
        return s.str();
    }
};

struct Case {
    const char *name;
    // The moment of the snapshot, found in a reference run's trace.
    std::function<Picos(const std::vector<sim::TraceEvent> &, sim::Board &)> at;
};

class SnapshotEquivalence : public ::testing::Test {
  protected:
    // A board writing every output into `folder` under `tag`, with the waveforms from `from`.
    sim::BoardOptions options_for(const support::TempFolder &folder, const std::string &tag,
                                  Picos from) const {
        sim::BoardOptions o = base_;
        o.can2_log = folder.file(tag + "_bus2.log");
        o.onewire_log = folder.file(tag + "_bridge.log");
        o.rs232_out = folder.file(tag + "_rs232.bin");
        o.vcd = folder.file(tag + ".vcd");
        o.vcd_from = from;
        o.vcd_pins = {"PA11", "PA12",    "PB12",    "PB13",   "PA15",  "PB7",
                      "PC10", "CAN1_ON", "CAN2_ON", "LED_RT", "LED_GN"};
        o.keep_events = false;
        return o;
    }

    Outputs outputs(const sim::BoardOptions &o, Watch &watch, Picos from) const {
        Outputs out;
        out.bus2_log = lines_from(slurp(o.can2_log), from);
        out.bridge_log = lines_from(slurp(o.onewire_log), from);
        out.rs232 = slurp(o.rs232_out).substr(watch.rs232_before);
        out.vcd = slurp(o.vcd);
        out.timeline = watch.timeline.str();
        out.summary = watch.counts();
        return out;
    }

    // Runs the table: for each case, the board run on past its snapshot and the new board
    // restored from it, compared from the snapshot's time to `until`.
    void check(const std::vector<Case> &cases, Picos until) {
        sim::BoardOptions reference_options = base_;
        reference_options.keep_events = true;
        sim::Board reference(reference_options);
        reference.trace().fdcan_error_states.subscribe(
            [this](const sim::FdcanErrorStateChanged &e) {
                if (e.controller == "fdcan2" && e.state == sim::CanErrorState::Passive && !passive_)
                    passive_ = e.at;
            });
        ASSERT_TRUE(reference.run_until(until).ok());
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const Picos t = c.at(reference.events(), reference);
            ASSERT_GT(t, 0u) << "the reference run has no such moment";
            support::TempFolder folder(c.name);

            const sim::BoardOptions first_options = options_for(folder, "first", t);
            std::uint64_t rs232_bytes = 0;
            Outputs first, restored;
            sim::Snapshot snapshot;
            {
                sim::Board board(first_options);
                board.trace().serial_chars.subscribe([&](const sim::SerialChar &e) {
                    if (e.direction == sim::SerialDirection::Tx && e.on_line) ++rs232_bytes;
                });
                ASSERT_TRUE(board.run_until(t).ok());
                snapshot = board.snapshot();
                Watch watch(board);
                watch.rs232_before = rs232_bytes;
                ASSERT_TRUE(board.run_until(until).ok());
                board.finish();
                first = outputs(first_options, watch, t);
            }
            const sim::BoardOptions second_options = options_for(folder, "restored", t);
            {
                sim::Board board(snapshot, second_options);
                ASSERT_EQ(board.now(), t);
                Watch watch(board);
                ASSERT_TRUE(board.run_until(until).ok());
                board.finish();
                restored = outputs(second_options, watch, t);
            }
            EXPECT_EQ(difference(first.bus2_log, restored.bus2_log), "") << "bus2_log";
            EXPECT_EQ(difference(first.bridge_log, restored.bridge_log), "") << "bridge_log";
            EXPECT_EQ(difference(first.rs232, restored.rs232), "") << "rs232";
            EXPECT_EQ(difference(first.vcd, restored.vcd), "") << "vcd";
            EXPECT_EQ(difference(first.timeline, restored.timeline), "") << "timeline";
            EXPECT_EQ(difference(first.summary, restored.summary), "") << "summary";
            // Something happened after the snapshot that the comparison could catch.
            EXPECT_NE(first.timeline, "");
        }
    }

    sim::BoardOptions base_ = support::firmware_options();
    std::optional<Picos> passive_;  // when FDCAN2 became error passive in the reference run
};

// The middle of the first event of `kind` from `source` whose text holds `text`, with the
// time before it (`before`) it spans.
Picos first_after(const std::vector<sim::TraceEvent> &events, sim::TraceKind kind,
                  const std::string &source, Picos after) {
    for (const sim::TraceEvent &e : events)
        if (e.kind == kind && e.source == source && e.at > after) return e.at;
    return 0;
}

}  // namespace

TEST_F(SnapshotEquivalence, DemoFromAwkwardMoments) {
    base_.can1_input = std::string(SOURCE_DIR) + "/examples/demo.log";
    base_.faults["can2-bit-error"] = "";
    std::vector<Case> cases = {
        {"start-up wait", [](auto &, auto &) { return sim::ms(1200); }},
        // The 0x610 frame at 1.5 s takes about 0.5 ms on bus 1: half-way through a bit (a
        // change exactly at the snapshot's time is one the waveforms of the board run on
        // show as a change, and those of the restored board as its start level).
        {"mid-frame on bus 1", [](auto &, auto &) { return sim::ms(1500) + sim::us(202); }},
        // The bridge's transaction of the 0x620 route: half-way through its bytes.
        {"mid-byte on the bridge",
         [](const std::vector<sim::TraceEvent> &events, auto &) {
             const Picos end = first_after(events, sim::TraceKind::I2c, "i2c1", sim::ms(2300));
             return end == 0 ? 0 : end - sim::us(45);
         }},
        // The RS232 route of 3.0 s: a character takes 87 us at 115200 baud.
        {"mid-byte on RS232",
         [](const std::vector<sim::TraceEvent> &events, auto &) {
             const Picos end = first_after(events, sim::TraceKind::Uart, "usart3", sim::ms(3000));
             return end == 0 ? 0 : end - sim::us(40);
         }},
        // The 250 ms wait after a route, which the fast-forward jumps over.
        {"inside a jumped-over wait", [](auto &, auto &) { return sim::ms(3100); }},
    };
    check(cases, sim::ms(4300));
}

// Random bus 1 traffic with faults on the bridge and on bus 2, until FDCAN2 is error passive.
TEST_F(SnapshotEquivalence, RandomTrafficWithFaults) {
    support::TempFolder inputs("inputs");
    std::mt19937 random(26);
    std::ostringstream log;
    // Mostly frames for bus 2, each of which FDCAN2 fails to send, 8 more on its TEC.
    const std::uint32_t ids[] = {0x610, 0x610, 0x610, 0x610, 0x610, 0x610, 0x620, 0x630, 0x7FF};
    for (double t = 1.1; t < 8.0; t += std::uniform_real_distribution<>(0.002, 0.3)(random)) {
        char line[64];
        std::snprintf(line, sizeof line, "(%.6f) can1 %03X#", t, ids[random() % 9]);
        log << line;
        for (unsigned n = random() % 9; n > 0; --n) {
            std::snprintf(line, sizeof line, "%02X", static_cast<unsigned>(random() % 256));
            log << line;
        }
        log << '\n';
    }
    base_.can1_input = inputs.write("traffic.log", log.str());
    base_.faults["can2-bit-error"] = "";
    base_.faults["bridge-nack-data"] = "3";
    const std::vector<Case> cases = {
        {"traffic at 2 s", [](auto &, auto &) { return sim::ms(2000) + sim::us(7); }},
        {"bus 2 error passive",
         [this](auto &, auto &) { return passive_ ? *passive_ + sim::us(301) : Picos{0}; }},
    };
    check(cases, sim::ms(8500));
}
