// Trains of pin changes: the trace hands them whole to subscribers that take them and change
// by change to the others and to the text lines; the readable timeline and the summary give
// for a train exactly what they give for its changes one by one.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/readable_timeline.h"
#include "sim/run_summary.h"
#include "sim/trace.h"

namespace {

using sim::Picos;
using sim::PinTrain;

const sim::Pin kCan1On{'C', 6}, kLed{'C', 15}, kOther{'B', 2};

PinTrain::Change change(Picos offset, sim::Pin pin, bool level) {
    if (pin == kCan1On) return {offset, pin, "PC6", "CAN1_ON", level};
    if (pin == kLed) return {offset, pin, "PC15", "LED_RT", level};
    return {offset, pin, "PB2", "AUX", level};
}

std::string text(const sim::PinLevel &e) {
    return std::to_string(e.at) + " " + std::string(e.pin_name) + " " + (e.level ? "1" : "0");
}

TEST(PinTrains, SubscribersOfSingleChangesGetEveryChangeInTimeOrder) {
    const std::vector<PinTrain::Change> changes = {
        change(100, kCan1On, true), change(250, kCan1On, false), change(250, kLed, true),
        change(400, kLed, false)};
    const PinTrain train{changes, 1'000, 1'000, 3};
    EXPECT_EQ(train.first(), 1'100u);
    EXPECT_EQ(train.last(), 3'400u);
    EXPECT_EQ(train.edges(), 12u);

    sim::Trace trace;
    std::vector<std::string> single, lines;
    std::size_t trains = 0, taker_changes = 0;
    trace.pin_levels.subscribe([&](const sim::PinLevel &e) { single.push_back(text(e)); });
    const auto taker = trace.subscribe_pins([&](const sim::PinLevel &) { ++taker_changes; },
                                            [&](const PinTrain &) { ++trains; });
    trace.subscribe([&](const sim::TraceEvent &e) { lines.push_back(e.source + " " + e.text); },
                    {sim::TraceKind::Pin});
    EXPECT_FALSE(trace.takes_trains());
    trace.publish(train);

    // One subscriber does not take trains: every subscriber gets the changes one by one.
    EXPECT_EQ(trains, 0u);
    EXPECT_EQ(taker_changes, 12u);
    ASSERT_EQ(single.size(), 12u);
    EXPECT_EQ(single[0], "1100 PC6 1");
    EXPECT_EQ(single[1], "1250 PC6 0");
    EXPECT_EQ(single[2], "1250 PC15 1");
    EXPECT_EQ(single[7], "2400 PC15 0");
    EXPECT_EQ(single[11], "3400 PC15 0");
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[4], "PC6 CAN1_ON 1");
    EXPECT_EQ(lines[6], "PC15 LED_RT 1");

    // Only takers: the train comes whole, and still as text lines.
    sim::Trace whole;
    std::size_t whole_trains = 0, whole_changes = 0, whole_lines = 0;
    std::uint64_t edges = 0;
    whole.subscribe_pins([&](const sim::PinLevel &) { ++whole_changes; },
                         [&](const PinTrain &t) {
                             ++whole_trains;
                             edges += t.edges();
                         });
    whole.subscribe([&](const sim::TraceEvent &) { ++whole_lines; }, {sim::TraceKind::Pin});
    EXPECT_TRUE(whole.takes_trains());
    whole.publish(train);
    EXPECT_EQ(whole_trains, 1u);
    EXPECT_EQ(edges, 12u);
    EXPECT_EQ(whole_changes, 0u);
    EXPECT_EQ(whole_lines, 12u);

    trace.unsubscribe_pins(taker);
    single.clear();
    trace.publish(train);
    EXPECT_EQ(single.size(), 12u);
    EXPECT_EQ(taker_changes, 12u) << "an unsubscribed taker still got changes";
}

// What a timeline and a summary print for the events of a case, given to them by `feed`.
struct Printed {
    std::string timeline;
    std::string pulses;
    std::string outputs;
};

template <class Feed>
Printed print(Feed feed) {
    std::ostringstream out;
    sim::ReadableTimeline timeline(out);
    sim::RunSummary summary;
    feed(timeline, summary);
    timeline.finish();
    Printed p;
    p.timeline = out.str();
    for (const auto &[line, count] : timeline.pulses())
        p.pulses += line + ": " + std::to_string(count) + "\n";
    std::ostringstream outputs;
    summary.print_outputs(outputs);
    p.outputs = outputs.str();
    return p;
}

struct TrainCase {
    const char *name;
    std::vector<PinTrain::Change> changes;
    Picos start, period;
    std::uint64_t count;
    // Single changes before and after the train, and a serial character before it.
    std::vector<sim::PinLevel> before, after;
    bool serial;
};

void feed_case(const TrainCase &c, bool as_train, sim::ReadableTimeline &timeline,
               sim::RunSummary &summary) {
    auto single = [&](const sim::PinLevel &e) {
        timeline.add(e);
        summary.add(e);
    };
    if (c.serial) {
        const sim::SerialChar ch{"usart3", sim::SerialDirection::Tx, 0x41, c.start - sim::us(50),
                                 115200};
        timeline.add(ch);
        summary.add(ch);
    }
    for (const sim::PinLevel &e : c.before) single(e);
    const PinTrain train{c.changes, c.start, c.period, c.count};
    if (as_train) {
        timeline.add(train);
        summary.add(train);
    } else {
        train.for_each(single);
    }
    for (const sim::PinLevel &e : c.after) single(e);
}

class TrainFolding : public ::testing::TestWithParam<TrainCase> {};

TEST_P(TrainFolding, ATrainGivesWhatItsChangesGiveOneByOne) {
    const TrainCase &c = GetParam();
    const Printed whole = print([&](auto &t, auto &s) { feed_case(c, true, t, s); });
    const Printed single = print([&](auto &t, auto &s) { feed_case(c, false, t, s); });
    EXPECT_EQ(whole.timeline, single.timeline);
    EXPECT_EQ(whole.pulses, single.pulses);
    EXPECT_EQ(whole.outputs, single.outputs);
    EXPECT_FALSE(single.timeline.empty() && single.pulses.empty()) << "nothing to compare";
}

const sim::PinLevel kAuxUp{kOther, "PB2", "AUX", true, sim::ms(1000)};
const sim::PinLevel kAuxDown{kOther, "PB2", "AUX", false, sim::ms(1003) + 7};
const sim::PinLevel kLedUp{kLed, "PC15", "LED_RT", true, sim::ms(1000) + sim::us(3)};

// The routing loop's two CAN1_ON pulses a pass: 750 ns passes at 160 MHz.
const std::vector<PinTrain::Change> kTwoPulses = {
    change(125'000, kCan1On, true), change(250'000, kCan1On, false), change(500'000, kCan1On, true),
    change(625'000, kCan1On, false)};

const TrainCase kCases[] = {
    {"steady_pulses", kTwoPulses, sim::ms(1000), 750'000, 20'000, {}, {}, false},
    {"one_repetition", kTwoPulses, sim::ms(1000), 750'000, 1, {}, {}, false},
    {"three_repetitions", kTwoPulses, sim::ms(1000), 750'000, 3, {}, {}, false},
    {"short_run_of_pulses", kTwoPulses, sim::ms(1000), 750'000, 100, {}, {}, false},
    // Another line's change settles, and its pulse ends, in the middle of the train.
    {"other_line_settles_inside",
     kTwoPulses,
     sim::ms(1000),
     750'000,
     10'000,
     {kAuxUp},
     {kAuxDown},
     false},
    {"pulse_of_other_line_inside",
     kTwoPulses,
     sim::ms(1000) + sim::us(1),
     750'000,
     8'000,
     {kAuxUp, sim::PinLevel{kOther, "PB2", "AUX", false, sim::ms(1000) + sim::us(500)}},
     {},
     false},
    // A serial message is open when the train starts.
    {"open_serial_message", kTwoPulses, sim::ms(1000), 750'000, 5'000, {}, {}, true},
    // Two lines in one train, one of them an indicator the summary counts.
    {"two_lines",
     {change(100'000, kCan1On, true), change(200'000, kLed, true), change(300'000, kCan1On, false),
      change(900'000, kLed, false)},
     sim::ms(1000),
     1'000'000,
     4'000,
     {},
     {},
     false},
    // An indicator held between trains: a change that lasts, then a run of pulses.
    {"after_a_lasting_change", kTwoPulses, sim::ms(1005), 750'000, 9'000, {kLedUp}, {}, false},
    // Repetitions longer than the window: no run of pulses, every change lasts.
    {"slow_train",
     {change(sim::us(100), kLed, true), change(sim::us(1600), kLed, false)},
     sim::ms(1000),
     sim::ms(3),
     50,
     {},
     {},
     false},
    // Pulses ending a window apart: still one run of pulses.
    {"pulses_a_window_apart",
     {change(0, kCan1On, true), change(sim::us(500), kCan1On, false)},
     sim::ms(1000),
     sim::ms(1),
     300,
     {},
     {},
     false},
    // Pulses ending more than a window apart: each one a run of its own.
    {"pulses_further_apart",
     {change(0, kCan1On, true), change(sim::us(600), kCan1On, false)},
     sim::ms(1000),
     sim::us(1200),
     300,
     {},
     {},
     false},
};

void PrintTo(const TrainCase &c, std::ostream *out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, TrainFolding, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PinTrains, TheTimelineFoldsASteadyTrainIntoOneRunOfPulses) {
    const TrainCase &c = kCases[0];
    const Printed whole = print([&](auto &t, auto &s) { feed_case(c, true, t, s); });
    EXPECT_NE(whole.timeline.find("PC6 CAN1_ON pulsed 40000 times since 1000.000125 ms"),
              std::string::npos)
        << whole.timeline;
    EXPECT_EQ(whole.pulses, "PC6 CAN1_ON: 40000\n");
}

}  // namespace
