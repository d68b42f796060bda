// The wait states instruction fetches from flash pay, by what the accelerator is set to: each
// 64-bit word read after a jump waits for all of them; one that follows on waits only for what
// the prefetch did not read while the word before it executed; one in the instruction cache
// waits for none.
#include <gtest/gtest.h>

#include <ostream>

#include "core/flash_fetch.h"

namespace {

struct Fetch {
    std::uint32_t address, size;
    unsigned cycles;  // the code's own
    bool sequential;
    unsigned stall;  // expected
};

struct Case {
    const char *name;
    sim::FlashAccelerator accel;
    std::vector<Fetch> fetches;  // in order, on one cache
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

const Case kCases[] = {
    // Four wait states, nothing to hide them: every word of 8 bytes pays them.
    {"no_prefetch_no_cache",
     {4, false, false},
     {{0x08000100, 24, 12, false, 3 * 4}, {0x08000100, 24, 12, false, 3 * 4}}},
    // The prefetch reads the next word while the core spends 2 cycles on one: 5 - 2 each.
    {"prefetch_hides_part", {4, true, false}, {{0x08000100, 24, 6, false, 4 + 3 + 3}}},
    // Code slow enough for the prefetch to keep up: only the word after the jump waits.
    {"prefetch_keeps_up", {4, true, false}, {{0x08000100, 16, 20, false, 4}}},
    // The second run of the same code finds it in the cache.
    {"cache_hit",
     {4, false, true},
     {{0x08000100, 16, 8, false, 2 * 4}, {0x08000100, 16, 8, false, 0}}},
    // Code that goes on in the word the fetch unit holds does not read it again.
    {"same_word_follows_on",
     {4, false, false},
     {{0x08000100, 4, 2, false, 4}, {0x08000104, 4, 2, true, 0}}},
    // Five words in one set of four ways: the least recently used one is read again.
    {"cache_evicts_least_recently_used",
     {2, false, true},
     {{0x08000000, 2, 1, false, 2},
      {0x08000100, 2, 1, false, 2},
      {0x08000200, 2, 1, false, 2},
      {0x08000300, 2, 1, false, 2},
      {0x08000000, 2, 1, false, 0},  // now the most recent
      {0x08000400, 2, 1, false, 2},  // replaces 0x08000100
      {0x08000000, 2, 1, false, 0},
      {0x08000100, 2, 1, false, 2}}},
    // No wait states (up to 34 MHz): nothing to wait for.
    {"zero_wait_states", {0, true, true}, {{0x08000100, 64, 10, false, 0}}},
};

class FlashFetchStalls : public ::testing::TestWithParam<Case> {};

TEST_P(FlashFetchStalls, AsTheAcceleratorLeavesThem) {
    const Case &c = GetParam();
    sim::FlashFetch fetch;
    for (std::size_t i = 0; i < c.fetches.size(); ++i) {
        SCOPED_TRACE(i);
        const Fetch &f = c.fetches[i];
        EXPECT_EQ(fetch.stall(f.address, f.size, f.cycles, f.sequential, c.accel, false), f.stall)
            << "a look without committing";
        EXPECT_EQ(fetch.stall(f.address, f.size, f.cycles, f.sequential, c.accel), f.stall);
    }
}

INSTANTIATE_TEST_SUITE_P(Core, FlashFetchStalls, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
