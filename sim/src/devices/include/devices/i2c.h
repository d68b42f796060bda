// I2C controller of the STM32G473 (one per instance record), as bus master transmitter:
// START and address, NBYTES counting with RELOAD and AUTOEND, STOP, ACK/NACK, arbitration,
// clock stretching, and the status flags (TXE, TXIS, TCR, TC, STOPF, NACKF, BUSY, BERR, ARLO).
//
// It clocks the bus bit by bit through its two open-drain pins (in their alternate function),
// with the SCL low and high times the timing register gives: each period is (SCLL + 1) and
// (SCLH + 1) prescaled periods of (PRESC + 1) kernel clocks, so a byte with its ACK takes nine
// such clock periods. It sees the bus through the line levels, as the peripheral sees its
// inputs: the ACK bit, a clock held low by someone else, the START and STOP of every party
// (BUSY). Clearing CR1.PE resets the state machine and the flags and releases the lines.
//
// The bus outside the chip (I2cBus) is given to the controller: the board decides what hangs
// on it and which bus faults it has. Master reception and 10-bit addressing are not modelled
// and stop the run when asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/instance.h"
#include "base/machine.h"
#include "parts/i2c_bus.h"
#include "base/peripheral.h"

namespace sim {

class I2c : public RegisterPeripheral, public EventSource {
  public:
    static constexpr Reg kCr1{"CR1", 0x00}, kCr2{"CR2", 0x04}, kOar1{"OAR1", 0x08},
        kOar2{"OAR2", 0x0C}, kTimingr{"TIMINGR", 0x10}, kTimeoutr{"TIMEOUTR", 0x14},
        kIsr{"ISR", 0x18}, kIcr{"ICR", 0x1C}, kPecr{"PECR", 0x20}, kRxdr{"RXDR", 0x24},
        kTxdr{"TXDR", 0x28};
    static constexpr RegField kCr1Pe = kCr1.field("PE", bit(0));
    static constexpr std::uint32_t kSize = 0x400;

    // Line times of one bit as the timing register and the kernel clock give them.
    struct Timing {
        Picos low;    // SCL low: (SCLL + 1) prescaled periods
        Picos high;   // SCL high: (SCLH + 1) prescaled periods
        Picos hold;   // SCL fall to SDA change: SDADEL periods plus one kernel clock
        Picos setup;  // SDA change to SCL rise at least: (SCLDEL + 1) periods
    };
    static std::optional<Timing> timing(std::uint32_t timingr, std::uint64_t kernel_hz);

    // The status flags change only on writes and on the bus's events; a look at them is
    // what lets a second master take the bus while that fault is still to come.
    bool read_is_steady(std::uint32_t offset) const override {
        return offset == kIsr && !bus_busy_fault_;
    }

    // The controller of instance `record` on `bus`.
    I2c(Machine &machine, const chip::Instance &record, I2cBus &bus);
    // A second master holds the bus for `duration` at the controller's next transaction.
    void busy_at_next_transaction(Picos duration) { bus_busy_fault_ = duration; }

    I2cBus &bus() { return *bus_; }
    const I2cBus &bus() const { return *bus_; }

    void state(StateIo &io) override;
    std::function<void()> event_action(const EventCall &call) override;

  private:
    enum class Step {
        Idle,        // not master
        Starting,    // START on the wires, address byte next
        Byte,        // clocking a byte
        WaitData,    // TXIS: SCL held low until TXDR is written
        WaitReload,  // TCR: SCL held low until NBYTES is written
        WaitEnd,     // TC: SCL held low until START or STOP is written
        Stopping,    // STOP on its way
    };

    bool enabled() const { return regs_.get(kCr1) & kCr1Pe; }
    void note(const std::string &text);
    void set_flags(std::uint32_t flags);
    void clear_flags(std::uint32_t flags);
    void update_irq();
    // The steps of the master's sequences, as events (with the epoch they belong to) or as
    // what happens once SCL is high.
    enum class Action : std::uint32_t {
        StartAfterBusFree,
        StartHeld,
        RepeatedStartData,
        RepeatedStartClock,
        RepeatedStartSetUp,
        RepeatedStartCondition,
        Data,
        DataClock,
        BitHigh,
        ClockLow,
        StopData,
        StopClock,
        StopSetUp,
        StopCondition,
    };
    void act(Action action, std::uint64_t value);
    void after(Picos delay, Action action, const char *what, std::uint64_t value = 0);
    void drive_scl(bool level);
    void drive_sda(bool level);
    bool wire(Pin pin, bool own) const;
    void observe();
    void release_scl(Action then, std::uint64_t value);

    void cr1_written(std::uint32_t old_value, std::uint32_t new_value);
    void cr2_written(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written);
    void txdr_written(std::uint32_t value);
    std::uint32_t isr_read();

    void try_start();
    void start_sequence();
    void repeated_start();
    // SCL held high for the START hold time, then pulled low for the address byte.
    void hold_start(std::uint8_t address);
    void begin_byte(std::uint8_t value, bool address);
    void next_bit();
    void bit_high(bool sent);
    void end_of_byte();
    void continue_transfer();
    void stop();
    void lose_arbitration();
    void bus_error();
    void reset_state();

    Pin scl_;
    Pin sda_;
    KernelClock clock_;
    int event_irq_ = 0;
    int error_irq_ = 0;
    bool event_level_ = false;
    bool error_level_ = false;
    std::uint8_t alternate_ = 0;
    I2cBus *bus_;
    std::optional<Picos> bus_busy_fault_;

    Step step_ = Step::Idle;
    bool master_ = false;
    Timing t_{};
    std::uint8_t shift_ = 0;
    int bit_ = 0;
    bool address_phase_ = false;
    bool ack_ = false;
    unsigned bytes_left_ = 0;
    bool txdr_full_ = false;
    bool start_pending_ = false;
    bool start_retry_scheduled_ = false;
    bool own_condition_ = false;  // the next START/STOP on the wires is our own
    std::optional<EventCall> on_scl_high_;
    std::uint64_t epoch_ = 0;  // scheduled steps of an older epoch are void

    bool scl_out_ = true;
    bool sda_out_ = true;
    bool seen_scl_ = true;
    bool seen_sda_ = true;
};

}  // namespace sim
