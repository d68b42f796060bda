#include "sinks/vcd_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/chunk_writer.h"
#include "sim/quote.h"

namespace sim {

namespace {

// The buffer of formatted changes; the first full one also decides the header's wires.
constexpr std::size_t kBufferBytes = 4u << 20;
// Room one change needs at most: a timestamp line of 20 digits and a value line, and the
// 16 bytes a stamp's leading digits are copied in one move.
constexpr std::size_t kLongestChange = 1 + 20 + 1 + 1 + 2 + 1 + 16;

bool same(const PinConfig &a, const PinConfig &b) {
    return a.mode == b.mode && a.open_drain == b.open_drain && a.pull == b.pull &&
           a.speed == b.speed && a.alternate == b.alternate;
}

// "#<ns>\n" at `out`; returns its length.
std::size_t put_stamp(char *out, std::uint64_t ns) {
    char digits[20];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + ns % 10);
        ns /= 10;
    } while (ns);
    out[0] = '#';
    for (std::size_t i = 0; i < n; ++i) out[1 + i] = digits[n - 1 - i];
    out[1 + n] = '\n';
    return n + 2;
}

}  // namespace

// The pin of a port pin or board line name, or nullptr.
const Pin *VcdWriter::find(const std::vector<Pin> &pins, const BoardPins &board,
                           const std::string &name) {
    for (const Pin &pin : pins)
        if (!name.empty() &&
            (pin.name() == name || board.line_name(pin) == name || board.signal_name(pin) == name))
            return &pin;
    return nullptr;
}

// Refuses a capture that cannot be made before the file is opened (and emptied).
const std::string &VcdWriter::checked(const BoardPins &board, const VcdCapture &capture,
                                      const std::string &path) {
    if (capture.until && capture.from >= *capture.until)
        throw std::invalid_argument(
            "the waveform window starts at " + std::to_string(capture.from / kPicosPerNs) +
            " ns, not before its end at " + std::to_string(*capture.until / kPicosPerNs) + " ns");
    const std::vector<Pin> pins = board.all_pins();
    std::vector<std::string> names = capture.pins;
    names.insert(names.end(), capture.left_out.begin(), capture.left_out.end());
    for (const std::string &name : names) {
        if (find(pins, board, name)) continue;
        std::string lines;
        for (const Pin &pin : pins)
            for (const std::string &line : {board.line_name(pin), board.signal_name(pin)})
                if (!line.empty()) lines += (lines.empty() ? "" : ", ") + line;
        throw std::invalid_argument(
            "waveform pins: no pin " + quoted(name) + " on the board; give port pins (" +
            pins.front().name() + " to " + pins.back().name() + ") or board lines (" + lines + ")");
    }
    return path;
}

VcdWriter::VcdWriter(BoardPins &pins, std::string path, VcdCapture capture)
    : pins_(pins),
      out_(checked(pins, capture, path), "the waveform file"),
      from_(capture.from),
      until_(capture.until.value_or(std::numeric_limits<Picos>::max())),
      chosen_(!capture.pins.empty()) {
    pins_in_order_ = pins_.all_pins();
    // Identifiers: printable characters from '!' on, by the pin's place on the board.
    std::size_t count = 0;
    for (const Pin &pin : pins_in_order_) {
        Id &id = ids_[slot(pin)];
        std::size_t n = count++;
        do {
            id.text[id.size++] = static_cast<char>('!' + n % 94);
            n /= 94;
        } while (n);
        level_[slot(pin)] = pins_.level(pin);
    }
    for (const std::string &name : capture.pins)
        wanted_.set(slot(*find(pins_in_order_, pins_, name)));
    if (!chosen_) {
        wanted_.set();
        for (const std::string &name : capture.left_out)
            wanted_.reset(slot(*find(pins_in_order_, pins_, name)));
    }
    // The chunks are written through a descriptor of the writer's own (the file is open and
    // empty now); adding a late pin's declaration reads the file back, which only a plain
    // file can do.
    struct stat st {};
    seekable_ = ::stat(out_.path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    fd_ = ::open(out_.path().c_str(), (seekable_ ? O_RDWR : O_WRONLY) | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error(out_.path() +
                                 ": cannot write the waveform file: " + std::strerror(errno));
    try {
        buffer_.resize(kBufferBytes);
        chunks_ = std::make_unique<ChunkWriter>(fd_);
    } catch (...) {
        ::close(fd_);  // the destructor does not run for a writer not made
        throw;
    }
    subscription_ =
        pins_.trace().subscribe_pins([this](const PinLevel &c) { change(c.pin, c.at, c.level); },
                                     [this](const PinTrain &train) { write_train(train); });
}

void VcdWriter::write_train(const PinTrain &train) {
    if (train.first() >= until_) return;
    // A train of pins that are not shown (the routing loop's CAN1_ON by default) leaves
    // nothing in the file: its edges are not gone through one by one.
    if (std::none_of(train.changes.begin(), train.changes.end(),
                     [this](const PinTrain::Change &c) { return wanted_[slot(c.pin)]; }))
        return;
    // A train that ends before the window only leaves its levels, which its last repetition
    // sets; one that reaches into the window is written edge by edge, in time order.
    if (train.last() < from_) {
        for (std::size_t i = 0; i < train.changes.size(); ++i) {
            const PinLevel c = train.level_change(train.count - 1, i);
            change(c.pin, c.at, c.level);
        }
        return;
    }
    train.for_each([this](const PinLevel &c) { change(c.pin, c.at, c.level); });
}

VcdWriter::~VcdWriter() {
    pins_.trace().unsubscribe_pins(subscription_);
    chunks_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void VcdWriter::take_levels() {
    for (const Pin &pin : pins_in_order_) level_[slot(pin)] = pins_.level(pin);
}

void VcdWriter::change(Pin pin, Picos at, bool level) {
    const std::size_t s = slot(pin);
    if (at >= until_ || !wanted_[s]) return;
    if (at < from_) {
        level_[s] = level;
        changed_.set(s);
        return;
    }
    if (!open_) open_window(from_ / kPicosPerNs);
    level_[s] = level;
    changed_.set(s);
    if (buffer_.size() - used_ < kLongestChange) drain();
    char *out = buffer_.data() + used_;
    std::size_t n = 0;
    const std::uint64_t ns = at / kPicosPerNs;
    if (ns != last_ns_) {
        n = next_stamp(out, ns);
        last_ns_ = ns;
    }
    const Id &id = ids_[s];
    out[n++] = level ? '1' : '0';
    out[n++] = id.text[0];
    if (id.size > 1) out[n++] = id.text[1];
    out[n++] = '\n';
    used_ += n;
}

// The window starts: the levels now are the start values, dumped under the stamp.
void VcdWriter::open_window(std::uint64_t stamp_ns) {
    open_ = true;
    start_ = level_;
    start_ns_ = last_ns_ = stamp_ns;
}

// "#<ns>\n" at `out`. Stamps of dense changes share all but their last four digits: those
// of ns / 10000 are kept from the last stamp and made again only when they change.
std::size_t VcdWriter::next_stamp(char *out, std::uint64_t ns) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const std::uint64_t high = ns / 10000;
    if (high == 0) return put_stamp(out, ns);
    if (high != high_) {
        high_ = high;
        char text[24];
        high_size_ = put_stamp(text, high) - 2;
        std::memcpy(high_text_.data(), text + 1, high_size_);
    }
    const auto low = static_cast<unsigned>(ns - high * 10000);
    out[0] = '#';
    // All 16 digits' room, whatever their number: a copy of fixed size is one move.
    std::memcpy(out + 1, high_text_.data(), 16);
    char *tail = out + 1 + high_size_;
    std::memcpy(tail, kPairs + 2 * (low / 100), 2);
    std::memcpy(tail + 2, kPairs + 2 * (low % 100), 2);
    tail[4] = '\n';
    return high_size_ + 6;
}

// The pins a run uses: those that changed level or left their reset configuration.
VcdWriter::Slots VcdWriter::used_pins() const {
    Slots used = changed_;
    for (const Pin &pin : pins_in_order_)
        if (!same(pins_.config(pin), pins_.reset_config(pin))) used.set(slot(pin));
    return used & wanted_;
}

std::string VcdWriter::header(const Slots &wires) const {
    auto id = [this](const Pin &pin) {
        const Id &i = ids_[slot(pin)];
        return std::string(i.text, i.size);
    };
    std::string head = "$version board-sim $end\n$timescale 1 ns $end\n";
    head += "$scope module pins $end\n";
    for (const Pin &pin : pins_in_order_)
        if (wires[slot(pin)]) head += "$var wire 1 " + id(pin) + ' ' + pin.name() + " $end\n";
    head += "$upscope $end\n$scope module board $end\n";
    // A pin's board names, its line and the signal it carries, share the pin's identifier.
    for (const Pin &pin : pins_in_order_) {
        if (!wires[slot(pin)]) continue;
        for (const std::string &name : {pins_.line_name(pin), pins_.signal_name(pin)})
            if (!name.empty()) head += "$var wire 1 " + id(pin) + ' ' + name + " $end\n";
    }
    head += "$upscope $end\n$enddefinitions $end\n";
    char stamp[24];
    head.append(stamp, put_stamp(stamp, start_ns_));
    head += "$dumpvars\n";
    for (const Pin &pin : pins_in_order_)
        if (wires[slot(pin)]) head += (start_[slot(pin)] ? '1' : '0') + id(pin) + '\n';
    head += "$end\n";
    return head;
}

// The buffered changes go to the file, after the header the first time.
void VcdWriter::drain() {
    if (!headed_) {
        declared_ = chosen_ ? wanted_ : used_pins();
        const std::string head = header(declared_);
        header_size_ = head.size();
        chunks_->submit(std::vector<char>(head.begin(), head.end()));
        headed_ = true;
    }
    buffer_.resize(used_);
    buffer_ = chunks_->submit(std::move(buffer_));
    buffer_.resize(kBufferBytes);
    used_ = 0;
    if (const int error = chunks_->error()) out_.failed("writing", error);
}

void VcdWriter::write(Picos end) {
    if (done_) return;
    done_ = true;
    if (!open_) open_window(std::min(from_, end) / kPicosPerNs);
    const std::uint64_t last = std::min(end, until_) / kPicosPerNs;
    if (last > last_ns_) {
        if (buffer_.size() - used_ < kLongestChange) drain();
        used_ += put_stamp(buffer_.data() + used_, last);
    }
    drain();
    chunks_->wait();
    if (const int error = chunks_->error()) out_.failed("writing", error);
    if (!chosen_) {
        const Slots late = used_pins() & ~declared_;
        if (late.any()) declare_late(declared_ | late);
    }
    buffer_ = {};
}

// Rewrites the header with more wires: the changes after it move down by the difference,
// block by block from the end, so that the file needs no second copy.
void VcdWriter::declare_late(const Slots &wires) {
    if (out_.failure()) return;
    if (!seekable_) {
        out_.failed("declaring a pin first used late in", ESPIPE);
        return;
    }
    const std::string head = header(wires);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        out_.failed("declaring a pin first used late in", errno);
        return;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t shift = head.size() - header_size_;
    std::vector<char> block(1u << 20);
    std::size_t left = size - header_size_;
    while (left > 0) {
        const std::size_t n = std::min(left, block.size());
        const std::size_t at = header_size_ + left - n;
        errno = 0;
        if (::pread(fd_, block.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
            ::pwrite(fd_, block.data(), n, static_cast<off_t>(at + shift)) !=
                static_cast<ssize_t>(n)) {
            out_.failed("declaring a pin first used late in", errno ? errno : EIO);
            return;
        }
        left -= n;
    }
    errno = 0;
    if (::pwrite(fd_, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
        out_.failed("declaring a pin first used late in", errno ? errno : EIO);
}

}  // namespace sim
