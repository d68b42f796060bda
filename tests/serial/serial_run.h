// Running the firmware image on the emulated board for the serial behaviour tests, and
// reading what came out: the waveform file of the pins, the 1-Wire transaction log and the
// bytes of the RS232 port. The board is run through the board-sim command, as a user runs it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/time.h"
#include "support/temp_folder.h"

namespace serialtest {

using sim::Picos;

inline void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Level changes of every signal in a VCD file, by signal name.
struct Waveform {
    struct Edge {
        Picos at;
        bool level;
    };
    // Names of the same wires have the same edges: they are kept once, under the first such
    // name, and `same_as` gives that name for every signal name.
    std::map<std::string, std::vector<Edge>> signals;
    std::map<std::string, std::string> same_as;

    const std::vector<Edge> &of(const std::string &name) const {
        static const std::vector<Edge> none;
        auto first = same_as.find(name);
        if (first == same_as.end()) return none;
        auto it = signals.find(first->second);
        return it == signals.end() ? none : it->second;
    }
    // Level of `name` at time `at` (after the changes at `at`); nullopt before its first value.
    std::optional<bool> level(const std::string &name, Picos at) const {
        std::optional<bool> out;
        for (const auto &e : of(name)) {
            if (e.at > at) break;
            out = e.level;
        }
        return out;
    }
    // Changes of `name` within [from, to).
    std::vector<Edge> between(const std::string &name, Picos from, Picos to) const {
        std::vector<Edge> out;
        for (const auto &e : of(name)) {
            if (e.at >= from && e.at < to) out.push_back(e);
        }
        return out;
    }
};

inline Picos vcd_unit(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    const Picos count = i ? std::stoull(text.substr(0, i)) : 1;
    std::string unit = text.substr(i);
    unit.erase(0, unit.find_first_not_of(' '));
    if (unit == "ps") return count;
    if (unit == "ns") return count * sim::kPicosPerNs;
    if (unit == "us") return count * sim::kPicosPerUs;
    if (unit == "ms") return count * sim::kPicosPerMs;
    if (unit == "s") return count * sim::kPicosPerS;
    ADD_FAILURE() << "VCD time unit '" << text << "'";
    return 1;
}

inline Waveform read_vcd(const std::string &path) {
    Waveform w;
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    // Identifier code -> signal names (one wire may appear under several names and scopes).
    std::map<std::string, std::vector<std::string>> names;
    // Identifier code -> the edge lists its changes go to, made once the names are known.
    std::map<std::string, std::vector<std::vector<Waveform::Edge> *>> targets;
    bool grouped = false;
    auto group = [&] {
        grouped = true;
        std::map<std::string, std::set<std::string>> codes_of;  // name -> its codes
        for (const auto &[code, list] : names)
            for (const auto &name : list) codes_of[name].insert(code);
        std::map<std::set<std::string>, std::string> first;  // codes -> name keeping the edges
        for (const auto &[name, codes] : codes_of) {
            const auto [it, fresh] = first.emplace(codes, name);
            w.same_as[name] = it->second;
            if (!fresh) continue;
            auto &edges = w.signals[name];
            for (const auto &code : codes) targets[code].push_back(&edges);
        }
    };
    Picos unit = 1;
    Picos now = 0;
    std::string word;
    while (in >> word) {
        if (word == "$timescale") {
            std::string text, part;
            while (in >> part && part != "$end") text += part;
            unit = vcd_unit(text);
        } else if (word == "$var") {
            std::vector<std::string> parts;
            std::string part;
            while (in >> part && part != "$end") parts.push_back(part);
            if (parts.size() >= 4) names[parts[2]].push_back(parts[3]);
        } else if (word[0] == '$') {
            if (word == "$dumpvars" || word == "$end") continue;
            std::string part;
            while (in >> part && part != "$end") {
            }
        } else if (word[0] == '#') {
            if (!grouped) group();
            now = std::stoull(word.substr(1)) * unit;
        } else if (word[0] == '0' || word[0] == '1' || word[0] == 'x' || word[0] == 'z') {
            if (!grouped) group();
            auto it = targets.find(word.substr(1));
            if (it == targets.end() || word[0] == 'x' || word[0] == 'z') continue;
            const bool level = word[0] == '1';
            for (auto *edges : it->second) {
                if (edges->empty() || edges->back().level != level) edges->push_back({now, level});
            }
        } else if (word[0] == 'b') {
            std::string id;
            in >> id;  // vectors: not used here
        }
    }
    return w;
}

// Characters decoded from the edges of a serial line: idle level, start bit, eight data bits
// least significant first, one stop bit, each bit sampled in its middle.
struct SerialCharacter {
    Picos start;  // leading edge of the start bit
    Picos end;    // end of the stop bit
    int value;    // -1 when the stop bit was wrong
};

inline std::vector<SerialCharacter> decode_serial(const std::vector<Waveform::Edge> &edges,
                                                  double baud, bool inverted) {
    std::vector<SerialCharacter> out;
    const double bit = sim::kPicosPerS / baud;
    auto level_at = [&](double t) {
        bool level = inverted;  // idle (mark) before the first change
        for (const auto &e : edges) {
            if (static_cast<double>(e.at) > t) break;
            level = e.level;
        }
        return level != inverted;  // logic level: mark = 1
    };
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const bool logic = edges[i].level != inverted;
        if (logic) continue;  // looking for mark to space: a start bit
        const double start = static_cast<double>(edges[i].at);
        if (!out.empty() && start < static_cast<double>(out.back().end) - bit / 2) continue;
        if (level_at(start + bit / 2)) continue;
        int value = 0;
        for (int b = 0; b < 8; ++b) {
            if (level_at(start + bit * (1.5 + b))) value |= 1 << b;
        }
        if (!level_at(start + bit * 9.5)) value = -1;
        out.push_back({edges[i].at, static_cast<Picos>(start + bit * 10), value});
    }
    return out;
}

// One line of the 1-Wire transaction log.
struct LoggedTransaction {
    Picos at;
    std::string text;
};

inline std::vector<LoggedTransaction> read_transaction_log(const std::string &path) {
    std::vector<LoggedTransaction> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        out.push_back({static_cast<Picos>(std::stod(line.substr(0, space)) * sim::kPicosPerS + 0.5),
                       line.substr(space + 1)});
    }
    return out;
}

// Runs the image on the emulated board; returns the exit status.
inline int run_board(const std::vector<std::string> &arguments, const std::string &output) {
    std::string command = std::string(BOARD_SIM) + " --quiet";
    for (const auto &a : arguments) command += " '" + a + "'";
    command += " '" + std::string(FIRMWARE_ELF) + "' > '" + output + "' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string frame_line(double seconds, const std::string &frame) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "(%.6f)", seconds);
    return std::string(stamp) + " can1 " + frame + "\n";
}

}  // namespace serialtest

namespace serialtest {

// One run of the image with frames on bus 1, optional faults and RS232 input, and all its
// outputs read back.
struct BoardRun {
    explicit BoardRun(const std::string &name) : dir(name) {}

    std::string frames;               // candump lines
    std::vector<std::string> faults;  // "bridge-absent", "bus-busy=30", ...
    std::string rs232_in;             // bytes played onto PB11
    std::string duration = "2s";

    void run() {
        write_text(dir.file("bus1.log"), frames);
        std::vector<std::string> args{
            "--can1",      dir.file("bus1.log"), "--duration",    duration,
            "--vcd",       dir.file("pins.vcd"), "--onewire-log", dir.file("onewire.log"),
            "--rs232-out", dir.file("rs232.bin")};
        for (const auto &f : faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        if (!rs232_in.empty()) {
            write_text(dir.file("rs232_in.bin"), rs232_in);
            args.push_back("--rs232-in");
            args.push_back(dir.file("rs232_in.bin"));
        }
        status = run_board(args, dir.file("output.txt"));
        output = read_bytes(dir.file("output.txt"));
        ASSERT_EQ(status, 0) << output;
        wave = read_vcd(dir.file("pins.vcd"));
        transactions = read_transaction_log(dir.file("onewire.log"));
        rs232 = read_bytes(dir.file("rs232.bin"));
    }
    std::string vcd() const { return dir.file("pins.vcd"); }

    support::TempFolder dir;
    int status = -1;
    std::string output;
    Waveform wave;
    std::vector<LoggedTransaction> transactions;
    std::string rs232;
};

// The board's RS232 bit rate: 160 MHz * 2 / 2778.
inline constexpr double kBoardBaud = 320'000'000.0 / 2778.0;

// Runs sigrok-cli with `arguments`; its standard output, one annotation a line. The waveform
// files count in nanoseconds; the tests have sigrok read them at 10 MHz (vcd:downsample=100),
// plenty for both buses and far quicker than at 1 GHz.
inline std::string sigrok(const std::string &arguments) {
    const std::string command = "sigrok-cli " + arguments + " 2>&1";
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

}  // namespace serialtest
