#include "sim/vcd_writer.h"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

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

VcdWriter::VcdWriter(BoardPins &pins) : pins_(pins) {
    for (const Pin &pin : pins_.all_pins()) start_[pin.name()] = pins_.level(pin);
    pins_.on_change([this](Pin pin, bool level, Picos at) { changes_[pin.name()].push_back({at, level}); });
}

std::string VcdWriter::render(Picos end) const {
    struct Wire {
        Pin pin;
        std::string id;
    };
    std::vector<Wire> wires;
    for (const Pin &pin : pins_.all_pins()) {
        const bool changed = changes_.count(pin.name()) != 0;
        if (changed || !same(pins_.config(pin), pins_.reset_config(pin)))
            wires.push_back({pin, vcd_id(wires.size())});
    }
    std::ostringstream out;
    out << "$version board-sim $end\n$timescale 1 ns $end\n";
    out << "$scope module pins $end\n";
    for (const Wire &w : wires) out << "$var wire 1 " << w.id << ' ' << w.pin.name() << " $end\n";
    out << "$upscope $end\n$scope module board $end\n";
    for (const Wire &w : wires) {
        const std::string line = pins_.line_name(w.pin);
        if (!line.empty()) out << "$var wire 1 " << w.id << ' ' << line << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n";

    // Every change in time order; the same identifier serves both scopes.
    std::multimap<std::uint64_t, std::pair<std::string, bool>> timeline;
    for (const Wire &w : wires) {
        auto it = changes_.find(w.pin.name());
        if (it == changes_.end()) continue;
        for (const Change &c : it->second) timeline.emplace(c.at / kPicosPerNs, std::make_pair(w.id, c.level));
    }
    out << "#0\n$dumpvars\n";
    for (const Wire &w : wires) out << (start_.at(w.pin.name()) ? '1' : '0') << w.id << '\n';
    out << "$end\n";
    std::uint64_t current = 0;
    for (const auto &[t, change] : timeline) {
        if (t != current) {
            out << '#' << t << '\n';
            current = t;
        }
        out << (change.second ? '1' : '0') << change.first << '\n';
    }
    const std::uint64_t last = end / kPicosPerNs;
    if (last > current) out << '#' << last << '\n';
    return out.str();
}

void VcdWriter::write(const std::string &path, Picos end) const {
    std::ofstream file(path);
    if (!file) throw std::runtime_error(path + ": cannot write the waveform file");
    file << render(end);
    if (!file) throw std::runtime_error(path + ": error writing the waveform file");
}

}  // namespace sim
