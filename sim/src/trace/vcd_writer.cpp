#include "sim/vcd_writer.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

// VCD identifiers: printable characters from '!' on, as many as needed.
std::string vcd_id(std::size_t n) {
    std::string id;
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n);
    return id;
}

bool same(const PinConfig &a, const PinConfig &b) {
    return a.mode == b.mode && a.open_drain == b.open_drain && a.pull == b.pull && a.speed == b.speed &&
           a.alternate == b.alternate;
}

}  // namespace

VcdWriter::VcdWriter(BoardPins &pins, std::string path)
    : pins_(pins), path_(std::move(path)), body_path_(path_ + ".changes") {
    body_.open(body_path_, std::ios::trunc);
    if (!body_) throw std::runtime_error(path_ + ": cannot write the waveform file");
    for (const Pin &pin : pins_.all_pins()) {
        ids_[pin.name()] = vcd_id(ids_.size());
        start_[pin.name()] = pins_.level(pin);
    }
    pins_.on_change([this](Pin pin, bool level, Picos at) {
        const std::string name = pin.name();
        const std::uint64_t ns = at / kPicosPerNs;
        if (!stamped_ || ns != last_ns_) {
            body_ << '#' << ns << '\n';
            last_ns_ = ns;
            stamped_ = true;
        }
        body_ << (level ? '1' : '0') << ids_[name] << '\n';
        changed_[name] = true;
    });
}

VcdWriter::~VcdWriter() {
    if (body_.is_open()) body_.close();
    std::remove(body_path_.c_str());
}

void VcdWriter::write(Picos end) {
    body_.flush();
    std::vector<Pin> wires;
    for (const Pin &pin : pins_.all_pins())
        if (changed_.count(pin.name()) || !same(pins_.config(pin), pins_.reset_config(pin))) wires.push_back(pin);

    std::ofstream out(path_, std::ios::trunc);
    if (!out) throw std::runtime_error(path_ + ": cannot write the waveform file");
    out << "$version board-sim $end\n$timescale 1 ns $end\n";
    out << "$scope module pins $end\n";
    for (const Pin &pin : wires) out << "$var wire 1 " << ids_[pin.name()] << ' ' << pin.name() << " $end\n";
    out << "$upscope $end\n$scope module board $end\n";
    for (const Pin &pin : wires) {
        const std::string line = pins_.line_name(pin);
        if (!line.empty()) out << "$var wire 1 " << ids_[pin.name()] << ' ' << line << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n";
    out << "#0\n$dumpvars\n";
    for (const Pin &pin : wires) out << (start_[pin.name()] ? '1' : '0') << ids_[pin.name()] << '\n';
    out << "$end\n";
    // Only pins that changed have lines in the side file, and all of them are wires.
    std::ifstream changes(body_path_);
    std::string line;
    while (std::getline(changes, line)) {
        if (line == "#0") continue;  // already the start stamp
        out << line << '\n';
    }
    const std::uint64_t last = end / kPicosPerNs;
    if (last > last_ns_) out << '#' << last << '\n';
    if (!out) throw std::runtime_error(path_ + ": error writing the waveform file");
}

}  // namespace sim
