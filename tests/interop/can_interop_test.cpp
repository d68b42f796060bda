// The standard tools read what a run of the real image leaves behind: python-can and
// can-utils' log2asc take the bus 2 candump log, sigrok's CAN decoder finds the frames of both
// buses on the receive pins of the waveform file, with CRCs that match their fields, and
// GTKWave's converter takes the waveform file. Each tool must see the frames our own logs hold.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "serial/serial_run.h"
#include "support/temp_folder.h"

namespace {

using serialtest::lines_of;

// What a frame is to all the tools: identifier, format, DLC and data bytes.
struct Frame {
    unsigned id = 0;
    bool extended = false;
    unsigned dlc = 0;
    std::vector<unsigned> data;
    bool operator==(const Frame &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Frame &f) {
    char text[16];
    std::snprintf(text, sizeof text, f.extended ? "%08X#" : "%03X#", f.id);
    out << text;
    for (unsigned byte : f.data) {
        std::snprintf(text, sizeof text, "%02X", byte);
        out << text;
    }
    return out << " (DLC " << f.dlc << ")";
}

// Frames of a candump log ("(seconds) ifname ID#DATA" lines) on interface `ifname`.
std::vector<Frame> read_candump(const std::string &text, const std::string &ifname) {
    std::vector<Frame> out;
    static const std::regex line(R"(\(\d+\.\d+\) (\w+) ([0-9A-Fa-f]+)#([0-9A-Fa-f]*))");
    for (const std::string &l : lines_of(text)) {
        std::smatch m;
        if (!std::regex_match(l, m, line) || m[1] != ifname) continue;
        Frame f;
        f.id = std::stoul(m[2], nullptr, 16);
        f.extended = m[2].length() == 8;
        const std::string data = m[3];
        for (std::size_t i = 0; i + 1 < data.size(); i += 2)
            f.data.push_back(std::stoul(data.substr(i, 2), nullptr, 16));
        f.dlc = static_cast<unsigned>(f.data.size());
        out.push_back(f);
    }
    return out;
}

// Runs `command` through the shell; its exit status and what it printed on both streams.
struct Command {
    int status = -1;
    std::string out;
};

Command run(const std::string &command) {
    Command result;
    if (FILE *pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) result.out += buffer;
        const int status = ::pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

// CRC-15 of a classic data frame (generator x^15+x^14+x^10+x^8+x^7+x^4+x^3+1, register
// cleared first) over its unstuffed bits from SOF to the last data bit, with dominant reserved
// bits.
unsigned crc15(const Frame &f) {
    std::vector<int> bits{0};  // SOF
    auto put = [&](unsigned value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    };
    if (f.extended) {
        put(f.id >> 18, 11);
        put(0b11, 2);  // SRR, IDE
        put(f.id & 0x3FFFF, 18);
        put(0b000, 3);  // RTR, r1, r0
    } else {
        put(f.id, 11);
        put(0b000, 3);  // RTR, IDE, r0
    }
    put(f.dlc, 4);
    for (unsigned byte : f.data) put(byte, 8);
    unsigned crc = 0;
    for (int bit : bits) {
        const bool feedback = (bit != 0) != (((crc >> 14) & 1) != 0);
        crc = (crc << 1) & 0x7FFF;
        if (feedback) crc ^= 0x4599;
    }
    return crc;
}

// Frames sigrok's CAN decoder finds on `pin` and every warning it gives (stuffing, delimiters,
// a frame without ACK). The installed decoder does not check CRCs itself, so each frame's CRC
// sequence as read off the line is checked here against the frame's decoded fields; a
// mismatch counts as a warning.
struct Decoded {
    std::vector<Frame> frames;
    std::vector<std::string> warnings;
    std::size_t acknowledged = 0;
    std::size_t crcs_checked = 0;
};

Decoded sigrok_can(const std::string &vcd, const std::string &pin, unsigned bitrate) {
    const std::string out = serialtest::sigrok(
        "-i '" + vcd + "' -I vcd:downsample=100 -P can:can_rx=" + pin +
        ":nominal_bitrate=" + std::to_string(bitrate) + " -A can=fields:warnings");
    static const std::regex field(R"(can-1: (.*))");
    static const std::regex id(R"(Identifier: \d+ \(0x([0-9a-f]+)\))");
    static const std::regex full_id(R"(Full Identifier: \d+ \(0x([0-9a-f]+)\))");
    static const std::regex dlc(R"(Data length code: (\d+))");
    static const std::regex byte(R"(Data byte \d+: 0x([0-9a-f]+))");
    static const std::regex crc(R"(CRC-15 sequence: 0x([0-9a-f]+))");
    static const std::regex quiet(
        "(Start of frame|Identifier extension bit: (standard|extended) frame|Reserved bit [01]: 0|"
        "Remote transmission request: data frame|Substitute remote request: 1|"
        "Extended Identifier:.*|CRC delimiter: 1|ACK delimiter: 1)");
    Decoded d;
    Frame f;
    for (const std::string &l : lines_of(out)) {
        std::smatch m;
        if (!std::regex_match(l, m, field)) {
            d.warnings.push_back(l);  // not an annotation: sigrok complaining
            continue;
        }
        const std::string text = m[1];
        std::smatch v;
        if (text == "Start of frame") f = Frame{};
        if (std::regex_match(text, v, full_id)) {
            f.id = std::stoul(v[1], nullptr, 16);
            f.extended = true;
        } else if (std::regex_match(text, v, id)) {
            f.id = std::stoul(v[1], nullptr, 16);
        } else if (std::regex_match(text, v, dlc)) {
            f.dlc = std::stoul(v[1]);
        } else if (std::regex_match(text, v, byte)) {
            f.data.push_back(std::stoul(v[1], nullptr, 16));
        } else if (std::regex_match(text, v, crc)) {
            const unsigned expected = crc15(f);
            if (std::stoul(v[1], nullptr, 16) != expected) {
                char note[64];
                std::snprintf(note, sizeof note, "CRC 0x%s, frame fields give 0x%04x",
                              v[1].str().c_str(), expected);
                d.warnings.push_back(note);
            }
            ++d.crcs_checked;
        } else if (text == "ACK slot: ACK") {
            ++d.acknowledged;
        } else if (text == "End of frame") {
            d.frames.push_back(f);
        } else if (!std::regex_match(text, quiet)) {
            d.warnings.push_back(text);
        }
    }
    return d;
}

// Bus 1 traffic: the CAN route's identifier with data of several lengths and with runs that
// need stuffing, frames the board does not route, an extended identifier, then the RS232 and
// the 1-Wire routes.
const std::vector<std::string> kBus1 = {
    "(1.100000) can1 610#00",
    "(1.400000) can1 610#FFFFFFFF",
    "(1.700000) can1 610#0000000000000000",
    "(2.000000) can1 610#0123456789ABCDEF",
    "(2.300000) can1 610#7E",
    "(2.310000) can1 611#",
    "(2.320000) can1 611#DEADBEEF",
    "(2.330000) can1 1ABCDE01#A55A",
    "(2.600000) can1 630#4869",
    "(2.900000) can1 620#5AC3",
};

// One run of the image for the whole suite: bus 1 played from a candump log; the bus 2 log,
// the waveform file, the RS232 bytes and the 1-Wire bridge log written.
class CanInterop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<support::TempFolder>();
        std::string log;
        for (const auto &l : kBus1) log += l + "\n";
        serialtest::write_text(dir_->file("bus1.log"), log);
        status_ = serialtest::run_board({"--can1", dir_->file("bus1.log"), "--duration", "3400ms",
                                         "--can2-log", log2(), "--vcd", vcd(), "--rs232-out",
                                         file("rs232.bin"), "--onewire-log", file("onewire.log")},
                                        dir_->file("output.txt"));
        bus2_ = read_candump(serialtest::read_bytes(log2()), "can2");
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override {
        ASSERT_EQ(status_, 0) << serialtest::read_bytes(dir_->file("output.txt"));
        // Every routed frame went out on bus 2 (and the last is repeated while bus 1 is quiet).
        ASSERT_GE(bus2_.size(), 5u);
    }

    static std::string log2() { return dir_->file("bus2.log"); }
    static std::string vcd() { return dir_->file("pins.vcd"); }
    static std::string file(const std::string &name) { return dir_->file(name); }

    // The files a test makes of its own from the run's outputs.
    support::TempFolder own_;

    static inline std::unique_ptr<support::TempFolder> dir_;
    static inline int status_ = -1;
    static inline std::vector<Frame> bus2_;
};

TEST_F(CanInterop, PythonCanReadsTheBus2LogFrameForFrame) {
    // Debian's python-can is installed for the system interpreter.
    const std::string script = own_.file("read_log.py");
    serialtest::write_text(script,
                           "import sys, can\n"
                           "for m in can.CanutilsLogReader(sys.argv[1]):\n"
                           "    print(m.channel, '%X' % m.arbitration_id, int(m.is_extended_id),\n"
                           "          int(m.is_remote_frame), m.dlc, m.data.hex())\n");
    const Command c = run("/usr/bin/python3 '" + script + "' '" + log2() + "'");
    ASSERT_EQ(c.status, 0) << c.out;
    std::vector<Frame> seen;
    for (const std::string &l : lines_of(c.out)) {
        std::istringstream in(l);
        std::string channel, id, data;
        int extended = 0, remote = 0;
        Frame f;
        ASSERT_TRUE(in >> channel >> id >> extended >> remote >> f.dlc) << l;
        in >> data;
        EXPECT_EQ(channel, "can2") << l;
        EXPECT_EQ(remote, 0) << l;
        f.id = std::stoul(id, nullptr, 16);
        f.extended = extended != 0;
        for (std::size_t i = 0; i + 1 < data.size(); i += 2)
            f.data.push_back(std::stoul(data.substr(i, 2), nullptr, 16));
        seen.push_back(f);
    }
    EXPECT_EQ(seen, bus2_);
}

TEST_F(CanInterop, Log2ascConvertsTheBus2LogWithoutComplaint) {
    const Command c = run("log2asc -I '" + log2() + "' can2");
    ASSERT_EQ(c.status, 0) << c.out;
    // "   1.200666 1  610             Rx   d 8 11 22 33 44 55 66 77 88"
    static const std::regex row(
        R"(\s*\d+\.\d+ 1\s+([0-9A-F]+)(x?)\s+Rx\s+d (\d+)((?: [0-9A-F]{2})*)\s*)");
    std::vector<Frame> seen;
    for (const std::string &l : lines_of(c.out)) {
        std::smatch m;
        if (l.rfind("date ", 0) == 0 || l.rfind("base ", 0) == 0 ||
            l.find("internal events") != std::string::npos) {
            continue;
        }
        ASSERT_TRUE(std::regex_match(l, m, row)) << "unexpected line: " << l;
        Frame f;
        f.id = std::stoul(m[1], nullptr, 16);
        f.extended = m[2] == "x";
        f.dlc = std::stoul(m[3]);
        std::istringstream bytes(m[4]);
        std::string b;
        while (bytes >> b) f.data.push_back(std::stoul(b, nullptr, 16));
        seen.push_back(f);
    }
    EXPECT_EQ(seen, bus2_);
}

TEST_F(CanInterop, SigrokDecodesBothBusesOnTheReceivePinsWithValidCrcs) {
    struct Case {
        const char *bus;
        const char *pin;
        unsigned bitrate;
        std::vector<Frame> logged;
    };
    std::string input;
    for (const auto &l : kBus1) input += l + "\n";
    const std::vector<Case> cases = {
        {"bus 2", "PB12", 500'000, bus2_},
        {"bus 1", "PA11", 250'000, read_candump(input, "can1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bus);
        const Decoded d = sigrok_can(vcd(), c.pin, c.bitrate);
        EXPECT_TRUE(d.warnings.empty()) << testing::PrintToString(d.warnings);
        EXPECT_EQ(d.frames, c.logged);
        EXPECT_EQ(d.acknowledged, c.logged.size());
        EXPECT_EQ(d.crcs_checked, c.logged.size());
    }
}

TEST_F(CanInterop, Vcd2fstConvertsTheWaveformFile) {
    const std::string fst = own_.file("pins.fst");
    const Command c = run("vcd2fst '" + vcd() + "' '" + fst + "'");
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out.find("rror"), std::string::npos) << c.out;
    ASSERT_TRUE(std::filesystem::exists(fst));
    EXPECT_GT(std::filesystem::file_size(fst), 0u);
    // Back to VCD, the CAN receive lines are what the emulator wrote.
    const std::string back = own_.file("back.vcd");
    const Command r = run("fst2vcd -f '" + fst + "' -o '" + back + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    const serialtest::Waveform original = serialtest::read_vcd(vcd());
    const serialtest::Waveform converted = serialtest::read_vcd(back);
    for (const std::string pin : {"PB12", "PA11"}) {
        SCOPED_TRACE(pin);
        const auto &a = original.of(pin);
        const auto &b = converted.of(pin);
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i].at, b[i].at) << i;
            ASSERT_EQ(a[i].level, b[i].level) << i;
        }
    }
}

// One sigrok run with a decoder for each line of the mixed run: the RS232 transmit line (the
// transceiver inverts it), the bridge's I2C bus and bus 2 each give what our own logs hold.
TEST_F(CanInterop, SigrokDecodesEveryLineOfOneMixedRun) {
    const std::string out =
        serialtest::sigrok("-i '" + vcd() + "' -I vcd:downsample=100" +
                           " -P uart:rx=PB10:baudrate=115200:invert_rx=yes" +
                           " -P i2c:scl=PA15:sda=PB7:address_format=unshifted" +
                           " -P can:can_rx=PB12:nominal_bitrate=500000" +
                           " -A uart=rx-data,i2c=address-write:data-write,can=fields");
    std::string uart;
    std::vector<std::vector<std::string>> i2c;
    std::vector<Frame> can;
    Frame f;
    for (const std::string &l : lines_of(out)) {
        std::smatch m;
        static const std::regex uart_byte(R"(uart-1: ([0-9A-F]{2}))");
        static const std::regex i2c_write(R"(i2c-1: (Address|Data) write: ([0-9A-F]{2}))");
        static const std::regex can_id(R"(can-1: Identifier: \d+ \(0x([0-9a-f]+)\))");
        static const std::regex can_byte(R"(can-1: Data byte \d+: 0x([0-9a-f]+))");
        if (std::regex_match(l, m, uart_byte)) {
            uart.push_back(static_cast<char>(std::stoul(m[1], nullptr, 16)));
        } else if (std::regex_match(l, m, i2c_write)) {
            if (m[1] == "Address") i2c.emplace_back();
            ASSERT_FALSE(i2c.empty()) << l;
            i2c.back().push_back(m[2]);
        } else if (std::regex_match(l, m, can_id)) {
            f = Frame{};
            f.id = std::stoul(m[1], nullptr, 16);
        } else if (std::regex_match(l, m, can_byte)) {
            f.data.push_back(std::stoul(m[1], nullptr, 16));
        } else if (l == "can-1: End of frame") {
            f.dlc = static_cast<unsigned>(f.data.size());
            can.push_back(f);
        }
    }

    const std::string rs232 = serialtest::read_bytes(file("rs232.bin"));
    ASSERT_FALSE(rs232.empty());
    EXPECT_EQ(uart, rs232);

    // "2.606200 START 30 ACK A5 ACK 5A ACK STOP": the bytes written, address first.
    std::vector<std::vector<std::string>> logged;
    for (const std::string &l : lines_of(serialtest::read_bytes(file("onewire.log")))) {
        std::istringstream in(l);
        std::string word;
        in >> word;  // time
        logged.emplace_back();
        while (in >> word) {
            if (word != "START" && word != "STOP" && word != "ACK" && word != "NACK")
                logged.back().push_back(word);
        }
    }
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(i2c, logged);
    EXPECT_EQ(can, bus2_);
}

}  // namespace
