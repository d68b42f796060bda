// The I2C-to-1-Wire bridge on the I2C1 bus, 7-bit address 0x18. It acknowledges write
// transactions to its address and keeps each one as the firmware sent it: address byte,
// command byte, data bytes. Reads are not answered (the firmware never reads the bridge).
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

    bool address(std::uint8_t byte, Picos at) override;
    bool write(std::uint8_t byte, Picos at) override;
    void end(bool stopped, Picos at) override;
    void state(StateIo &io) override;

    // Every transaction the bridge acknowledged the address of, in order.
    const std::vector<Write> &writes() const { return writes_; }

  private:
    static bool take(std::optional<unsigned> &remaining);

    // Transactions still to be refused; nullopt: for good, 0: none.
    std::optional<unsigned> absent_;
    std::optional<unsigned> nack_data_;
    std::vector<Write> writes_;
    bool selected_ = false;
    bool refuse_data_ = false;
};

void state_fields(StateIo &io, OnewireBridge::Write &w);

}  // namespace sim
