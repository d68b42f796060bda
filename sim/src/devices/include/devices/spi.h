// SPI controller as a master (SPI3 on the board's memory bus): transmit and receive FIFOs of four
// bytes, frames of 4 to 16 bits shifted out at PCLK1 / 2^(BR+1) in any of the four clock modes. The
// clock and data lines move only while a frame is being shifted, edge by edge on the pins, so
// waveform files show every bit. Slave mode, bidirectional and receive-only modes, the TI frame
// format, hardware CRC, hardware slave-select management and I2S are not modelled: starting a
// transfer in one of them stops the run.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "base/instance.h"
#include "base/machine.h"
#include "base/peripheral.h"
#include "base/pins.h"

namespace sim {

struct SpiPins {
    Pin sck;
    Pin miso;
    Pin mosi;
    std::uint8_t alternate;

    static SpiPins of(const chip::Instance &record);
};

class Spi : public RegisterPeripheral, public EventSource {
  public:
    static constexpr std::uint32_t kSize = 0x400;

    static constexpr Reg kCr1{"CR1", 0x00}, kCr2{"CR2", 0x04}, kSr{"SR", 0x08}, kDr{"DR", 0x0C},
        kCrcpr{"CRCPR", 0x10}, kRxcrcr{"RXCRCR", 0x14}, kTxcrcr{"TXCRCR", 0x18},
        kI2scfgr{"I2SCFGR", 0x1C}, kI2spr{"I2SPR", 0x20};

    Spi(Machine &machine, const chip::Instance &record);

    // The data register moves one frame per byte (frames up to 8 bits) or per half-word
    // accessed, so it is served here, where the access width is known.
    bool read(std::uint32_t offset, unsigned width, std::uint32_t &value) override;
    bool write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

    // Frames shifted out since reset.
    std::uint64_t frames() const { return frames_; }

    void state(StateIo &io) override;
    std::function<void()> event_action(const EventCall &call) override;

  private:
    void cr1_written(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written);
    void cr2_written(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written);
    void sr_written(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written);
    unsigned frame_bits() const;
    unsigned frame_bytes() const;
    std::uint32_t status() const;
    void try_start();
    void start_frame();
    void edge();
    void finish_frame();
    void drive_idle_clock();
    bool check_mode_fault();
    void update_irq();

    SpiPins pins_;
    std::deque<std::uint8_t> tx_;
    std::deque<std::uint8_t> rx_;

    // The frame being shifted.
    bool busy_ = false;
    std::uint32_t out_ = 0;
    std::uint32_t in_ = 0;
    unsigned bits_ = 0;
    unsigned edge_ = 0;  // edges made so far, two per bit
    Picos start_ = 0;
    std::uint64_t divider_ = 2;
    std::uint64_t hz_ = 0;
    std::optional<Machine::EventId> pending_;

    // Flag-clearing sequences: OVR by a DR read then an SR read, MODF by an SR access then a
    // CR1 write.
    bool dr_read_since_overrun_ = false;
    bool sr_accessed_since_mode_fault_ = false;

    bool irq_level_ = false;
    int irq_;
    KernelClock clock_;
    std::uint64_t frames_ = 0;
};

}  // namespace sim
