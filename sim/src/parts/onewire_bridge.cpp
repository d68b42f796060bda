/*
 * Answers one I2C address as a bus device. address() decides whether a transaction is accepted and
 * opens a record for a write, write() fills that record and end() closes it, while read() returns
 * a constant. The flags selected_ and reading_ carry the transaction between calls, so write() and
 * end() do nothing useful until address() has accepted.
 */
#include "parts/onewire_bridge.h"

#include "base/state_io.h"

namespace sim {

// Uses up one count of a fault and tells whether it applies now: a count of 2 gives true twice,
// then false, while nullopt gives true for good.
bool OnewireBridge::take(std::optional<unsigned> &remaining) {
    if (!remaining) return true;
    if (*remaining == 0) return false;
    --*remaining;
    return true;
}

OnewireBridge::OnewireBridge(std::optional<unsigned> absent, std::optional<unsigned> nack_data)
    : absent_(absent), nack_data_(nack_data) {}

bool OnewireBridge::address(std::uint8_t byte, Picos at) {
    if ((byte >> 1) != kAddress) return false;
    if (take(absent_)) return false;
    selected_ = true;
    reading_ = (byte & 1) != 0;
    if (reading_) {
        ++reads_;
        return true;
    }
    // Settled once per write; a read has returned above and uses up none of this count.
    refuse_data_ = take(nack_data_);
    Write opened;
    opened.start = at;
    opened.address_byte = byte;
    keep_recent(writes_, std::move(opened));
    return true;
}

std::uint8_t OnewireBridge::read(Picos) {
    ++status_sent_;
    return kStatus;
}

bool OnewireBridge::write(std::uint8_t byte, Picos) {
    if (!selected_ || reading_) return false;
    Write &w = writes_.back();
    // Once a byte is refused, the rest of the transaction is refused too, so `refused` keeps the
    // first one.
    if (w.refused) return false;
    // The byte after the command is the data the bridge would put on the 1-Wire side.
    if (refuse_data_ && w.bytes.size() == 1) {
        w.refused = byte;
        return false;
    }
    w.bytes.push_back(byte);
    return true;
}

void OnewireBridge::end(bool stopped, Picos at) {
    if (!selected_) return;
    selected_ = false;
    if (reading_) {
        reading_ = false;
        return;
    }
    writes_.back().end = at;
    writes_.back().stopped = stopped;
}

void OnewireBridge::state(StateIo &io) {
    io.section("1-Wire bridge");
    io(absent_, nack_data_, selected_, refuse_data_, reading_, reads_, status_sent_);
    // The write under way; those before it are the run's output.
    const bool writing = selected_ && !reading_;
    std::optional<Write> open;
    if (!io.loading() && writing) open = writes_.back();
    io(open);
    if (!io.loading()) return;
    // In a load, `writing` comes from the flags just loaded. A write under way needs its record,
    // since write() and end() go on with writes_.back().
    if (writing != open.has_value())
        throw StateError("the saved 1-Wire bridge write does not match its state");
    writes_.clear();
    if (open) writes_.push_back(std::move(*open));
}

void state_fields(StateIo &io, OnewireBridge::Write &w) {
    io(w.start, w.end, w.address_byte, w.bytes, w.refused, w.stopped);
}

}  // namespace sim
