// A long run of the board under random bus 1 traffic, with the routing checked at the end:
// SOAK_FRAMES frames (default 100000) from a fixed seed, mostly for the three routes (0x610,
// 0x620, 0x630), some extended, remote, FD, with DLC codes 9 to 15 or for no route, sent in
// bursts faster than FIFO 0 drains and in slow stretches. It checks that
//   - every frame the injecting node sent is on bus 1, and each was stored in a FIFO, lost to
//     a full FIFO 0 or seen and not stored: received + lost + not stored = sent;
//   - every bus 2 frame carries the bytes of a 0x610 frame stored in FIFO 0, in the order they
//     were stored, a frame repeated any number of times while no newer one came;
//   - the bytes written to the 1-Wire bridge and those sent on the RS232 port are the payloads
//     of the 0x620 and 0x630 frames stored in FIFO 0, whole and in order, each repeated any
//     number of times (the route's last frame goes out again while FIFO 0 is empty);
// and prints the wall time, virtual time per wall second and peak resident memory. Exits 1 when
// an invariant breaks, naming it, 2 for a bad SOAK_FRAMES.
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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/api.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kCanRoute = 0x610, kOnewireRoute = 0x620, kRs232Route = 0x630;
// The bridge's write address byte on I2C1 and the register its data bytes go to.
constexpr std::uint8_t kBridgeWrite = 0x30, kBridgeRegister = 0xA5;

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

// The bytes a stored route frame hands on: the first min(DLC, 8) data bytes, zeros for a remote
// frame; and the bus 2 copy of a 0x610 frame, which only DLC codes 1 to 8 get.
Bytes route_bytes(const sim::CanFrame &f) {
    const std::size_t count = f.dlc < 8 ? f.dlc : 8;
    Bytes bytes(count, 0);
    if (!f.remote)
        for (std::size_t i = 0; i < count && i < f.size(); ++i) bytes[i] = f.data[i];
    return bytes;
}

struct Failure {
    std::vector<std::string> lines;
    void add(std::string line) {
        if (lines.size() < 20) lines.push_back(std::move(line));
    }
};

std::string describe(const sim::CanFrame &f) {
    char b[64];
    std::snprintf(b, sizeof b, "identifier 0x%" PRIX32 "%s%s%s, DLC %u", f.id,
                  f.extended ? " (extended)" : "", f.remote ? ", remote" : "", f.fd ? ", FD" : "",
                  static_cast<unsigned>(f.dlc));
    return b;
}

std::string hex(const Bytes &bytes) {
    std::string s;
    char b[4];
    for (auto v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s.empty() ? "(none)" : s;
}

// Every output item is one of `expected`, from the first on, in order, an item repeated
// any number of times, none left out once a later one has come... except that items may be
// skipped. Used for bus 2, whose frames are whole items.
void check_items(const char *route, const std::vector<Bytes> &expected,
                 const std::vector<Bytes> &seen, Failure &failure) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        while (at < expected.size() && expected[at] != seen[i]) ++at;
        if (at == expected.size()) {
            failure.add(std::string(route) + ": output " + std::to_string(i + 1) + " (" +
                        hex(seen[i]) + ") is no stored frame's bytes in order");
            return;
        }
    }
}

// The output bytes are the payloads of `expected` (empty ones left out) one after the other,
// each whole payload repeated any number of times, the last one possibly cut short by the end
// of the run.
void check_stream(const char *route, const std::vector<Bytes> &all, const Bytes &seen,
                  Failure &failure) {
    std::vector<Bytes> expected;
    for (const auto &p : all)
        if (!p.empty()) expected.push_back(p);
    // Where the stream may be: (payload, bytes of it matched).
    std::set<std::pair<std::size_t, std::size_t>> states, next;
    if (!seen.empty() && expected.empty()) {
        failure.add(std::string(route) + ": " + std::to_string(seen.size()) +
                    " bytes out, no stored frame");
        return;
    }
    if (!expected.empty()) states.insert({0, 0});
    for (std::size_t i = 0; i < seen.size(); ++i) {
        next.clear();
        for (auto [k, off] : states) {
            if (off == expected[k].size()) {  // a payload done: again, or the next one
                if (expected[k][0] == seen[i]) next.insert({k, 1});
                if (k + 1 < expected.size() && expected[k + 1][0] == seen[i])
                    next.insert({k + 1, 1});
            } else if (expected[k][off] == seen[i]) {
                next.insert({k, off + 1});
            }
        }
        if (next.empty()) {
            char b[8];
            std::snprintf(b, sizeof b, "%02X", seen[i]);
            failure.add(std::string(route) + ": byte " + std::to_string(i + 1) + " (" + b +
                        ") does not continue the stored frames' payloads");
            return;
        }
        std::swap(states, next);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::string firmware = argc > 1 ? argv[1] : FIRMWARE_ELF;
    const std::uint64_t count = frames_wanted();

    sim::BoardOptions options;
    options.keep_events = false;
    try {
        sim::Board board(firmware, options);

        std::uint64_t bus1_frames = 0, stored_fifo0 = 0, stored_fifo1 = 0, lost = 0, not_stored = 0,
                      not_acknowledged = 0;
        std::vector<Bytes> can_route, onewire_route, rs232_route;
        std::vector<Bytes> bus2;
        Bytes bridge, rs232;
        Failure failure;
        board.trace().can_frames.subscribe([&](const sim::CanFrameSeen &e) {
            if (e.bus == "can1") {
                if (e.acknowledged)
                    ++bus1_frames;
                else
                    ++not_acknowledged;
            } else if (e.bus == "can2" && e.acknowledged) {
                if (e.frame.id != kCanRoute || e.frame.extended || e.frame.remote)
                    failure.add("bus 2: a frame other than a 0x610 data frame: " +
                                describe(e.frame));
                bus2.emplace_back(e.frame.data.begin(), e.frame.data.begin() + e.frame.size());
            }
        });
        board.trace().fdcan_stored.subscribe([&](const sim::FdcanFrameStored &e) {
            if (e.controller != "fdcan1") return;
            if (e.fifo != 0) {
                ++stored_fifo1;
                return;
            }
            ++stored_fifo0;
            const Bytes bytes = route_bytes(e.frame);
            if (e.frame.id == kCanRoute)
                can_route.push_back(e.frame.dlc >= 1 && e.frame.dlc <= 8 ? bytes : Bytes{});
            else if (e.frame.id == kOnewireRoute)
                onewire_route.push_back(bytes);
            else if (e.frame.id == kRs232Route)
                rs232_route.push_back(bytes);
        });
        board.trace().fdcan_not_stored.subscribe([&](const sim::FdcanFrameNotStored &e) {
            if (e.controller != "fdcan1") return;
            if (e.reason == sim::RxDrop::FifoFull)
                ++lost;
            else
                ++not_stored;
        });
        board.trace().i2c_transactions.subscribe([&](const sim::I2cTransactionSeen &e) {
            if (e.bus != "i2c1") return;
            if (e.bytes.size() != 3 || e.bytes[0] != kBridgeWrite ||
                e.bytes[1] != kBridgeRegister || e.faulty()) {
                failure.add("1-Wire bridge: a transaction other than a one-byte write: " +
                            e.text());
                return;
            }
            bridge.push_back(e.bytes[2]);
        });
        board.trace().serial_chars.subscribe([&](const sim::SerialChar &e) {
            if (e.port == "usart3" && e.direction == sim::SerialDirection::Tx)
                rs232.push_back(static_cast<std::uint8_t>(e.value));
        });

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

        const std::uint64_t received = stored_fifo0 + stored_fifo1;
        if (bus1_frames != count)
            failure.add("bus 1: " + std::to_string(bus1_frames) + " frames carried of " +
                        std::to_string(count) + " sent (" + std::to_string(not_acknowledged) +
                        " without an ACK)");
        if (received + lost + not_stored != bus1_frames)
            failure.add("bus 1: " + std::to_string(received) + " received + " +
                        std::to_string(lost) + " lost + " + std::to_string(not_stored) +
                        " not stored != " + std::to_string(bus1_frames) + " sent");
        check_items("bus 2", can_route, bus2, failure);
        check_stream("1-Wire bridge", onewire_route, bridge, failure);
        check_stream("RS232", rs232_route, rs232, failure);

        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double virtual_s = static_cast<double>(board.now()) / sim::kPicosPerS;
        std::printf("soak: %" PRIu64 " frames on bus 1: %" PRIu64 " received (%" PRIu64
                    " in FIFO 1), %" PRIu64 " lost, %" PRIu64 " not stored\n",
                    count, received, stored_fifo1, lost, not_stored);
        std::printf("soak: outputs: %zu frames on bus 2, %zu bridge bytes, %zu RS232 bytes\n",
                    bus2.size(), bridge.size(), rs232.size());
        std::printf(
            "soak: %.1f s of virtual time in %.1f s wall time (%.0fx real time), "
            "%.1f M instructions, peak RSS %.1f MB\n",
            virtual_s, wall, virtual_s / wall,
            static_cast<double>(board.counters().instructions) / 1e6,
            static_cast<double>(usage.ru_maxrss) / 1024);
        if (!failure.lines.empty()) {
            for (const auto &line : failure.lines)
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
