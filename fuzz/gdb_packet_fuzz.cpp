// The debugger protocol on arbitrary bytes: the input is what a debugger sends, served by the
// GDB server against a small board of the target's own (registers, 4 KiB of flash, 4 KiB of
// SRAM, a few breakpoints and watchpoints, runs that end at once). Framing, checksums,
// acknowledgements, escapes and every request's decoding see the bytes; a crash or a sanitizer
// report is a finding.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>

#include "gdb/debug_target.h"
#include "gdb/gdb_connection.h"
#include "gdb/gdb_server.h"

namespace {

class InputConnection : public sim::GdbConnection {
  public:
    explicit InputConnection(std::string_view input) : input_(input) {}

    std::optional<char> read() override {
        if (next_ >= input_.size()) return std::nullopt;
        return input_[next_++];
    }
    bool halt_requested() override {
        if (next_ >= input_.size()) return true;
        if (input_[next_] != '\x03') return false;
        ++next_;
        return true;
    }
    bool write(std::string_view bytes) override {
        if (closed_) return false;
        written_ += bytes.size();
        return true;
    }
    // The server ends a debugger that floods it: the rest of the input is never read.
    void close() override {
        closed_ = true;
        next_ = input_.size();
    }
    std::size_t remaining() const { return input_.size() - next_; }

  private:
    std::string_view input_;
    std::size_t next_ = 0;
    std::size_t written_ = 0;
    bool closed_ = false;
};

class SmallBoard : public sim::DebugTarget {
  public:
    std::uint32_t read_register(unsigned number) override {
        return number < kRegisterCount ? registers_[number] : 0;
    }
    bool write_register(unsigned number, std::uint32_t value) override {
        if (number >= kRegisterCount) return false;
        registers_[number] = value;
        return true;
    }
    bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::uint8_t *byte = at(address + static_cast<std::uint32_t>(i), i);
            if (!byte) return false;
            out[i] = *byte;
        }
        return true;
    }
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            std::uint8_t *byte = at(address + static_cast<std::uint32_t>(i), i);
            if (!byte) return false;
            *byte = bytes[i];
        }
        return true;
    }
    bool insert_breakpoint(sim::BreakpointType type, std::uint32_t address) override {
        if (breakpoints_.size() >= 6 && !breakpoints_.contains({type, address})) return false;
        breakpoints_.insert({type, address});
        return true;
    }
    bool remove_breakpoint(sim::BreakpointType type, std::uint32_t address) override {
        breakpoints_.erase({type, address});
        return true;
    }
    bool insert_watchpoint(sim::WatchKind kind, std::uint32_t address,
                           std::uint32_t length) override {
        if (length == 0 || (length & (length - 1)) != 0 || address % length != 0) return false;
        if (watchpoints_.size() >= 4 && !watchpoints_.contains({kind, address, length}))
            return false;
        watchpoints_.insert({kind, address, length});
        return true;
    }
    bool remove_watchpoint(sim::WatchKind kind, std::uint32_t address,
                           std::uint32_t length) override {
        watchpoints_.erase({kind, address, length});
        return true;
    }
    sim::DebugStop step() override {
        registers_[kPc] += 2;
        return {.kind = sim::DebugStopKind::Step};
    }
    // Runs a few stretches; a stretch ends the run when the debugger asks for a halt, and the
    // run stops at a breakpoint or ends after the last stretch, in turn.
    sim::DebugStop resume(const std::function<bool()> &halt_requested) override {
        for (int stretch = 0; stretch < 4; ++stretch) {
            if (halt_requested()) return {.kind = sim::DebugStopKind::Interrupted};
            registers_[kPc] += 2;
        }
        ++runs_;
        if (runs_ % 3 == 0) return {.kind = sim::DebugStopKind::Breakpoint};
        if (runs_ % 3 == 1)
            return {.kind = sim::DebugStopKind::Fault, .signal = 11, .message = "bus fault"};
        return {.kind = sim::DebugStopKind::Ended, .exit_code = 0, .message = "run over"};
    }

  private:
    static constexpr std::uint32_t kFlash = 0x08000000, kSram = 0x20000000, kSize = 4096;

    // The byte at `address`, nothing when unmapped or when the range wrapped past 2^32.
    std::uint8_t *at(std::uint32_t address, std::size_t offset) {
        if (address < offset) return nullptr;
        if (address - kFlash < kSize) return &flash_[address - kFlash];
        if (address - kSram < kSize) return &sram_[address - kSram];
        return nullptr;
    }

    std::array<std::uint32_t, kRegisterCount> registers_{};
    std::array<std::uint8_t, kSize> flash_{}, sram_{};
    std::set<std::tuple<sim::BreakpointType, std::uint32_t>> breakpoints_;
    std::set<std::tuple<sim::WatchKind, std::uint32_t, std::uint32_t>> watchpoints_;
    unsigned runs_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    InputConnection connection(std::string_view(reinterpret_cast<const char *>(data), size));
    SmallBoard board;
    sim::GdbServer server(board);
    // Each session ends with a detach, a kill or the end of the input; what is left after a
    // detach or a kill is served as the next session, like a debugger that reconnects.
    while (connection.remaining() > 0) {
        const std::size_t before = connection.remaining();
        const sim::SessionEnd end = server.serve(connection);
        if (end == sim::SessionEnd::Disconnected) break;
        if (connection.remaining() == before) break;
    }
    return 0;
}
