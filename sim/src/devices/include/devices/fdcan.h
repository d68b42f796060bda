// FDCAN controller of the STM32G473 (one per instance record), a node on one CAN bus.
//
// Registers follow the reference manual: the configuration registers take writes only while
// CCCR.INIT and CCCR.CCE are set; INIT and the clock-stop hand-shake (CSR/CSA) are carried out
// by the CAN core, which runs on the FDCAN kernel clock, so software sees them change a few
// kernel cycles after its write, and never while that clock does not run. The message RAM is
// the device's fixed layout (filters, two 3-element RX FIFOs, TX event FIFO, three TX
// buffers) in plain memory that software and controller share.
//
// On the bus the controller takes part only when its nominal bit rate (kernel clock, CKDIV,
// NBTP) matches the bus and its RX/TX pins are in their alternate function. It filters and
// stores received frames, sends its TX FIFO (or queue) requests, acknowledges others' frames
// unless in bus monitoring, and raises its interrupt flags on its two lines.
//
// The clock divider CKDIV common to all controllers sits in FDCAN1's address range and is
// writable only while FDCAN1 is in configuration mode; FdcanShared carries it to FDCAN2.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/instance.h"
#include "base/machine.h"
#include "parts/can_bus.h"
#include "can/error_counters.h"
#include "base/peripheral.h"
#include "base/pins.h"

namespace sim {

// The instance facts the controller works with, taken from its chip record.
struct FdcanInstance {
    std::string name;        // the row name of the chip table
    std::uint32_t base;      // register block
    std::uint32_t ram_base;  // its section of the message RAM
    int irq0;                // interrupt line 0
    int irq1;                // interrupt line 1
    Pin rx;
    Pin tx;
    std::uint8_t af;  // alternate function of rx/tx
    bool has_ckdiv;   // serves the common CKDIV register (FDCAN1)
    ClockGate gate;
    KernelClock clock;

    static FdcanInstance of(const chip::Instance &record);
};

class Fdcan;

// State common to all controllers: the kernel clock divider and the controller whose
// configuration mode unlocks it.
struct FdcanShared {
    std::uint32_t ckdiv = 0;  // CKDIV.PDIV
    const Fdcan *owner = nullptr;
};

class Fdcan : public RegisterPeripheral, public CanNode, public EventSource {
  public:
    static constexpr std::uint32_t kSize = 0x400;
    static constexpr std::uint32_t kRamSection = 0x350;
    // Message RAM areas, offsets in a section.
    static constexpr std::uint32_t kStdFilters = 0x000;
    static constexpr std::uint32_t kExtFilters = 0x070;
    static constexpr std::uint32_t kRxFifo0 = 0x0B0;
    static constexpr std::uint32_t kRxFifo1 = 0x188;
    static constexpr std::uint32_t kTxEvents = 0x260;
    static constexpr std::uint32_t kTxBuffers = 0x278;
    static constexpr std::uint32_t kElementBytes = 72;  // RX/TX element: 2 + 16 words

    enum Offset : std::uint32_t {
        kCrel = 0x00,
        kEndn = 0x04,
        kDbtp = 0x0C,
        kTest = 0x10,
        kRwd = 0x14,
        kCccr = 0x18,
        kNbtp = 0x1C,
        kTscc = 0x20,
        kTscv = 0x24,
        kTocc = 0x28,
        kTocv = 0x2C,
        kEcr = 0x40,
        kPsr = 0x44,
        kTdcr = 0x48,
        kIr = 0x50,
        kIe = 0x54,
        kIls = 0x58,
        kIle = 0x5C,
        kRxgfc = 0x80,
        kXidam = 0x84,
        kHpms = 0x88,
        kRxf0s = 0x90,
        kRxf0a = 0x94,
        kRxf1s = 0x98,
        kRxf1a = 0x9C,
        kTxbc = 0xC0,
        kTxfqs = 0xC4,
        kTxbrp = 0xC8,
        kTxbar = 0xCC,
        kTxbcr = 0xD0,
        kTxbto = 0xD4,
        kTxbcf = 0xD8,
        kTxbtie = 0xDC,
        kTxbcie = 0xE0,
        kTxefs = 0xE4,
        kTxefa = 0xE8,
        kCkdiv = 0x100,
    };

    // CCCR bits.
    static constexpr Field kInit = bit(0), kCce = bit(1), kAsm = bit(2), kCsa = bit(3),
                           kCsr = bit(4), kMon = bit(5), kDar = bit(6), kTestMode = bit(7),
                           kFdoe = bit(8), kBrse = bit(9), kPxhd = bit(12), kEfbi = bit(13),
                           kTxp = bit(14), kNiso = bit(15);
    // IR bits, and the interrupt flags as one field.
    static constexpr Field kRf0n = bit(0), kRf0f = bit(1), kRf0l = bit(2), kRf1n = bit(3),
                           kRf1f = bit(4), kRf1l = bit(5), kHpm = bit(6), kTc = bit(7),
                           kTcf = bit(8), kTfe = bit(9), kTefn = bit(10), kTeff = bit(11),
                           kTefl = bit(12), kTsw = bit(13), kMraf = bit(14), kToo = bit(15),
                           kElo = bit(16), kEp = bit(17), kEw = bit(18), kBo = bit(19),
                           kWdi = bit(20), kPea = bit(21), kPed = bit(22), kAra = bit(23);
    static constexpr Field kIrFlags = bits(23, 0);

    // Nominal and data bit timing.
    static constexpr Field kNbtpNtseg2 = bits(6, 0), kNbtpNtseg1 = bits(15, 8),
                           kNbtpNbrp = bits(24, 16), kNbtpNsjw = bits(31, 25);
    static constexpr Field kDbtpDsjw = bits(3, 0), kDbtpDtseg2 = bits(7, 4),
                           kDbtpDtseg1 = bits(12, 8), kDbtpDbrp = bits(20, 16), kDbtpTdc = bit(23);
    // Timestamp and timeout counters.
    static constexpr Field kTsccTss = bits(1, 0), kTsccTcp = bits(19, 16), kTscvTsc = bits(15, 0);
    static constexpr Field kToccEtoc = bit(0), kToccTos = bits(2, 1), kToccTop = bits(31, 16),
                           kTocvToc = bits(15, 0);
    // Error counters and protocol status.
    static constexpr Field kEcrTec = bits(7, 0), kEcrRec = bits(14, 8), kEcrRp = bit(15),
                           kEcrCel = bits(23, 16);
    static constexpr Field kPsrLec = bits(2, 0), kPsrAct = bits(4, 3), kPsrEp = bit(5),
                           kPsrEw = bit(6), kPsrBo = bit(7), kPsrDlec = bits(10, 8),
                           kPsrResi = bit(11), kPsrRbrs = bit(12), kPsrRedl = bit(13),
                           kPsrPxe = bit(14), kPsrTdcv = bits(22, 16);
    // Test register: loop back, the transmit pin control, the receive pin level.
    static constexpr Field kTestLbck = bit(4), kTestTx = bits(6, 5), kTestRx = bit(7);
    // Global filter configuration and the high-priority message status.
    static constexpr Field kRxgfcRrfe = bit(0), kRxgfcRrfs = bit(1), kRxgfcAnfe = bits(3, 2),
                           kRxgfcAnfs = bits(5, 4), kRxgfcF1om = bit(8), kRxgfcF0om = bit(9),
                           kRxgfcLss = bits(20, 16), kRxgfcLse = bits(27, 24);
    static constexpr Field kXidamEidm = bits(28, 0);
    static constexpr Field kHpmsBidx = bits(2, 0), kHpmsMsi = bits(7, 6), kHpmsFidx = bits(14, 8),
                           kHpmsFlst = bit(15);
    // FIFO status words (RXF0S, RXF1S, TXEFS share the layout) and the acknowledge index.
    static constexpr Field kFifoFill = bits(3, 0), kFifoGet = bits(9, 8), kFifoPut = bits(17, 16),
                           kFifoFull = bit(24), kFifoLost = bit(25);
    static constexpr Field kRxfaIndex = bits(2, 0), kTxefaIndex = bits(1, 0);
    // TX buffers: queue mode, FIFO/queue status, one bit a buffer in the request registers.
    static constexpr Field kTxbcTfqm = bit(24);
    static constexpr Field kTxfqsTffl = bits(2, 0), kTxfqsTfgi = bits(9, 8),
                           kTxfqsTfqpi = bits(17, 16), kTxfqsTfqf = bit(21);
    static constexpr Field kTxBufferBits = bits(2, 0);
    static constexpr Field kCkdivPdiv = bits(3, 0);

    // Message RAM elements.
    // Standard filter element.
    static constexpr Field kSfSfid2 = bits(10, 0), kSfSfid1 = bits(26, 16), kSfSfec = bits(29, 27),
                           kSfSft = bits(31, 30);
    // Extended filter element, words F0 and F1.
    static constexpr Field kEfEfid1 = bits(28, 0), kEfEfec = bits(31, 29), kEfEfid2 = bits(28, 0),
                           kEfEft = bits(31, 30);
    // RX and TX elements, first word (identifier) and second word.
    static constexpr Field kElemExtId = bits(28, 0), kElemStdId = bits(28, 18), kElemRtr = bit(29),
                           kElemXtd = bit(30), kElemEsi = bit(31);
    static constexpr Field kRxRxts = bits(15, 0), kElemDlc = bits(19, 16), kElemBrs = bit(20),
                           kElemFdf = bit(21), kRxFidx = bits(30, 24), kRxAnmf = bit(31);
    static constexpr Field kTxEfc = bit(23), kTxMm = bits(31, 24);
    // TX event element, second word.
    static constexpr Field kEvTxts = bits(15, 0), kEvEt = bits(23, 22);
    // Identifier values.
    static constexpr Field kStdId = bits(10, 0), kExtId = bits(28, 0);

    // `kernel_clock_fails` stops the CAN core whatever the clock tree says.
    Fdcan(Machine &machine, const chip::Instance &instance, FdcanShared &shared,
          bool kernel_clock_fails = false);

    // 8- and 16-bit writes to CCCR keep the other byte lanes as software last wrote them.
    bool write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
    // FIFO and request status, the interrupt flags and the settings read back change only
    // on frames (events) and on writes.
    bool read_is_steady(std::uint32_t offset) const override {
        switch (offset) {
            case kRxf0s:
            case kRxf1s:
            case kTxfqs:
            case kTxbrp:
            case kIr:
            case kIe:
            case kIls:
            case kIle:
            case kRxgfc:
            case kTxbc:
                return true;
            // INIT and CSA follow the CAN core, which catches up with a request on an event
            // scheduled by the write that made it; a request made while the kernel clock was
            // off is scheduled by the next read, which is then not a read without effect.
            case kCccr:
                return !sync_pending_unscheduled();
            default:
                return false;
        }
    }

    // A request for the CAN core (INIT, CSR) waits with no event to carry it out.
    bool sync_pending_unscheduled() const;

    void connect(CanBus &bus);
    CanBus *bus() const { return bus_; }
    const FdcanInstance &instance() const { return instance_; }

    // CanNode.
    std::string node_name() const override { return instance_.name; }
    double node_bitrate() const override;
    bool acknowledges() const override;
    bool understands(const CanFrame &frame) const override;
    std::optional<CanFrame> next_frame() override;
    void transmitted(CanTxOutcome outcome, Picos at) override;
    void received(const CanFrame &frame, Picos start, Picos end) override;
    bool error_passive() const override;
    void bus_error(const CanBusError &error) override;

    struct NominalTiming {
        double bitrate;       // bit/s
        double sample_point;  // fraction of the bit time
        Picos quantum;        // time quantum
        unsigned quanta;      // quanta per bit
        unsigned sync_jump;   // resynchronisation jump width in quanta
    };
    // Nominal bit timing from NBTP, CKDIV and the kernel clock; nullopt without that clock.
    std::optional<NominalTiming> nominal_timing() const;

    // CAN core state: in initialisation mode (off the bus).
    bool in_init() const { return core_init_; }
    std::uint64_t kernel_hz() const;

    // Counts since reset, for tests and reports.
    std::uint64_t stored(int fifo) const { return rx_[fifo].stored; }
    std::uint64_t lost(int fifo) const { return rx_[fifo].lost; }
    // Frames waiting in the FIFO for the firmware to take.
    unsigned waiting(int fifo) const { return rx_[fifo].fill; }
    std::uint64_t rejected() const { return rejected_; }
    std::uint64_t sent() const { return sent_; }
    // Fault confinement: the error counters and the state they give.
    const CanErrorCounters &error_counters() const { return counters_; }

    void state(StateIo &io) override;
    std::function<void()> event_action(const EventCall &call) override;

  private:
    enum EventKind : std::uint32_t { kSync, kIntegration, kRecovery, kWake };
    struct RxFifo {
        unsigned get = 0;
        unsigned put = 0;
        unsigned fill = 0;
        std::uint64_t stored = 0;
        std::uint64_t lost = 0;
    };
    struct Filtered {
        int fifo = -1;         // 0, 1, or -1 when not stored
        bool matched = false;  // a filter element matched
        unsigned index = 0;    // that element
        bool priority = false;
    };

    void define_registers();
    bool config_enabled() const;
    void write_cccr(std::uint32_t old_value, std::uint32_t written);
    std::uint32_t read_cccr(std::uint32_t stored);
    void request_sync();
    void sync_core();
    void leave_init();
    void enter_init();
    void reset_on_config_change();

    bool pin_connected(Pin pin) const;
    bool on_bus() const;
    std::uint16_t timestamp() const;

    Filtered filter(const CanFrame &frame) const;
    void store(int fifo, const CanFrame &frame, const Filtered &match, std::uint16_t stamp);
    void acknowledge_rx(int fifo, std::uint32_t index);
    std::uint32_t rx_status(int fifo) const;
    void frame_on_bus(const CanBusRecord &record);

    void add_requests(std::uint32_t bits);
    void cancel_requests(std::uint32_t bits);
    void finish_request(unsigned index, bool success, bool cancelled);
    void record_tx_event(unsigned index, bool cancelled);
    std::uint32_t tx_fifo_status() const;
    std::uint32_t tx_event_status() const;
    void confinement_changed(CanErrorState state_before, Picos at);
    void show_error_counters();
    void integration_check();
    void recovery_check();

    void raise(std::uint32_t flags);
    void update_lines();
    void note(const std::string &text);

    std::uint32_t ram(std::uint32_t offset) const;
    void ram_write(std::uint32_t offset, std::uint32_t value);

    const FdcanInstance instance_;
    FdcanShared &shared_;
    bool kernel_clock_fails_;
    CanBus *bus_ = nullptr;

    // CAN core (kernel clock domain).
    bool core_init_ = true;
    bool core_csa_ = false;
    std::optional<Machine::EventId> sync_event_;
    // Bus integration: from `join_from_` on the controller looks for eleven recessive bits;
    // `integrated_at_` is when it has (or is expected to have) seen them.
    Picos join_from_ = 0;
    Picos integrated_at_ = 0;
    bool integrated_ = false;
    std::optional<Machine::EventId> integration_event_;
    Picos tx_ready_at_ = 0;

    // Fault confinement, and the bus-off recovery: runs of eleven recessive bits seen since
    // software cleared INIT, the next one counted from `recovery_from_`.
    CanErrorCounters counters_;
    unsigned recovery_runs_ = 0;
    Picos recovery_from_ = 0;
    std::optional<Machine::EventId> recovery_event_;

    RxFifo rx_[2];
    // TX buffers requested, in request order (the FIFO order).
    std::deque<unsigned> tx_order_;
    unsigned tx_put_ = 0;
    std::optional<unsigned> in_flight_;

    unsigned event_get_ = 0, event_put_ = 0, event_fill_ = 0;

    Picos timestamp_anchor_ = 0;
    bool line_[2] = {false, false};
    bool warned_tx_pin_ = false;
    std::uint64_t rejected_ = 0;
    std::uint64_t sent_ = 0;
    // End of the last frame the bus handed to received().
    Picos offered_end_ = 0;
};

}  // namespace sim
