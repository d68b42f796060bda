// A tiny board behind the debugger interface, for testing the protocol server on its own.
//
// Flash holds 0x100 bytes at 0x08000000 and RAM 0x100 bytes at 0x20000000; nothing else is
// mapped. Every instruction is two bytes long and does nothing but move the PC on, unless
// `accesses` gives it one data access. A run ends when the PC reaches `end_at` and faults
// at `fault_at`. Breakpoints and watchpoints are kept in a StopPoints.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gdb/debug_target.h"
#include "gdb/stop_points.h"

namespace gdbtest {

class FakeTarget : public sim::DebugTarget {
  public:
    static constexpr std::uint32_t kFlash = 0x08000000;
    static constexpr std::uint32_t kRam = 0x20000000;
    static constexpr std::uint32_t kSize = 0x100;

    struct Access {
        std::uint32_t address;
        std::uint32_t length;
        bool write;
    };

    std::array<std::uint32_t, kRegisterCount> registers{};
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kSize);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kSize);
    std::map<std::uint32_t, Access> accesses;  // by instruction address
    std::uint32_t end_at = kFlash + 0xF0;
    std::optional<std::uint32_t> fault_at;
    sim::StopPoints points;
    // Resumes spin without executing until the debugger asks for a halt, like firmware
    // waiting in a loop (for tests over a real socket, where the halt byte comes later).
    bool runs_until_halted = false;

    int resumes = 0;
    int steps = 0;
    int halt_polls = 0;

    std::uint32_t read_register(unsigned n) override { return registers.at(n); }
    bool write_register(unsigned n, std::uint32_t value) override {
        if (n >= kRegisterCount) return false;
        registers[n] = value;
        return true;
    }

    bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::uint8_t *byte = at(address + static_cast<std::uint32_t>(i));
            if (byte == nullptr) return false;
            out[i] = *byte;
        }
        return true;
    }
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (at(address + static_cast<std::uint32_t>(i)) == nullptr) return false;
        }
        for (std::size_t i = 0; i < bytes.size(); ++i)
            *at(address + static_cast<std::uint32_t>(i)) = bytes[i];
        return true;
    }

    bool insert_breakpoint(sim::BreakpointType type, std::uint32_t address) override {
        return points.insert_breakpoint(type, address);
    }
    bool remove_breakpoint(sim::BreakpointType type, std::uint32_t address) override {
        points.remove_breakpoint(type, address);
        return true;
    }
    bool insert_watchpoint(sim::WatchKind kind, std::uint32_t address,
                           std::uint32_t length) override {
        // Only RAM can be watched.
        if (address < kRam || address + length > kRam + kSize) return false;
        return points.insert_watchpoint(kind, address, length);
    }
    bool remove_watchpoint(sim::WatchKind kind, std::uint32_t address,
                           std::uint32_t length) override {
        points.remove_watchpoint(kind, address, length);
        return true;
    }

    sim::DebugStop step() override {
        ++steps;
        if (auto stop = execute()) return *stop;
        return {};
    }

    sim::DebugStop resume(const std::function<bool()> &halt_requested) override {
        ++resumes;
        if (runs_until_halted) {
            for (long n = 0; n < 100'000'000; ++n) {
                ++halt_polls;
                if (halt_requested()) return reason(sim::DebugStopKind::Interrupted);
                std::this_thread::yield();
            }
            ADD_FAILURE() << "no halt request came";
            return ended(99);
        }
        for (int n = 0; n < 10'000; ++n) {
            ++halt_polls;
            if (halt_requested()) return reason(sim::DebugStopKind::Interrupted);
            const std::uint32_t pc = registers[kPc];
            if (auto type = points.breakpoint_at(pc); type && n != 0) {
                auto r = reason(sim::DebugStopKind::Breakpoint);
                r.breakpoint = *type;
                return r;
            }
            if (auto stop = execute()) return *stop;
        }
        ADD_FAILURE() << "the fake program never stopped";
        return ended(99);
    }

  private:
    static sim::DebugStop reason(sim::DebugStopKind kind) {
        sim::DebugStop r;
        r.kind = kind;
        return r;
    }
    static sim::DebugStop ended(int exit_code) {
        auto r = reason(sim::DebugStopKind::Ended);
        r.exit_code = exit_code;
        return r;
    }

    std::uint8_t *at(std::uint32_t address) {
        if (address >= kFlash && address < kFlash + kSize) return &flash[address - kFlash];
        if (address >= kRam && address < kRam + kSize) return &ram[address - kRam];
        return nullptr;
    }

    // One instruction; a stop when it ends the run, faults or trips a watchpoint.
    std::optional<sim::DebugStop> execute() {
        const std::uint32_t pc = registers[kPc];
        if (pc == end_at) return ended(0);
        if (fault_at && pc == *fault_at) {
            auto r = reason(sim::DebugStopKind::Fault);
            r.signal = 11;
            r.message = "fault at 0x0800001c";
            return r;
        }
        registers[kPc] = pc + 2;
        auto access = accesses.find(pc);
        if (access == accesses.end()) return std::nullopt;
        const Access &a = access->second;
        if (a.write) {
            for (std::uint32_t i = 0; i < a.length; ++i) *at(a.address + i) = 0xA5;
        }
        if (auto hit = points.watch_hit(a.address, a.length, a.write)) {
            auto r = reason(sim::DebugStopKind::Watchpoint);
            r.watch = hit->kind;
            r.data_address = hit->address;
            return r;
        }
        return std::nullopt;
    }
};

}  // namespace gdbtest
