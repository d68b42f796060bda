// The chip's memories and the routing table of its peripheral space: flash (with its boot
// alias), SRAM and the device memories of a layout, and the 4 KiB pages that list which
// models serve parts of them. Bytes and tables only: the emulator serves the accesses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/memory_layout.h"

namespace sim {

class Emulator;
class Peripheral;
class StateIo;

class MemoryMap {
  public:
    static constexpr std::uint32_t kPageSize = 0x1000;

    // One page of the peripheral space, handed to the engine's call-backs of its owner.
    struct Page {
        Emulator *emulator;
        std::uint32_t base;
        std::vector<Peripheral *> peripherals;
        bool memory;  // holds a device memory, which comes before the models
    };

    // Flash erased, SRAM and device memories zeroed; the device memories' pages made.
    MemoryMap(MemoryLayout layout, Emulator *owner);

    const MemoryLayout &layout() const { return layout_; }
    std::vector<std::uint8_t> &flash() { return flash_; }
    std::vector<std::uint8_t> &sram() { return sram_; }
    const std::vector<std::uint8_t> &sram() const { return sram_; }
    bool in_sram(std::uint32_t address, std::size_t size) const {
        return address >= layout_.sram_base &&
               address - layout_.sram_base + size <= layout_.sram_size;
    }
    bool in_flash(std::uint32_t address) const {
        return address - layout_.flash_alias < layout_.flash_size ||
               address - layout_.flash_base < layout_.flash_size;
    }

    // Plain memory (flash and its alias, SRAM, device memories); false outside it.
    bool read(std::uint32_t address, void *out, std::size_t size) const;
    // The bytes of the device memory that holds all of [address, address + size), if any.
    std::uint8_t *device_cell(std::uint32_t address, unsigned size);

    // The page holding `address`, made if there is none yet (`made` then says so).
    Page &page(std::uint32_t address, bool &made);
    Page *find_page(std::uint32_t address);
    const std::map<std::uint32_t, std::unique_ptr<Page>> &pages() const { return pages_; }
    // The model whose range holds `address`, if any.
    const Peripheral *model_at(std::uint32_t address) const;

    // Saves or loads the bytes of flash (up to its last programmed byte), SRAM and the
    // device memories.
    void state(StateIo &io);

  private:
    struct DeviceRam {
        DeviceMemory memory;
        std::vector<std::uint8_t> bytes;
    };

    MemoryLayout layout_;
    Emulator *owner_;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> sram_;
    std::vector<DeviceRam> device_rams_;
    std::map<std::uint32_t, std::unique_ptr<Page>> pages_;
};

}  // namespace sim
