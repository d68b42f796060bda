// The I2C-to-1-Wire bridge on the I2C1 bus, 7-bit address 0x18. It acknowledges write
// transactions to its address and keeps each one as the firmware sent it: address byte,
// command byte, data bytes. Reads are not answered (the firmware never reads the bridge).
//
// Faults: "bridge-absent" (nothing answers the address) and "bridge-nack-data" (the address and
// the command are acknowledged, the data byte after the command is not). Either takes an
// optional count: "bridge-absent=2" leaves only the first two transactions unanswered, and the
// bridge answers again from the third on.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/board_options.h"
#include "sim/models/i2c_bus.h"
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

    explicit OnewireBridge(const BoardOptions &options);

    bool address(std::uint8_t byte, Picos at) override;
    bool write(std::uint8_t byte, Picos at) override;
    void end(bool stopped, Picos at) override;

    // Every transaction the bridge acknowledged the address of, in order.
    const std::vector<Write> &writes() const { return writes_; }

  private:
    // Transactions still to be refused; nullopt: for good, 0: none.
    static std::optional<unsigned> count_of(const BoardOptions &options, const char *fault);
    static bool take(std::optional<unsigned> &remaining);

    std::optional<unsigned> absent_;
    std::optional<unsigned> nack_data_;
    std::vector<Write> writes_;
    bool selected_ = false;
    bool refuse_data_ = false;
};

}  // namespace sim
