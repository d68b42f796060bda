#include "sim/routing_check.h"

#include <cinttypes>
#include <cstdio>
#include <set>
#include <utility>

#include "sim/board_wiring.h"
#include "sim/events.h"

namespace sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kCanRoute = 0x610, kOnewireRoute = 0x620, kRs232Route = 0x630;
// The bridge's write address byte on I2C1 and the register its data bytes go to.
constexpr std::uint8_t kBridgeWrite = 0x30, kBridgeRegister = 0xA5;
constexpr std::size_t kMostBroken = 20;
constexpr std::string_view kRedLed = "LED_RT", kGreenLed = "LED_GN";

void add(std::vector<std::string> &broken, std::string line) {
    if (broken.size() < kMostBroken) broken.push_back(std::move(line));
}

// The bytes a stored route frame hands on: the first min(DLC, 8) data bytes, zeros for a remote
// frame.
Bytes route_bytes(const CanFrame &f) {
    const std::size_t count = f.dlc < 8 ? f.dlc : 8;
    Bytes bytes(count, 0);
    if (!f.remote)
        for (std::size_t i = 0; i < count && i < f.size(); ++i) bytes[i] = f.data[i];
    return bytes;
}

std::string describe(const CanFrame &f) {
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

// Every output item is one of `expected`, in order, an item repeated any number of times;
// items may be skipped. For bus 2, whose frames are whole items.
void check_items(const char *route, const std::vector<Bytes> &expected,
                 const std::vector<Bytes> &seen, std::vector<std::string> &broken) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        while (at < expected.size() && expected[at] != seen[i]) ++at;
        if (at == expected.size()) {
            add(broken, std::string(route) + ": output " + std::to_string(i + 1) + " (" +
                            hex(seen[i]) + ") is no stored frame's bytes in order");
            return;
        }
    }
}

// The output bytes are the payloads of `all` (empty ones left out) one after the other, each
// whole payload repeated any number of times, the last one possibly cut short by the end of
// the run.
void check_stream(const char *route, const std::vector<Bytes> &all, const Bytes &seen,
                  std::vector<std::string> &broken) {
    std::vector<Bytes> expected;
    for (const auto &p : all)
        if (!p.empty()) expected.push_back(p);
    if (!seen.empty() && expected.empty()) {
        add(broken, std::string(route) + ": " + std::to_string(seen.size()) +
                        " bytes out, no stored frame");
        return;
    }
    // Where the stream may be: (payload, bytes of it matched).
    std::set<std::pair<std::size_t, std::size_t>> states, next;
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
            add(broken, std::string(route) + ": byte " + std::to_string(i + 1) + " (" + b +
                            ") does not continue the stored frames' payloads");
            return;
        }
        std::swap(states, next);
    }
}

std::string seconds_text(Picos at) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f s", static_cast<double>(at) / 1e12);
    return b;
}

const char *lit(bool on) {
    return on ? "lit" : "dark";
}

// Whether a route frame sets the LEDs: 0x610 and 0x630 frames always, 0x620 frames with a byte
// to hand on (the route sets them before each byte).
bool sets_leds(std::uint32_t id, std::size_t bytes) {
    return id == kCanRoute || id == kRs232Route || (id == kOnewireRoute && bytes > 0);
}

}  // namespace

bool faults_disturb_bridge(const std::map<std::string, std::string> &faults) {
    for (const char *name :
         {"bridge-absent", "bridge-nack-data", "scl-held-low", "bus-busy", "arbitration-lost"})
        if (faults.count(name)) return true;
    return false;
}

RoutingCheck::RoutingCheck(Trace &trace, RoutingCheckOptions options)
    : trace_(trace), options_(options), led_rt_(options.led_rt), led_gn_(options.led_gn) {
    subscriptions_[0] = trace.can_frames.subscribe([this](const CanFrameSeen &e) {
        if (e.bus == kBoardWiring.bus1.name) {
            ++(e.acknowledged ? counts_.bus1_frames : counts_.not_acknowledged);
            // The board only listens on bus 1.
            if (e.sender == kBoardWiring.bus1.controller)
                add(seen_broken_, "bus 1: the board sent a frame: " + describe(e.frame));
        } else if (e.bus == kBoardWiring.bus2.name && e.acknowledged) {
            ++counts_.bus2_frames;
            if (e.frame.id != kCanRoute || e.frame.extended || e.frame.remote)
                add(seen_broken_,
                    "bus 2: a frame other than a 0x610 data frame: " + describe(e.frame));
            bus2_.emplace_back(e.frame.data.begin(), e.frame.data.begin() + e.frame.size());
            check_leds(kCanRoute, "a bus 2 frame", e.start);
        }
    });
    subscriptions_[1] = trace.fdcan_stored.subscribe([this](const FdcanFrameStored &e) {
        if (e.controller != kBoardWiring.bus1.controller) return;
        if (e.fifo != 0) {
            ++counts_.stored_fifo1;
            return;
        }
        ++counts_.stored_fifo0;
        const Bytes bytes = route_bytes(e.frame);
        if (sets_leds(e.frame.id, bytes.size())) led_route_ = e.frame.id;
        // Only DLC codes 1 to 8 give a bus 2 copy of a 0x610 frame.
        if (e.frame.id == kCanRoute)
            can_route_.push_back(e.frame.dlc >= 1 && e.frame.dlc <= 8 ? bytes : Bytes{});
        else if (e.frame.id == kOnewireRoute)
            onewire_route_.push_back(bytes);
        else if (e.frame.id == kRs232Route)
            rs232_route_.push_back(bytes);
    });
    subscriptions_[2] = trace.fdcan_not_stored.subscribe([this](const FdcanFrameNotStored &e) {
        if (e.controller != kBoardWiring.bus1.controller) return;
        ++(e.reason == RxDrop::FifoFull ? counts_.lost : counts_.not_stored);
    });
    subscriptions_[3] = trace.i2c_transactions.subscribe([this](const I2cTransactionSeen &e) {
        if (e.bus != kBoardWiring.bridge_i2c) {
            add(seen_broken_, std::string(e.bus) +
                                  ": a transaction on a bus the gateway does not use: " + e.text());
            return;
        }
        check_leds(kOnewireRoute, "a bridge transaction", e.start);
        if (options_.bridge_disturbed) {
            // A transaction a fault cut short, emptied, refused or took over (a second
            // master's) is not the firmware's to answer for; one that went through must be a write
            // of one byte to the bridge's data register.
            if (!e.faulty() && !e.bytes.empty() &&
                (e.bytes.size() != 3 || e.bytes[0] != kBridgeWrite ||
                 e.bytes[1] != kBridgeRegister))
                add(seen_broken_,
                    "1-Wire bridge: a transaction other than a one-byte write: " + e.text());
            return;
        }
        if (e.bytes.size() != 3 || e.bytes[0] != kBridgeWrite || e.bytes[1] != kBridgeRegister ||
            e.faulty()) {
            add(seen_broken_,
                "1-Wire bridge: a transaction other than a one-byte write: " + e.text());
            return;
        }
        ++counts_.bridge_bytes;
        bridge_.push_back(e.bytes[2]);
    });
    subscriptions_[4] = trace.serial_chars.subscribe([this](const SerialChar &e) {
        if (e.direction != SerialDirection::Tx) return;
        if (e.port != kBoardWiring.rs232_usart) {
            add(seen_broken_,
                std::string(e.port) + ": a character sent on a port the gateway does not use");
            return;
        }
        ++counts_.rs232_bytes;
        rs232_.push_back(static_cast<std::uint8_t>(e.value));
        check_leds(kRs232Route, "an RS232 byte", e.at);
    });
    pins_ = trace.subscribe_pins([this](const PinLevel &e) { led_changed(e.line, e.level, e.at); },
                                 [this](const PinTrain &t) { led_train(t); });
}

void RoutingCheck::restart(RoutingCheckOptions options) {
    options_ = options;
    counts_ = {};
    can_route_.clear();
    onewire_route_.clear();
    rs232_route_.clear();
    bus2_.clear();
    bridge_.clear();
    rs232_.clear();
    seen_broken_.clear();
    led_rt_ = options.led_rt;
    led_gn_ = options.led_gn;
    led_route_.reset();
}

void RoutingCheck::led_train(const PinTrain &t) {
    // Every repetition makes the same changes and ends with the levels it began with: the
    // first one shows what they all do.
    const std::uint64_t before = counts_.led_changes;
    for (std::size_t i = 0; i < t.changes.size(); ++i) {
        const PinLevel e = t.level_change(0, i);
        led_changed(e.line, e.level, e.at);
    }
    counts_.led_changes += (t.count - 1) * (counts_.led_changes - before);
}

void RoutingCheck::led_changed(std::string_view line, bool level, Picos at) {
    if (line == kRedLed)
        led_rt_ = level;
    else if (line == kGreenLed)
        led_gn_ = level;
    else
        return;
    ++counts_.led_changes;
    if (led_rt_ && led_gn_)
        add(seen_broken_, "LEDs: both lit at " + seconds_text(at) + ", which no route does");
}

void RoutingCheck::check_leds(std::uint32_t route, const char *what, Picos at) {
    const bool rt = route == kCanRoute, gn = route == kRs232Route;
    // The 1-Wire route toggles the red LED at each byte: only the green one is fixed.
    if ((route == kOnewireRoute || led_rt_ == rt) && led_gn_ == gn) return;
    add(seen_broken_, "LEDs: red " + std::string(lit(led_rt_)) + ", green " + lit(led_gn_) +
                          " at " + what + " (" + seconds_text(at) + ")");
}

std::vector<std::string> RoutingCheck::leds_broken() const {
    const bool rt = led_route_ == kCanRoute, gn = led_route_ == kRs232Route;
    if ((led_route_ == kOnewireRoute || led_rt_ == rt) && led_gn_ == gn) return {};
    char route[48] = "no route yet";
    if (led_route_) std::snprintf(route, sizeof route, "the 0x%" PRIX32 " route", *led_route_);
    return {"LEDs: red " + std::string(lit(led_rt_)) + ", green " + lit(led_gn_) + " after " +
            route};
}

RoutingCheck::~RoutingCheck() {
    trace_.can_frames.unsubscribe(subscriptions_[0]);
    trace_.fdcan_stored.unsubscribe(subscriptions_[1]);
    trace_.fdcan_not_stored.unsubscribe(subscriptions_[2]);
    trace_.i2c_transactions.unsubscribe(subscriptions_[3]);
    trace_.serial_chars.unsubscribe(subscriptions_[4]);
    trace_.unsubscribe_pins(pins_);
}

std::vector<std::string> RoutingCheck::broken(std::optional<std::uint64_t> sent) const {
    std::vector<std::string> broken = seen_broken_;
    const RoutingCounts &c = counts_;
    if (sent && c.bus1_frames != *sent)
        add(broken, "bus 1: " + std::to_string(c.bus1_frames) + " frames carried of " +
                        std::to_string(*sent) + " sent (" + std::to_string(c.not_acknowledged) +
                        " without an ACK)");
    const std::uint64_t received = c.stored_fifo0 + c.stored_fifo1;
    if (received + c.lost + c.not_stored != c.bus1_frames)
        add(broken, "bus 1: " + std::to_string(received) + " received + " + std::to_string(c.lost) +
                        " lost + " + std::to_string(c.not_stored) +
                        " not stored != " + std::to_string(c.bus1_frames) + " carried");
    check_items("bus 2", can_route_, bus2_, broken);
    check_stream("1-Wire bridge", onewire_route_, bridge_, broken);
    check_stream("RS232", rs232_route_, rs232_, broken);
    return broken;
}

}  // namespace sim
