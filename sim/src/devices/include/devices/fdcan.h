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
    // This chip's message RAM: a section of this size for each controller, at its instance's
    // ram_base, with its areas at fixed offsets in it.
    static constexpr std::uint32_t kRamSection = 0x350;
    static constexpr std::uint32_t kStdFilters = 0x000;
    static constexpr std::uint32_t kExtFilters = 0x070;
    static constexpr std::uint32_t kRxFifo0 = 0x0B0;
    static constexpr std::uint32_t kRxFifo1 = 0x188;
    static constexpr std::uint32_t kTxEvents = 0x260;
    static constexpr std::uint32_t kTxBuffers = 0x278;
    static constexpr std::uint32_t kElementBytes = 72;  // RX/TX element: 2 + 16 words

    static constexpr Reg kCrel{"CREL", 0x00}, kEndn{"ENDN", 0x04}, kDbtp{"DBTP", 0x0C},
        kTest{"TEST", 0x10}, kRwd{"RWD", 0x14}, kCccr{"CCCR", 0x18}, kNbtp{"NBTP", 0x1C},
        kTscc{"TSCC", 0x20}, kTscv{"TSCV", 0x24}, kTocc{"TOCC", 0x28}, kTocv{"TOCV", 0x2C},
        kEcr{"ECR", 0x40}, kPsr{"PSR", 0x44}, kTdcr{"TDCR", 0x48}, kIr{"IR", 0x50}, kIe{"IE", 0x54},
        kIls{"ILS", 0x58}, kIle{"ILE", 0x5C}, kRxgfc{"RXGFC", 0x80}, kXidam{"XIDAM", 0x84},
        kHpms{"HPMS", 0x88}, kRxf0s{"RXF0S", 0x90}, kRxf0a{"RXF0A", 0x94}, kRxf1s{"RXF1S", 0x98},
        kRxf1a{"RXF1A", 0x9C}, kTxbc{"TXBC", 0xC0}, kTxfqs{"TXFQS", 0xC4}, kTxbrp{"TXBRP", 0xC8},
        kTxbar{"TXBAR", 0xCC}, kTxbcr{"TXBCR", 0xD0}, kTxbto{"TXBTO", 0xD4}, kTxbcf{"TXBCF", 0xD8},
        kTxbtie{"TXBTIE", 0xDC}, kTxbcie{"TXBCIE", 0xE0}, kTxefs{"TXEFS", 0xE4},
        kTxefa{"TXEFA", 0xE8}, kCkdiv{"CKDIV", 0x100};

    // CCCR bits.
    static constexpr RegField kInit = kCccr.field("INIT", bit(0)),
                              kCce = kCccr.field("CCE", bit(1)), kAsm = kCccr.field("ASM", bit(2)),
                              kCsa = kCccr.field("CSA", bit(3)), kCsr = kCccr.field("CSR", bit(4)),
                              kMon = kCccr.field("MON", bit(5)), kDar = kCccr.field("DAR", bit(6)),
                              kTestMode = kCccr.field("TEST", bit(7)),
                              kFdoe = kCccr.field("FDOE", bit(8)),
                              kBrse = kCccr.field("BRSE", bit(9)),
                              kPxhd = kCccr.field("PXHD", bit(12)),
                              kEfbi = kCccr.field("EFBI", bit(13)),
                              kTxp = kCccr.field("TXP", bit(14)),
                              kNiso = kCccr.field("NISO", bit(15));
    // IR bits, and the interrupt flags as one field.
    static constexpr RegField kRf0n = kIr.field("RF0N", bit(0)), kRf0f = kIr.field("RF0F", bit(1)),
                              kRf0l = kIr.field("RF0L", bit(2)), kRf1n = kIr.field("RF1N", bit(3)),
                              kRf1f = kIr.field("RF1F", bit(4)), kRf1l = kIr.field("RF1L", bit(5)),
                              kHpm = kIr.field("HPM", bit(6)), kTc = kIr.field("TC", bit(7)),
                              kTcf = kIr.field("TCF", bit(8)), kTfe = kIr.field("TFE", bit(9)),
                              kTefn = kIr.field("TEFN", bit(10)),
                              kTeff = kIr.field("TEFF", bit(11)),
                              kTefl = kIr.field("TEFL", bit(12)), kTsw = kIr.field("TSW", bit(13)),
                              kMraf = kIr.field("MRAF", bit(14)), kToo = kIr.field("TOO", bit(15)),
                              kElo = kIr.field("ELO", bit(16)), kEp = kIr.field("EP", bit(17)),
                              kEw = kIr.field("EW", bit(18)), kBo = kIr.field("BO", bit(19)),
                              kWdi = kIr.field("WDI", bit(20)), kPea = kIr.field("PEA", bit(21)),
                              kPed = kIr.field("PED", bit(22)), kAra = kIr.field("ARA", bit(23));
    static constexpr Field kIrFlags = bits(23, 0);

    // Nominal and data bit timing.
    static constexpr RegField kNbtpNtseg2 = kNbtp.field("NTSEG2", bits(6, 0)),
                              kNbtpNtseg1 = kNbtp.field("NTSEG1", bits(15, 8)),
                              kNbtpNbrp = kNbtp.field("NBRP", bits(24, 16)),
                              kNbtpNsjw = kNbtp.field("NSJW", bits(31, 25));
    static constexpr RegField kDbtpDsjw = kDbtp.field("DSJW", bits(3, 0)),
                              kDbtpDtseg2 = kDbtp.field("DTSEG2", bits(7, 4)),
                              kDbtpDtseg1 = kDbtp.field("DTSEG1", bits(12, 8)),
                              kDbtpDbrp = kDbtp.field("DBRP", bits(20, 16)),
                              kDbtpTdc = kDbtp.field("TDC", bit(23));
    // Timestamp and timeout counters.
    static constexpr RegField kTsccTss = kTscc.field("TSS", bits(1, 0)),
                              kTsccTcp = kTscc.field("TCP", bits(19, 16)),
                              kTscvTsc = kTscv.field("TSC", bits(15, 0));
    static constexpr RegField kToccEtoc = kTocc.field("ETOC", bit(0)),
                              kToccTos = kTocc.field("TOS", bits(2, 1)),
                              kToccTop = kTocc.field("TOP", bits(31, 16)),
                              kTocvToc = kTocv.field("TOC", bits(15, 0));
    // Error counters and protocol status.
    static constexpr RegField kEcrTec = kEcr.field("TEC", bits(7, 0)),
                              kEcrRec = kEcr.field("REC", bits(14, 8)),
                              kEcrRp = kEcr.field("RP", bit(15)),
                              kEcrCel = kEcr.field("CEL", bits(23, 16));
    static constexpr RegField kPsrLec = kPsr.field("LEC", bits(2, 0)),
                              kPsrAct = kPsr.field("ACT", bits(4, 3)),
                              kPsrEp = kPsr.field("EP", bit(5)), kPsrEw = kPsr.field("EW", bit(6)),
                              kPsrBo = kPsr.field("BO", bit(7)),
                              kPsrDlec = kPsr.field("DLEC", bits(10, 8)),
                              kPsrResi = kPsr.field("RESI", bit(11)),
                              kPsrRbrs = kPsr.field("RBRS", bit(12)),
                              kPsrRedl = kPsr.field("REDL", bit(13)),
                              kPsrPxe = kPsr.field("PXE", bit(14)),
                              kPsrTdcv = kPsr.field("TDCV", bits(22, 16));
    // Test register: loop back, the transmit pin control, the receive pin level.
    static constexpr RegField kTestLbck = kTest.field("LBCK", bit(4)),
                              kTestTx = kTest.field("TX", bits(6, 5)),
                              kTestRx = kTest.field("RX", bit(7));
    // Global filter configuration and the high-priority message status.
    static constexpr RegField kRxgfcRrfe = kRxgfc.field("RRFE", bit(0)),
                              kRxgfcRrfs = kRxgfc.field("RRFS", bit(1)),
                              kRxgfcAnfe = kRxgfc.field("ANFE", bits(3, 2)),
                              kRxgfcAnfs = kRxgfc.field("ANFS", bits(5, 4)),
                              kRxgfcF1om = kRxgfc.field("F1OM", bit(8)),
                              kRxgfcF0om = kRxgfc.field("F0OM", bit(9)),
                              kRxgfcLss = kRxgfc.field("LSS", bits(20, 16)),
                              kRxgfcLse = kRxgfc.field("LSE", bits(27, 24));
    static constexpr RegField kXidamEidm = kXidam.field("EIDM", bits(28, 0));
    static constexpr RegField kHpmsBidx = kHpms.field("BIDX", bits(2, 0)),
                              kHpmsMsi = kHpms.field("MSI", bits(7, 6)),
                              kHpmsFidx = kHpms.field("FIDX", bits(14, 8)),
                              kHpmsFlst = kHpms.field("FLST", bit(15));
    // FIFO status words (RXF0S, RXF1S, TXEFS share the layout) and the acknowledge indexes
    // (RXF0A and RXF1A share theirs).
    static constexpr Field kFifoFill = bits(3, 0), kFifoGet = bits(9, 8), kFifoPut = bits(17, 16),
                           kFifoFull = bit(24), kFifoLost = bit(25);
    static constexpr Field kRxfaIndex = bits(2, 0);
    static constexpr RegField kTxefaIndex = kTxefa.field("EFAI", bits(1, 0));
    // TX buffers: queue mode, FIFO/queue status, one bit a buffer in the request registers.
    static constexpr RegField kTxbcTfqm = kTxbc.field("TFQM", bit(24));
    static constexpr RegField kTxfqsTffl = kTxfqs.field("TFFL", bits(2, 0)),
                              kTxfqsTfgi = kTxfqs.field("TFGI", bits(9, 8)),
                              kTxfqsTfqpi = kTxfqs.field("TFQPI", bits(17, 16)),
                              kTxfqsTfqf = kTxfqs.field("TFQF", bit(21));
    static constexpr Field kTxBufferBits = bits(2, 0);
    static constexpr RegField kCkdivPdiv = kCkdiv.field("PDIV", bits(3, 0));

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
    CanBitTiming bit_timing() const override;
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
    void define_identification();
    void define_control(const WriteCondition &config);
    void define_bit_timing(const WriteCondition &config);
    void define_counters(const WriteCondition &config);
    void define_protocol_status();
    void define_interrupts();
    void define_filters(const WriteCondition &config);
    void define_rx_fifos();
    void define_tx_buffers(const WriteCondition &config);
    void define_tx_events();
    void define_clock_divider(const WriteCondition &config);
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
    Picos receive_error_at_ = 0;  // end of the last frame it detected an error in as receiver
};

}  // namespace sim
