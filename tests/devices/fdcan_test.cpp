// The FDCAN controller model against the device's documented behaviour: configuration
// protection and hand-shakes, bit timing, filters, RX FIFOs, TX FIFO/queue, interrupts,
// bus monitoring, retransmission and transmit pause.
#include <gtest/gtest.h>

#include <memory>

#include "chip/stm32g473.h"
#include "can/can_test_node.h"
#include "devices/fdcan.h"
#include "support/model_machine.h"

namespace {

using cantest::frame;
using cantest::ScriptNode;
using modeltest::rd;
using modeltest::wr;
using sim::CanFrame;
using sim::Fdcan;
using sim::Picos;

// The fields hold one less than the value used: the prescaler divides by 39 + 1 = 40, giving a 250
// ns quantum, and the segments are 11 + 1 = 12 and 2 + 1 = 3 quanta. With the fixed
// synchronisation quantum a bit is 1 + 12 + 3 = 16 quanta, 4 µs, sampled after 13 of them.
constexpr std::uint32_t kNbtp250k = (39u << 16) | (11u << 8) | 2u;  // 160 MHz / 40 / 16
// Same segments as above, so the sample point stays at 13/16. Halving the prescaler to 20 halves
// the quantum to 125 ns and doubles the rate.
constexpr std::uint32_t kNbtp500k = (19u << 16) | (11u << 8) | 2u;  // 160 MHz / 20 / 16

// Pins unconfigured by a test are in the CAN alternate function, so the controllers are on their
// buses.
const sim::chip::Instance &kFdcan1 = sim::chip::instance("fdcan1");
const sim::chip::Instance &kFdcan2 = sim::chip::instance("fdcan2");
// Depends on kFdcan1 being initialised already, which holds because dynamic initialisation within
// one source file follows the order of the definitions. Keep this line below kFdcan1.
const sim::PinConfig kCanPins = modeltest::alternate_push_pull(kFdcan1.signal("rx").af);

// One controller on one bus, programmed through its registers and message RAM the way a
// driver does it.
class Controller {
  public:
    // The machine takes ownership of the model and this class keeps a plain pointer to it, so a
    // Controller must not be used after its machine is gone. `clock_fails` is handed to the model
    // and stands for a kernel clock that is configured but does not work.
    Controller(modeltest::TestMachine &m, const sim::chip::Instance &instance,
               sim::FdcanShared &shared, sim::CanBus &bus, bool clock_fails = false)
        : m_(m), ram_(instance.ram_base) {
        can =
            &static_cast<Fdcan &>(m.add(std::make_unique<Fdcan>(m, instance, shared, clock_fails)));
        can->connect(bus);
    }

    std::uint32_t get(std::uint32_t offset) { return rd(*can, offset); }
    void set(std::uint32_t offset, std::uint32_t value) { wr(*can, offset, value); }
    void settle() { m_.run_for(sim::us(1)); }

    // INIT, then CCE, each written and read back after the core has taken it.
    void enter_config() {
        set(Fdcan::kCccr, get(Fdcan::kCccr) | Fdcan::kInit);
        // CCE is accepted only while INIT reads back as set, and INIT gets there a few kernel
        // clock cycles after the write. Without this wait the CCE write that follows would be
        // dropped, and the configuration writes after it as well.
        settle();
        set(Fdcan::kCccr, get(Fdcan::kCccr) | Fdcan::kCce);
    }
    // Configuration with the given CCCR mode bits, nominal timing and global filter; the
    // message RAM section cleared.
    void configure(std::uint32_t mode_bits, std::uint32_t nbtp, std::uint32_t rxgfc = 0) {
        // Has to come first: NBTP, RXGFC and the mode bits ignore writes unless INIT and CCE are
        // both set. The mode bits are OR-ed into what CCCR holds, which keeps INIT and CCE set, so
        // the controller is still in configuration mode on return and a test can write further
        // protected registers before start().
        enter_config();
        set(Fdcan::kCccr, get(Fdcan::kCccr) | mode_bits);
        set(Fdcan::kNbtp, nbtp);
        set(Fdcan::kRxgfc, rxgfc);
        // A zero filter element has configuration 0 and is skipped, so a filter list starts out
        // with its elements disabled. This also means that filters and TX elements must be written
        // after configure(), or they are wiped here.
        for (std::uint32_t a = 0; a < Fdcan::kRamSection; a += 4) m_.write_word(ram_ + a, 0);
    }
    // Leaves INIT and waits until the controller has joined the bus.
    void start() {
        set(Fdcan::kCccr, get(Fdcan::kCccr) & ~Fdcan::kInit);
        // A node joins a CAN bus after seeing 11 recessive bits in a row, which on an idle bus
        // takes 44 µs at 250 kbit/s and 22 µs at 500 kbit/s. 100 µs covers both. Clearing INIT
        // also ends configuration mode, since CCE goes with it.
        m_.run_for(sim::us(100));
    }

    // Packs one 32-bit standard filter element: type in bits 31:30, configuration in 29:27, first
    // identifier from bit 16, second from bit 0. Type 2, configuration 1, identifiers 1 and 2 give
    // 0x88010002. The element counts only when the list length in RXGFC is greater than `index`;
    // writing it does not lengthen the list.
    void std_filter(unsigned index, unsigned type, unsigned config, std::uint32_t id1,
                    std::uint32_t id2) {
        m_.write_word(ram_ + Fdcan::kStdFilters + 4 * index,
                      (type << 30) | (config << 27) | (id1 << 16) | id2);
    }
    // An extended element takes two words, hence the stride of 8 bytes. The 29-bit identifiers
    // leave three bits for the configuration at the top of the first word and two for the type at
    // the top of the second. Nothing is masked, so a wider identifier would spill into those
    // fields.
    void ext_filter(unsigned index, unsigned type, unsigned config, std::uint32_t id1,
                    std::uint32_t id2) {
        m_.write_word(ram_ + Fdcan::kExtFilters + 8 * index, (config << 29) | id1);
        m_.write_word(ram_ + Fdcan::kExtFilters + 8 * index + 4, (type << 30) | id2);
    }

    // Writes a TX element into buffer `index` and requests it.
    void queue(unsigned index, const CanFrame &f, bool event = false, std::uint8_t marker = 0) {
        // The element is completed before its bit in TXBAR is set, because from the request on the
        // controller may start sending it. The caller chooses the buffer: nothing here checks that
        // it is free or that it is the one the put index points to.
        const std::uint32_t element = ram_ + Fdcan::kTxBuffers + index * Fdcan::kElementBytes;
        // A standard identifier sits in the upper 11 bits of the 29-bit field, so it is shifted by
        // 18: 0x610 becomes 0x18400000. Bit 30 marks an extended identifier, which fills the field
        // from bit 0.
        std::uint32_t t0 = f.extended ? (f.id | (1u << 30)) : (f.id << 18);
        if (f.remote) t0 |= 1u << 29;
        std::uint32_t t1 = (std::uint32_t{f.dlc} << 16) | (std::uint32_t{marker} << 24);
        if (f.fd) t1 |= 1u << 21;
        // Asks the controller to record the frame in the TX event FIFO once it is sent; the marker
        // in the top byte is copied to that record so that the two can be matched.
        if (event) t1 |= 1u << 23;
        m_.write_word(element, t0);
        m_.write_word(element + 4, t1);
        // The full 64-byte data area is written whatever the DLC says, so no bytes of an earlier
        // frame stay behind in the buffer. The first data byte goes to the lowest byte of a word:
        // {1, 2, 3, 4} becomes 0x04030201.
        for (unsigned w = 0; w < 16; ++w) {
            std::uint32_t v = 0;
            for (unsigned b = 0; b < 4; ++b) v |= std::uint32_t{f.data[4 * w + b]} << (8 * b);
            m_.write_word(element + 8 + 4 * w, v);
        }
        set(Fdcan::kTxbar, 1u << index);
    }

    // An RX FIFO element taken apart. `fidx` has a meaning only when `anmf` is clear: a frame
    // accepted by the global filter matched no filter element and has no index to report.
    struct Element {
        std::uint32_t id;
        bool xtd, rtr, fdf, brs, esi, anmf;
        unsigned fidx, dlc;
        std::uint16_t rxts;
        std::array<std::uint8_t, 64> data;
    };
    // Decodes an element straight from message RAM without acknowledging it or checking that it
    // holds a frame. pop() does both around this call.
    Element element(int fifo, unsigned index) {
        const std::uint32_t at =
            ram_ + (fifo == 0 ? Fdcan::kRxFifo0 : Fdcan::kRxFifo1) + index * Fdcan::kElementBytes;
        const std::uint32_t r0 = m_.read_word(at), r1 = m_.read_word(at + 4);
        Element e{};
        e.xtd = (r0 >> 30) & 1;
        e.rtr = (r0 >> 29) & 1;
        e.esi = (r0 >> 31) & 1;
        // The reverse of the packing in queue(): a standard identifier is taken from bits 28:18,
        // an extended one from all 29 bits, so XTD has to be decoded first.
        e.id = e.xtd ? (r0 & 0x1FFFFFFF) : ((r0 >> 18) & 0x7FF);
        e.anmf = (r1 >> 31) & 1;
        e.fidx = (r1 >> 24) & 0x7F;
        e.fdf = (r1 >> 21) & 1;
        e.brs = (r1 >> 20) & 1;
        e.dlc = (r1 >> 16) & 0xF;
        e.rxts = r1 & 0xFFFF;
        // Byte i lies in data word i / 4 at bit 8 * (i % 4). Byte 6, for instance, is read from
        // the word at offset 8 + 4 and shifted down by 16. Bytes beyond the frame's length are
        // copied too, so callers compare just the part the DLC covers.
        for (unsigned i = 0; i < 64; ++i) {
            e.data[i] =
                static_cast<std::uint8_t>(m_.read_word(at + 8 + 4 * (i / 4)) >> (8 * (i % 4)));
        }
        return e;
    }
    // Reads the oldest element of a FIFO and acknowledges it, as a driver does.
    std::optional<Element> pop(int fifo) {
        // The status register gives the fill level in its low bits and the index of the oldest
        // element from bit 8. An empty FIFO returns nothing and writes no acknowledge.
        const std::uint32_t status = get(fifo == 0 ? Fdcan::kRxf0s : Fdcan::kRxf1s);
        if ((status & 0xF) == 0) return std::nullopt;
        const unsigned gi = (status >> 8) & 3;
        // Copied before the acknowledge, which hands the element back to the controller for the
        // next frame. Acknowledging the get index itself frees exactly this one element.
        Element e = element(fifo, gi);
        set(fifo == 0 ? Fdcan::kRxf0a : Fdcan::kRxf1a, gi);
        return e;
    }

    // Owned by the machine, not by this class. Tests use it for what registers do not show, such
    // as stored(), lost() and nominal_timing().
    Fdcan *can;

  private:
    modeltest::TestMachine &m_;
    std::uint32_t ram_;
};

// Common ground for the tests: one machine with two buses at different rates and a record of what
// ran on them. The machine is declared first because the buses are constructed from it. Tests that
// loop over cases build a machine of their own for each case, so that no state passes from one to
// the next.
class FdcanTest : public ::testing::Test {
  protected:
    modeltest::TestMachine m{kCanPins};
    sim::FdcanShared shared;
    sim::CanBus bus1{m, "can1", 250'000};
    sim::CanBus bus2{m, "can2", 500'000};
    std::vector<sim::CanBusRecord> on_bus1, on_bus2;
    std::vector<sim::TraceEvent> notes;

    void SetUp() override {
        bus1.on_frame([this](const sim::CanBusRecord &r) { on_bus1.push_back(r); });
        bus2.on_frame([this](const sim::CanBusRecord &r) { on_bus2.push_back(r); });
        // Keeps just the notes of the trace; the test of a full FIFO looks for the lost frame
        // among them.
        m.trace().subscribe([this](const sim::TraceEvent &e) {
            if (e.kind == sim::TraceKind::Note) notes.push_back(e);
        });
    }
    // The streamed text is evaluated only when the expectation fails, so front() is never called
    // on an empty list. This covers the fixture's machine alone; a test with its own machine has
    // to look at that one's failures itself.
    void TearDown() override { EXPECT_TRUE(m.failures.empty()) << m.failures.front(); }
};

// ---------------------------------------------------------------------------------------------
// Register access rules

TEST_F(FdcanTest, ConfigurationRegistersTakeWritesOnlyWithInitAndCce) {
    Controller c(m, kFdcan1, shared, bus1);
    struct Reg {
        const char *name;
        std::uint32_t offset;
        std::uint32_t value;  // a value other than reset, within the writable bits
    };
    const Reg regs[] = {
        {"DBTP", Fdcan::kDbtp, 0x00931F7E ^ 0x00000A33},
        {"NBTP", Fdcan::kNbtp, kNbtp500k},
        {"TSCC", Fdcan::kTscc, 0x00050001},
        {"TDCR", Fdcan::kTdcr, 0x00000505},
        {"RXGFC", Fdcan::kRxgfc, 0x021C033F},
        {"XIDAM", Fdcan::kXidam, 0x00000FF0},
        {"TXBC", Fdcan::kTxbc, 0x01000000},
        {"RWD", Fdcan::kRwd, 0x00000042},
        {"TOCC", Fdcan::kTocc, 0x12340006},
    };
    // Writes every register and checks by reading back. When writes are expected to be refused,
    // the value written must differ from the one held, or a write that got through would go
    // unnoticed; `flip` provides that difference. When they are expected to be taken, `flip` must
    // stay 0, because the result is compared with the plain value.
    auto try_all = [&](bool expect_taken, const char *phase, std::uint32_t flip = 0) {
        for (const Reg &r : regs) {
            SCOPED_TRACE(std::string(r.name) + ", " + phase);
            const std::uint32_t before = c.get(r.offset);
            c.set(r.offset, r.value ^ flip);
            EXPECT_EQ(c.get(r.offset), expect_taken ? r.value : before);
        }
    };
    // Out of reset the controller is in INIT, but CCE is clear.
    EXPECT_EQ(c.get(Fdcan::kCccr), Fdcan::kInit);
    try_all(false, "INIT without CCE");
    c.enter_config();
    EXPECT_EQ(c.get(Fdcan::kCccr) & (Fdcan::kInit | Fdcan::kCce), Fdcan::kInit | Fdcan::kCce);
    try_all(true, "INIT and CCE");
    c.set(Fdcan::kCccr, Fdcan::kCce);  // INIT cleared: CCE goes with it
    c.settle();
    EXPECT_EQ(c.get(Fdcan::kCccr) & (Fdcan::kInit | Fdcan::kCce), 0u);
    // The registers now hold the very values of the table, taken in the phase before. Writing
    // those again would prove nothing, so the inverted values are written instead.
    try_all(false, "running", 0xFFFFFFFF);
    // CCE cannot be set while the controller runs.
    c.set(Fdcan::kCccr, Fdcan::kCce);
    EXPECT_EQ(c.get(Fdcan::kCccr) & Fdcan::kCce, 0u);
}

TEST_F(FdcanTest, CccrModeBitsFollowTheirOwnRules) {
    Controller c(m, kFdcan1, shared, bus1);
    // Without CCE none of them is taken.
    c.set(Fdcan::kCccr, Fdcan::kInit | Fdcan::kMon | Fdcan::kDar | Fdcan::kTxp | Fdcan::kFdoe);
    EXPECT_EQ(c.get(Fdcan::kCccr), Fdcan::kInit);
    c.enter_config();
    const std::uint32_t modes = Fdcan::kMon | Fdcan::kDar | Fdcan::kTxp | Fdcan::kFdoe |
                                Fdcan::kBrse | Fdcan::kPxhd | Fdcan::kAsm | Fdcan::kNiso |
                                Fdcan::kEfbi;
    // INIT and CCE are written along with the mode bits: leaving them at 0 in a full-word write
    // would end configuration mode with the same access.
    c.set(Fdcan::kCccr, Fdcan::kInit | Fdcan::kCce | modes);
    EXPECT_EQ(c.get(Fdcan::kCccr), Fdcan::kInit | Fdcan::kCce | modes);
    c.set(Fdcan::kCccr, c.get(Fdcan::kCccr) & ~Fdcan::kInit);
    c.settle();
    // Running: MON and ASM may be cleared, the protected bits stay.
    c.set(Fdcan::kCccr, 0);
    // Writing 0 asks for every mode bit to be cleared, but outside configuration mode just MON and
    // ASM follow. Setting is stricter still: the next write shows that MON cannot be turned on
    // again while running.
    EXPECT_EQ(c.get(Fdcan::kCccr), modes & ~(Fdcan::kMon | Fdcan::kAsm));
    c.set(Fdcan::kCccr, Fdcan::kMon);
    EXPECT_EQ(c.get(Fdcan::kCccr) & Fdcan::kMon, 0u);

    // A byte write to the low lane leaves TXP and the other upper bits as they were.
    ASSERT_TRUE(c.can->write(Fdcan::kCccr, 1, Fdcan::kInit));
    c.settle();
    // The one-byte write covers bits 7:0, so INIT is set while TXP and FDOE, which lie above them,
    // keep the values from the configuration phase.
    EXPECT_EQ(c.get(Fdcan::kCccr) & (Fdcan::kInit | Fdcan::kTxp | Fdcan::kFdoe),
              Fdcan::kInit | Fdcan::kTxp | Fdcan::kFdoe);
}

TEST_F(FdcanTest, CommonClockDividerIsUnlockedOnlyByFdcan1ConfigurationMode) {
    Controller c1(m, kFdcan1, shared, bus1);
    Controller c2(m, kFdcan2, shared, bus2);
    // FDCAN2 stays in configuration mode from here on. The refused CKDIV write below therefore
    // shows that it is FDCAN1's INIT and CCE that count, not those of either controller.
    c2.configure(0, kNbtp500k);
    c1.set(Fdcan::kCccr, 0);  // FDCAN1 running
    c1.settle();
    c1.set(Fdcan::kCkdiv, 1);
    EXPECT_EQ(c1.get(Fdcan::kCkdiv), 0u) << "FDCAN2 in configuration mode unlocked CKDIV";
    ASSERT_TRUE(c2.can->nominal_timing());
    EXPECT_DOUBLE_EQ(c2.can->nominal_timing()->bitrate, 500'000);
    c1.enter_config();
    c1.set(Fdcan::kCkdiv, 1);
    // With the divider at 2, FDCAN2's timing becomes 160 MHz / 2 / 20 / 16 = 250 kbit/s although
    // none of its own registers was written.
    EXPECT_EQ(c1.get(Fdcan::kCkdiv), 1u);
    // The divider applies to both controllers: PDIV 1 divides the kernel clock by 2.
    EXPECT_DOUBLE_EQ(c2.can->nominal_timing()->bitrate, 250'000);
    // FDCAN2 has no CKDIV of its own.
    std::uint32_t value = 0;
    // FDCAN2 does not decode this offset: the access itself reports failure, instead of a register
    // reading as 0.
    EXPECT_FALSE(c2.can->read(Fdcan::kCkdiv, 4, value));
}

TEST_F(FdcanTest, InitAndClockStopHandshakesNeedTheKernelClock) {
    struct Case {
        const char *what;
        std::uint64_t kernel_hz;
        bool clock_fails;
        bool completes;
    };
    const Case cases[] = {
        {"kernel clock running", 160'000'000, false, true},
        {"no kernel clock", 0, false, false},
        {"kernel clock failing", 160'000'000, true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        modeltest::TestMachine mm{kCanPins};
        mm.test_clocks().kernel[sim::KernelClock::Fdcan] = k.kernel_hz;
        sim::FdcanShared sh;
        sim::CanBus bus(mm, "can1", 250'000);
        Controller c(mm, kFdcan1, sh, bus, k.clock_fails);
        auto cccr = [&] { return c.get(Fdcan::kCccr); };

        // Clock stop requested: acknowledged by CSA, with INIT set by the core.
        c.set(Fdcan::kCccr, Fdcan::kInit | Fdcan::kCsr);
        // Far longer than a working hand-shake needs, so that a missing acknowledge in the two
        // failing cases means it does not come, not that it is late.
        mm.run_for(sim::ms(20));
        EXPECT_EQ((cccr() & Fdcan::kCsa) != 0, k.completes);
        // Clock stop left: CSA clears, INIT stays.
        c.set(Fdcan::kCccr, Fdcan::kInit);
        mm.run_for(sim::ms(20));
        EXPECT_EQ(cccr() & Fdcan::kCsa, 0u);
        // In the cases without a working kernel clock INIT reads 0 although 1 was just written. A
        // driver that polls for the bit has to give up by timeout there.
        EXPECT_EQ((cccr() & Fdcan::kInit) != 0, k.completes);
        // Leaving INIT and entering it again.
        c.set(Fdcan::kCccr, 0);
        mm.run_for(sim::ms(1));
        EXPECT_EQ(cccr() & Fdcan::kInit, 0u);
        c.set(Fdcan::kCccr, Fdcan::kInit);
        mm.run_for(sim::ms(20));
        EXPECT_EQ((cccr() & Fdcan::kInit) != 0, k.completes);
        // TearDown looks at the fixture's machine only, so this one is checked here.
        EXPECT_TRUE(mm.failures.empty());
    }
}

TEST_F(FdcanTest, InitIsSeenAFewKernelCyclesAfterTheWriteAndOnceTheClockRuns) {
    Controller c(m, kFdcan1, shared, bus1);
    c.set(Fdcan::kCccr, 0);
    EXPECT_EQ(c.get(Fdcan::kCccr) & Fdcan::kInit, Fdcan::kInit) << "synchronisation took no time";
    // 100 ns are 16 cycles of the 160 MHz kernel clock, enough for the change to cross over. The
    // read before it, with no time passed, must still show the old value.
    m.run_for(sim::ns(100));
    EXPECT_EQ(c.get(Fdcan::kCccr) & Fdcan::kInit, 0u);
    // With the kernel clock stopped the request waits...
    m.test_clocks().kernel[sim::KernelClock::Fdcan] = 0;
    c.set(Fdcan::kCccr, Fdcan::kInit);
    m.run_for(sim::ms(5));
    EXPECT_EQ(c.get(Fdcan::kCccr) & Fdcan::kInit, 0u);
    EXPECT_FALSE(c.can->in_init());
    // ...and is carried out once the clock runs again.
    m.test_clocks().kernel[sim::KernelClock::Fdcan] = 160'000'000;
    // Restoring the clock does not complete the waiting request on the spot. It takes simulated
    // time to get through, just as a fresh request does.
    EXPECT_EQ(c.get(Fdcan::kCccr) & Fdcan::kInit, 0u);
    m.run_for(sim::ns(100));
    EXPECT_EQ(c.get(Fdcan::kCccr) & Fdcan::kInit, Fdcan::kInit);
    EXPECT_TRUE(c.can->in_init());
}

// ---------------------------------------------------------------------------------------------
// Bit timing

TEST_F(FdcanTest, NominalBitRateComesFromKernelClockDividerAndNbtp) {
    struct Case {
        std::uint32_t nbtp;
        std::uint32_t pdiv;
        std::uint64_t kernel_hz;
        double rate;
        double sample_point;
        unsigned quanta;
        Picos quantum;
    };
    // Rate = kernel clock / divider / prescaler / quanta. In the fourth row 160 MHz / 4 / 40 gives
    // 1 µs a quantum and 62.5 kbit/s with 16 quanta. The reset value has prescaler 1 and segments
    // of 11 and 4: 16 quanta of 6.25 ns, sampled after 12. The last row has 1 + 7 + 2 = 10 quanta
    // of 250 ns, sampled after 8.
    const Case cases[] = {
        {kNbtp250k, 0, 160'000'000, 250'000, 0.8125, 16, sim::ns(250)},
        {kNbtp500k, 0, 160'000'000, 500'000, 0.8125, 16, sim::ns(125)},
        {kNbtp500k, 1, 160'000'000, 250'000, 0.8125, 16, sim::ns(250)},
        {kNbtp250k, 2, 160'000'000, 62'500, 0.8125, 16, sim::us(1)},  // PDIV 2 divides by 4
        {0x06000A03, 0, 160'000'000, 10'000'000, 12.0 / 16, 16, Picos{6250}},  // reset value
        {(3u << 16) | (6u << 8) | 1u, 0, 16'000'000, 400'000, 0.8, 10, sim::ns(250)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.nbtp << " pdiv " << k.pdiv);
        modeltest::TestMachine mm{kCanPins};
        mm.test_clocks().kernel[sim::KernelClock::Fdcan] = k.kernel_hz;
        sim::FdcanShared sh;
        sim::CanBus bus(mm, "can1", 250'000);
        Controller c(mm, kFdcan1, sh, bus);
        c.configure(0, k.nbtp);
        // Works because configure() returns with FDCAN1 still in configuration mode; after start()
        // the divider would be locked.
        c.set(Fdcan::kCkdiv, k.pdiv);
        const auto t = c.can->nominal_timing();
        ASSERT_TRUE(t);
        EXPECT_DOUBLE_EQ(t->bitrate, k.rate);
        EXPECT_DOUBLE_EQ(t->sample_point, k.sample_point);
        EXPECT_EQ(t->quanta, k.quanta);
        EXPECT_EQ(t->quantum, k.quantum);
    }
    // With the clock at 0 there is no bit time to compute, and the model returns an empty optional
    // instead of a rate of 0.
    m.test_clocks().kernel[sim::KernelClock::Fdcan] = 0;
    Controller c(m, kFdcan1, shared, bus1);
    EXPECT_FALSE(c.can->nominal_timing());
}

TEST_F(FdcanTest, DataPhaseTimingAndUnusedDividerChangeNothingOnTheBuses) {
    // FDCAN1 listens on bus 1 at 250 kbit/s, FDCAN2 sends on bus 2 at 500 kbit/s. For each
    // variation the same frames take the same time on both buses.
    struct Variation {
        const char *what;
        std::uint32_t dbtp;
        bool fdcan2_writes_ckdiv;
    };
    const Variation variations[] = {
        {"reset data timing", 0x00000A33, false},
        {"data prescaler 4, segments 7/2", (3u << 16) | (6u << 8) | (1u << 4), false},
        {"every data field changed", (31u << 16) | (31u << 8) | (15u << 4) | 15u | (1u << 23),
         false},
        {"FDCAN2 tries to set the clock divider", 0x00000A33, true},
    };
    // Filled by the first variation, the reset data timing, and compared with the others. The
    // order of the table therefore matters: its first row is the reference.
    std::vector<Picos> reference;
    for (const Variation &v : variations) {
        SCOPED_TRACE(v.what);
        modeltest::TestMachine mm{kCanPins};
        sim::FdcanShared sh;
        sim::CanBus b1(mm, "can1", 250'000), b2(mm, "can2", 500'000);
        std::vector<Picos> spans;
        // Both buses report into one list, so a comparison covers the frame lengths and also the
        // order in which the two frames ended.
        b1.on_frame([&](const sim::CanBusRecord &r) { spans.push_back(r.end - r.start); });
        b2.on_frame([&](const sim::CanBusRecord &r) { spans.push_back(r.end - r.start); });
        Controller c1(mm, kFdcan1, sh, b1);
        Controller c2(mm, kFdcan2, sh, b2);
        ScriptNode peer1(b1, "peer1");
        // FDCAN1 only listens in bus monitoring mode and gives no acknowledge, so a second node on
        // the bus has to do it for peer1. On bus 2 FDCAN2 is the sender and ack2 acknowledges.
        ScriptNode ack1(b1, "ack1");
        ScriptNode ack2(b2, "ack2");
        c1.configure(Fdcan::kMon, kNbtp250k);
        c1.set(Fdcan::kDbtp, v.dbtp);
        c2.configure(Fdcan::kDar, kNbtp500k);
        c2.set(Fdcan::kDbtp, v.dbtp);
        if (v.fdcan2_writes_ckdiv) {
            c1.start();  // FDCAN1's configuration mode is over when FDCAN2 is configured
            // The divider is reached through FDCAN1's register block, as FDCAN2 has none. FDCAN1
            // has left configuration mode while FDCAN2 is still in it, so the write must be
            // refused and the read gives 0.
            c1.set(Fdcan::kCkdiv, 3);
            EXPECT_EQ(c1.get(Fdcan::kCkdiv), 0u);
        } else {
            c1.start();
        }
        c2.start();
        peer1.send(frame(0x610, {1, 2, 3, 4, 5, 6, 7, 8}));
        c2.queue(0, frame(0x610, {8, 7, 6, 5, 4, 3, 2, 1}));
        mm.run_for(sim::ms(5));
        EXPECT_EQ(c1.can->stored(0), 1u);
        EXPECT_EQ(ack2.got.size(), 1u);
        ASSERT_EQ(spans.size(), 2u);
        if (reference.empty()) reference = spans;
        EXPECT_EQ(spans, reference);
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving: filters, RX FIFOs

class FdcanReceiveTest : public FdcanTest {
  protected:
    // The base set-up runs first, so the bus recorders are in place before any node can send. The
    // additional node `acker` acknowledges the peer's frames when `rx` is in bus monitoring mode.
    void SetUp() override {
        FdcanTest::SetUp();
        rx = std::make_unique<Controller>(m, kFdcan1, shared, bus1);
        peer = std::make_unique<ScriptNode>(bus1, "peer");
        acker = std::make_unique<ScriptNode>(bus1, "acker");
    }
    // Sends `frames` one after another and lets them all complete.
    void deliver(const std::vector<CanFrame> &frames) {
        // The frames are handed over in one go and follow each other on the bus. An 8-byte frame
        // takes about half a millisecond at 250 kbit/s, so 10 ms is ample for the handful a test
        // sends.
        for (const CanFrame &f : frames) peer->send(f);
        m.run_for(sim::ms(10));
    }
    std::unique_ptr<Controller> rx;
    std::unique_ptr<ScriptNode> peer, acker;
};

TEST_F(FdcanReceiveTest, FiltersDecideFifoAndMarkTheElement) {
    constexpr unsigned kRange = 0, kDual = 1, kClassic = 2;
    constexpr unsigned kToFifo0 = 1, kToFifo1 = 2, kReject = 3;
    struct Case {
        const char *what;
        std::uint32_t rxgfc;  // LSS/LSE and global filter
        std::function<void(Controller &)> filters;
        CanFrame frame;
        int fifo;  // -1: not stored
        bool anmf;
        unsigned fidx;
    };
    auto remote = [](CanFrame f) {
        f.remote = true;
        f.dlc = 0;
        return f;
    };
    // List lengths: LSS for standard filters starts at bit 16 of RXGFC and LSE for extended ones
    // at bit 24. With the remaining bits 0, frames that match no element are accepted into FIFO 0.
    const std::uint32_t lss1 = 1u << 16, lss3 = 3u << 16, lse1 = 1u << 24;
    // A classic filter compares the identifier with the first value in the bits set in the second.
    // With 1 and 2 just bit 1 counts and must be 0: 0x610 matches, 0x612 does not. In the extended
    // case 0x18DAF110 & 0x1FFF0000 is 0x18DA0000, a match.
    const Case cases[] = {
        {"classic mask: bit 1 clear matches element 0", lss1,
         [&](Controller &c) { c.std_filter(0, kClassic, kToFifo0, 1, 2); }, frame(0x610, {1}), 0,
         false, 0},
        {"classic mask: bit 1 set does not match, accepted by the global filter", lss1,
         [&](Controller &c) { c.std_filter(0, kClassic, kToFifo0, 1, 2); }, frame(0x612, {1}), 0,
         true, 0},
        {"element beyond the list length is not evaluated", lss1,
         [&](Controller &c) { c.std_filter(1, kDual, kToFifo1, 0x612, 0x612); }, frame(0x612, {}),
         0, true, 0},
        {"range filter to FIFO 1, third element", lss3,
         [&](Controller &c) {
             // Element 1 is left as configure() cleared it, so it is disabled. It still has its
             // place in the list, which is why the match further on is reported as index 2.
             c.std_filter(0, kDual, kToFifo0, 0x100, 0x101);
             c.std_filter(2, kRange, kToFifo1, 0x600, 0x61F);
         },
         frame(0x615, {}), 1, false, 2},
        {"dual filter, second identifier", lss1,
         [&](Controller &c) { c.std_filter(0, kDual, kToFifo0, 0x123, 0x456); }, frame(0x456, {}),
         0, false, 0},
        {"first matching element decides: reject", lss3,
         [&](Controller &c) {
             c.std_filter(0, kRange, kReject, 0x600, 0x6FF);
             c.std_filter(1, kRange, kToFifo0, 0x600, 0x6FF);
         },
         frame(0x610, {}), -1, false, 0},
        {"disabled element (config 0) is skipped", lss3,
         [&](Controller &c) {
             c.std_filter(0, kRange, 0, 0x600, 0x6FF);
             c.std_filter(1, kRange, kToFifo1, 0x600, 0x6FF);
         },
         frame(0x610, {}), 1, false, 1},
        {"global filter rejects non-matching standard frames (ANFS 2)", lss1 | (2u << 4),
         [&](Controller &c) { c.std_filter(0, kClassic, kToFifo0, 1, 2); }, frame(0x612, {}), -1,
         false, 0},
        {"global filter sends non-matching standard frames to FIFO 1 (ANFS 1)", 1u << 4,
         [](Controller &) {}, frame(0x612, {}), 1, true, 0},
        {"remote frames filtered like data frames", lss1,
         [&](Controller &c) { c.std_filter(0, kClassic, kToFifo1, 1, 2); },
         remote(frame(0x610, {})), 1, false, 0},
        {"RRFS rejects standard remote frames", lss1 | 0x2,
         [&](Controller &c) { c.std_filter(0, kClassic, kToFifo1, 1, 2); },
         remote(frame(0x610, {})), -1, false, 0},
        {"extended frame with no extended filter: global filter, FIFO 0", lss1,
         [&](Controller &c) { c.std_filter(0, kClassic, kToFifo1, 0, 0); },
         frame(0x610, {1, 2}, true), 0, true, 0},
        {"ANFE 2 rejects extended frames, standard ones still pass", 2u << 2, [](Controller &) {},
         frame(0x610, {}, true), -1, false, 0},
        {"extended classic filter", lse1,
         [&](Controller &c) { c.ext_filter(0, kClassic, kToFifo1, 0x18DA0000, 0x1FFF0000); },
         frame(0x18DAF110, {}, true), 1, false, 0},
        {"extended range after the ID mask (XIDAM)", lse1,
         [&](Controller &c) {
             // XIDAM is a protected register; it takes this write because the filters are set up
             // between configure() and start(). The masked identifier is 0x1ABC0042 & 0xFFFF =
             // 0x0042, inside the range 0x0000 to 0x00FF.
             c.set(Fdcan::kXidam, 0x0000FFFF);
             c.ext_filter(0, kRange, kToFifo0, 0x0000, 0x00FF);
         },
         frame(0x1ABC0042, {}, true), 0, false, 0},
        {"extended range without the ID mask (EFT 3)", lse1,
         [&](Controller &c) {
             c.set(Fdcan::kXidam, 0x0000FFFF);
             // Type 3 compares the range with the identifier as received. 0x1ABC0042 lies far
             // above 0x00FF, so the same frame and XIDAM value as before now miss the element and
             // fall to the global filter.
             c.ext_filter(0, 3, kToFifo0, 0x0000, 0x00FF);
         },
         frame(0x1ABC0042, {}, true), 0, true, 0},
        {"RRFE rejects extended remote frames", 0x1, [](Controller &) {},
         remote(frame(0x610, {}, true)), -1, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        modeltest::TestMachine mm{kCanPins};
        sim::FdcanShared sh;
        sim::CanBus bus(mm, "can1", 250'000);
        Controller c(mm, kFdcan1, sh, bus);
        ScriptNode sender(bus, "sender");
        // This order is required: configure() clears the message RAM that the filters go into, and
        // start() locks the registers that some cases change.
        c.configure(0, kNbtp250k, k.rxgfc);
        k.filters(c);
        c.start();
        sender.send(k.frame);
        mm.run_for(sim::ms(2));
        // The sender has no other partner on this bus, so a successful outcome shows that FDCAN1
        // acknowledged even the frames its filters reject. Acceptance filtering comes after the
        // acknowledge and is invisible to the sender.
        ASSERT_EQ(sender.outcomes.size(), 1u);
        EXPECT_EQ(sender.outcomes[0].outcome, sim::CanTxOutcome::Sent);  // FDCAN1 acknowledged
        for (int fifo = 0; fifo < 2; ++fifo) {
            EXPECT_EQ(c.can->stored(fifo), fifo == k.fifo ? 1u : 0u) << "FIFO " << fifo;
        }
        if (k.fifo < 0) continue;
        const auto e = c.pop(k.fifo);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->id, k.frame.id);
        EXPECT_EQ(e->xtd, k.frame.extended);
        EXPECT_EQ(e->rtr, k.frame.remote);
        EXPECT_EQ(e->anmf, k.anmf);
        if (!k.anmf) {
            EXPECT_EQ(e->fidx, k.fidx);
        }
    }
}

// Filter configurations 4 to 6 flag a high-priority message: IR.HPM and HPMS (FLST[15],
// FIDX[12:8], MSI[7:6]: 0 not stored, 2 FIFO 0, 3 FIFO 1; BIDX[2:0] the element written).
TEST_F(FdcanReceiveTest, PriorityFiltersReportTheMessageInHpms) {
    constexpr unsigned kRange = 0;
    constexpr std::uint32_t kHpmBit = 1u << 6;
    struct Case {
        const char *what;
        unsigned config;
        bool extended;
        int fifo;
        std::uint32_t hpms;
    };
    // The matching filter is element 1, hence 1 << 8 in each expected value with a priority
    // message; the buffer index is 0 because the FIFO was empty. Configuration 6 in the extended
    // list gives 0x8000 + 0x100 + 0xC0 = 0x81C0. Without a priority filter HPMS keeps its 0.
    const Case cases[] = {
        {"config 4: priority only, not stored", 4, false, -1, (1u << 8) | (0u << 6)},
        {"config 5: FIFO 0 and priority", 5, false, 0, (1u << 8) | (2u << 6)},
        {"config 6: FIFO 1 and priority, extended list", 6, true, 1,
         (1u << 15) | (1u << 8) | (3u << 6)},
        {"config 1: FIFO 0 without priority", 1, false, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        modeltest::TestMachine mm{kCanPins};
        sim::FdcanShared sh;
        sim::CanBus bus(mm, "can1", 250'000);
        Controller c(mm, kFdcan1, sh, bus);
        ScriptNode sender(bus, "sender");
        // Two elements in each list: element 0 never matches, element 1 takes 0x600-0x6FF.
        c.configure(0, kNbtp250k, (2u << 16) | (2u << 24));
        if (k.extended) {
            c.ext_filter(0, kRange, 1, 0x100, 0x101);
            c.ext_filter(1, kRange, k.config, 0x600, 0x6FF);
        } else {
            c.std_filter(0, kRange, 1, 0x100, 0x101);
            c.std_filter(1, kRange, k.config, 0x600, 0x6FF);
        }
        c.start();
        sender.send(frame(0x610, {1}, k.extended));
        mm.run_for(sim::ms(2));
        for (int fifo = 0; fifo < 2; ++fifo) {
            EXPECT_EQ(c.can->stored(fifo), fifo == k.fifo ? 1u : 0u) << "FIFO " << fifo;
        }
        EXPECT_EQ(c.get(Fdcan::kIr) & kHpmBit, k.hpms ? kHpmBit : 0u);
        EXPECT_EQ(c.get(Fdcan::kHpms), k.hpms);
    }
}

TEST_F(FdcanReceiveTest, ElementCarriesIdentifierDlcAndData) {
    rx->configure(Fdcan::kMon, kNbtp250k);
    rx->start();
    // In a classic frame a DLC above 8 still means eight data bytes. The element must show the 15
    // as received while the data comparison covers just the bytes really carried.
    CanFrame long_dlc = frame(0x610, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    long_dlc.dlc = 15;
    const std::vector<CanFrame> frames = {frame(0x7FF, {0xA5}),
                                          frame(0x1ABCDEF0, {1, 2, 3, 4, 5}, true), long_dlc};
    deliver(frames);
    for (const CanFrame &f : frames) {
        SCOPED_TRACE(f.id);
        const auto e = rx->pop(0);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->id, f.id);
        EXPECT_EQ(e->xtd, f.extended);
        EXPECT_EQ(e->dlc, f.dlc);
        EXPECT_FALSE(e->fdf);
        EXPECT_TRUE(std::equal(e->data.begin(), e->data.begin() + f.size(), f.data.begin()));
    }
    EXPECT_FALSE(rx->pop(0));
}

TEST_F(FdcanReceiveTest, FullBlockingFifoLosesNewFramesAndKeepsTheOldOnes) {
    rx->configure(Fdcan::kMon, kNbtp250k);
    rx->set(Fdcan::kIe, Fdcan::kRf0l);
    rx->start();
    // Each RX FIFO has three elements, so the fourth frame finds no room. In blocking mode, the
    // setting with F0OM at 0, it is the new frame that is dropped.
    deliver({frame(0x601, {1}), frame(0x602, {2}), frame(0x603, {3}), frame(0x604, {4})});
    const std::uint32_t status = rx->get(Fdcan::kRxf0s);
    EXPECT_EQ(status & 0xF, 3u);        // fill level
    EXPECT_EQ((status >> 24) & 1, 1u);  // full
    EXPECT_EQ((status >> 25) & 1, 1u);  // message lost
    EXPECT_EQ((status >> 8) & 3, 0u);   // get index
    EXPECT_EQ((status >> 16) & 3, 0u);  // put index wrapped
    EXPECT_TRUE(rx->get(Fdcan::kIr) & Fdcan::kRf0l);
    EXPECT_TRUE(rx->get(Fdcan::kIr) & Fdcan::kRf0f);
    EXPECT_EQ(rx->can->lost(0), 1u);
    // Exactly one note for one lost frame, naming it by identifier and data, so a trace shows
    // which message went missing.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].source, "fdcan1");
    EXPECT_NE(notes[0].text.find("604#04"), std::string::npos) << notes[0].text;

    for (std::uint32_t id : {0x601u, 0x602u, 0x603u}) {
        const auto e = rx->pop(0);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->id, id);
    }
    EXPECT_FALSE(rx->pop(0));
    // Clearing IR.RF0L clears the copy in RXF0S.
    rx->set(Fdcan::kIr, Fdcan::kRf0l);
    EXPECT_EQ((rx->get(Fdcan::kRxf0s) >> 25) & 1, 0u);
    // Room again: the next frame goes to the element after the last one written.
    deliver({frame(0x605, {5})});
    // Three frames were taken from elements 0 to 2, so the get index has wrapped to 0. The lost
    // frame used up no element, and 0x605 lands in element 0.
    EXPECT_EQ((rx->get(Fdcan::kRxf0s) >> 8) & 3, 0u);
    EXPECT_EQ(rx->pop(0)->id, 0x605u);
}

TEST_F(FdcanReceiveTest, OverwriteModeReplacesTheOldestFrame) {
    // Bit 9 of RXGFC switches FIFO 0 to overwriting: 0x604 takes the place of 0x601 and the oldest
    // frame left is 0x602. The level stays at 3 and nothing counts as lost.
    rx->configure(Fdcan::kMon, kNbtp250k, 1u << 9);  // F0OM
    rx->start();
    deliver({frame(0x601, {}), frame(0x602, {}), frame(0x603, {}), frame(0x604, {})});
    EXPECT_EQ(rx->get(Fdcan::kRxf0s) & 0xF, 3u);
    EXPECT_EQ(rx->can->lost(0), 0u);
    for (std::uint32_t id : {0x602u, 0x603u, 0x604u}) EXPECT_EQ(rx->pop(0)->id, id);
}

TEST_F(FdcanReceiveTest, AcknowledgeFreesEveryElementUpToTheIndex) {
    rx->configure(Fdcan::kMon, kNbtp250k);
    rx->start();
    deliver({frame(0x601, {}), frame(0x602, {}), frame(0x603, {})});
    rx->set(Fdcan::kRxf0a, 1);  // elements 0 and 1 read
    std::uint32_t status = rx->get(Fdcan::kRxf0s);
    EXPECT_EQ(status & 0xF, 1u);
    EXPECT_EQ((status >> 8) & 3, 2u);
    // An index that is not waiting changes nothing.
    rx->set(Fdcan::kRxf0a, 1);
    // Index 1 was freed by the first acknowledge and the one waiting element is index 2. Were the
    // second write obeyed, the level or the get index would change and 0x603 could be lost.
    EXPECT_EQ(rx->get(Fdcan::kRxf0s), status);
    EXPECT_EQ(rx->pop(0)->id, 0x603u);
}

TEST_F(FdcanReceiveTest, ClassicControllerDoesNotTakeFdFrames) {
    CanFrame fd = frame(0x610, {});
    fd.fd = true;
    fd.dlc = 9;  // 12 bytes
    // With FD operation off, the classic frame sent after the FD frame must still arrive: the
    // controller ignores the one without losing the bus. With it on, both are stored and the FD
    // frame comes first.
    for (bool fd_enabled : {false, true}) {
        SCOPED_TRACE(fd_enabled);
        modeltest::TestMachine mm{kCanPins};
        sim::FdcanShared sh;
        sim::CanBus bus(mm, "can1", 250'000);
        Controller c(mm, kFdcan1, sh, bus);
        ScriptNode sender(bus, "sender");
        ScriptNode ack(bus, "ack");
        c.configure(Fdcan::kMon | (fd_enabled ? Fdcan::kFdoe : 0), kNbtp250k);
        c.start();
        sender.send(fd);
        sender.send(frame(0x611, {1}));
        mm.run_for(sim::ms(2));
        EXPECT_EQ(c.can->stored(0), fd_enabled ? 2u : 1u);
        const auto first = c.pop(0);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->id, fd_enabled ? 0x610u : 0x611u);
        EXPECT_EQ(first->fdf, fd_enabled);
    }
}

TEST_F(FdcanReceiveTest, BusMonitoringNeverAcknowledgesNorSends) {
    rx->configure(Fdcan::kMon, kNbtp250k);
    rx->start();
    // With the acknowledging node silenced and FDCAN1 monitoring, nobody answers the peer. The
    // single record on the bus shows two things: the peer does not repeat the frame and FDCAN1's
    // own pending request stays off the bus.
    acker->set_acks(false);
    rx->queue(0, frame(0x123, {1}));
    peer->send(frame(0x610, {1, 2}));
    m.run_for(sim::ms(5));
    ASSERT_EQ(peer->outcomes.size(), 1u);
    EXPECT_EQ(peer->outcomes[0].outcome, sim::CanTxOutcome::NoAck);
    EXPECT_EQ(rx->can->stored(0), 0u) << "a frame nobody acknowledged was stored";
    ASSERT_EQ(on_bus1.size(), 1u);
    EXPECT_EQ(on_bus1[0].sender, "peer");
    EXPECT_EQ(rx->get(Fdcan::kTxbrp), 1u);  // the request stays pending, never sent

    acker->set_acks(true);
    peer->send(frame(0x610, {1, 2}));
    m.run_for(sim::ms(5));
    EXPECT_EQ(rx->can->stored(0), 1u);
}

TEST_F(FdcanReceiveTest, ControllerOffItsPinsOrOffTheBitRateHearsNothing) {
    struct Case {
        const char *what;
        std::uint32_t nbtp;
        sim::PinConfig rx_pin;
        bool hears;
    };
    const sim::PinConfig af9{sim::PinMode::Alternate, false, 0, 0, 9};
    const Case cases[] = {
        {"in step", kNbtp250k, af9, true},
        {"500 kbit/s on a 250 kbit/s bus", kNbtp500k, af9, false},
        {"RX pin in another alternate function",
         kNbtp250k,
         {sim::PinMode::Alternate, false, 0, 0, 7},
         false},
        {"RX pin an input", kNbtp250k, {sim::PinMode::Input, false, 0, 0, 9}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        modeltest::TestMachine mm{kCanPins};
        // Overrides the receive pin of FDCAN1 after the machine has set every pin to the CAN
        // function. The last field is the alternate function number, which counts only in
        // alternate-function mode: the final case has number 9 but is an input.
        mm.test_pins().configure({'A', 11}, k.rx_pin);
        sim::FdcanShared sh;
        sim::CanBus bus(mm, "can1", 250'000);
        Controller c(mm, kFdcan1, sh, bus);
        ScriptNode sender(bus, "sender");
        c.configure(0, k.nbtp);
        c.start();
        sender.send(frame(0x610, {1}));
        mm.run_for(sim::ms(2));
        EXPECT_EQ(c.can->stored(0), k.hears ? 1u : 0u);
        // FDCAN1 is the only possible receiver, so a controller that hears nothing also leaves the
        // sender without an acknowledge.
        EXPECT_EQ(sender.outcomes.at(0).outcome,
                  k.hears ? sim::CanTxOutcome::Sent : sim::CanTxOutcome::NoAck);
    }
}

TEST_F(FdcanReceiveTest, FramesBeforeStartOrDuringIntegrationAreNotStored) {
    rx->configure(Fdcan::kMon, kNbtp250k);
    peer->send(frame(0x601, {}));
    m.run_for(sim::ms(1));
    EXPECT_EQ(rx->can->stored(0), 0u);
    // Leaving INIT just after a frame started: that frame is missed, the next one is stored.
    peer->send(frame(0x602, {1, 2, 3, 4, 5, 6, 7, 8}));
    // 20 µs are five bits at 250 kbit/s, so INIT is cleared in the middle of the frame. The run of
    // 11 recessive bits needed to join comes at its end: acknowledge delimiter, seven end-of-frame
    // bits and three of intermission. 0x603 follows directly and is the first frame stored.
    m.run_for(sim::us(20));
    rx->set(Fdcan::kCccr, rx->get(Fdcan::kCccr) & ~Fdcan::kInit);
    peer->send(frame(0x603, {}));
    m.run_for(sim::ms(2));
    EXPECT_EQ(rx->can->stored(0), 1u);
    EXPECT_EQ(rx->pop(0)->id, 0x603u);
}

// ---------------------------------------------------------------------------------------------
// Interrupts

TEST_F(FdcanReceiveTest, InterruptLinesFollowIrIeIlsAndIle) {
    struct Case {
        const char *what;
        std::uint32_t ie, ils, ile;
        bool line0, line1;
    };
    const Case cases[] = {
        {"new message to line 0", Fdcan::kRf0n, 0, 1, true, false},
        {"RX FIFO 0 group routed to line 1", Fdcan::kRf0n, 1, 3, false, true},
        {"line 0 not enabled", Fdcan::kRf0n, 0, 2, false, false},
        {"source not enabled", Fdcan::kRf1n, 0, 3, false, false},
        {"other group routed to line 1 leaves FIFO 0 on line 0", Fdcan::kRf0n, 0x7E, 3, true,
         false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        modeltest::TestMachine mm{kCanPins};
        sim::FdcanShared sh;
        sim::CanBus bus(mm, "can1", 250'000);
        Controller c(mm, kFdcan1, sh, bus);
        ScriptNode sender(bus, "sender");
        ScriptNode ack(bus, "ack");
        c.configure(Fdcan::kMon, kNbtp250k);
        c.set(Fdcan::kIe, k.ie);
        c.set(Fdcan::kIls, k.ils);
        c.set(Fdcan::kIle, k.ile);
        c.start();
        sender.send(frame(0x610, {1}));
        mm.run_for(sim::ms(2));
        // 21 and 22 are the interrupt numbers of FDCAN1's two lines.
        EXPECT_EQ(mm.irq_levels[21], k.line0);
        EXPECT_EQ(mm.irq_levels[22], k.line1);
        EXPECT_TRUE(c.get(Fdcan::kIr) & Fdcan::kRf0n);  // the flag is set either way
        // Writing 1 clears the flag and drops the line; the frame stays in the FIFO.
        c.set(Fdcan::kIr, Fdcan::kRf0n);
        EXPECT_FALSE(c.get(Fdcan::kIr) & Fdcan::kRf0n);
        EXPECT_FALSE(mm.irq_levels[21]);
        EXPECT_FALSE(mm.irq_levels[22]);
        EXPECT_EQ(c.get(Fdcan::kRxf0s) & 0xF, 1u);
    }
}

TEST_F(FdcanReceiveTest, EachStoredFrameRaisesTheLineOnce) {
    rx->configure(Fdcan::kMon, kNbtp250k);
    rx->set(Fdcan::kIe, Fdcan::kRf0n);
    rx->set(Fdcan::kIle, 1);
    rx->start();
    // Drops changes recorded during set-up so that the count below covers the three frames alone:
    // one rise and one fall for each.
    m.irq_changes.clear();
    for (std::uint32_t id : {0x610u, 0x611u, 0x612u}) {
        peer->send(frame(id, {1}));
        m.run_for(sim::ms(1));
        rx->set(Fdcan::kIr, rx->get(Fdcan::kIr));  // the handler clears what it finds
    }
    ASSERT_EQ(m.irq_changes.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(m.irq_changes[i].irqn, 21);
        EXPECT_EQ(m.irq_changes[i].asserted, i % 2 == 0);
    }
    // Clearing the flag drops the line but takes nothing out of the FIFO; the handler here never
    // acknowledges an element.
    EXPECT_EQ(rx->get(Fdcan::kRxf0s) & 0xF, 3u);
}

// ---------------------------------------------------------------------------------------------
// Transmitting

class FdcanTransmitTest : public FdcanTest {
  protected:
    void SetUp() override {
        FdcanTest::SetUp();
        tx = std::make_unique<Controller>(m, kFdcan2, shared, bus2);
        listener = std::make_unique<ScriptNode>(bus2, "listener");
    }
    // Goes by what ran on the bus, in order, including attempts nobody acknowledged. A frame that
    // was sent twice shows up twice.
    std::vector<std::uint32_t> ids_on_bus2() const {
        std::vector<std::uint32_t> ids;
        for (const auto &r : on_bus2) ids.push_back(r.frame.id);
        return ids;
    }
    std::unique_ptr<Controller> tx;
    std::unique_ptr<ScriptNode> listener;
};

TEST_F(FdcanTransmitTest, FifoSendsInRequestOrderAndTracksItsIndices) {
    tx->configure(Fdcan::kDar, kNbtp500k);
    // Read before any request: the free level is in the low bits, the get index from bit 8, the
    // put index from bit 16 and the full flag in bit 21. The same positions are used throughout
    // this test.
    std::uint32_t fqs = tx->get(Fdcan::kTxfqs);
    EXPECT_EQ(fqs & 7, 3u);          // three free
    EXPECT_EQ((fqs >> 16) & 3, 0u);  // put index
    // Queued while in INIT: nothing goes out yet.
    tx->queue(0, frame(0x300, {3}));
    tx->queue(1, frame(0x200, {2}));
    tx->queue(2, frame(0x100, {1}));
    fqs = tx->get(Fdcan::kTxfqs);
    EXPECT_EQ(fqs & 7, 0u);
    EXPECT_EQ((fqs >> 21) & 1, 1u);  // full
    EXPECT_EQ((fqs >> 8) & 3, 0u);   // get index
    EXPECT_EQ(tx->get(Fdcan::kTxbrp), 7u);
    EXPECT_EQ(tx->get(Fdcan::kTxbar), 0u);
    m.run_for(sim::ms(1));
    EXPECT_TRUE(on_bus2.empty());

    tx->start();
    m.run_for(sim::ms(2));
    // The identifiers were queued in falling order, the reverse of their bus priority, so this
    // sequence can only come from the order of the requests.
    EXPECT_EQ(ids_on_bus2(), (std::vector<std::uint32_t>{0x300, 0x200, 0x100}));
    EXPECT_EQ(tx->get(Fdcan::kTxbrp), 0u);
    EXPECT_EQ(tx->get(Fdcan::kTxbto), 7u);
    fqs = tx->get(Fdcan::kTxfqs);
    EXPECT_EQ(fqs & 7, 3u);
    // Three requests moved the put index from 0 through 2 and back to 0, so the next frame belongs
    // in buffer 0 again.
    EXPECT_EQ((fqs >> 16) & 3, 0u);
    EXPECT_TRUE(tx->get(Fdcan::kIr) & Fdcan::kTfe);
    ASSERT_EQ(listener->got.size(), 3u);
    EXPECT_EQ(listener->got[0].frame, frame(0x300, {3}));

    // The put index moves on with each request.
    tx->queue(0, frame(0x400, {4, 4}));
    fqs = tx->get(Fdcan::kTxfqs);
    EXPECT_EQ((fqs >> 16) & 3, 1u);
    EXPECT_EQ(fqs & 7, 2u);
    EXPECT_EQ(tx->get(Fdcan::kTxbto), 6u) << "a new request clears its buffer's TXBTO bit";
    m.run_for(sim::ms(1));
    EXPECT_EQ(tx->get(Fdcan::kTxbto), 7u);
}

TEST_F(FdcanTransmitTest, QueueModeSendsTheLowestIdentifierFirst) {
    tx->configure(Fdcan::kDar, kNbtp500k);
    // Selects queue mode. TXBC is protected, so this has to stand between configure() and start().
    // The requests are made before start() so that all three are waiting when the controller picks
    // its first frame.
    tx->set(Fdcan::kTxbc, 1u << 24);
    tx->queue(0, frame(0x300, {}));
    tx->queue(1, frame(0x100, {}));
    tx->queue(2, frame(0x200, {}));
    tx->start();
    m.run_for(sim::ms(2));
    EXPECT_EQ(ids_on_bus2(), (std::vector<std::uint32_t>{0x100, 0x200, 0x300}));
}

TEST_F(FdcanTransmitTest, TransmittedFrameMatchesTheElement) {
    tx->configure(0, kNbtp500k);
    CanFrame rtr = frame(0x12345, {}, true);
    rtr.remote = true;
    // A remote frame carries a DLC but no data: the 4 states the length asked for and must reach
    // the listener unchanged.
    rtr.dlc = 4;
    CanFrame nine = frame(0x7AB, {1, 2, 3, 4, 5, 6, 7, 8});
    nine.dlc = 9;
    tx->queue(0, frame(0x610, {0xDE, 0xAD, 0xBE, 0xEF, 0x01}));
    tx->queue(1, rtr);
    tx->queue(2, nine);
    tx->start();
    m.run_for(sim::ms(2));
    ASSERT_EQ(listener->got.size(), 3u);
    EXPECT_EQ(listener->got[0].frame, frame(0x610, {0xDE, 0xAD, 0xBE, 0xEF, 0x01}));
    EXPECT_EQ(listener->got[1].frame, rtr);
    EXPECT_EQ(listener->got[2].frame, nine);
    EXPECT_EQ(listener->got[2].frame.dlc, 9);
}

TEST_F(FdcanTransmitTest, WithoutAutomaticRetransmissionAFailedFrameIsNotSentAgain) {
    struct Case {
        std::uint32_t cccr;
        std::size_t attempts_in_5ms_min;
        std::size_t attempts_in_5ms_max;
    };
    // Without DAR the frame is repeated until acknowledged, which fits well over 20 attempts into
    // 5 ms at 500 kbit/s. The upper limit is merely a number out of reach; with DAR it is exactly
    // one attempt.
    for (const Case k : {Case{Fdcan::kDar, 1, 1}, Case{0, 20, 100000}}) {
        SCOPED_TRACE(k.cccr);
        modeltest::TestMachine mm{kCanPins};
        sim::FdcanShared sh;
        sim::CanBus bus(mm, "can2", 500'000);
        std::vector<sim::CanBusRecord> seen;
        bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });
        Controller c(mm, kFdcan2, sh, bus);  // alone on the bus: nobody acknowledges
        c.configure(k.cccr, kNbtp500k);
        c.set(Fdcan::kTxbcie, 1);
        c.start();
        c.queue(0, frame(0x610, {1, 2, 3}));
        mm.run_for(sim::ms(5));
        EXPECT_GE(seen.size(), k.attempts_in_5ms_min);
        EXPECT_LE(seen.size(), k.attempts_in_5ms_max);
        for (const auto &r : seen) EXPECT_FALSE(r.acknowledged);
        const bool dropped = k.cccr & Fdcan::kDar;
        EXPECT_EQ(c.get(Fdcan::kTxbrp), dropped ? 0u : 1u);
        // With DAR an abandoned request is reported as a finished cancellation and not as a
        // transmission, so TXBTO stays 0. A driver has to look at TXBCF to learn that the frame
        // was dropped.
        EXPECT_EQ(c.get(Fdcan::kTxbcf), dropped ? 1u : 0u);
        EXPECT_EQ(c.get(Fdcan::kTxbto), 0u);
        EXPECT_EQ((c.get(Fdcan::kIr) & Fdcan::kTcf) != 0, dropped);
        EXPECT_EQ(c.get(Fdcan::kPsr) & 7, 3u);  // ACK error
        EXPECT_EQ(c.get(Fdcan::kPsr) & 7, 7u);  // read once: "no change" afterwards
        // A missing acknowledge adds 8 to the transmit error counter: 8 after one attempt, 128
        // after sixteen. At 128 the node is error passive, and from there a missing acknowledge no
        // longer raises the counter, so it stays at 128 and never reaches bus-off.
        EXPECT_EQ(c.get(Fdcan::kEcr) & 0xFF, dropped ? 8u : 128u);
    }
}

TEST_F(FdcanTransmitTest, LostArbitrationEndsTheRequestWithoutRetransmission) {
    ScriptNode rival(bus2, "rival");
    tx->configure(Fdcan::kDar, kNbtp500k);
    tx->start();
    // Both requests are scheduled for the same instant so that the two nodes start their frames
    // together. Otherwise the later one would wait for a free bus and there would be no
    // arbitration to lose. 0x610 wins over 0x611 by the dominant last identifier bit.
    m.schedule(
        m.now() + sim::us(10), [&] { tx->queue(0, frame(0x611, {1})); }, "queue");
    m.schedule(
        m.now() + sim::us(10), [&] { rival.send(frame(0x610, {2})); }, "rival");
    m.run_for(sim::ms(2));
    EXPECT_EQ(ids_on_bus2(), (std::vector<std::uint32_t>{0x610}));
    EXPECT_EQ(tx->get(Fdcan::kTxbrp), 0u);
    EXPECT_EQ(tx->get(Fdcan::kTxbcf), 1u);
    // FDCAN2 acknowledged the rival's frame and stored it in its RX FIFO 0.
    EXPECT_EQ(tx->can->stored(0), 1u);
}

TEST_F(FdcanTransmitTest, TransmitPauseAddsTwoBitsAfterEachSuccessfulFrame) {
    for (bool pause : {false, true}) {
        SCOPED_TRACE(pause);
        modeltest::TestMachine mm{kCanPins};
        sim::FdcanShared sh;
        sim::CanBus bus(mm, "can2", 500'000);
        std::vector<sim::CanBusRecord> seen;
        bus.on_frame([&](const sim::CanBusRecord &r) { seen.push_back(r); });
        Controller c(mm, kFdcan2, sh, bus);
        ScriptNode ack(bus, "ack");
        c.configure(Fdcan::kDar | (pause ? Fdcan::kTxp : 0), kNbtp500k);
        c.start();
        c.queue(0, frame(0x610, {1}));
        c.queue(1, frame(0x610, {2}));
        mm.run_for(sim::ms(2));
        ASSERT_EQ(seen.size(), 2u);
        // Frames are normally separated by the three bits of intermission, 6 µs at 500 kbit/s.
        // Transmit pause makes it five bits, 10 µs. Both frames are waiting beforehand, so the gap
        // holds no other delay.
        EXPECT_EQ(seen[1].start - seen[0].end, bus.bits(pause ? 5 : 3));
    }
}

TEST_F(FdcanTransmitTest, CancellationEndsAWaitingRequest) {
    tx->configure(0, kNbtp500k);
    tx->set(Fdcan::kTxbcie, 0x2);
    tx->queue(0, frame(0x100, {}));
    tx->queue(1, frame(0x200, {}));
    // The controller is still in INIT and buffer 1 is not being sent, so the cancellation is
    // complete by the next read. The request in buffer 0 must survive it.
    tx->set(Fdcan::kTxbcr, 0x2);
    EXPECT_EQ(tx->get(Fdcan::kTxbrp), 1u);
    EXPECT_EQ(tx->get(Fdcan::kTxbcf), 2u);
    EXPECT_TRUE(tx->get(Fdcan::kIr) & Fdcan::kTcf);
    tx->start();
    m.run_for(sim::ms(1));
    EXPECT_EQ(ids_on_bus2(), (std::vector<std::uint32_t>{0x100}));
}

TEST_F(FdcanTransmitTest, EventFifoRecordsFramesThatAskForIt) {
    tx->configure(Fdcan::kDar, kNbtp500k);
    tx->set(Fdcan::kIe, Fdcan::kTefn);
    tx->set(Fdcan::kIle, 1);
    tx->start();
    tx->queue(0, frame(0x610, {1, 2}), /*event=*/true, /*marker=*/0x5A);
    tx->queue(1, frame(0x611, {3}), /*event=*/false);
    m.run_for(sim::ms(1));
    const std::uint32_t efs = tx->get(Fdcan::kTxefs);
    // Two frames were sent but one event is stored: buffer 1 did not ask for a record.
    EXPECT_EQ(efs & 7, 1u);
    EXPECT_TRUE(m.irq_levels[86]);
    const std::uint32_t e0 = m.read_word(kFdcan2.ram_base + Fdcan::kTxEvents);
    const std::uint32_t e1 = m.read_word(kFdcan2.ram_base + Fdcan::kTxEvents + 4);
    EXPECT_EQ((e0 >> 18) & 0x7FF, 0x610u);
    EXPECT_EQ(e1 >> 24, 0x5Au);       // message marker
    EXPECT_EQ((e1 >> 22) & 3, 1u);    // event type: sent
    EXPECT_EQ((e1 >> 16) & 0xF, 2u);  // DLC
    // Acknowledging by index frees the element, in the same way as for the RX FIFOs, and the fill
    // level returns to 0.
    tx->set(Fdcan::kTxefa, 0);
    EXPECT_EQ(tx->get(Fdcan::kTxefs) & 7, 0u);
}

}  // namespace
