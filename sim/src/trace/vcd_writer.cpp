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
    return a.mode == b.mode && a.open_drain == b.open_drain && a.pull == b.pull &&
           a.speed == b.speed && a.alternate == b.alternate;
}

}  // namespace

VcdWriter::VcdWriter(BoardPins &pins, std::string path)
    : pins_(pins), path_(std::move(path)), body_path_(path_ + ".changes") {
    body_.open(body_path_, std::ios::trunc);
    if (!body_) throw std::runtime_error(path_ + ": cannot write the waveform file");
    std::size_t count = 0;
    for (const Pin &pin : pins_.all_pins()) {
        ids_[slot(pin)] = vcd_id(count++);
        start_[slot(pin)] = pins_.level(pin);
    }
    // Every level change of a long run passes here: format it by hand.
    subscription_ = pins_.trace().pin_levels.subscribe([this](const PinLevel &change) {
        const Pin pin = change.pin;
        const bool level = change.level;
        const Picos at = change.at;
        char line[48];
        std::size_t n = 0;
        const std::uint64_t ns = at / kPicosPerNs;
        if (!stamped_ || ns != last_ns_) {
            n = static_cast<std::size_t>(
                std::snprintf(line, sizeof line, "#%llu\n", static_cast<unsigned long long>(ns)));
            last_ns_ = ns;
            stamped_ = true;
        }
        const std::string &id = ids_[slot(pin)];
        line[n++] = level ? '1' : '0';
        for (char c : id) line[n++] = c;
        line[n++] = '\n';
        body_.write(line, static_cast<std::streamsize>(n));
        changed_[slot(pin)] = true;
    });
}

VcdWriter::~VcdWriter() {
    pins_.trace().pin_levels.unsubscribe(subscription_);
    if (body_.is_open()) body_.close();
    std::remove(body_path_.c_str());
}

void VcdWriter::write(Picos end) {
    body_.flush();
    std::vector<Pin> wires;
    for (const Pin &pin : pins_.all_pins())
        if (changed_[slot(pin)] || !same(pins_.config(pin), pins_.reset_config(pin)))
            wires.push_back(pin);

    std::ofstream out(path_, std::ios::trunc);
    if (!out) throw std::runtime_error(path_ + ": cannot write the waveform file");
    out << "$version board-sim $end\n$timescale 1 ns $end\n";
    out << "$scope module pins $end\n";
    for (const Pin &pin : wires)
        out << "$var wire 1 " << ids_[slot(pin)] << ' ' << pin.name() << " $end\n";
    out << "$upscope $end\n$scope module board $end\n";
    for (const Pin &pin : wires) {
        const std::string line = pins_.line_name(pin);
        if (!line.empty()) out << "$var wire 1 " << ids_[slot(pin)] << ' ' << line << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n";
    out << "#0\n$dumpvars\n";
    for (const Pin &pin : wires) out << (start_[slot(pin)] ? '1' : '0') << ids_[slot(pin)] << '\n';
    out << "$end\n";
    // Only pins that changed have lines in the side file, and all of them are wires.
    std::ifstream changes(body_path_);
    std::string first;
    if (std::getline(changes, first)) {
        // Stamps only grow: a "#0" can only be the first line, and the start stamp is there.
        if (first != "#0") out << first << '\n';
        if (changes.peek() != std::ifstream::traits_type::eof()) out << changes.rdbuf();
    }
    const std::uint64_t last = end / kPicosPerNs;
    if (last > last_ns_) out << '#' << last << '\n';
    if (!out) throw std::runtime_error(path_ + ": error writing the waveform file");
}

}  // namespace sim
