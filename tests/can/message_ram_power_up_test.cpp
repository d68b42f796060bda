// The CAN message RAM comes out of reset holding noise, as on the device where its content is
// undefined; the noise follows the run's seed, so runs repeat. The firmware clears each
// controller's section when it sets the controller up: without that clear FDCAN2 evaluates
// whatever its filter element 0 holds, and a frame on bus 2 goes where the garbage says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "board/board_impl.h"
#include "sim/board.h"
#include "sim/events.h"
#include "support/board_fixture.h"

namespace {

using support::BoardFixture;

// Message RAM of the three controllers, 0x350 bytes each; FDCAN2's section, whose first word
// is its standard filter element 0.
constexpr std::uint32_t kMessageRam = 0x4000A400, kSectionSize = 0x350;
constexpr std::uint32_t kFdcan2Section = kMessageRam + kSectionSize;

std::vector<std::uint8_t> read_bytes(sim::Board &board, std::uint32_t address, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    EXPECT_TRUE(board.impl().machine().read_memory(address, bytes.data(), n));
    return bytes;
}

sim::BoardOptions seeded(std::uint64_t seed) {
    sim::BoardOptions options = support::firmware_options();
    options.seed = seed;
    return options;
}

TEST(MessageRamAtReset, HoldsNoiseThatTheSeedRepeats) {
    sim::Board first(seeded(1)), again(seeded(1)), other(seeded(2));
    const auto a = read_bytes(first, kMessageRam, 3 * kSectionSize);
    EXPECT_EQ(a, read_bytes(again, kMessageRam, 3 * kSectionSize)) << "the same seed, other noise";
    EXPECT_NE(a, read_bytes(other, kMessageRam, 3 * kSectionSize)) << "another seed, same noise";
    const auto zeros = static_cast<std::size_t>(std::count(a.begin(), a.end(), 0));
    EXPECT_LT(zeros, a.size() / 16) << "mostly zero bytes";
    EXPECT_GT(std::set<std::uint8_t>(a.begin(), a.end()).size(), 200u) << "few distinct bytes";
}

// A standard filter element: type, configuration, the two identifiers.
struct StdFilter {
    std::uint32_t type, config, id1, id2;
    static StdFilter of(std::uint32_t w) {
        return {w >> 30, (w >> 27) & 7u, (w >> 16) & 0x7FFu, w & 0x7FFu};
    }
    // The filter passes identifier id1 and sends it to RX FIFO 1 (config 2) or rejects it
    // (config 3).
    bool diverts_id1() const {
        const bool matches = type == 1 || type == 2 || (type == 0 && id1 <= id2);
        return matches && (config == 2 || config == 3);
    }
};

// What FDCAN2 did with one frame on bus 2.
struct Outcome {
    std::uint32_t element0 = 0;  // the filter element's word once the routing loop runs
    int stored_fifo = -1;        // RX FIFO it was stored in, -1 if none
    bool rejected = false;
};

class Fdcan2FilterAtReset : public BoardFixture {
  protected:
    // Runs the firmware into its routing loop and puts a frame with `id` on bus 2. Without
    // `clear`, FDCAN2's section gets its power-up content back right after its set-up, as if
    // the set-up had not cleared it (the set-up writes nothing else there).
    Outcome run(std::uint64_t seed, std::uint32_t id, bool clear) {
        Outcome out;
        boot(seeded(seed));
        const auto power_up = read_bytes(board(), kFdcan2Section, kSectionSize);
        if (!clear) {
            run_past("MX_FDCAN2_Init");
            EXPECT_TRUE(board().impl().machine().debug_write(kFdcan2Section, power_up.data(),
                                                             power_up.size()));
        }
        run_past("HAL_Delay", sim::seconds(2));  // the start wait
        board().trace().fdcan_stored.subscribe([&](const sim::FdcanFrameStored &e) {
            if (e.controller == "fdcan2" && e.frame.id == id) out.stored_fifo = e.fifo;
        });
        board().trace().fdcan_not_stored.subscribe([&](const sim::FdcanFrameNotStored &e) {
            if (e.controller == "fdcan2" && e.frame.id == id && e.reason == sim::RxDrop::Rejected)
                out.rejected = true;
        });
        sim::CanFrame frame;
        frame.id = id;
        frame.dlc = 1;
        frame.data[0] = 0x5A;
        board().inject("can2", frame, board().now() + sim::ms(1));
        const sim::RunResult r = board().run_for(sim::ms(10));
        EXPECT_TRUE(r.ok()) << r.message;
        out.element0 = board().read_u32_at(kFdcan2Section);
        return out;
    }
};

TEST_F(Fdcan2FilterAtReset, WithoutTheClearElement0HoldsGarbageThatDecidesWhereAFrameGoes) {
    // A seed whose noise makes element 0 a filter that diverts some identifier.
    std::optional<std::uint64_t> seed;
    std::uint32_t noise = 0;
    for (std::uint64_t s = 1; s <= 64 && !seed; ++s) {
        sim::Board probe(seeded(s));
        noise = probe.read_u32_at(kFdcan2Section);
        if (StdFilter::of(noise).diverts_id1()) seed = s;
    }
    ASSERT_TRUE(seed) << "no seed of 1 to 64 makes element 0 a diverting filter";
    const StdFilter garbage = StdFilter::of(noise);

    // Cleared, element 0 is disabled: the global filter's reset setting takes the frame into
    // RX FIFO 0.
    const Outcome cleared = run(*seed, garbage.id1, true);
    EXPECT_EQ(cleared.element0, 0u);
    EXPECT_EQ(cleared.stored_fifo, 0);
    EXPECT_FALSE(cleared.rejected);

    // Not cleared, element 0 still holds the power-up garbage, and it decides.
    const Outcome garbled = run(*seed, garbage.id1, false);
    EXPECT_EQ(garbled.element0, noise);
    if (garbage.config == 2) {
        EXPECT_EQ(garbled.stored_fifo, 1) << "seed " << *seed;
        EXPECT_FALSE(garbled.rejected);
    } else {
        EXPECT_EQ(garbled.stored_fifo, -1) << "seed " << *seed;
        EXPECT_TRUE(garbled.rejected) << "seed " << *seed;
    }
}

}  // namespace
