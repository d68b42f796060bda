// Running the firmware image on the emulated board for the CAN behaviour tests: bus 1 traffic
// from a candump log, what both buses carried, the board lines' edges, the interrupts taken
// and the firmware's CAN records read from RAM.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "sim/board.h"
#include "board/board_assembly.h"
#include "support/temp_folder.h"

namespace canboard {

using sim::Picos;

// The receive header the firmware keeps: ten 32-bit fields.
struct RxHeader {
    std::uint32_t Identifier, IdType, RxFrameType, DataLength, ErrorStateIndicator, BitRateSwitch,
        FDFormat, RxTimestamp, FilterIndex, IsFilterMatchingFrame;
};
// The forwarding header: nine 32-bit fields.
struct TxHeader {
    std::uint32_t Identifier, IdType, TxFrameType, DataLength, ErrorStateIndicator, BitRateSwitch,
        FDFormat, TxEventFifoControl, MessageMarker;
};

constexpr std::uint32_t kExtendedId = 0x40000000;   // IdType of an extended identifier
constexpr std::uint32_t kRemoteFrame = 0x20000000;  // RxFrameType of a remote frame
constexpr std::uint32_t kErrorFifoFull = 0x200;     // handle error code: TX FIFO full

// Exception numbers of the controllers' interrupt lines (16 + line).
constexpr int kFdcan1Line0 = 16 + 21, kFdcan1Line1 = 16 + 22, kFdcan2Line0 = 16 + 86,
              kFdcan2Line1 = 16 + 87;

// The board lines the CAN side drives.
inline const std::map<std::string, sim::Pin> kLines = {
    {"LED_RT", {'C', 15}}, {"LED_GN", {'A', 0}}, {"CAN1_ON", {'C', 6}}, {"CAN2_ON", {'B', 14}}};

struct Edge {
    Picos at;
    bool level;
};

class CanBoard {
  public:
    // `log` is the candump text played on bus 1 (none when empty); `tweak` may change the
    // options before the board is built.
    explicit CanBoard(const std::string &log,
                      const std::function<void(sim::BoardOptions &)> &tweak = {}) {
        sim::BoardOptions options;
        options.firmware = FIRMWARE_ELF;
        if (!log.empty()) options.can1_input = folder_.write("bus1.log", log);
        if (tweak) tweak(options);
        board_ = std::make_unique<sim::Board>(options);
        network().bus1().on_frame([this](const sim::CanBusRecord &r) { bus1_.push_back(r); });
        network().bus2().on_frame([this](const sim::CanBusRecord &r) { bus2_.push_back(r); });
        board_->impl().machine().pins().on_change([this](sim::Pin pin, bool level, Picos at) {
            for (const auto &[name, p] : kLines) {
                if (p == pin) edges_[name].push_back({at, level});
            }
        });
        board_->impl().machine().trace().subscribe([this](const sim::TraceEvent &e) {
            int exception = 0;
            if (e.kind == sim::TraceKind::Interrupt &&
                std::sscanf(e.text.c_str(), "exception %d", &exception) == 1) {
                interrupts_[exception].push_back(e.at);
            }
        });
    }

    sim::Board &board() { return *board_; }
    sim::CanBusNetwork &network() { return board_->impl().can(); }

    // Runs to `at`; a stop for any other reason fails the test.
    void run_until(Picos at) {
        const sim::RunResult r = board_->run_until(at);
        ASSERT_TRUE(r.ok()) << r.message;
    }

    const std::vector<sim::CanBusRecord> &bus1() const { return bus1_; }
    const std::vector<sim::CanBusRecord> &bus2() const { return bus2_; }
    // Frames on bus 2 that some node acknowledged.
    std::vector<sim::CanBusRecord> valid_bus2() const {
        std::vector<sim::CanBusRecord> out;
        for (const auto &r : bus2_) {
            if (r.acknowledged) out.push_back(r);
        }
        return out;
    }

    const std::vector<Edge> &edges(const std::string &line) { return edges_[line]; }
    // Rising edges of a line within [from, to).
    std::vector<Picos> rises(const std::string &line, Picos from = 0, Picos to = ~Picos{0}) {
        std::vector<Picos> out;
        for (const Edge &e : edges_[line]) {
            if (e.level && e.at >= from && e.at < to) out.push_back(e.at);
        }
        return out;
    }
    bool level(const std::string &line) {
        return board_->impl().machine().pins().level(kLines.at(line));
    }

    const std::vector<Picos> &interrupts(int exception) { return interrupts_[exception]; }

    RxHeader rx_header() const { return read<RxHeader>("RxHeader"); }
    TxHeader tx_header() const { return read<TxHeader>("TxHeader"); }
    std::vector<std::uint8_t> buffer() const { return board_->read_bytes("Buffer", 8); }
    int dlc() const { return static_cast<int>(board_->read_u32("DLC")); }
    // The length buffer of `size` bytes (RxBufferOne to RxBufferEight).
    std::vector<std::uint8_t> length_buffer(int size) const {
        static const char *names[] = {"RxBufferOne",   "RxBufferTwo",  "RxBufferThree",
                                      "RxBufferFour",  "RxBufferFive", "RxBufferSix",
                                      "RxBufferSeven", "RxBufferEight"};
        return board_->read_bytes(names[size - 1], static_cast<std::size_t>(size));
    }
    // ErrorCode of a controller handle: after Instance, the init record (60 bytes), the
    // message RAM addresses (24), LatestTxFifoQRequest, and State/Lock padded to a word.
    std::uint32_t error_code(const std::string &handle) const {
        return board_->read_u32_at(board_->symbol_address(handle) + 96);
    }

  private:
    template <class T>
    T read(const std::string &symbol) const {
        const std::vector<std::uint8_t> bytes = board_->read_bytes(symbol, sizeof(T));
        T value;
        std::memcpy(&value, bytes.data(), sizeof(T));
        return value;
    }
    support::TempFolder folder_;  // the bus 1 log; outlives the board reading it
    std::unique_ptr<sim::Board> board_;
    std::vector<sim::CanBusRecord> bus1_, bus2_;
    std::map<std::string, std::vector<Edge>> edges_;
    std::map<int, std::vector<Picos>> interrupts_;
};

inline std::vector<std::uint8_t> data_of(const sim::CanFrame &f) {
    return std::vector<std::uint8_t>(f.data.begin(), f.data.begin() + f.size());
}

}  // namespace canboard
