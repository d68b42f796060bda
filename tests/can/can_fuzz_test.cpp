// Random bus 1 traffic on the real image: every DLC code, standard and extended identifiers,
// data and remote frames, bursts larger than FIFO 0. The run must end without an emulator
// error, the firmware must write only inside its own RAM objects, and every frame that
// leaves on bus 2 must be a 0x610 frame that FDCAN1 received (with zero bytes for a remote one).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "board/board_impl.h"
#include "can/can_board.h"
#include "can/candump.h"

namespace {

using canboard::CanBoard;
using sim::CanFrame;
using sim::ms;
using sim::Picos;

constexpr int kFrames = 5000;

// Identifiers the routing loop reacts to come often, so that most passes wait and frames pile
// up in FIFO 0 (a routed pass takes 250 ms while a frame comes every few ms, so most are
// lost); the rest are spread over both identifier spaces.
CanFrame random_frame(std::mt19937 &rng) {
    CanFrame f;
    const unsigned pick = rng() % 100;
    if (pick < 35) {
        f.id = 0x610;
    } else if (pick < 45) {
        f.id = 0x610;
        f.extended = true;
    } else if (pick < 47) {
        f.id = 0x620;  // up to 2 s of 1-Wire writes a frame: kept rare
    } else if (pick < 57) {
        f.id = 0x630;
    } else if (pick < 80) {
        f.id = rng() & 0x7FF;
    } else {
        f.id = rng() & 0x1FFFFFFF;
        f.extended = true;
    }
    f.dlc = static_cast<std::uint8_t>(rng() % 16);
    // A remote request carries no data bytes; a remote 0x610 is forwarded as a data frame of
    // its DLC with zero bytes, whatever its receive element held before.
    f.remote = rng() % 6 == 0;
    if (f.remote && f.dlc > 8) f.dlc = 8;
    for (auto &b : f.data) b = static_cast<std::uint8_t>(rng());
    return f;
}

// Bytes of .data and .bss that belong to no symbol (alignment padding) and what they must
// still hold at the end: the image's bytes for .data, zero for .bss.
struct Gap {
    std::uint32_t address;
    std::uint8_t expected;
};

std::vector<Gap> ram_gaps(const sim::ElfImage &image) {
    std::vector<Gap> gaps;
    for (const char *name : {".data", ".bss"}) {
        const auto section = image.section(name);
        if (!section) continue;
        std::vector<bool> covered(section->size, false);
        for (const auto &sym : image.symbols()) {
            if (sym.is_function || sym.size == 0) continue;
            for (std::uint32_t a = sym.address; a < sym.address + sym.size; ++a) {
                if (a >= section->address && a < section->address + section->size) {
                    covered[a - section->address] = true;
                }
            }
        }
        for (std::uint32_t i = 0; i < section->size; ++i) {
            if (covered[i]) continue;
            std::uint8_t expected = 0;
            if (section->occupies_memory) {
                const std::uint32_t load = section->load_address + i;
                expected =
                    static_cast<std::uint8_t>(*image.word_at(load & ~3u) >> (8 * (load & 3)));
            }
            gaps.push_back({section->address + i, expected});
        }
    }
    return gaps;
}

TEST(CanFuzz, RandomBus1TrafficForwardsOnlyReceived0x610Frames) {
    std::mt19937 rng(0x610);
    std::string log;
    Picos t = ms(1010);
    int made = 0;
    while (made < kFrames) {
        // One frame every 1 to 6 ms, and now and then a burst of 4 to 7 at once.
        const int burst = rng() % 10 == 0 ? 4 + static_cast<int>(rng() % 4) : 1;
        for (int i = 0; i < burst && made < kFrames; ++i, ++made) {
            log += sim::candump_line(t, "can1", random_frame(rng)) + "\n";
        }
        t += ms(1 + rng() % 6);
    }
    const Picos end = t + ms(300);

    CanBoard run(log);
    ASSERT_TRUE(run.board().options().strict);  // stray writes stop the run

    // At every CAN route the length-sorted read is done: the length buffer of this pass
    // holds the intake frame's first bytes and the seven others are all zero.
    // A remote frame brings no bytes: the pass routes zeros.
    int routes = 0, remote_routes = 0;
    while (run.board().now() < end) {
        const sim::RunResult r = run.board().run_until_pc("FDCAN2_Tx", end);
        ASSERT_TRUE(r.ok()) << r.message;
        if (r.kind != sim::StopKind::Breakpoint) break;
        ++routes;
        const int dlc = run.dlc();
        const std::vector<std::uint8_t> buffer = run.buffer();
        if (run.rx_header().RxFrameType == canboard::kRemoteFrame) {
            // The bytes its DLC counts are the ones this frame wrote into Buffer.
            const int count = std::min(dlc, 8);
            if (count > 0) ++remote_routes;
            ASSERT_EQ(std::count(buffer.begin(), buffer.begin() + count, 0), count)
                << "pass " << routes << " routes a remote frame with bytes";
        }
        for (int size = 1; size <= 8; ++size) {
            const std::vector<std::uint8_t> bytes = run.length_buffer(size);
            if (size == dlc) {
                ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()))
                    << "pass " << routes;
            } else if (dlc >= 1 && dlc <= 8) {
                ASSERT_EQ(std::count(bytes.begin(), bytes.end(), 0), size) << "pass " << routes;
            }
        }
        run.board().run_for(sim::ns(100));
    }
    EXPECT_GT(routes, 15);
    EXPECT_GT(remote_routes, 0) << "no remote 0x610 frame with a DLC of 1 to 8 was routed";

    // Frames FDCAN1 stored: valid on bus 1 and not dropped by a full FIFO.
    std::set<Picos> lost_at;
    for (const auto &e : run.board().events()) {
        if (e.kind == sim::TraceKind::Note && e.source == "fdcan1") lost_at.insert(e.at);
    }
    std::set<std::vector<std::uint8_t>> received;  // DLC code, then the bytes
    std::size_t stored = 0;
    for (const auto &r : run.bus1()) {
        if (!r.acknowledged || lost_at.count(r.end)) continue;
        ++stored;
        if (r.frame.id != 0x610 || r.frame.dlc < 1 || r.frame.dlc > 8) continue;
        std::vector<std::uint8_t> key{r.frame.dlc};
        if (r.frame.remote)
            key.insert(key.end(), r.frame.dlc, 0);
        else
            key.insert(key.end(), r.frame.data.begin(), r.frame.data.begin() + r.frame.dlc);
        received.insert(key);
    }
    ASSERT_EQ(run.bus1().size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(stored, run.network().fdcan1().stored(0));
    EXPECT_GT(run.network().fdcan1().lost(0), 0u) << "the bursts never filled FIFO 0";

    const auto forwarded = run.valid_bus2();
    EXPECT_GT(forwarded.size(), 10u);
    for (const auto &r : forwarded) {
        SCOPED_TRACE(sim::candump_frame_text(r.frame));
        EXPECT_EQ(r.frame.id, 0x610u);
        EXPECT_FALSE(r.frame.extended);
        EXPECT_FALSE(r.frame.remote);
        std::vector<std::uint8_t> key{r.frame.dlc};
        key.insert(key.end(), r.frame.data.begin(), r.frame.data.begin() + r.frame.size());
        EXPECT_TRUE(received.count(key)) << "forwarded a frame that was never received";
    }

    for (const Gap &g : ram_gaps(*run.board().impl().image())) {
        std::uint8_t byte = 0;
        ASSERT_TRUE(run.board().impl().machine().read_memory(g.address, &byte, 1));
        EXPECT_EQ(byte, g.expected) << "padding byte written at " << std::hex << g.address;
    }
    RecordProperty("can_routes", routes);
    RecordProperty("remote_routes", remote_routes);
    RecordProperty("bus2_frames", static_cast<int>(forwarded.size()));
    RecordProperty("fifo0_lost", static_cast<int>(run.network().fdcan1().lost(0)));
}

}  // namespace
