#include "sim/vcd_writer.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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

// An unnamed temporary file for the level changes: made with a unique name in the output's
// folder (on the same file system, which the run is writing to anyway) and unlinked at once.
// An output that is not a plain file (a device, a pipe) has it in the system's temporary
// folder instead.
std::FILE *changes_file(const std::string &output) {
    namespace fs = std::filesystem;
    struct stat st {};
    fs::path folder = fs::path(output).parent_path();
    if (folder.empty()) folder = ".";
    if (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        folder = fs::temp_directory_path();
    std::string name = (folder / ".board-sim-vcd-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error(output + ": cannot make the waveform file's temporary in " +
                                 folder.string() + ": " + std::strerror(errno));
    ::unlink(name.c_str());
    std::FILE *file = ::fdopen(fd, "w+b");
    if (!file) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(
            output + ": cannot make the waveform file's temporary: " + std::strerror(error));
    }
    return file;
}

}  // namespace

VcdWriter::VcdWriter(BoardPins &pins, std::string path)
    : pins_(pins), out_(std::move(path), "the waveform file") {
    changes_ = changes_file(out_.path());
    std::size_t count = 0;
    for (const Pin &pin : pins_.all_pins()) {
        ids_[slot(pin)] = vcd_id(count++);
        start_[slot(pin)] = pins_.level(pin);
    }
    subscription_ =
        pins_.trace().subscribe_pins([this](const PinLevel &change) { level_changed(change); },
                                     [this](const PinTrain &train) { write_train(train); });
}

void VcdWriter::level_changed(const PinLevel &change) {
    // Every level change of a long run passes here: format it by hand.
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
    record(line, n);
    changed_[slot(pin)] = true;
}

void VcdWriter::write_train(const PinTrain &train) {
    // Every change of the train is in the waveforms, in time order.
    train.for_each([this](const PinLevel &change) { level_changed(change); });
}

VcdWriter::~VcdWriter() {
    pins_.trace().unsubscribe_pins(subscription_);
    if (changes_) std::fclose(changes_);
}

void VcdWriter::record(const char *data, std::size_t size) {
    if (out_.failure() || !changes_) return;
    if (std::fwrite(data, 1, size, changes_) != size)
        out_.failed("keeping the level changes for", errno);
}

void VcdWriter::write(Picos end) {
    if (!changes_) return;
    std::vector<Pin> wires;
    for (const Pin &pin : pins_.all_pins())
        if (changed_[slot(pin)] || !same(pins_.config(pin), pins_.reset_config(pin)))
            wires.push_back(pin);

    std::string head = "$version board-sim $end\n$timescale 1 ns $end\n";
    head += "$scope module pins $end\n";
    for (const Pin &pin : wires)
        head += "$var wire 1 " + ids_[slot(pin)] + ' ' + pin.name() + " $end\n";
    head += "$upscope $end\n$scope module board $end\n";
    for (const Pin &pin : wires) {
        const std::string line = pins_.line_name(pin);
        if (!line.empty()) head += "$var wire 1 " + ids_[slot(pin)] + ' ' + line + " $end\n";
    }
    head += "$upscope $end\n$enddefinitions $end\n";
    head += "#0\n$dumpvars\n";
    for (const Pin &pin : wires) {
        head += start_[slot(pin)] ? '1' : '0';
        head += ids_[slot(pin)] + '\n';
    }
    head += "$end\n";
    out_.write(head);

    // Only pins that changed have lines in the changes, and all of them are wires. Stamps only
    // grow: a "#0" can only be the first line, and the start stamp is already written.
    if (std::fflush(changes_) != 0) out_.failed("keeping the level changes for", errno);
    std::rewind(changes_);
    std::vector<char> buffer(1 << 16);
    bool first = true;
    while (!out_.failure()) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), changes_);
        if (n == 0) {
            if (std::ferror(changes_)) out_.failed("reading back the level changes for", errno);
            break;
        }
        const char *data = buffer.data();
        if (first && n >= 3 && std::memcmp(data, "#0\n", 3) == 0) data += 3, n -= 3;
        first = false;
        out_.write(data, n);
    }
    std::fclose(changes_);
    changes_ = nullptr;
    const std::uint64_t last = end / kPicosPerNs;
    if (last > last_ns_) out_.write('#' + std::to_string(last) + '\n');
    out_.flush();
}

}  // namespace sim
