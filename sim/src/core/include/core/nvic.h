// Nested vectored interrupt controller of the Cortex-M4 core and the exception state of the
// whole core: which exceptions are pending, active and enabled, their priorities and the
// priority grouping. The register views at 0xE000E100 are served here; the system control
// block and SysTick reach the same state through the methods below.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/peripheral.h"

namespace sim {

namespace exception {
inline constexpr int kReset = 1;
inline constexpr int kNmi = 2;
inline constexpr int kHardFault = 3;
inline constexpr int kMemManage = 4;
inline constexpr int kBusFault = 5;
inline constexpr int kUsageFault = 6;
inline constexpr int kSvCall = 11;
inline constexpr int kDebugMonitor = 12;
inline constexpr int kPendSv = 14;
inline constexpr int kSysTick = 15;
inline constexpr int kFirstIrq = 16;
inline constexpr int kIrqCount = 102;  // device interrupt lines 0 to 101
inline constexpr int kCount = kFirstIrq + kIrqCount;
}  // namespace exception

class Nvic : public RegisterPeripheral {
  public:
    static constexpr std::uint32_t kBase = 0xE000E100;
    // Priority bits the device implements: the upper four of each priority byte.
    static constexpr std::uint8_t kPriorityMask = 0xF0;
    // Byte of line `i` in its priority register word, and the implemented bits in it.
    static constexpr Field priority_byte(unsigned i) { return Field{8 * i, 8}; }
    static constexpr Field priority_field(unsigned i) { return Field{8 * i + 4, 4}; }
    // PRIGROUP: 0 to 7.
    static constexpr Field kPrigroupValue = bits(2, 0);

    explicit Nvic(Machine &machine);

    // Device interrupt line input (0 to 101), level-sensitive.
    void set_line(int irqn, bool asserted);

    // Exception state by exception number (1 to 117).
    void set_pending(int exception);
    void clear_pending(int exception);
    bool pending(int exception) const { return pending_[exception]; }
    bool active(int exception) const { return active_[exception]; }
    bool enabled(int exception) const;
    void set_priority(int exception, std::uint8_t priority);
    std::uint8_t priority(int exception) const { return priority_[exception]; }

    void set_priority_grouping(unsigned prigroup) { prigroup_ = kPrigroupValue.get(prigroup); }
    unsigned priority_grouping() const { return prigroup_; }

    // Group (pre-emption) priority of an exception; negative for reset, NMI and hard fault.
    int group_priority(int exception) const;
    // Priority the core runs at: that of the most urgent active exception, boosted by the
    // PRIMASK, BASEPRI and FAULTMASK masks. 256 when nothing is active or masked.
    int execution_priority(bool primask, std::uint8_t basepri, bool faultmask) const;
    // Most urgent pending and enabled exception, whatever the execution priority.
    std::optional<int> highest_pending() const;
    // Exception that pre-empts the current execution priority now, if any.
    std::optional<int> preempting(bool primask, std::uint8_t basepri, bool faultmask) const;

    // Exception entry and return bookkeeping.
    void activate(int exception);
    void deactivate(int exception);
    int active_count() const;

    // Called whenever an exception may have become ready to be taken (newly pending,
    // enabled, or a priority change), so that the core looks at it without delay.
    void on_change(std::function<void()> listener) { on_change_ = std::move(listener); }
    // How many times that was so, for a caller that looks only now and then.
    std::uint64_t changes() const { return changes_; }

    void state(StateIo &io) override;

  private:
    void changed() {
        ++changes_;
        if (on_change_) on_change_();
    }
    std::uint32_t pending_word(int word) const;
    std::uint32_t enabled_word(int word) const;
    std::uint32_t active_word(int word) const;

    std::array<bool, exception::kCount> pending_{};
    int pending_count_ = 0;  // how many of pending_ are set, to skip the search when none
    std::array<bool, exception::kCount> active_{};
    std::array<bool, exception::kIrqCount> irq_enabled_{};
    std::array<bool, exception::kIrqCount> line_{};
    std::array<std::uint8_t, exception::kCount> priority_{};
    Field group_bits() const;
    unsigned prigroup_ = 0;
    std::function<void()> on_change_;
    std::uint64_t changes_ = 0;
};

}  // namespace sim
