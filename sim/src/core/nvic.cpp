/*
 * Exception state sits in flat arrays: pending, active and priority by exception number, enable
 * bits and line levels by interrupt line, which is the exception number less 16. Register
 * callbacks, device lines and the core's calls all edit these same arrays, so a register read is
 * computed from them. A request goes from set_line or set_pending to pending, is picked by
 * preempting, moves to active in activate and ends in deactivate, which makes it pending again if
 * its line is still high. Steps that may make an exception ready end in changed(), which tells the
 * listener.
 */
#include "core/nvic.h"

#include "base/state_io.h"

#include <algorithm>
#include <string>

namespace sim {

// The pending count travels with the pending flags, since highest_pending() trusts it without
// recounting. The listener and the change counter are left out.
void Nvic::state(StateIo &io) {
    RegisterPeripheral::state(io);
    io(pending_, pending_count_, active_, irq_enabled_, line_, priority_, prigroup_);
}

using namespace exception;

namespace {
// The first register of each array; word `w` of an array is at 4 * w from it.
constexpr std::uint32_t kIser0 = 0x000, kIcer0 = 0x080, kIspr0 = 0x100, kIcpr0 = 0x180,
                        kIabr0 = 0x200, kIpr0 = 0x300;
}  // namespace

Nvic::Nvic(Machine &machine) : RegisterPeripheral(machine, "NVIC", kBase, 0x400) {
    // Enable, pending and active bits: one bit per line, 32 lines per word (lines 96 to 101
    // in word 3). Set and clear registers act on the lines written and read the state.
    for (int word = 0; word < 4; ++word) {
        // Words 0 to 2 have 32 lines; word 3 has min(32, 102 - 96) = 6.
        const int count = std::min(32, kIrqCount - 32 * word);
        const Field lines{0, static_cast<unsigned>(count)};
        const std::string n = std::to_string(word);
        const std::string iser_name = "ISER" + n, icer_name = "ICER" + n, ispr_name = "ISPR" + n,
                          icpr_name = "ICPR" + n, iabr_name = "IABR" + n;
        const std::uint32_t at = 4u * static_cast<std::uint32_t>(word);
        const Reg iser{iser_name.c_str(), kIser0 + at}, icer{icer_name.c_str(), kIcer0 + at},
            ispr{ispr_name.c_str(), kIspr0 + at}, icpr{icpr_name.c_str(), kIcpr0 + at},
            iabr{iabr_name.c_str(), kIabr0 + at};
        // Field names number the lines across words: bit 5 of word 3 becomes SETENA101.
        auto per_line = [word, count](const Reg &reg, const char *prefix, FieldAccess access) {
            std::vector<FieldSpec> fields;
            for (int i = 0; i < count; ++i) {
                const std::string name = prefix + std::to_string(32 * word + i);
                fields.push_back(
                    bound(reg.field(name.c_str(), bit(static_cast<unsigned>(i))), access));
            }
            return fields;
        };
        // The set and clear bits are commands (read back as the state, never stored).
        const FieldAccess command = FieldAccess::ReadOnly;
        regs_.define(iser, {.fields = per_line(iser, "SETENA", command),
                            .on_read = [this, word](std::uint32_t) { return enabled_word(word); },
                            .on_write =
                                [this, word, lines](std::uint32_t, std::uint32_t, std::uint32_t v) {
                                    for (unsigned i = 0; i < lines.width; ++i)
                                        if (bit(i).any(v)) irq_enabled_[32 * word + i] = true;
                                    // Called once for the whole write, after all its lines are
                                    // enabled: an interrupt that was pending while disabled can be
                                    // taken from here on.
                                    changed();
                                }});
        regs_.define(icer, {.fields = per_line(icer, "CLRENA", command),
                            .on_read = [this, word](std::uint32_t) { return enabled_word(word); },
                            .on_write =
                                [this, word, lines](std::uint32_t, std::uint32_t, std::uint32_t v) {
                                    // Disabling leaves the pending flag alone, so the interrupt is
                                    // taken once enabled again. It cannot make anything ready,
                                    // hence no changed().
                                    for (unsigned i = 0; i < lines.width; ++i)
                                        if (bit(i).any(v)) irq_enabled_[32 * word + i] = false;
                                }});
        regs_.define(ispr,
                     {.fields = per_line(ispr, "SETPEND", command),
                      .on_read = [this, word](std::uint32_t) { return pending_word(word); },
                      .on_write =
                          [this, word, lines](std::uint32_t, std::uint32_t, std::uint32_t v) {
                              // Going through set_pending() keeps the count right and skips lines
                              // already pending.
                              for (unsigned i = 0; i < lines.width; ++i)
                                  if (bit(i).any(v))
                                      set_pending(kFirstIrq + 32 * word + static_cast<int>(i));
                          }});
        regs_.define(icpr,
                     {.fields = per_line(icpr, "CLRPEND", command),
                      .on_read = [this, word](std::uint32_t) { return pending_word(word); },
                      .on_write =
                          [this, word, lines](std::uint32_t, std::uint32_t, std::uint32_t v) {
                              // A line that is still high stays pending in spite of this write,
                              // see clear_pending().
                              for (unsigned i = 0; i < lines.width; ++i)
                                  if (bit(i).any(v))
                                      clear_pending(kFirstIrq + 32 * word + static_cast<int>(i));
                          }});
        regs_.define(iabr, {.fields = per_line(iabr, "ACTIVE", FieldAccess::ReadOnly),
                            .on_read = [this, word](std::uint32_t) { return active_word(word); }});
    }
    // Priorities, one byte per line; only the upper four bits of each byte exist.
    for (int word = 0; word < (kIrqCount + 3) / 4; ++word) {
        const int first = 4 * word;
        const std::string ipr_name = "IPR" + std::to_string(word);
        const Reg ipr{ipr_name.c_str(), kIpr0 + 4u * static_cast<std::uint32_t>(word)};
        std::vector<FieldSpec> fields;
        for (int i = 0; i < 4 && first + i < kIrqCount; ++i) {
            const std::string name = "PRI" + std::to_string(first + i);
            fields.push_back(rw(ipr.field(name.c_str(), priority_field(static_cast<unsigned>(i)))));
        }
        regs_.define(ipr,
                     {.fields = std::move(fields),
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
    // The second condition ends word 3 after bit 5. The loop variable hides the function bit(),
    // hence the qualified call.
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
    // Stored for both levels, even during the handler, because clear_pending() and deactivate()
    // read it later. A falling line does not withdraw a request that is already pending.
    line_[irqn] = asserted;
    // A level interrupt is pending while its line is high and it is not being handled; the
    // return from its handler looks at the line again (deactivate()).
    if (asserted && !active_[kFirstIrq + irqn]) set_pending(kFirstIrq + irqn);
}

void Nvic::set_pending(int exc) {
    if (exc <= 0 || exc >= kCount) return;
    // Only a real transition counts: a second request while pending merges with the first, and
    // neither the count nor the listener sees it.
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
        // The count goes down and up again, so it still matches the flags. The interrupt was ready
        // before too, so the listener is not called.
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
    // PRIGROUP 4 gives bits [7:5], so priority 0xB0 has group 0xA0. PRIGROUP 0 to 3 all keep the
    // four implemented bits in the group.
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
    // The group bits stay in their place in the byte, not shifted down, so the result compares
    // directly with a masked BASEPRI.
    return static_cast<int>(priority_[exc] & group_bits());
}

int Nvic::execution_priority(bool primask, std::uint8_t basepri, bool faultmask) const {
    // 256 is above any priority byte, so with nothing active or masked even the least urgent
    // exception is taken.
    int prio = 256;
    for (int exc = 1; exc < kCount; ++exc)
        if (active_[exc] && group_priority(exc) < prio) prio = group_priority(exc);
    // A BASEPRI with no implemented bit set masks nothing. With PRIGROUP 4, 0x50 becomes 0x40 and
    // holds back groups 0x40 and above.
    if (basepri & kPriorityMask) {
        const int boost = static_cast<int>(basepri & kPriorityMask & group_bits());
        if (boost < prio) prio = boost;
    }
    // The masks only ever raise urgency: PRIMASK leaves hard fault and NMI able to pre-empt,
    // FAULTMASK leaves NMI, and an active NMI keeps its -2.
    if (primask && prio > 0) prio = 0;
    if (faultmask && prio > -1) prio = -1;
    return prio;
}

std::optional<int> Nvic::highest_pending() const {
    std::optional<int> best;
    if (pending_count_ == 0) return best;
    // Numbers rise and the comparisons are strict, so on a full tie the lower number found first
    // stays.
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
    // Equal group priority does not pre-empt. Testing the best candidate is enough, as the others
    // have the same group priority or a less urgent one.
    if (group_priority(*exc) >= execution_priority(primask, basepri, faultmask))
        return std::nullopt;
    return exc;
}

// The number is not range-checked here. A line still high is not made pending again until the
// handler returns.
void Nvic::activate(int exc) {
    if (pending_[exc]) --pending_count_;
    pending_[exc] = false;
    active_[exc] = true;
}

void Nvic::deactivate(int exc) {
    // Cleared before the line is looked at, so that a listener called from set_pending() already
    // sees the handler as finished.
    active_[exc] = false;
    if (exc >= kFirstIrq && line_[exc - kFirstIrq]) set_pending(exc);
}

int Nvic::active_count() const {
    int n = 0;
    for (bool a : active_) n += a;
    return n;
}

}  // namespace sim
