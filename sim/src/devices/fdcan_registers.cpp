// The CAN controller's registers: their fields, reset values and write rules, by group.
#include "devices/fdcan.h"

#include <string>
#include <vector>

#include "fdcan_internal.h"

namespace sim {

using namespace fdcan_detail;

namespace {

// One bit a TX buffer.
std::vector<FieldSpec> per_buffer(const Reg &reg, const char *prefix, FieldAccess access) {
    // Buffer i gets bit i, and its field name is the prefix with the number added: "TRP" gives
    // TRP0, TRP1 and TRP2.
    std::vector<FieldSpec> fields;
    for (unsigned i = 0; i < kTxBufferCount; ++i) {
        const std::string name = prefix + std::to_string(i);
        fields.push_back(bound(reg.field(name.c_str(), bit(i)), access));
    }
    return fields;
}

// The status word of a FIFO: fill level, get and put indexes, full and lost.
std::vector<FieldSpec> fifo_status(const Reg &reg, const char *prefix) {
    // Both RX FIFOs and the TX event FIFO share this layout, and only the prefix differs: "F0"
    // gives F0FL, F0GI, F0PI, F0F and F0L.
    const std::string p = prefix;
    const std::string fill = p + "FL", get = p + "GI", put = p + "PI", full = p + "F",
                      lost = p + "L";
    return std::vector<FieldSpec>{
        ro(reg.field(fill.c_str(), Fdcan::kFifoFill)), ro(reg.field(get.c_str(), Fdcan::kFifoGet)),
        ro(reg.field(put.c_str(), Fdcan::kFifoPut)), ro(reg.field(full.c_str(), Fdcan::kFifoFull)),
        ro(reg.field(lost.c_str(), Fdcan::kFifoLost))};
}

}  // namespace

void Fdcan::define_registers() {
    // The configuration registers take writes only in configuration mode (INIT and CCE set).
    const WriteCondition &config =
        regs_.condition("CCE and INIT set", [this] { return config_enabled(); });
    // The groups with locked fields are handed the one condition made above, so they all open and
    // close together. The groups called without it have no field that depends on configuration
    // mode.
    define_identification();
    define_control(config);
    define_bit_timing(config);
    define_counters(config);
    define_protocol_status();
    define_interrupts();
    define_filters(config);
    define_rx_fifos();
    define_tx_buffers(config);
    define_tx_events();
    // The divider register is defined only for instances that have it.
    if (instance_.has_ckdiv) define_clock_divider(config);
}

void Fdcan::define_identification() {
    // Both identification registers are constants, with every field read-only. The release word
    // reads as REL 3, STEP 2, SUBSTEP 1.
    regs_.define(
        kCrel,
        {.reset = 0x32141218,
         .fields = {ro(kCrel.field("DAY", bits(7, 0))), ro(kCrel.field("MON", bits(15, 8))),
                    ro(kCrel.field("YEAR", bits(19, 16))), ro(kCrel.field("SUBSTEP", bits(23, 20))),
                    ro(kCrel.field("STEP", bits(27, 24))), ro(kCrel.field("REL", bits(31, 28)))}});
    regs_.define(kEndn, {.reset = 0x87654321, .fields = {ro(kEndn.field("ETV", bits(31, 0)))}});
}

void Fdcan::define_control(const WriteCondition &config) {
    // The test register takes writes only in test mode.
    const WriteCondition &test_mode =
        regs_.condition("CCCR.TEST set", [this] { return (regs_.get(kCccr) & kTestMode) != 0; });
    // RX shows the level of the receive pin; loop back and the pin control are not carried out.
    regs_.define(kTest, {.fields = {guarded(kTestLbck, test_mode).not_modelled(),
                                    guarded(kTestTx, test_mode).not_modelled(), ro(kTestRx)},
                         .on_read = [this](std::uint32_t stored) {
                             // The pin level is merged in at each read rather than stored, so
                             // software polling the register sees the pin as it is at that moment.
                             return stored |
                                    (machine_.pins().level(instance_.rx) ? kTestRx.mask() : 0u);
                         }});
    // The RAM watchdog counter is kept as written.
    regs_.define(kRwd, {.fields = {guarded(kRwd.field("WDC", bits(7, 0)), config),
                                   ro(kRwd.field("WDV", bits(15, 8)))}});
    // INIT and CSR are requests to the CAN core; CCE is taken only while the core is in INIT;
    // the mode bits only in configuration mode. MON, ASM and TEST need configuration mode
    // only to be set (write_cccr).
    const WriteCondition &core_in_init =
        regs_.condition("CAN core in INIT", [this] { return core_init_; });
    // The controller comes out of reset with INIT set. Software sets INIT, then CCE once the core
    // has entered INIT, and only then can it change the locked fields. ASM, MON and TEST are
    // declared read-only to keep the ordinary field rules from changing them. write_cccr() gets
    // the word as written and handles them itself.
    regs_.define(kCccr,
                 {.reset = kInit,
                  .fields = {rw(kInit), guarded(kCce, core_in_init), ro(kAsm), ro(kCsa), rw(kCsr),
                             ro(kMon), guarded(kDar, config), ro(kTestMode), guarded(kFdoe, config),
                             guarded(kBrse, config), guarded(kPxhd, config), guarded(kEfbi, config),
                             guarded(kTxp, config), guarded(kNiso, config)},
                  .on_read = [this](std::uint32_t stored) { return read_cccr(stored); },
                  .on_write = [this](std::uint32_t old_value, std::uint32_t,
                                     std::uint32_t written) { write_cccr(old_value, written); }});
}

void Fdcan::define_bit_timing(const WriteCondition &config) {
    regs_.define(kDbtp, {.reset = 0x00000A33,
                         .fields = {guarded(kDbtpDsjw, config), guarded(kDbtpDtseg2, config),
                                    guarded(kDbtpDtseg1, config), guarded(kDbtpDbrp, config),
                                    guarded(kDbtpTdc, config)}});
    // bit_timing() reads this register afresh on each call. The lock on all four fields keeps the
    // bit length from changing outside configuration mode.
    regs_.define(kNbtp, {.reset = 0x06000A03,
                         .fields = {guarded(kNbtpNtseg2, config), guarded(kNbtpNtseg1, config),
                                    guarded(kNbtpNbrp, config), guarded(kNbtpNsjw, config)}});
    regs_.define(kTdcr, {.fields = {guarded(kTdcr.field("TDCF", bits(6, 0)), config),
                                    guarded(kTdcr.field("TDCO", bits(14, 8)), config)}});
}

void Fdcan::define_counters(const WriteCondition &config) {
    // A write also restarts the count, because timestamp() divides all the time since the anchor
    // by the present tick. Without the restart, going from TCP = 0 to TCP = 1 after 1000 bit times
    // would make the count jump from 1000 back to 500.
    regs_.define(kTscc, {.fields = {guarded(kTsccTss, config), guarded(kTsccTcp, config)},
                         .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t) {
                             timestamp_anchor_ = machine_.now();
                         }});
    // The timestamp counter restarts from 0 on any write.
    regs_.define(kTscv,
                 {.fields = {ro(kTscvTsc)},
                  .on_read = [this](std::uint32_t) { return std::uint32_t{timestamp()}; },
                  .on_write = [this](std::uint32_t, std::uint32_t,
                                     std::uint32_t) { timestamp_anchor_ = machine_.now(); }});
    regs_.define(kTocc, {.reset = kToccTop.mask(),
                         .fields = {guarded(kToccEtoc, config), guarded(kToccTos, config),
                                    guarded(kToccTop, config)}});
    // The value written does not matter: any write reloads the counter with the period in
    // TOCC.TOP. The field is read-only to software, so the handler puts the value in through
    // regs_.at().
    regs_.define(kTocv, {.reset = kTocvToc.mask(),
                         .fields = {ro(kTocvToc)},
                         .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t) {
                             regs_.at(kTocv) = kToccTop.get(regs_.get(kTocc));
                         }});
}

void Fdcan::define_protocol_status() {
    // CEL counts CAN errors and clears when read.
    regs_.define(kEcr, {.fields = {ro(kEcrTec), ro(kEcrRec), ro(kEcrRp), ro(kEcrCel)},
                        .on_read = [this](std::uint32_t stored) {
                            // The stored copy loses its error count while the caller gets the
                            // value from before the clearing, so each count is delivered once. The
                            // other fields stay as they were.
                            regs_.at(kEcr) = kEcrCel.set(stored, 0);
                            return stored;
                        }});
    // LEC and DLEC read as the last error code, then show "no change" (7) until the next.
    regs_.define(
        kPsr,
        {.reset = kPsrLec.of(kLecNoChange) | kPsrDlec.of(kLecNoChange),
         .fields = {ro(kPsrLec), ro(kPsrAct), ro(kPsrEp), ro(kPsrEw), ro(kPsrBo), ro(kPsrDlec),
                    ro(kPsrResi), ro(kPsrRbrs), ro(kPsrRedl), ro(kPsrPxe), ro(kPsrTdcv)},
         .on_read = [this](std::uint32_t stored) {
             // Reading has a side effect here too. After a good reception has set LEC to 0, the
             // first read returns 0 and the next one returns 7, unless another frame or error came
             // in between.
             regs_.at(kPsr) = kPsrLec.set(kPsrDlec.set(stored, kLecNoChange), kLecNoChange);
             std::uint32_t act = kActIdle;
             // ACT is worked out at each read and goes only into the returned value. A controller
             // that is still integrating or in INIT reads as synchronising even while others use
             // the bus. On a busy bus, in_flight_ tells sender from receiver.
             if (!on_bus()) {
                 act = kActSynchronising;
             } else if (bus_ && bus_->busy()) {
                 act = in_flight_ ? kActTransmitter : kActReceiver;
             }
             return kPsrAct.set(stored, act);
         }});
}

void Fdcan::define_interrupts() {
    // Flags, enables, line selection and line enables together decide the interrupt outputs, so a
    // write to any of the four registers has to work the lines out again.
    auto lines = [this](std::uint32_t, std::uint32_t, std::uint32_t) { update_lines(); };
    // The interrupt flags and their enables: FLAG in IR, FLAGE in IE.
    std::vector<FieldSpec> ir_fields, ie_fields;
    // Each enable takes its bit position from its flag, so IR and IE cannot drift apart, and
    // kIrFields is the one list to keep right. Flags are cleared by writing 1, so software can
    // clear one flag without losing another that was raised meanwhile.
    for (const RegField &flag : kIrFields) {
        const std::string enable = std::string(flag.name) + "E";
        ir_fields.push_back(w1c(flag));
        ie_fields.push_back(rw(kIe.field(enable.c_str(), flag)));
    }
    std::vector<FieldSpec> ils_fields;
    // Line selection works by group and not by flag: bit 0 moves all three RX FIFO 0 flags at
    // once. The order of the names must stay that of kGroups.
    for (unsigned g = 0; g < 7; ++g) ils_fields.push_back(rw(kIls.field(kGroupNames[g], bit(g))));
    regs_.define(kIr, {.fields = std::move(ir_fields), .on_write = lines});
    regs_.define(kIe, {.fields = std::move(ie_fields), .on_write = lines});
    regs_.define(kIls, {.fields = std::move(ils_fields), .on_write = lines});
    regs_.define(kIle,
                 {.fields = {rw(kIle.field("EINT0", bit(0))), rw(kIle.field("EINT1", bit(1)))},
                  .on_write = lines});
}

void Fdcan::define_filters(const WriteCondition &config) {
    // filter() and store() read this register for each frame. The lock keeps list sizes, the fate
    // of unmatched frames and the overwrite mode fixed outside configuration mode.
    regs_.define(kRxgfc, {.fields = {guarded(kRxgfcRrfe, config), guarded(kRxgfcRrfs, config),
                                     guarded(kRxgfcAnfe, config), guarded(kRxgfcAnfs, config),
                                     guarded(kRxgfcF1om, config), guarded(kRxgfcF0om, config),
                                     guarded(kRxgfcLss, config), guarded(kRxgfcLse, config)}});
    // The mask starts with all bits set, so extended identifiers are compared in full until
    // software narrows it.
    regs_.define(kXidam, {.reset = kXidamEidm.mask(), .fields = {guarded(kXidamEidm, config)}});
    // Software can only read this register. received() fills it in when a frame matches a priority
    // element, and it holds that message until the next such match.
    regs_.define(kHpms, {.fields = {ro(kHpmsBidx), ro(kHpmsMsi), ro(kHpmsFidx), ro(kHpmsFlst)}});
}

void Fdcan::define_rx_fifos() {
    for (int fifo = 0; fifo < 2; ++fifo) {
        const Reg &status = fifo == 0 ? kRxf0s : kRxf1s;
        const Reg &acknowledge = fifo == 0 ? kRxf0a : kRxf1a;
        // The stored value is ignored on reading. rx_status() builds the word from the live FIFO
        // state, so store() and acknowledge_rx() need not update the register.
        regs_.define(status, {.fields = fifo_status(status, fifo == 0 ? "F0" : "F1"),
                              .on_read = [this, fifo](std::uint32_t) { return rx_status(fifo); }});
        regs_.define(acknowledge,
                     {.fields = {rw(acknowledge.field(fifo == 0 ? "F0AI" : "F1AI", kRxfaIndex))},
                      .on_write = [this, fifo](std::uint32_t, std::uint32_t value, std::uint32_t) {
                          // One write can free several elements: with get = 0 and two frames held,
                          // writing 1 frees both. Software that reads frames in order can
                          // acknowledge just the last one.
                          acknowledge_rx(fifo, kRxfaIndex.get(value));
                      }});
    }
}

void Fdcan::define_tx_buffers(const WriteCondition &config) {
    regs_.define(kTxbc, {.fields = {guarded(kTxbcTfqm, config)}});
    // The reset value says that all three buffers are free. Reads go to tx_fifo_status(), so the
    // stored word is not what software sees.
    regs_.define(kTxfqs,
                 {.reset = kTxfqsTffl.of(kTxBufferCount),
                  .fields = {ro(kTxfqsTffl), ro(kTxfqsTfgi), ro(kTxfqsTfqpi), ro(kTxfqsTfqf)},
                  .on_read = [this](std::uint32_t) { return tx_fifo_status(); }});
    // Software cannot set or clear pending bits here. Requests come in through TXBAR and
    // cancellations through TXBCR.
    regs_.define(kTxbrp, {.fields = per_buffer(kTxbrp, "TRP", FieldAccess::ReadOnly)});
    // Add and cancellation requests are taken at once, so TXBAR reads 0; a TXBCR bit stays
    // set until its request has ended.
    regs_.define(kTxbar, {.fields = per_buffer(kTxbar, "AR", FieldAccess::ReadOnly),
                          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                              // The handler takes the word as written, because the fields are
                              // read-only and the request bits would not show up in the register's
                              // own value. The mask drops bits that belong to no buffer.
                              add_requests(kTxBufferBits.get(written));
                          }});
    regs_.define(kTxbcr, {.fields = per_buffer(kTxbcr, "CR", FieldAccess::ReadOnly),
                          .on_write = [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
                              cancel_requests(kTxBufferBits.get(written));
                          }});
    regs_.define(kTxbto, {.fields = per_buffer(kTxbto, "TO", FieldAccess::ReadOnly)});
    regs_.define(kTxbcf, {.fields = per_buffer(kTxbcf, "CF", FieldAccess::ReadOnly)});
    // The two enable registers are plain storage without a configuration lock or a write action,
    // so software may change them while the controller is running.
    regs_.define(kTxbtie, {.fields = per_buffer(kTxbtie, "TIE", FieldAccess::ReadWrite)});
    regs_.define(kTxbcie, {.fields = per_buffer(kTxbcie, "CFIE", FieldAccess::ReadWrite)});
}

void Fdcan::define_tx_events() {
    // As with the RX FIFOs, the status is built on reading, here from the event FIFO's own indexes
    // and fill level.
    regs_.define(kTxefs, {.fields = fifo_status(kTxefs, "EF"),
                          .on_read = [this](std::uint32_t) { return tx_event_status(); }});
    regs_.define(kTxefa, {.fields = {rw(kTxefaIndex)},
                          .on_write = [this](std::uint32_t, std::uint32_t value, std::uint32_t) {
                              // Frees every event element from the get index up to EFAI.
                              const unsigned index = kTxefaIndex.get(value);
                              // An empty FIFO or an index that names no slot leaves everything as
                              // it is. The count then wraps as in acknowledge_rx(): get = 1 and
                              // index = 0 give (0 + 3 - 1) % 3 + 1 = 3, which is accepted only
                              // when the FIFO is full.
                              if (event_fill_ == 0 || index >= kFifoDepth) return;
                              const unsigned count =
                                  (index + kFifoDepth - event_get_) % kFifoDepth + 1;
                              if (count > event_fill_) return;
                              event_get_ = (index + 1) % kFifoDepth;
                              event_fill_ -= count;
                          }});
}

bool Fdcan::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    // A byte or halfword write to CCCR becomes a full-word write, so that write_cccr() receives
    // the whole register with the untouched lanes at their present values. Writing the byte 0x01
    // at CCCR + 1 gives lanes at shift 8 with width 8, so bits 15 to 8 become 0x01 and the rest is
    // kept. An access that would run past the word is not merged and takes the ordinary path.
    if ((offset & ~3u) == kCccr && width < 4 && (offset & 3u) + width <= 4) {
        const Field lanes{8 * (offset & 3u), 8 * width};
        const std::uint32_t merged = lanes.set(regs_.get(kCccr), value);
        return RegisterPeripheral::write(kCccr, 4, merged);
    }
    return RegisterPeripheral::write(offset, width, value);
}

}  // namespace sim
