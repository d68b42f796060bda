/*
 * Models an I2C bus on two pins. Level changes come in through on_pin(), which turns them into
 * START, STOP and clock edges; these drive the bit counter, the open transaction and the selected
 * device. SDA is sampled when SCL rises, and the next level is prepared when it falls. Answers go
 * out as delayed events that set low flags, which update_drivers() merges into the pin levels, and
 * that may lead back into on_pin(). A simulated second master can occupy the bus or join a START
 * to compete for it.
 */
#include "parts/i2c_bus.h"

#include <stdexcept>

#include "base/state_io.h"

namespace sim {

std::string I2cTransaction::text() const {
    return I2cTransactionSeen{"", start, end, bytes, acked, stopped}.text();
}

I2cBus::I2cBus(Machine &machine, std::string name, Pin scl, Pin sda)
    : machine_(machine), name_(std::move(name)), scl_(scl), sda_(sda) {
    Pins &pins = machine_.pins();
    scl_level_ = pins.level(scl_);
    sda_level_ = pins.level(sda_);
    pins.on_change({scl_, sda_}, [this](Pin pin, bool level, Picos at) { on_pin(pin, level, at); });
}

I2cBus::~I2cBus() = default;

// The bus owns the device. The order of attaching matters: addresses are offered in that order and
// snapshots number the devices by it.
I2cDevice &I2cBus::attach(std::unique_ptr<I2cDevice> device) {
    devices_.push_back(std::move(device));
    return *devices_.back();
}

// A step is scheduled as a kind and plain numbers, from which event_action() builds the action.
void I2cBus::after(Picos delay, Step step, const char *what, std::uint64_t a, std::uint64_t b,
                   std::uint64_t c) {
    machine_.schedule(machine_.now() + delay, *this, static_cast<std::uint32_t>(step), what, a, b,
                      c);
}

std::function<void()> I2cBus::event_action(const EventCall &call) {
    // For the second master's steps, an event whose epoch differs from rival_epoch_ belongs to an
    // activity already ended and does nothing. DeviceDrive carries its low flag in args[0]
    // instead.
    const std::uint64_t epoch = call.args[0];
    switch (static_cast<Step>(call.kind)) {
        case Step::RivalClock: {
            const Picos duration = call.args[1];
            return [this, epoch, duration] {
                if (epoch != rival_epoch_) return;
                rival_scl_low_ = true;
                update_drivers();
                after(duration, Step::RivalReleasesClock, "i2c second master releases the clock",
                      epoch);
            };
        }
        case Step::RivalReleasesClock:
            return [this, epoch] {
                if (epoch != rival_epoch_) return;
                rival_scl_low_ = false;
                update_drivers();
                after(kRivalHigh, Step::RivalStop, "i2c second master stop", epoch);
            };
        case Step::RivalStop:
            return [this, epoch] {
                if (epoch != rival_epoch_) return;
                rival_sda_low_ = false;  // STOP
                update_drivers();
                rival_ = Rival::Off;
            };
        case Step::DeviceAcknowledge:
            return [this] {
                device_sda_low_ = true;
                update_drivers();
            };
        case Step::DeviceReleases:
            return [this] {
                if (!device_sda_low_) return;
                device_sda_low_ = false;
                update_drivers();
            };
        case Step::DeviceDrive: {
            const bool low = call.args[0] != 0;
            return [this, low] {
                if (device_sda_low_ == low) return;
                device_sda_low_ = low;
                update_drivers();
            };
        }
        case Step::RivalClockLow: {
            const std::uint64_t phase = call.args[1];
            return [this, epoch, phase] {
                // Acts only in the high phase it was scheduled for: rise_count_ or scl_level_
                // differs if SCL has fallen since, even if it rose again.
                if (epoch != rival_epoch_ || phase != rise_count_ || !scl_level_) return;
                rival_scl_low_ = true;
                update_drivers();
            };
        }
        case Step::RivalDrive: {
            bool I2cBus::*line = call.args[1] ? &I2cBus::rival_scl_low_ : &I2cBus::rival_sda_low_;
            const bool low = call.args[2] != 0;
            return [this, epoch, line, low] {
                if (epoch != rival_epoch_) return;  // called off meanwhile
                this->*line = low;
                update_drivers();
            };
        }
    }
    unknown_event(name_, call);
}

void I2cBus::state(StateIo &io) {
    io.section(name_ + " bus");
    io(scl_level_, sda_level_, in_transaction_, bit_, byte_, ack_pending_, device_sda_low_,
       rival_sda_low_, rival_scl_low_, clock_held_, ext_scl_, ext_sda_, rise_count_,
       hold_clock_armed_, rival_arbitration_armed_, rival_, rival_bit_, rival_epoch_,
       own_condition_, reading_, sending_);
    // The transaction under way; those before it are the run's output.
    std::optional<I2cTransaction> open;
    if (!io.loading() && in_transaction_) open = transactions_.back();
    io(open);
    if (io.loading()) {
        // on_scl_rise() uses transactions_.back() whenever in_transaction_ is set, so the two must
        // agree.
        if (in_transaction_ != open.has_value())
            throw StateError(name_ + ": the saved transaction does not match the bus state");
        transactions_.clear();
        if (open) transactions_.push_back(std::move(*open));
    }
    // The device is saved as its position plus one: the second device is 2, and 0 means none is
    // selected.
    std::uint32_t selected = 0;
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i].get() == selected_) selected = static_cast<std::uint32_t>(i + 1);
    io(selected);
    if (selected > devices_.size())
        throw StateError(name_ + ": the saved state selects device " + std::to_string(selected));
    selected_ = selected ? devices_[selected - 1].get() : nullptr;
    io.expect(static_cast<std::uint64_t>(devices_.size()), "devices on " + name_);
    for (auto &device : devices_) device->state(io);
}

void state_fields(StateIo &io, I2cTransaction &t) {
    io(t.start, t.end, t.bytes, t.acked, t.stopped);
}

// A device that does not override this makes saving or loading its bus throw.
void I2cDevice::state(StateIo &) {
    throw std::logic_error("an I2C device without a saved form for a snapshot");
}

// Takes a free bus with a START, pulls SCL low after kRivalHigh for `duration`, releases it, and
// gives the STOP another kRivalHigh later. Does nothing while a transaction or the second master
// is active.
void I2cBus::occupy(Picos duration) {
    if (rival_ != Rival::Off || in_transaction_) return;
    rival_ = Rival::Holding;
    const std::uint64_t epoch = ++rival_epoch_;
    // Set before the lines move, because update_drivers() can lead straight into on_start(), which
    // must not take this START for another master's.
    own_condition_ = true;
    rival_sda_low_ = true;  // START while SCL is high
    update_drivers();
    after(kRivalHigh, Step::RivalClock, "i2c second master clock", epoch, duration);
}

void I2cBus::update_drivers() {
    // A line goes high only when no flag holds it low, so clearing one flag may leave it low
    // through the other.
    const bool scl = !(rival_scl_low_ || clock_held_);
    const bool sda = !(device_sda_low_ || rival_sda_low_);
    Pins &pins = machine_.pins();
    // Levels are stored before the lines move, so that listeners called from the drive see
    // a consistent bus.
    if (scl != ext_scl_) {
        ext_scl_ = scl;
        pins.drive_external(scl_, scl);
    }
    if (sda != ext_sda_) {
        ext_sda_ = sda;
        pins.drive_external(sda_, sda);
    }
}

void I2cBus::on_pin(Pin pin, bool level, Picos at) {
    if (pin == scl_) {
        if (level == scl_level_) return;
        scl_level_ = level;
        if (level) {
            on_scl_rise(at);
        } else {
            on_scl_fall(at);
        }
    } else if (pin == sda_) {
        if (level == sda_level_) return;
        sda_level_ = level;
        if (!scl_level_) return;  // data changes while the clock is low
        if (level) {
            on_stop(at);
        } else {
            on_start(at);
        }
    }
}

void I2cBus::on_start(Picos at) {
    if (in_transaction_) close_transaction(at, false);  // repeated START
    in_transaction_ = true;
    bit_ = 0;
    byte_ = 0;
    ack_pending_ = false;
    I2cTransaction opened;
    opened.start = at;
    keep_recent(transactions_, std::move(opened));
    if (own_condition_) {
        own_condition_ = false;
    } else if (rival_arbitration_armed_ && rival_ == Rival::Off) {
        // Armed for one START only, and only one that the second master did not make itself.
        rival_arbitration_armed_ = false;
        rival_begin(at);
    }
}

void I2cBus::on_stop(Picos at) {
    if (!in_transaction_) return;
    close_transaction(at, true);
    in_transaction_ = false;
    if (device_sda_low_) {
        device_sda_low_ = false;
        update_drivers();
    }
    if (rival_ == Rival::Stopping) {
        rival_ = Rival::Off;
        // The new epoch calls off the events the second master still has scheduled.
        ++rival_epoch_;
        rival_sda_low_ = rival_scl_low_ = false;
        update_drivers();
    }
}

void I2cBus::close_transaction(Picos at, bool stopped) {
    I2cTransaction &t = transactions_.back();
    t.end = at;
    t.stopped = stopped;
    // The device hears of the end before the transaction is published; after that none is selected
    // until an address byte is accepted.
    if (selected_) selected_->end(stopped, at);
    selected_ = nullptr;
    reading_ = false;
    publish(t);
}

void I2cBus::publish(const I2cTransaction &t) {
    machine_.trace().publish(
        I2cTransactionSeen{name_, t.start, t.end, t.bytes, t.acked, t.stopped});
}

void I2cBus::on_scl_rise(Picos at) {
    ++rise_count_;
    if (rival_ == Rival::Arbitrating || rival_ == Rival::Stopping) rival_scl_rose();
    if (!in_transaction_) return;
    I2cTransaction &t = transactions_.back();
    if (bit_ < 8) {
        // Bits arrive most significant first: the samples 1, 0, 1, 0, 0, 0, 0, 1 build 0xA1.
        byte_ = static_cast<std::uint8_t>((byte_ << 1) | (sda_level_ ? 1 : 0));
        if (++bit_ < 8) return;
        // A whole byte: the addressed device decides on the ACK it gives at the next fall.
        t.bytes.push_back(byte_);
        bool ack = false;
        if (t.bytes.size() == 1) {
            // The first device to accept the address byte is selected and the rest are not asked.
            // The lowest bit gives the direction: 0xA1 reads from address 0x50, 0xA0 writes to it.
            for (auto &device : devices_) {
                if (device->address(byte_, at)) {
                    selected_ = device.get();
                    ack = true;
                    reading_ = (byte_ & 1) != 0;
                    break;
                }
            }
        } else if (selected_ && !reading_) {
            ack = selected_->write(byte_, at);
        }
        ack_pending_ = ack;
    } else if (bit_ == 8) {
        // On the ninth clock a low SDA means acknowledged, whichever side pulls it.
        t.acked.push_back(!sda_level_);
        // A master that reads ends with a not-acknowledge: the device sends no more.
        if (reading_ && t.bytes.size() > 1 && sda_level_) reading_ = false;
        bit_ = 9;
    }
}

void I2cBus::on_scl_fall(Picos) {
    // Armed for a single fall inside a transaction; from then on clock_held_ keeps SCL low even
    // when the master lets go.
    if (hold_clock_armed_ && in_transaction_) {
        hold_clock_armed_ = false;
        clock_held_ = true;
        update_drivers();  // the line is low already: no edge
    }
    if (rival_ == Rival::Arbitrating || rival_ == Rival::Stopping) rival_scl_fell();
    if (!in_transaction_) return;
    // Tested before the reading_ cases: after a read address, reading_ is already set with bit_ at
    // 8, and the ACK must come before any data.
    if (bit_ == 8 && ack_pending_) {
        ack_pending_ = false;
        after(kDeviceHold, Step::DeviceAcknowledge, "i2c device acknowledge");
    } else if (bit_ == 9) {
        bit_ = 0;
        byte_ = 0;
        if (reading_ && selected_) {
            // After the acknowledge of the address or of the byte before: the next byte.
            sending_ = selected_->read(machine_.now());
            // This one change both ends the ACK and puts out the first data bit: a 1 releases SDA,
            // a 0 keeps it low.
            device_drive_after(kDeviceHold, (sending_ & 0x80) == 0, "i2c device data");
            return;
        }
        device_drive_after(kDeviceHold, false, "i2c device releases SDA");
    } else if (reading_ && bit_ >= 1 && bit_ <= 7) {
        // bit_ counts the bits already clocked. With sending_ 0xA5 and bit_ 1, 0xA5 >> 6 is 2,
        // whose lowest bit is 0, so SDA is pulled low.
        device_drive_after(kDeviceHold, ((sending_ >> (7 - bit_)) & 1) == 0, "i2c device data");
    } else if (reading_ && bit_ == 8) {
        device_drive_after(kDeviceHold, false, "i2c device releases SDA for the master's ACK");
    }
}

void I2cBus::device_drive_after(Picos delay, bool low, const char *what) {
    after(delay, Step::DeviceDrive, what, low ? 1 : 0);
}

// Joins another master's START and sends address 0x00. Its low bits win arbitration, since a
// master that sends a 1 reads back a 0.
void I2cBus::rival_begin(Picos) {
    rival_ = Rival::Arbitrating;
    rival_bit_ = 0;
    rival_sda_low_ = true;  // it starts at the same moment: SDA is low already
    update_drivers();
    rival_scl_rose();  // its START hold time runs like a high clock phase
}

void I2cBus::rival_scl_rose() {
    const std::uint64_t epoch = rival_epoch_;
    const std::uint64_t phase = rise_count_;
    if (rival_ == Rival::Arbitrating) {
        // End of its high period: pull the clock low unless someone did already.
        after(kRivalHigh, Step::RivalClockLow, "i2c second master clock low", epoch, phase);
    } else if (rival_ == Rival::Stopping) {
        rival_drive_after(kRivalHigh, &I2cBus::rival_sda_low_, false, "i2c second master stop");
    }
}

void I2cBus::rival_scl_fell() {
    // Holding SCL from this fall for kRivalLow stretches the low phase when the other master's is
    // shorter, as I2C clock synchronisation works.
    rival_scl_low_ = true;
    update_drivers();
    // Counts the falls: 0 follows the START, 8 the last address bit and 9 the ACK clock.
    const int bit = rival_bit_++;
    if (rival_ == Rival::Arbitrating) {
        if (bit == 8) {
            // ACK clock: it listens; the general call address finds no taker here.
            rival_drive_after(kDeviceHold, &I2cBus::rival_sda_low_, false,
                              "i2c second master releases SDA");
        } else if (bit == 9) {
            rival_ = Rival::Stopping;
            // SDA is pulled low while SCL is low, so that releasing it in the next high phase
            // makes the rising edge of a STOP.
            rival_drive_after(kDeviceHold, &I2cBus::rival_sda_low_, true,
                              "i2c second master prepares stop");
        }
        // Bits 0 to 7 of the address 0x00: SDA stays low.
    }
    rival_drive_after(kRivalLow, &I2cBus::rival_scl_low_, false, "i2c second master clock high");
}

void I2cBus::rival_drive_after(Picos delay, bool I2cBus::*line, bool low, const char *what) {
    // Event arguments are plain numbers, so the line travels as 1 for SCL or 0 for SDA, and
    // event_action() turns it back into the member.
    after(delay, Step::RivalDrive, what, rival_epoch_, line == &I2cBus::rival_scl_low_ ? 1 : 0,
          low);
}

}  // namespace sim
