#include "core/nvic.h"

#include "base/state_io.h"

#include <algorithm>
#include <string>

namespace sim {

void Nvic::state(StateIo &io) {
    RegisterPeripheral::state(io);
    io(pending_, pending_count_, active_, irq_enabled_, line_, priority_, prigroup_);
}

using namespace exception;

Nvic::Nvic(Machine &machine) : RegisterPeripheral(machine, "NVIC", kBase, 0x400) {
    // Enable, pending and active bits: one bit per line, 32 lines per word (lines 96 to 101
    // in word 3). Set and clear registers act on the lines written and read the state.
    for (int word = 0; word < 4; ++word) {
        const int count = std::min(32, kIrqCount - 32 * word);
        const Field lines{0, static_cast<unsigned>(count)};
        auto per_line = [word, count](const char *prefix) {
            std::vector<FieldSpec> fields;
            for (int i = 0; i < count; ++i) {
                fields.push_back(
                    trigger(prefix + std::to_string(32 * word + i), bit(static_cast<unsigned>(i))));
            }
            return fields;
        };
        const std::string n = std::to_string(word);
        regs_.define({.name = "ISER" + n,
                      .offset = 0x000u + 4u * word,
                      .fields = per_line("SETENA"),
                      .on_read = [this, word](std::uint32_t) { return enabled_word(word); },
                      .on_write =
                          [this, word, lines](std::uint32_t, std::uint32_t, std::uint32_t v) {
                              for (unsigned i = 0; i < lines.width; ++i)
                                  if (bit(i).any(v)) irq_enabled_[32 * word + i] = true;
                              changed();
                          }});
        regs_.define({.name = "ICER" + n,
                      .offset = 0x080u + 4u * word,
                      .fields = per_line("CLRENA"),
                      .on_read = [this, word](std::uint32_t) { return enabled_word(word); },
                      .on_write =
                          [this, word, lines](std::uint32_t, std::uint32_t, std::uint32_t v) {
                              for (unsigned i = 0; i < lines.width; ++i)
                                  if (bit(i).any(v)) irq_enabled_[32 * word + i] = false;
                          }});
        regs_.define({.name = "ISPR" + n,
                      .offset = 0x100u + 4u * word,
                      .fields = per_line("SETPEND"),
                      .on_read = [this, word](std::uint32_t) { return pending_word(word); },
                      .on_write =
                          [this, word, lines](std::uint32_t, std::uint32_t, std::uint32_t v) {
                              for (unsigned i = 0; i < lines.width; ++i)
                                  if (bit(i).any(v))
                                      set_pending(kFirstIrq + 32 * word + static_cast<int>(i));
                          }});
        regs_.define({.name = "ICPR" + n,
                      .offset = 0x180u + 4u * word,
                      .fields = per_line("CLRPEND"),
                      .on_read = [this, word](std::uint32_t) { return pending_word(word); },
                      .on_write =
                          [this, word, lines](std::uint32_t, std::uint32_t, std::uint32_t v) {
                              for (unsigned i = 0; i < lines.width; ++i)
                                  if (bit(i).any(v))
                                      clear_pending(kFirstIrq + 32 * word + static_cast<int>(i));
                          }});
        std::vector<FieldSpec> active;
        for (int i = 0; i < count; ++i)
            active.push_back(
                ro("ACTIVE" + std::to_string(32 * word + i), bit(static_cast<unsigned>(i))));
        regs_.define({.name = "IABR" + n,
                      .offset = 0x200u + 4u * word,
                      .fields = std::move(active),
                      .on_read = [this, word](std::uint32_t) { return active_word(word); }});
    }
    // Priorities, one byte per line; only the upper four bits of each byte exist.
    for (int word = 0; word < (kIrqCount + 3) / 4; ++word) {
        const int first = 4 * word;
        std::vector<FieldSpec> fields;
        for (int i = 0; i < 4 && first + i < kIrqCount; ++i) {
            fields.push_back(
                rw("PRI" + std::to_string(first + i), priority_field(static_cast<unsigned>(i))));
        }
        regs_.define({.name = "IPR" + std::to_string(word),
                      .offset = 0x300u + 4u * word,
                      .fields = std::move(fields),
                      .on_write = [this, first](std::uint32_t, std::uint32_t now, std::uint32_t) {
                          for (int i = 0; i < 4 && first + i < kIrqCount; ++i)
                              priority_[kFirstIrq + first + i] = static_cast<std::uint8_t>(
                                  priority_byte(static_cast<unsigned>(i)).get(now));
                          changed();
                      }});
    }
}

std::uint32_t Nvic::pending_word(int word) const {
    std::uint32_t v = 0;
    for (int bit = 0; bit < 32 && 32 * word + bit < kIrqCount; ++bit)
        if (pending_[kFirstIrq + 32 * word + bit]) v |= sim::bit(static_cast<unsigned>(bit));
    return v;
}

std::uint32_t Nvic::enabled_word(int word) const {
    std::uint32_t v = 0;
    for (int bit = 0; bit < 32 && 32 * word + bit < kIrqCount; ++bit)
        if (irq_enabled_[32 * word + bit]) v |= sim::bit(static_cast<unsigned>(bit));
    return v;
}

std::uint32_t Nvic::active_word(int word) const {
    std::uint32_t v = 0;
    for (int bit = 0; bit < 32 && 32 * word + bit < kIrqCount; ++bit)
        if (active_[kFirstIrq + 32 * word + bit]) v |= sim::bit(static_cast<unsigned>(bit));
    return v;
}

void Nvic::set_line(int irqn, bool asserted) {
    if (irqn < 0 || irqn >= kIrqCount) return;
    line_[irqn] = asserted;
    // A level interrupt is pending while its line is high and it is not being handled; the
    // return from its handler looks at the line again (deactivate()).
    if (asserted && !active_[kFirstIrq + irqn]) set_pending(kFirstIrq + irqn);
}

void Nvic::set_pending(int exc) {
    if (exc <= 0 || exc >= kCount) return;
    if (!pending_[exc]) {
        pending_[exc] = true;
        ++pending_count_;
        changed();
    }
}

void Nvic::clear_pending(int exc) {
    if (exc <= 0 || exc >= kCount) return;
    if (pending_[exc]) --pending_count_;
    pending_[exc] = false;
    // A line that is still asserted makes its interrupt pending again at once.
    if (exc >= kFirstIrq && line_[exc - kFirstIrq] && !active_[exc]) {
        pending_[exc] = true;
        ++pending_count_;
    }
}

bool Nvic::enabled(int exc) const {
    if (exc >= kFirstIrq) return irq_enabled_[exc - kFirstIrq];
    return exc > 0;  // system exceptions are taken whenever pending
}

void Nvic::set_priority(int exc, std::uint8_t priority) {
    if (exc < kMemManage || exc >= kCount) return;  // reset, NMI, hard fault are fixed
    priority_[exc] = priority & kPriorityMask;
    changed();
}

// PRIGROUP n splits a priority byte into group bits [7:n+1] and sub-priority bits [n:0]
// (PRIGROUP 7: no group bits).
Field Nvic::group_bits() const {
    return Field{prigroup_ + 1, 7 - prigroup_};
}

int Nvic::group_priority(int exc) const {
    switch (exc) {
        case kReset:
            return -3;
        case kNmi:
            return -2;
        case kHardFault:
            return -1;
        default:
            break;
    }
    return static_cast<int>(priority_[exc] & group_bits());
}

int Nvic::execution_priority(bool primask, std::uint8_t basepri, bool faultmask) const {
    int prio = 256;
    for (int exc = 1; exc < kCount; ++exc)
        if (active_[exc] && group_priority(exc) < prio) prio = group_priority(exc);
    if (basepri & kPriorityMask) {
        const int boost = static_cast<int>(basepri & kPriorityMask & group_bits());
        if (boost < prio) prio = boost;
    }
    if (primask && prio > 0) prio = 0;
    if (faultmask && prio > -1) prio = -1;
    return prio;
}

std::optional<int> Nvic::highest_pending() const {
    std::optional<int> best;
    if (pending_count_ == 0) return best;
    for (int exc = 1; exc < kCount; ++exc) {
        if (!pending_[exc] || !enabled(exc)) continue;
        // Lower group priority first, then lower sub-priority (the whole byte), then number.
        if (!best || group_priority(exc) < group_priority(*best) ||
            (group_priority(exc) == group_priority(*best) && priority_[exc] < priority_[*best]))
            best = exc;
    }
    return best;
}

std::optional<int> Nvic::preempting(bool primask, std::uint8_t basepri, bool faultmask) const {
    auto exc = highest_pending();
    if (!exc) return std::nullopt;
    if (group_priority(*exc) >= execution_priority(primask, basepri, faultmask))
        return std::nullopt;
    return exc;
}

void Nvic::activate(int exc) {
    if (pending_[exc]) --pending_count_;
    pending_[exc] = false;
    active_[exc] = true;
}

void Nvic::deactivate(int exc) {
    active_[exc] = false;
    if (exc >= kFirstIrq && line_[exc - kFirstIrq]) set_pending(exc);
}

int Nvic::active_count() const {
    int n = 0;
    for (bool a : active_) n += a;
    return n;
}

}  // namespace sim
