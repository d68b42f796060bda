// The waveform file's capture window and pin selection on the real image: a capture holds the
// levels at its start and exactly the changes of the whole run's file that fall inside it, for
// the pins asked for; a pin first used late in the run is declared all the same; captures that
// cannot be made are refused before the file is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "sim/board.h"
#include "devices/board_pins.h"
#include "can/candump.h"
#include "sinks/vcd_writer.h"
#include "support/board_fixture.h"
#include "support/temp_folder.h"

namespace {

using sim::Picos;

// A VCD identifier held in place (the writer's have one or two characters), so that the
// hundreds of thousands of changes of a run stay small in memory.
struct ShortId {
    std::array<char, 4> text{};
    ShortId(const std::string &id) {
        EXPECT_LE(id.size(), 3u) << id;
        std::copy_n(id.begin(), std::min<std::size_t>(id.size(), 3), text.begin());
    }
    operator std::string() const { return std::string(text.data()); }
    bool operator==(const ShortId &) const = default;
};

// A VCD file as the writer lays it out: declarations, the start values under one stamp,
// then the changes.
struct Vcd {
    std::map<std::string, std::string> ids;  // declared name ("PC6", "CAN1_ON") -> identifier
    std::optional<std::uint64_t> start_ns;   // stamp of $dumpvars
    std::map<std::string, char> start;       // identifier -> its value there
    struct Change {
        std::uint64_t ns;
        ShortId id;
        char value;
        bool operator==(const Change &) const = default;
    };
    std::vector<Change> changes;
    std::uint64_t last_ns = 0;  // the last stamp
};

Vcd read(const std::string &path) {
    Vcd v;
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::string line;
    bool dumping = false, body = false;
    std::uint64_t now = 0;
    while (std::getline(in, line)) {
        if (line.rfind("$var wire 1 ", 0) == 0) {
            const std::size_t id_end = line.find(' ', 12);
            const std::string id = line.substr(12, id_end - 12);
            const std::string name =
                line.substr(id_end + 1, line.find(' ', id_end + 1) - id_end - 1);
            EXPECT_TRUE(v.ids.emplace(name, id).second) << "declared twice: " << name;
        } else if (line == "$dumpvars") {
            EXPECT_FALSE(v.start_ns.has_value()) << path << ": a second $dumpvars";
            v.start_ns = now;
            dumping = true;
        } else if (line == "$end" && dumping) {
            dumping = false;
            body = true;
        } else if (!line.empty() && line[0] == '#') {
            const std::uint64_t ns = std::stoull(line.substr(1));
            EXPECT_TRUE(ns > now || (ns == 0 && now == 0)) << path << ": stamp " << line;
            now = v.last_ns = ns;
        } else if (!line.empty() && (line[0] == '0' || line[0] == '1')) {
            if (dumping)
                v.start[line.substr(1)] = line[0];
            else if (body)
                v.changes.push_back({now, line.substr(1), line[0]});
            else
                ADD_FAILURE() << path << ": a value before $dumpvars: " << line;
        }
    }
    return v;
}

sim::CanFrame frame_of(const std::string &text) {
    std::string error;
    const std::optional<sim::CanFrame> f = sim::parse_candump_frame(text, error);
    if (!f) throw std::invalid_argument(text + ": " + error);
    return *f;
}

// Runs the image to `end` with a 0x610 frame on bus 1 at 1.1 s (so that both buses and
// CAN2_ON move too, next to the idle loop's CAN1_ON pulses), writing the waveforms to `path`.
void run_board(const std::string &path, const sim::VcdCapture &capture, Picos end) {
    sim::BoardOptions options = support::firmware_options();
    options.keep_events = false;
    options.vcd = path;
    options.vcd_from = capture.from;
    options.vcd_until = capture.until;
    options.vcd_pins = capture.pins;
    sim::Board board(options);
    board.inject("can1", frame_of("610#1122334455667788"), sim::ms(1100));
    const sim::RunResult r = board.run_until(end);
    ASSERT_TRUE(r.ok()) << r.message;
    board.finish();
}

class VcdWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new support::TempFolder;
        run_board(folder_->file("whole.vcd"), {0, std::nullopt, {"all"}}, kEnd);
        whole_ = new Vcd(read(folder_->file("whole.vcd")));
    }
    static void TearDownTestSuite() {
        delete whole_;
        delete folder_;
    }
    static constexpr Picos kEnd = sim::ms(1150);
    static support::TempFolder *folder_;
    static Vcd *whole_;
};
support::TempFolder *VcdWindow::folder_ = nullptr;
Vcd *VcdWindow::whole_ = nullptr;

TEST_F(VcdWindow, TheWholeRunIsTheReference) {
    // What the other cases compare with: every pin the run uses, from reset, dense changes.
    const Vcd &w = *whole_;
    ASSERT_EQ(w.start_ns, 0u);
    EXPECT_EQ(w.last_ns, kEnd / sim::kPicosPerNs);
    for (const char *name : {"PC6", "CAN1_ON", "PB12", "PB14", "CAN2_ON", "PA11", "LED_RT"})
        EXPECT_TRUE(w.ids.count(name)) << name;
    EXPECT_GT(w.changes.size(), 100000u);
}

TEST_F(VcdWindow, AWindowHoldsTheLevelsAtItsStartAndOnlyTheChangesInsideIt) {
    struct Case {
        std::string name;
        Picos from;
        std::optional<Picos> until;
        std::vector<std::string> pins;   // names as given
        std::vector<std::string> shown;  // what the header then declares (empty: as the whole)
    };
    std::vector<Case> cases = {
        {"from and until", sim::ms(1050), sim::ms(1120), {}, {}},
        {"from only", sim::ms(1099), std::nullopt, {}, {}},
        {"until only", 0, sim::ms(1003), {}, {}},
        {"every pin", sim::ms(1050), sim::ms(1120), {"all"}, {}},
        {"pins by line and by port pin",
         sim::ms(1090),
         sim::ms(1130),
         {"CAN1_ON", "PB12", "LED_RT"},
         {"PB12", "PC6", "CAN1_ON", "PC15", "LED_RT", "CAN2_RX"}},
        {"pins over the whole run",
         0,
         std::nullopt,
         {"PA11", "CAN2_ON"},
         {"PA11", "PB14", "CAN2_ON", "CAN1_RX"}},
        {"pins by signal name", sim::ms(1090), sim::ms(1130), {"RS232_TX"}, {"PB10", "RS232_TX"}},
    };
    // From one change of the whole run to the next: the first is in the window, not in its
    // start values, and the second is not in it at all.
    const std::vector<Vcd::Change> &all = whole_->changes;
    ASSERT_GT(all.size(), 2u);
    const std::size_t k = all.size() / 2;
    std::size_t next = k;
    while (next < all.size() && all[next].ns == all[k].ns) ++next;
    ASSERT_LT(next, all.size());
    cases.push_back(
        {"from one change to the next", sim::ns(all[k].ns), sim::ns(all[next].ns), {}, {}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder_->file("window.vcd");
        run_board(path, {c.from, c.until, c.pins}, kEnd);
        const Vcd v = read(path);
        const Vcd &w = *whole_;
        const std::uint64_t from = c.from / sim::kPicosPerNs;
        const std::uint64_t until = c.until.value_or(kEnd) / sim::kPicosPerNs;

        // The wires: those of the whole run (but CAN1_ON by default), or exactly the pins asked
        // for.
        const std::vector<std::string> left_out = c.pins.empty()
                                                      ? std::vector<std::string>{"PC6", "CAN1_ON"}
                                                      : std::vector<std::string>{};
        std::map<std::string, std::string> expected_ids;
        for (const auto &[name, id] : w.ids)
            if ((c.shown.empty() || std::count(c.shown.begin(), c.shown.end(), name)) &&
                !std::count(left_out.begin(), left_out.end(), name))
                expected_ids[name] = id;
        EXPECT_EQ(v.ids, expected_ids);
        std::map<std::string, bool> shown_ids;
        for (const auto &[name, id] : expected_ids) shown_ids[id] = true;

        // Start values: each wire's level after the whole run's changes before the window.
        ASSERT_EQ(v.start_ns, from);
        std::map<std::string, char> levels = w.start;
        for (const Vcd::Change &ch : w.changes)
            if (ch.ns < from) levels[ch.id] = ch.value;
        std::map<std::string, char> expected_start;
        for (const auto &[id, value] : levels)
            if (shown_ids.count(id)) expected_start[id] = value;
        EXPECT_EQ(v.start, expected_start);

        // Changes: those of the window, nothing before or after it.
        std::vector<Vcd::Change> expected;
        for (const Vcd::Change &ch : w.changes)
            if (ch.ns >= from && ch.ns < until && shown_ids.count(ch.id)) expected.push_back(ch);
        EXPECT_EQ(v.changes.size(), expected.size());
        EXPECT_TRUE(v.changes == expected);
        EXPECT_EQ(v.last_ns, until);
    }
}

TEST_F(VcdWindow, APinFirstUsedLateIsDeclaredWithItsChanges) {
    // PB0 is left in its reset state by the firmware; here the outside world drives it long
    // after the first changes went to the file.
    const std::string path = folder_->file("late.vcd");
    sim::BoardOptions options = support::firmware_options();
    options.keep_events = false;
    options.vcd = path;
    options.vcd_pins = {sim::kAllVcdPins};  // as the whole run's file
    const Picos driven = sim::ms(1120), released = sim::ms(1130);
    {
        sim::Board board(options);
        board.inject("can1", frame_of("610#1122334455667788"), sim::ms(1100));
        ASSERT_TRUE(board.run_until(driven).ok());
        board.impl().chip().pins().drive_external({'B', 0}, true);
        ASSERT_TRUE(board.run_until(released).ok());
        board.impl().chip().pins().drive_external({'B', 0}, false);
        ASSERT_TRUE(board.run_until(kEnd).ok());
        board.finish();
    }
    const Vcd v = read(path);
    const Vcd &w = *whole_;
    ASSERT_FALSE(w.ids.count("PB0"));
    ASSERT_TRUE(v.ids.count("PB0"));
    const std::string id = v.ids.at("PB0");
    EXPECT_EQ(v.start.at(id), '0');
    std::vector<Vcd::Change> others, own;
    for (const Vcd::Change &ch : v.changes) (std::string(ch.id) == id ? own : others).push_back(ch);
    EXPECT_EQ(own, (std::vector<Vcd::Change>{{driven / sim::kPicosPerNs, id, '1'},
                                             {released / sim::kPicosPerNs, id, '0'}}));
    // Everything else is the whole run's file.
    std::map<std::string, std::string> ids = v.ids;
    ids.erase("PB0");
    EXPECT_EQ(ids, w.ids);
    std::map<std::string, char> start = v.start;
    start.erase(id);
    EXPECT_EQ(start, w.start);
    EXPECT_TRUE(others == w.changes);
    EXPECT_EQ(v.last_ns, w.last_ns);
}

TEST(VcdCaptureRefused, ACaptureThatCannotBeMadeIsRefusedBeforeTheFileIsWritten) {
    const struct {
        const char *name;
        sim::VcdCapture capture;
        std::string says;
    } cases[] = {
        {"ends where it starts", {sim::seconds(2), sim::seconds(2), {}}, "2000000000 ns"},
        {"ends before it starts", {sim::seconds(3), sim::seconds(1), {}}, "window starts at"},
        {"no such port pin", {0, std::nullopt, {"PB12", "PH3"}}, "'PH3'"},
        {"no such board line", {0, std::nullopt, {"LED_BLUE"}}, "'LED_BLUE'"},
        {"a port pin past 15", {0, std::nullopt, {"PA16"}}, "'PA16'"},
        {"an empty name", {0, std::nullopt, {"CAN1_ON", ""}}, "''"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::TempFolder folder;
        const std::string path = folder.file("pins.vcd");
        sim::BoardOptions options = support::firmware_options();
        options.keep_events = false;
        options.vcd = path;
        options.vcd_from = c.capture.from;
        options.vcd_until = c.capture.until;
        options.vcd_pins = c.capture.pins;
        try {
            sim::Board board(options);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

}  // namespace
