// The device's clock rules on small images that each break one: a strict run stops at the
// write that breaks it, naming the rule, the time and the PC; a lenient run goes on to the
// image's end and leaves the same words as a trace note of the RCC model, at the same time.
#include <gtest/gtest.h>

#include <string>

#include "board/board_impl.h"
#include "support/board_fixture.h"

namespace {

using support::BoardFixture;

struct ClockRuleCase {
    const char *name;   // the image is clock_<name>
    const char *words;  // part of the report that names what was broken and the rule
};

const ClockRuleCase kCases[] = {
    {"switch_undivided",
     "system clock switched to PLL at 160 MHz with the AHB prescaler at /1: a switch above "
     "80 MHz is made with the AHB prescaler at /2"},
    {"step_too_short",
     "after it went up to 80 MHz: on the way above 80 MHz the AHB prescaler stays at /2 at "
     "least 1 µs"},
    {"raise_too_big", "HCLK raised from 40 MHz to 160 MHz in one step"},
    {"pll_vco_low",
     "PLL started with a VCO of 32 MHz (4 MHz x N 8): outside the 96 to 344 MHz the device "
     "allows"},
    {"pll_input_low",
     "PLL started with an input of 2 MHz (HSE 16 MHz / M 8): outside the 2.66 to 16 MHz"},
    {"pll_vco_high", "PLL started with a VCO of 480 MHz (16 MHz x N 30)"},
    {"pll_n_low", "PLL started with N x7: outside the 8 to 127 the device allows"},
    {"pll_r_high", "PLL R output at 172 MHz (VCO 344 MHz / 2): outside the 8 to 170 MHz"},
    {"without_boost",
     "system clock at 160 MHz with the regulator in range 1 normal mode: above 150 MHz it is "
     "in range 1 boost"},
    {"boost_left", "system clock at 160 MHz with the regulator in range 1 normal mode"},
};

class ClockRuleTest : public BoardFixture, public ::testing::WithParamInterface<ClockRuleCase> {
  protected:
    sim::BoardOptions options(bool strict) {
        sim::BoardOptions o;
        o.firmware = support::test_image(std::string("clock_") + GetParam().name);
        o.strict = strict;
        return o;
    }
};

TEST_P(ClockRuleTest, StrictRunStopsAtTheWriteAndLenientRunNotesIt) {
    const ClockRuleCase &c = GetParam();

    boot(options(true));
    const sim::RunResult stop = board().run_until_pc("probe_done", sim::ms(50));
    ASSERT_EQ(stop.kind, sim::StopKind::Error) << "the run did not stop: " << stop.message;
    EXPECT_EQ(stop.message.rfind("RCC: ", 0), 0u) << stop.message;
    EXPECT_NE(stop.message.find(c.words), std::string::npos) << stop.message;
    EXPECT_NE(stop.message.find(" ms, PC "), std::string::npos) << stop.message;
    const auto where = board().impl().image()->symbol_at(stop.pc);
    ASSERT_TRUE(where) << "PC " << stop.pc << " is in no function";
    EXPECT_TRUE(where->name == "main" || where->name.find("set_hpre") != std::string::npos ||
                where->name.find("switch_to_pll") != std::string::npos)
        << "stopped in " << where->name;
    EXPECT_GT(stop.at, sim::us(100)) << "stopped before the clock set-up";

    boot(options(false));
    ASSERT_NO_FATAL_FAILURE(run_to("probe_done", sim::ms(50)));
    int notes = 0;
    for (const sim::TraceEvent &e : board().events()) {
        if (e.kind != sim::TraceKind::Note || e.source != "rcc" ||
            e.text.find(c.words) == std::string::npos)
            continue;
        ++notes;
        EXPECT_EQ(e.at, stop.at) << "noted at another time than the strict run stopped";
        EXPECT_NE(stop.message.find(e.text), std::string::npos)
            << "the note says something else than the stop:\n"
            << e.text << "\n"
            << stop.message;
    }
    EXPECT_EQ(notes, 1) << "no single note of the broken rule in the lenient run";
}

INSTANTIATE_TEST_SUITE_P(Images, ClockRuleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ClockRuleCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
