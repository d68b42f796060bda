// The I2C-to-1-Wire bridge on the I2C1 bus, 7-bit address 0x18. It acknowledges write
// transactions to its address and keeps each one as the firmware sent it: address byte,
// command byte, data bytes. A read of its address (direction bit set) is acknowledged too and
// answered with its status byte, again for every byte the master acknowledges: the 1-Wire
// line idle and high, the reset flag still set as after power-up (nothing configured it).
// The firmware never reads the bridge.
//
// Faults: absent (nothing answers the address) and refused data (the address and the command
// are acknowledged, the data byte after the command is not), each for the next N transactions
// or for every one: absent for 2 leaves the first two transactions unanswered, and the bridge
// answers again from the third on.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "parts/i2c_bus.h"
#include "base/recent_history.h"
#include "sim/time.h"

namespace sim {

class OnewireBridge : public I2cDevice {
  public:
    static constexpr std::uint8_t kAddress = 0x18;  // 7-bit

    struct Write {
        Picos start = 0;
        Picos end = 0;
        std::uint8_t address_byte = 0;        // 0x30: address 0x18, write
        std::vector<std::uint8_t> bytes;      // command first, then data, as acknowledged
        std::optional<std::uint8_t> refused;  // a byte the bridge did not acknowledge
        bool stopped = false;                 // ended by STOP (not by a repeated START)
    };

    // Transactions to leave unanswered (`absent`) and to refuse the data byte of
    // (`nack_data`): 0 none, N the next N, nullopt every one.
    explicit OnewireBridge(std::optional<unsigned> absent = 0u,
                           std::optional<unsigned> nack_data = 0u);

    // Status byte: 1-Wire line level high (bit 3), device reset (bit 4), 1-Wire idle.
    static constexpr std::uint8_t kStatus = 0x18;

    bool address(std::uint8_t byte, Picos at) override;
    bool write(std::uint8_t byte, Picos at) override;
    std::uint8_t read(Picos at) override;
    void end(bool stopped, Picos at) override;
    void state(StateIo &io) override;

    // The latest transactions the bridge acknowledged the address of, in order (see
    // RecentHistory).
    const RecentHistory<Write> &writes() const { return writes_; }
    // Read transactions the bridge acknowledged, and the status bytes it sent in them.
    unsigned reads() const { return reads_; }
    unsigned status_bytes_sent() const { return status_sent_; }

  private:
    static bool take(std::optional<unsigned> &remaining);

    // Transactions still to be refused; nullopt: for good, 0: none.
    std::optional<unsigned> absent_;
    std::optional<unsigned> nack_data_;
    RecentHistory<Write> writes_;
    bool selected_ = false;
    bool refuse_data_ = false;
    bool reading_ = false;
    unsigned reads_ = 0;
    unsigned status_sent_ = 0;
};

void state_fields(StateIo &io, OnewireBridge::Write &w);

}  // namespace sim
