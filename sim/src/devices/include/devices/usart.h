// USART of the STM32G473 (one per instance record) in asynchronous mode: transmitter and
// receiver with their data registers or 8-character FIFOs, the status flags (TXE/TXFNF, TC,
// RXNE/RXFNE, ORE, FE, PE, TEACK, REACK, the FIFO flags) and the interrupt line.
//
// The bit time comes from BRR, OVER8, PRESC and the kernel clock: USARTDIV = BRR with 16-fold
// oversampling, or BRR[15:4] and BRR[2:0] shifted left by one with 8-fold; a bit lasts
// USARTDIV (or USARTDIV / 2) periods of the prescaled kernel clock. The transmit line follows
// each character bit by bit: start bit, data bits (word length, parity, bit order, data
// inversion from the registers), stop bits, with TXINV inverting the levels. The line is the
// instance's TX pin in its alternate function (the RX pin with SWAP), and the signal reaches it
// only in that mode. The receiver samples the receive line in the middle of each bit.
//
// TEACK and REACK follow the enables once the USART has taken them on its own clocks: the
// transmitter at its next bit clock (one bit time after UE and TE are both set), the receiver
// at its next sample clock (one eighth or sixteenth of a bit). Both drop at once when their
// enable is cleared.
//
// Fields the reference manual lets software change only while UE is clear keep their value
// when written with UE set.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/instance.h"
#include "base/machine.h"
#include "parts/rs232_line.h"
#include "base/peripheral.h"

namespace sim {

class Usart : public RegisterPeripheral, public EventSource {
  public:
    static constexpr std::uint32_t kSize = 0x400;

    static constexpr Reg kCr1{"CR1", 0x00}, kCr2{"CR2", 0x04}, kCr3{"CR3", 0x08}, kBrr{"BRR", 0x0C},
        kGtpr{"GTPR", 0x10}, kRtor{"RTOR", 0x14}, kRqr{"RQR", 0x18}, kIsr{"ISR", 0x1C},
        kIcr{"ICR", 0x20}, kRdr{"RDR", 0x24}, kTdr{"TDR", 0x28}, kPresc{"PRESC", 0x2C};
    static constexpr RegField kCr1Ue = kCr1.field("UE", bit(0));

    // Shape of a character as the registers give it.
    struct Frame {
        unsigned data_bits = 8;  // including the parity bit when parity is on
        bool parity = false;
        bool odd = false;
        unsigned stop_halves = 2;  // stop bits in half bits: 1, 2, 3 or 4
        bool msb_first = false;
        bool data_inverted = false;
        bool tx_inverted = false;
        bool rx_inverted = false;
    };

    // Bit rate from BRR, CR1.OVER8, PRESC and the kernel clock; nullopt when no bit rate
    // results (kernel clock off, USARTDIV below 16).
    static std::optional<double> baud(std::uint32_t brr, bool over8, std::uint32_t presc,
                                      std::uint64_t kernel_hz);
    // Start of bit `k` of a character, from the start of its start bit.
    static Picos bit_time(std::uint64_t k_halves, std::uint32_t brr, bool over8,
                          std::uint32_t presc, std::uint64_t kernel_hz);

    // The USART of instance `record`, its lines wired to nothing until connect().
    Usart(Machine &machine, const chip::Instance &record);
    // Wires the USART's lines to `line`, which receives every character sent.
    void connect(Rs232Line &line) { line_ = &line; }
    // The line it is wired to, or null.
    const Rs232Line *line() const { return line_; }
    Frame frame() const;

    // The status flags follow the queues, which only writes and the line's events change.
    bool read_is_steady(std::uint32_t offset) const override { return offset == kIsr; }

    void state(StateIo &io) override;
    std::function<void()> event_action(const EventCall &call) override;

  private:
    enum EventKind : std::uint32_t {
        kIdleDone,
        kTransmitBit,
        kCharacterEnd,
        kReceiveSample,
        kAcknowledge
    };
    // The character being sent, handed to the line at its end.
    struct SentChar {
        Picos start = 0;
        Picos end = 0;
        std::uint16_t data = 0;
        bool on_line = false;
        double rate = 0;
        bool inverted = false;
    };

    bool ue() const { return regs_.get(kCr1) & kCr1Ue; }
    bool fifo() const;
    std::size_t fifo_depth() const { return fifo() ? 8 : 1; }
    Pin tx_pin() const;
    Pin rx_pin() const;
    bool connected(Pin pin) const;
    void note(const std::string &text);

    void control_written(std::uint32_t old_cr1, std::uint32_t old_cr2);
    void drive_idle();
    void acknowledge_at(Picos at, const char *what);
    void tdr_written(std::uint32_t value);
    void try_send();
    void send(std::uint16_t data);
    void character_sent(std::uint16_t data, bool on_line, double rate);
    void rx_edge(bool level);
    void rx_sample(unsigned index);
    void received(std::uint16_t data, bool framing_error, bool parity_error);
    std::uint32_t isr_read();
    std::uint32_t rdr_read();
    void update_irq();
    Picos bit_at(std::uint64_t halves) const;

    Pin tx_pin_;
    Pin rx_pin_;
    std::uint8_t alternate_;
    int irq_;
    KernelClock clock_;
    Rs232Line *line_ = nullptr;

    // Transmitter.
    std::deque<std::uint16_t> tx_queue_;  // TDR, or the transmit FIFO
    bool sending_ = false;
    Picos idle_until_ = 0;            // the idle frame after TE is set
    std::optional<Pin> last_tx_pin_;  // the TX pin drive_idle() last saw (SWAP moves it)
    Picos te_ack_at_ = 0;             // TEACK from then on while UE and TE stay set
    Picos re_ack_at_ = 0;             // REACK likewise with RE
    bool send_scheduled_ = false;
    bool tx_level_ = true;
    std::uint64_t tx_epoch_ = 0;
    SentChar tx_char_;

    // Receiver.
    std::deque<std::uint16_t> rx_queue_;  // RDR, or the receive FIFO
    bool receiving_ = false;
    Picos rx_start_ = 0;
    std::uint16_t rx_shift_ = 0;
    bool rx_level_ = true;  // last level seen on the receive line, after RXINV
    std::uint64_t rx_epoch_ = 0;

    bool irq_level_ = false;
};

}  // namespace sim
