// The two open-drain wires of an I2C bus outside the chip and what hangs on them: devices that
// answer their own address, and the parties that can misbehave on demand (a device that holds
// the clock low, a second master that occupies the bus or wins arbitration).
//
// The bus knows nothing of the controller that drives it: it watches the line levels through
// Pins, decodes every transaction from the edges (START, address, data, ACK bits, STOP) and
// drives the lines itself only through the outside driver of each pin, the wired-AND of every
// party off the chip. A device's ACK is the bus pulling SDA low during the ninth clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/machine.h"
#include "base/pins.h"
#include "base/recent_history.h"
#include "sim/time.h"

namespace sim {

// A device on the bus, addressed by the first byte of a transaction.
class I2cDevice {
  public:
    virtual ~I2cDevice() = default;
    // First byte of a transaction (7-bit address in bits 7 to 1, direction in bit 0); true
    // acknowledges it and selects this device until the transaction ends.
    virtual bool address(std::uint8_t byte, Picos at) = 0;
    // A byte written to the selected device; true acknowledges it.
    virtual bool write(std::uint8_t byte, Picos at) = 0;
    // The byte the selected device sends when the master reads (after an address byte with
    // the direction bit set that it acknowledged).
    virtual std::uint8_t read(Picos at) {
        (void)at;
        return 0xFF;
    }
    // The selected transfer ends: by a STOP (`stopped`) or by a repeated START.
    virtual void end(bool stopped, Picos at) = 0;
    // Saves or loads what the device holds, for a snapshot of the board.
    virtual void state(StateIo &io);
};

// One transaction as it appeared on the wires, from START to STOP.
struct I2cTransaction {
    Picos start = 0;
    Picos end = 0;                    // time of the STOP or of the repeated START that ended it
    std::vector<std::uint8_t> bytes;  // the address byte first
    std::vector<bool> acked;          // acknowledge bit seen after each byte
    bool stopped = false;             // ended by a STOP (false while open or cut short)
    // "START 30 ACK A5 ACK 07 ACK STOP"; an unfinished transaction ends in "...".
    std::string text() const;
};

void state_fields(StateIo &io, I2cTransaction &t);

class I2cBus : public EventSource {
  public:
    // Timing a second master on this bus clocks with (standard mode, 100 kHz).
    static constexpr Picos kRivalLow = 5'000'000;   // 5 us
    static constexpr Picos kRivalHigh = 5'000'000;  // 5 us
    // Data hold time of the devices: they change SDA this long after SCL falls.
    static constexpr Picos kDeviceHold = 300'000;  // 300 ns

    I2cBus(Machine &machine, std::string name, Pin scl, Pin sda);
    ~I2cBus();
    I2cBus(const I2cBus &) = delete;
    I2cBus &operator=(const I2cBus &) = delete;

    const std::string &name() const { return name_; }
    Pin scl() const { return scl_; }
    Pin sda() const { return sda_; }

    // Puts a device on the bus; the bus owns it.
    I2cDevice &attach(std::unique_ptr<I2cDevice> device);

    // Faults, each acting from the next transaction on:
    // a device holds SCL low for good after the first clock edge of the next transaction;
    void hold_clock_from_next_transaction() { hold_clock_armed_ = true; }
    // a second master wins the arbitration of the next transaction (it sends the general
    // call address, 0x00, which nobody acknowledges, and a STOP);
    void lose_next_arbitration() { rival_arbitration_armed_ = true; }
    // a second master starts a transaction now and holds the bus for `duration` (START, the
    // clock held low, STOP). The START is on the wires when this returns.
    void occupy(Picos duration);

    // The latest transactions seen (see RecentHistory), the open one last.
    const RecentHistory<I2cTransaction> &transactions() const { return transactions_; }
    // Whether a START has been seen without its STOP.
    bool busy() const { return in_transaction_; }
    bool clock_held() const { return clock_held_; }

    // Saves or loads the wires, the decoder, the second master, the transaction under way
    // and the devices (the transactions before are the run's output).
    void state(StateIo &io);
    std::function<void()> event_action(const EventCall &call) override;

  private:
    void on_pin(Pin pin, bool level, Picos at);
    void on_start(Picos at);
    void on_stop(Picos at);
    void on_scl_rise(Picos at);
    void on_scl_fall(Picos at);
    void close_transaction(Picos at, bool stopped);
    void publish(const I2cTransaction &transaction);
    void update_drivers();
    // What the parties off the chip do after a delay, as events.
    enum class Step : std::uint32_t {
        RivalClock,
        RivalReleasesClock,
        RivalStop,
        DeviceAcknowledge,
        DeviceReleases,
        RivalClockLow,
        RivalDrive,
        DeviceDrive,
    };
    void after(Picos delay, Step step, const char *what, std::uint64_t a = 0, std::uint64_t b = 0,
               std::uint64_t c = 0);

    // The second master: clocks by the wire (clock synchronisation by wired-AND), sends one
    // address byte and ends with a STOP.
    void rival_begin(Picos at);
    void rival_scl_fell();
    void rival_scl_rose();
    // After `delay`, the selected device pulls SDA low or lets go of it.
    void device_drive_after(Picos delay, bool low, const char *what);
    // After `delay`, unless it has been called off meanwhile, the second master drives `line`
    // (its SDA or SCL) low or lets go of it.
    void rival_drive_after(Picos delay, bool I2cBus::*line, bool low, const char *what);

    Machine &machine_;
    std::string name_;
    Pin scl_;
    Pin sda_;
    std::vector<std::unique_ptr<I2cDevice>> devices_;

    // Levels last seen on the wires.
    bool scl_level_ = true;
    bool sda_level_ = true;

    // Decoder state.
    bool in_transaction_ = false;
    int bit_ = 0;  // bits of the current byte sampled so far; 8 = ACK clock next
    std::uint8_t byte_ = 0;
    I2cDevice *selected_ = nullptr;
    bool ack_pending_ = false;  // pull SDA low at the next SCL fall
    bool reading_ = false;      // the master reads: the selected device drives the data bits
    std::uint8_t sending_ = 0;  // the byte the device is sending
    RecentHistory<I2cTransaction> transactions_;

    // What the parties off the chip pull low.
    bool device_sda_low_ = false;
    bool rival_sda_low_ = false;
    bool rival_scl_low_ = false;
    bool clock_held_ = false;
    // Levels last handed to Pins as the outside driver (released until someone pulls).
    bool ext_scl_ = true;
    bool ext_sda_ = true;
    std::uint64_t rise_count_ = 0;  // SCL rising edges so far: names the clock phase

    bool hold_clock_armed_ = false;
    bool rival_arbitration_armed_ = false;

    // Second master.
    enum class Rival { Off, Arbitrating, Stopping, Holding };
    Rival rival_ = Rival::Off;
    int rival_bit_ = 0;  // clock periods it has started of its address byte and ACK
    std::uint64_t rival_epoch_ = 0;
    bool own_condition_ = false;  // the next START/STOP seen is the rival's own
};

}  // namespace sim
