// A run of the real firmware image on the emulated board that keeps one list, in the order
// things happened, of every firmware access to the peripheral space (named by register block),
// the writes to chosen firmware globals, and the trace events (pin changes, exception entries,
// notes). Tests read the start-up order and the peripherals' state from it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board_impl.h"
#include "sim/board.h"
#include "sim/time.h"
#include "sim/trace.h"

namespace auxtest {

using sim::Picos;

// Register blocks and message-RAM sections the firmware talks to. A controller's section of
// the CAN message RAM is named after the controller: filters and frames live there.
struct Block {
    const char *name;
    std::uint32_t base;
    std::uint32_t size;
    bool ram = false;
};
inline constexpr Block kBlocks[] = {
    {"FDCAN1", 0x40006400, 0x100},       {"FDCAN1", 0x4000A400, 0x350, true},
    {"FDCAN_CONFIG", 0x40006500, 0x100}, {"FDCAN2", 0x40006800, 0x400},
    {"FDCAN2", 0x4000A750, 0x350, true}, {"I2C1", 0x40005400, 0x400},
    {"I2C2", 0x40005800, 0x400},         {"TIM6", 0x40001000, 0x400},
    {"SPI3", 0x40003C00, 0x400},         {"USART3", 0x40004800, 0x400},
    {"RNG", 0x50060800, 0x400},          {"RCC", 0x40021000, 0x400},
    {"PWR", 0x40007000, 0x400},          {"FLASH", 0x40022000, 0x400},
    {"GPIOA", 0x48000000, 0x400},        {"GPIOB", 0x48000400, 0x400},
    {"GPIOC", 0x48000800, 0x400},        {"GPIOF", 0x48001400, 0x400},
    {"GPIOG", 0x48001800, 0x400},        {"NVIC", 0xE000E100, 0x400},
};

inline std::optional<Block> block_of(std::uint32_t address) {
    for (const Block &b : kBlocks) {
        if (address >= b.base && address - b.base < b.size) return b;
    }
    return std::nullopt;
}

struct Entry {
    enum Kind { Read, Write, Global, Trace };
    Kind kind;
    Picos at;
    std::string block;      // Read, Write: register block; Global: symbol written
    std::uint32_t offset;   // from the block base / the symbol
    std::uint32_t value;    // read or written (Read, Write)
    sim::TraceEvent event;  // Trace
    bool ram = false;       // Read, Write: in the controller's message RAM, not a register

    bool access(const std::string &name) const {
        return (kind == Read || kind == Write) && block == name;
    }
    bool write_to(const std::string &name, std::uint32_t register_offset) const {
        return kind == Write && !ram && block == name && offset == register_offset;
    }
    bool ram_write(const std::string &name, std::uint32_t ram_offset) const {
        return kind == Write && ram && block == name && offset == ram_offset;
    }
    bool pin(const std::string &pin_name, bool level) const {
        return kind == Trace && event.kind == sim::TraceKind::Pin && event.source == pin_name &&
               !event.text.empty() && event.text.back() == (level ? '1' : '0');
    }
};

// What a run keeps. The routing loop polls FDCAN1 and pulses CAN1_ON without pause, so a long
// run keeps only what its test looks at.
struct Recording {
    std::vector<std::string> globals;         // symbols whose writes are kept
    std::function<bool(const Entry &)> keep;  // empty: everything
    Picos until = ~Picos{0};                  // nothing is kept after this time
};

class RecordedRun {
  public:
    // Loads the image and records from reset.
    explicit RecordedRun(Recording recording = {}) : recording_(std::move(recording)) {
        sim::BoardOptions options;
        options.firmware = FIRMWARE_ELF;
        options.keep_events = false;  // the log below keeps what is needed
        board_ = std::make_unique<sim::Board>(options);
        for (const auto &name : recording_.globals) {
            const auto symbol = board_->impl().image()->symbol(name);
            if (symbol) globals_.push_back({name, symbol->address, symbol->size});
        }
        sim::Emulator &m = board_->impl().machine();
        m.observe_peripherals(
            [this, &m](std::uint32_t address, unsigned, bool write, std::uint32_t value) {
                const auto b = block_of(address);
                keep({write ? Entry::Write : Entry::Read,
                      m.now(),
                      b ? b->name : "other",
                      b ? address - b->base : address,
                      value,
                      {},
                      b && b->ram});
            });
        m.observe_sram([this, &m](std::uint32_t address, unsigned, bool write) {
            if (!write) return;
            for (const auto &g : globals_) {
                if (address >= g.address && address - g.address < g.size) {
                    keep({Entry::Global, m.now(), g.name, address - g.address, 0, {}});
                }
            }
        });
        m.trace().subscribe([this](const sim::TraceEvent &e) {
            keep({Entry::Trace, e.at, e.source, 0, 0, e});
        });
    }

    // Called right after each kept peripheral access, with the machine at that moment.
    void on_access(std::function<void(const Entry &)> hook) { on_access_ = std::move(hook); }

    // Runs on to virtual time `until`; the run must neither fault nor meet an unmodelled access.
    void run_until(Picos until) {
        const sim::RunResult r = board_->run_until(until);
        ASSERT_TRUE(r.ok()) << r.message;
    }

    sim::Board &board() { return *board_; }
    const std::vector<Entry> &log() const { return log_; }

    // Index of the first entry from `from` on that satisfies `pred`, or log().size().
    std::size_t find(const std::function<bool(const Entry &)> &pred, std::size_t from = 0) const {
        for (std::size_t i = from; i < log_.size(); ++i) {
            if (pred(log_[i])) return i;
        }
        return log_.size();
    }
    std::size_t first_access(const std::string &block) const {
        return find([&](const Entry &e) { return e.access(block); });
    }

  private:
    void keep(Entry e) {
        if (e.at > recording_.until) return;
        if (recording_.keep && !recording_.keep(e)) return;
        log_.push_back(std::move(e));
        if (on_access_ && (log_.back().kind == Entry::Read || log_.back().kind == Entry::Write)) {
            on_access_(log_.back());
        }
    }

    struct Global {
        std::string name;
        std::uint32_t address;
        std::uint32_t size;
    };
    Recording recording_;
    std::vector<Global> globals_;
    std::vector<Entry> log_;
    std::function<void(const Entry &)> on_access_;
    // Last, so that the board goes first and nothing it emits on its way out meets a
    // destroyed log.
    std::unique_ptr<sim::Board> board_;
};

}  // namespace auxtest
