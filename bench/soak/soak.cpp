// A long run of the board under random bus 1 traffic, with the routing checked at the end:
// SOAK_FRAMES frames (default 100000) from a fixed seed, mostly for the three routes (0x610,
// 0x620, 0x630), some extended, remote, FD, with DLC codes 9 to 15 or for no route, sent in
// bursts faster than FIFO 0 drains and in slow stretches. The gateway's routing rules
// (sim/routing_check.h) are checked over the whole run, with every frame sent required on
// bus 1. Prints the wall time, virtual time per wall second and peak resident memory. Exits 1
// when a rule breaks, naming it, 2 for a bad SOAK_FRAMES.
//
//   board_soak [FIRMWARE_ELF]        (default: the firmware of this build)
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "sim/api.h"

namespace {

constexpr std::uint32_t kCanRoute = 0x610, kOnewireRoute = 0x620, kRs232Route = 0x630;

std::uint64_t frames_wanted() {
    const char *text = std::getenv("SOAK_FRAMES");
    if (!text) return 100'000;
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || n == 0 || n > 100'000'000) {
        std::fprintf(stderr, "soak: SOAK_FRAMES must be a count from 1 to 100000000, not '%s'\n",
                     text);
        std::exit(2);
    }
    return n;
}

// The frames and when each is ready to go, from a fixed seed.
class Traffic {
  public:
    explicit Traffic(std::uint64_t seed) : random_(seed) {}

    sim::CanFrame frame() {
        sim::CanFrame f;
        const unsigned kind = pick(100);
        const std::uint32_t routes[] = {kCanRoute, kOnewireRoute, kRs232Route};
        f.id = routes[pick(3)];
        if (kind < 84) {  // a data frame for a route, mostly with bytes
            f.dlc = static_cast<std::uint8_t>(pick(10) == 0 ? 0 : 1 + pick(8));
        } else if (kind < 88) {  // extended: a route's value or any identifier
            f.extended = true;
            if (pick(2)) f.id = static_cast<std::uint32_t>(pick(1u << 29));
            f.dlc = static_cast<std::uint8_t>(pick(9));
        } else if (kind < 91) {  // remote
            f.remote = true;
            f.dlc = static_cast<std::uint8_t>(pick(9));
        } else if (kind < 94) {  // FD
            f.fd = true;
            f.brs = pick(2);
            f.dlc = static_cast<std::uint8_t>(pick(16));
        } else if (kind < 97) {  // classic with a DLC code that still means 8 bytes
            f.dlc = static_cast<std::uint8_t>(9 + pick(7));
        } else {  // no route
            f.id = static_cast<std::uint32_t>(pick(0x800));
            f.dlc = static_cast<std::uint8_t>(pick(9));
        }
        if (!f.remote)
            for (std::size_t i = 0; i < f.size(); ++i)
                f.data[i] = static_cast<std::uint8_t>(pick(256));
        return f;
    }

    // Time from one frame to the next: stretches of a few frames far apart and bursts of
    // frames close together, in turn.
    sim::Picos gap() {
        if (left_ == 0) {
            burst_ = pick(3) == 0;
            left_ = burst_ ? 2 + pick(30) : 1 + pick(8);
        }
        --left_;
        return burst_ ? sim::us(100 + pick(1900)) : sim::ms(200 + pick(1200));
    }

  private:
    unsigned pick(std::uint64_t n) {
        return static_cast<unsigned>(
            std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_));
    }

    std::mt19937_64 random_;
    bool burst_ = false;
    unsigned left_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const std::string firmware = argc > 1 ? argv[1] : FIRMWARE_ELF;
    const std::uint64_t count = frames_wanted();

    sim::BoardOptions options;
    options.keep_events = false;
    try {
        sim::Board board(firmware, options);

        sim::RoutingCheck routing(board.trace());

        Traffic traffic(20'240'610);
        sim::Picos at = sim::ms(500);
        for (std::uint64_t i = 0; i < count; ++i) {
            board.inject(sim::kBoardWiring.bus1.name, traffic.frame(), at);
            at += traffic.gap();
        }

        const auto wall_start = std::chrono::steady_clock::now();
        // Past the last frame's time, until every frame has gone out and a last pass of each
        // route could run.
        sim::RunResult result = board.run_until_idle(sim::seconds(2), at + sim::seconds(3600));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        board.finish();
        if (!result.ok()) {
            std::fprintf(stderr, "soak: the run failed at %.6f s, PC 0x%08" PRIx32 ": %s\n",
                         static_cast<double>(result.at) / sim::kPicosPerS, result.pc,
                         result.message.c_str());
            return 1;
        }

        const std::vector<std::string> broken = routing.broken(count);
        const sim::RoutingCounts &c = routing.counts();
        const std::uint64_t received = c.stored_fifo0 + c.stored_fifo1;

        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double virtual_s = static_cast<double>(board.now()) / sim::kPicosPerS;
        std::printf("soak: %" PRIu64 " frames on bus 1: %" PRIu64 " received (%" PRIu64
                    " in FIFO 1), %" PRIu64 " lost, %" PRIu64 " not stored\n",
                    count, received, c.stored_fifo1, c.lost, c.not_stored);
        std::printf("soak: outputs: %" PRIu64 " frames on bus 2, %" PRIu64 " bridge bytes, %" PRIu64
                    " RS232 bytes\n",
                    c.bus2_frames, c.bridge_bytes, c.rs232_bytes);
        std::printf(
            "soak: %.1f s of virtual time in %.1f s wall time (%.0fx real time), "
            "%.1f M instructions, peak RSS %.1f MB\n",
            virtual_s, wall, virtual_s / wall,
            static_cast<double>(board.counters().instructions) / 1e6,
            static_cast<double>(usage.ru_maxrss) / 1024);
        if (!broken.empty()) {
            for (const auto &line : broken)
                std::fprintf(stderr, "soak: broken: %s\n", line.c_str());
            return 1;
        }
        std::printf("soak: every routing invariant held\n");
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "soak: %s\n", e.what());
        return 1;
    }
}
