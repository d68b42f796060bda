// This chip's front end of the CAN controller: the instance's facts from its chip record, the
// kernel clock and the clock divider the controllers share, the pins in their alternate
// function, and the controller's section of the message RAM.
#include "devices/fdcan.h"

#include "base/state_io.h"

#include <stdexcept>

#include "fdcan_internal.h"

namespace sim {

using namespace fdcan_detail;

FdcanInstance FdcanInstance::of(const chip::Instance &r) {
    const chip::PinSignal &rx = r.signal("rx");
    const chip::PinSignal &tx = r.signal("tx");
    // Only one function number is kept, taken from RX, and connect() drives TX under it.
    if (rx.af != tx.af)
        throw std::logic_error(r.name + ": RX and TX in different alternate functions");
    // Tested before the return below dereferences it.
    if (!r.gate) throw std::logic_error(r.name + ": no bus-clock gate in its instance record");
    return {r.name, r.base, r.ram_base,     r.irq(0), r.irq(1), rx.pin,
            tx.pin, rx.af,  r.common_ckdiv, *r.gate,  r.clock()};
}

Fdcan::Fdcan(Machine &machine, const chip::Instance &record, FdcanShared &shared,
             bool kernel_clock_fails)
    : RegisterPeripheral(machine, record.name, record.base, kSize, record.gate),
      instance_(FdcanInstance::of(record)),
      shared_(shared),
      kernel_clock_fails_(kernel_clock_fails) {
    if (instance_.has_ckdiv) shared_.owner = this;
    define_registers();
}

// 0 means there is no kernel clock: nominal_timing() then has no result, CCCR reads INIT and CSA
// as 0, and requests to the core wait.
std::uint64_t Fdcan::kernel_hz() const {
    if (kernel_clock_fails_) return 0;
    return machine_.clocks().kernel_hz(instance_.clock);
}

std::optional<Fdcan::NominalTiming> Fdcan::nominal_timing() const {
    const std::uint64_t hz = kernel_hz();
    if (hz == 0) return std::nullopt;
    const std::uint32_t nbtp = regs_.get(kNbtp);
    // The fields hold one less than the value used. With NBRP 9, NTSEG1 12 and NTSEG2 2 the
    // prescaler is 10 and the bit has 1 + 13 + 3 = 17 quanta; at 170 MHz undivided that is 170 /
    // (10 x 17) = 1 Mbit/s, sampled at 14/17 of the bit.
    const unsigned prescaler = kNbtpNbrp.get(nbtp) + 1;
    const unsigned seg1 = kNbtpNtseg1.get(nbtp) + 1;
    const unsigned seg2 = kNbtpNtseg2.get(nbtp) + 1;
    const unsigned sjw = kNbtpNsjw.get(nbtp) + 1;
    const unsigned pdiv = kCkdivPdiv.get(shared_.ckdiv);
    // PDIV 0 divides by 1, other values by twice their number: 1 gives 2, 3 gives 6.
    const unsigned divider = pdiv == 0 ? 1 : 2 * pdiv;
    const unsigned quanta = 1 + seg1 + seg2;
    const std::uint64_t clocks_per_quantum = static_cast<std::uint64_t>(divider) * prescaler;
    return NominalTiming{
        .bitrate = static_cast<double>(hz) / static_cast<double>(clocks_per_quantum * quanta),
        .sample_point = static_cast<double>(1 + seg1) / quanta,
        .quantum = cycles_to_picos(clocks_per_quantum, hz),
        .quanta = quanta,
        .sync_jump = sjw,
    };
}

void Fdcan::connect(CanBus &bus) {
    // Only the address is kept, so the bus has to outlive its use here. With no bus, leave_init()
    // counts the controller as integrated at once.
    bus_ = &bus;
    bus.attach(*this);
    bus.on_frame([this](const CanBusRecord &record) { frame_on_bus(record); });
    // Between frames the transmitter and the transceiver's receive output are recessive.
    machine_.pins().drive_alternate(instance_.tx, instance_.af, true);
    machine_.pins().drive_external(instance_.rx, true);
}

bool Fdcan::pin_connected(Pin pin) const {
    const PinConfig config = machine_.pins().config(pin);
    return config.mode == PinMode::Alternate && config.alternate == instance_.af;
}

std::uint32_t Fdcan::ram(std::uint32_t offset) const {
    return machine_.read_word(instance_.ram_base + offset);
}

void Fdcan::ram_write(std::uint32_t offset, std::uint32_t value) {
    machine_.write_word(instance_.ram_base + offset, value);
}

void Fdcan::state(StateIo &io) {
    RegisterPeripheral::state(io);
    if (instance_.has_ckdiv) {
        // The owner is a pointer, so what is saved is whether it points to this controller. The
        // shared divider goes with a controller that has the register.
        bool owner = shared_.owner == this;
        io(shared_.ckdiv, owner);
        if (io.loading()) {
            if (owner)
                shared_.owner = this;
            else if (shared_.owner == this)
                shared_.owner = nullptr;
        }
    } else {
        bool owner = shared_.owner == this;
        io(owner);
        // A controller without the divider register can claim ownership on loading but does not
        // clear it.
        if (io.loading() && owner) shared_.owner = this;
    }
    io(core_init_, core_csa_, sync_event_, join_from_, integrated_at_, integrated_,
       integration_event_, tx_ready_at_, counters_, recovery_runs_, recovery_from_,
       recovery_event_);
    for (RxFifo &f : rx_) io(f.get, f.put, f.fill, f.stored, f.lost);
    io(tx_order_, tx_put_, in_flight_, event_get_, event_put_, event_fill_, timestamp_anchor_,
       line_, warned_tx_pin_, rejected_, sent_, offered_end_);
    // TX buffer numbers run from 0 to 2, so a saved state with any other is rejected here rather
    // than used later.
    for (unsigned index : tx_order_)
        if (index >= 3)
            throw StateError(name() + ": the saved state requests TX buffer " +
                             std::to_string(index));
    if (in_flight_ && *in_flight_ >= 3)
        throw StateError(name() + ": the saved state sends TX buffer " +
                         std::to_string(*in_flight_));
}

// The clock divider of all controllers, served by the one whose record says so.
void Fdcan::define_clock_divider(const WriteCondition &config) {
    regs_.define(kCkdiv,
                 {.fields = {guarded(kCkdivPdiv, config)},
                  .on_write = [this](std::uint32_t, std::uint32_t new_value, std::uint32_t) {
                      // Copied to the shared state because nominal_timing() reads the divider
                      // there, also in controllers without this register.
                      shared_.ckdiv = kCkdivPdiv.get(new_value);
                  }});
}

}  // namespace sim
