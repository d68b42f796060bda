// The debugger protocol server against a fake board: framing, acknowledgements, the
// register, memory, breakpoint and run requests, and the stop replies.

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_target.h"
#include "gdb/gdb_server.h"

namespace gdbtest {
namespace {

using ::testing::HasSubstr;

// Bytes from the debugger, given all at once; a halt request takes the next halt byte.
class ScriptedConnection : public sim::GdbConnection {
  public:
    explicit ScriptedConnection(std::string input) : input_(std::move(input)) {}

    // End of input and a closed connection look the same to the server: both give nullopt. After
    // close() the unread bytes stay unread, which keeps consumed() at the point where the server
    // gave up.
    std::optional<char> read() override {
        if (closed || at_ >= input_.size()) return std::nullopt;
        return input_[at_++];
    }
    // Looks ahead of the read position without reading. In "$c#63\x03+", with the first five bytes
    // read, the halt byte is found at index 5 and removed, so the '+' moves to index 5 and the
    // next read() returns it as the acknowledgement of the stop reply.
    bool halt_requested() override {
        auto halt = input_.find('\x03', at_);
        if (halt == std::string::npos) return false;
        // Erasing, rather than moving at_ past the halt byte, leaves the bytes before it to be
        // read in their order. The position stays valid because the search started at at_, and
        // consumed() does not count the erased byte.
        input_.erase(halt, 1);
        return true;
    }
    // After a close nothing more is added to the output, so a test that compares it also sees that
    // the server sent nothing that counted afterwards.
    bool write(std::string_view bytes) override {
        if (closed) return false;
        output += bytes;
        return true;
    }
    void close() override { closed = true; }

    std::string output;
    bool closed = false;  // the server ended the connection
    // Input bytes the server has read.
    std::size_t consumed() const { return at_; }

  private:
    // Not const, because halt_requested() takes bytes out of it; an index into the string from
    // before such a call may be off by one after it.
    std::string input_;
    std::size_t at_ = 0;
};

// Wraps a body as a packet with the sum of its bytes modulo 256 in two lower-case hex digits: "OK"
// is 0x4f + 0x4b = 0x9a, giving "$OK#9a", and an empty body gives "$#00". Nothing is escaped here,
// so a body holding '#', '$' or '}' as data must come already escaped.
std::string frame(const std::string &body) {
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", sum & 0xFF);
    return "$" + body + "#" + digits;
}

// Splits what the server sent into acknowledgements ("+" / "-") and packet bodies, checking
// every packet's checksum on the way.
std::vector<std::string> split_output(const std::string &out) {
    std::vector<std::string> tokens;
    // The loop header has no increment: each branch moves i past what it took, one byte for an
    // acknowledgement and the whole packet otherwise, or leaves the loop.
    for (std::size_t i = 0; i < out.size();) {
        if (out[i] == '+' || out[i] == '-') {
            tokens.emplace_back(1, out[i++]);
            continue;
        }
        EXPECT_EQ(out[i], '$') << "at " << i << " of " << out;
        auto hash = out.find('#', i);
        // A packet needs two digits after its '#'. In "$OK#9a" the '#' is at 3 and 3 + 2 is below
        // the size of 6; in "$OK#9" it equals the size of 5 and the frame is broken. Parsing stops
        // there, since no later boundary could be relied on.
        if (out[i] != '$' || hash == std::string::npos || hash + 2 >= out.size()) {
            ADD_FAILURE() << "broken frame in " << out;
            break;
        }
        std::string body = out.substr(i + 1, hash - i - 1);
        // Framing the body anew and comparing the whole packet checks the digits and their case: a
        // server that sent upper-case checksums would fail here.
        EXPECT_EQ(frame(body), out.substr(i, hash + 3 - i)) << "checksum of " << body;
        tokens.push_back(body);
        i = hash + 3;
    }
    return tokens;
}

// The board the tables run against: r0-r12 = 0x01020300 + n, sp 0x20000100,
// lr 0x08000055, pc 0x08000010, xPSR with the Thumb bit; RAM byte n holds n and flash
// byte n holds 0x80 + n.
class GdbProtocol : public ::testing::Test {
  protected:
    // The server is built from the target, so target has to stay declared before it: members are
    // initialised in the order of declaration. The casts let the memory patterns wrap at 256, so
    // flash byte 0x80 holds 0.
    GdbProtocol() : server(target) {
        for (unsigned r = 0; r <= 12; ++r) target.registers[r] = 0x01020300 + r;
        target.registers[13] = 0x20000100;
        target.registers[14] = 0x08000055;
        target.registers[15] = 0x08000010;
        target.registers[16] = 0x01000000;
        for (unsigned i = 0; i < FakeTarget::kSize; ++i) {
            target.ram[i] = static_cast<std::uint8_t>(i);
            target.flash[i] = static_cast<std::uint8_t>(0x80 + i);
        }
    }

    // Sends `raw` as it stands and returns what the server sent back.
    std::string raw_exchange(const std::string &raw) {
        // Each call makes a new connection, but the server and target are the fixture's own, so
        // several exchanges in one test work on the same objects. How the session ended is left in
        // last_end for tests that check it.
        ScriptedConnection connection(raw);
        last_end = server.serve(connection);
        return connection.output;
    }

    // Sends each request as the debugger does with acknowledgements on (a frame, then the
    // acknowledgement of what comes back) and returns the reply bodies. Every request must
    // be acknowledged exactly once.
    std::vector<std::string> replies(const std::vector<std::string> &requests) {
        std::string input;
        // Two acknowledgements follow each request because one request can bring two packets, as a
        // fault does with its console text and then its stop reply. Where a single packet comes
        // back, the second '+' is noise that the server skips before the next '$'.
        for (const auto &r : requests) input += frame(r) + "++";
        std::vector<std::string> bodies;
        std::size_t acks = 0;
        for (auto &token : split_output(raw_exchange(input))) {
            if (token == "+") {
                ++acks;
            } else {
                EXPECT_NE(token, "-");
                bodies.push_back(token);
            }
        }
        // Requests and acknowledgements are counted apart from the bodies, because the number of
        // bodies may differ from the number of requests: a kill gives none and a fault gives two.
        EXPECT_EQ(acks, requests.size());
        return bodies;
    }

    FakeTarget target;
    sim::GdbServer server;
    sim::SessionEnd last_end = sim::SessionEnd::Disconnected;
};

// Stop reply with the expedited sp and lr of the fixture's board and the given pc (as the
// little-endian hex the protocol carries).
std::string stop(const std::string &signal, const std::string &pc, const std::string &extra = "") {
    // The keys are register numbers in hex: 0d is 13 (sp), 0e is 14 (lr) and 0f is 15 (pc). The sp
    // 0x20000100 is sent low byte first as 00010020. Since sp and lr are fixed text, this fits a
    // test only while it leaves those two registers as the fixture set them.
    return "T" + signal + "0d:00010020;0e:55000008;0f:" + pc + ";thread:1;" + extra;
}

// The reply to "g": 17 registers of 8 hex digits each, low byte first, so r0 = 0x01020300 reads
// 00030201. Register n starts at digit 8 * n, which with_r3 relies on. It must be kept in step
// with the values set in the fixture's constructor.
const std::string kAllRegisters =
    "00030201"
    "01030201"
    "02030201"
    "03030201"
    "04030201"
    "05030201"
    "06030201"
    "07030201"
    "08030201"
    "09030201"
    "0a030201"
    "0b030201"
    "0c030201"
    "00010020"
    "55000008"
    "10000008"
    "00000001";

// The requests of a case go over one connection in order, so a later one sees what the earlier
// ones did: a register written by "P" is read back by the next "p".
struct Case {
    const char *name;
    std::vector<std::string> requests;
    std::vector<std::string> replies;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter in messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class GdbRequests : public GdbProtocol, public ::testing::WithParamInterface<Case> {};

TEST_P(GdbRequests, RepliesAsExpected) {
    EXPECT_EQ(replies(GetParam().requests), GetParam().replies);
}

// r3 occupies digits 24 to 31. The value must be 8 digits, low byte first, or the registers behind
// it would shift; the shared constant is not touched, as the change is made on a copy.
std::string with_r3(const std::string &r3) {
    std::string all = kAllRegisters;
    return all.replace(3 * 8, 8, r3);
}

// Numbers in requests are hex, so "p10" is register 16, the last one, and "p11" is refused. A
// two-byte read at 0x200000fe fits the 0x100 bytes of RAM, but at 0x200000ff it runs over the end.
// In binary writes '}' means that the next byte is XORed with 0x20: "}\x03" stores 0x23 and "}]"
// stores 0x7d. A step moves the fake pc by 2, from 0x08000010 to 0x08000012. Case names become
// test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, GdbRequests,
    ::testing::Values(
        Case{"status_before_any_run", {"?"}, {stop("05", "10000008")}},
        Case{"all_registers", {"g"}, {kAllRegisters}},
        Case{"one_register",
             {"pf", "p10", "p0", "pd", "p11", "pzz", "p"},
             {"10000008", "00000001", "00030201", "00010020", "E01", "E01", "E01"}},
        Case{"register_write",
             {"Pf=20000008", "pf", "P11=00000000", "Pf=123", "P=00000000"},
             {"OK", "20000008", "E01", "E01", "E01"}},
        Case{"all_registers_write",
             {"G" + with_r3("efbeadde"), "p3", "pf", "G0102", "G" + kAllRegisters + "00000000"},
             {"OK", "efbeadde", "10000008", "E01", "E01"}},
        Case{"memory_read",
             {"m20000000,4", "m200000fe,2", "m200000ff,2", "m40000000,4", "m08000003,1",
              "m20000000", "m2000000g,1", "m1,100000000"},
             {"00010203", "feff", "E01", "E01", "83", "E01", "E01", "E01"}},
        Case{"memory_write",
             {"M20000010,3:0a0B0c", "m2000000f,5", "M20000010,2:0a0", "M20000010,2:0a",
              "M200000ff,2:0102", "M08000000,1:ff", "m08000000,1"},
             {"OK", "0f0a0b0c13", "E01", "E01", "E01", "OK", "ff"}},
        Case{"binary_memory_write",
             {"X20000020,3:}\x03}\x04}]", "m20000020,3", "X20000000,0:", "X20000020,1:}",
              "X20000020,2:\x01"},
             {"OK", "23247d", "OK", "E01", "E01"}},
        Case{"one_thread",
             {"qC", "qfThreadInfo", "qsThreadInfo", "Hg0", "Hc-1", "T1", "qAttached", "qOffsets",
              "qSymbol::"},
             {"QC1", "m1", "l", "OK", "OK", "OK", "1", "Text=0;Data=0;Bss=0", "OK"}},
        Case{"unknown_requests_get_empty_replies",
             {"qFoo", "vMustReplyEmpty", "Z5,20000000,4", "!", "QNonStop:1", "vFile:open:x"},
             {"", "", "", "", "", ""}},
        Case{"continue_actions", {"vCont?"}, {"vCont;c;C;s;S"}},
        Case{"step",
             {"s", "vCont;s:1", "S05", "s08000040", "S05;08000080"},
             {stop("05", "12000008"), stop("05", "14000008"), stop("05", "16000008"),
              stop("05", "42000008"), stop("05", "82000008")}},
        Case{"software_breakpoint", {"Z0,8000020,2", "c"}, {"OK", stop("05", "20000008")}},
        Case{"run_goes_on_past_the_breakpoint_it_stopped_at",
             {"Z0,8000020,2", "c", "c"},
             {"OK", stop("05", "20000008"), "W00"}},
        Case{"removed_breakpoint", {"Z0,8000020,2", "z0,8000020,2", "c"}, {"OK", "OK", "W00"}},
        Case{"hardware_breakpoint", {"Z1,8000030,2", "vCont;c"}, {"OK", stop("05", "30000008")}},
        Case{"nearest_breakpoint_first",
             {"Z0,8000040,2", "Z1,8000030,2", "c", "c", "c"},
             {"OK", "OK", stop("05", "30000008"), stop("05", "40000008"), "W00"}},
        Case{"continue_from_an_address", {"Z0,8000020,2", "c8000022"}, {"OK", "W00"}},
        Case{"step_from_a_breakpoint", {"Z0,8000010,2", "s"}, {"OK", stop("05", "12000008")}},
        Case{"breakpoint_conditions_are_ignored",
             {"Z0,8000020,2;X3,220201", "c"},
             {"OK", stop("05", "20000008")}},
        Case{"malformed_points",
             {"Z0,8000020", "Z0", "Z01,8000020,2", "Z0,xyz,2"},
             {"E01", "E01", "E01", "E01"}},
        Case{"status_after_the_end", {"c", "c", "s", "?"}, {"W00", "W00", "W00", "W00"}},
        Case{"detach", {"D"}, {"OK"}}, Case{"kill_takes_no_reply", {"k"}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GdbProtocol, HardwareBreakpointsAreLimitedToTheSixComparators) {
    std::vector<std::string> requests;
    // The decimal numbers 20, 22 and so on up to 32 are pasted in as hex digits, giving seven
    // distinct addresses from 0x8000020 to 0x8000032. The first six take the comparators and the
    // seventh gets E01. Removing 0x8000022 later frees the one that 0x8000080 then takes.
    for (int i = 0; i < 7; ++i) requests.push_back("Z1,80000" + std::to_string(20 + 2 * i) + ",2");
    requests.push_back("Z1,8000020,2");  // already set: takes no comparator
    requests.push_back("z1,8000022,2");
    requests.push_back("Z1,8000080,2");
    requests.push_back("Z0,8000090,2");  // software breakpoints need none
    EXPECT_EQ(replies(requests), (std::vector<std::string>{"OK", "OK", "OK", "OK", "OK", "OK",
                                                           "E01", "OK", "OK", "OK", "OK"}));
}

TEST_F(GdbProtocol, BreakpointKindIsReportedWhenTheDebuggerTakesIt) {
    // The debugger names both kinds in its qSupported request, so each stop reply carries the kind
    // after the thread field. The first run stops at the software breakpoint and the second goes
    // on from there to the hardware one.
    auto r = replies(
        {"qSupported:multiprocess+;swbreak+;hwbreak+", "Z0,8000020,2", "Z1,8000030,2", "c", "c"});
    ASSERT_EQ(r.size(), 5u);
    EXPECT_THAT(r[0], HasSubstr("swbreak+"));
    EXPECT_EQ(r[3], stop("05", "20000008", "swbreak:;"));
    EXPECT_EQ(r[4], stop("05", "30000008", "hwbreak:;"));
}

TEST_F(GdbProtocol, SupportedFeatures) {
    // PacketSize is given in hex: 4000 is 16384, the limit named in the refusal of longer packets.
    // This request does not mention swbreak, so the answer must not offer it.
    auto r = replies({"qSupported:multiprocess+;xmlRegisters=i386"});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_THAT(r[0], HasSubstr("PacketSize=4000"));
    EXPECT_THAT(r[0], HasSubstr("qXfer:features:read+"));
    EXPECT_THAT(r[0], HasSubstr("QStartNoAckMode+"));
    EXPECT_THAT(r[0], ::testing::Not(HasSubstr("swbreak")));
}

// A target with a memory map offers it and gives it in chunks; one without does not.
TEST_F(GdbProtocol, MemoryMapIsOfferedOnlyWhenTheTargetHasOne) {
    EXPECT_THAT(replies({"qSupported"})[0], ::testing::Not(HasSubstr("memory-map")));
    EXPECT_EQ(replies({"qXfer:memory-map:read::0,40"}), std::vector<std::string>{"E00"});
    struct Mapped : FakeTarget {
        std::string memory_map_xml() const override { return "<memory-map>*</memory-map>"; }
    } mapped;
    sim::GdbServer mapped_server(mapped);
    // Offsets and lengths count the text before escaping. The map is 26 characters long; the first
    // 0x10 are "<memory-map>*</m", sent as 17 because '*' (0x2a) becomes '}' and 0x0a. The second
    // request starts at 16 and gets the last 10. A leading 'm' says more follows, 'l' that this is
    // the end.
    ScriptedConnection connection(frame("qSupported") + "+" + frame("qXfer:memory-map:read::0,10") +
                                  "+" + frame("qXfer:memory-map:read::10,10") + "+");
    mapped_server.serve(connection);
    const auto tokens = split_output(connection.output);
    ASSERT_EQ(tokens.size(), 6u);
    EXPECT_THAT(tokens[1], HasSubstr("qXfer:memory-map:read+"));
    // The '*' is escaped as the binary transfer requires.
    EXPECT_EQ(tokens[3], "m<memory-map>}\x0a</m");
    EXPECT_EQ(tokens[5], "lemory-map>");
}

// `monitor CMD` arrives hex-coded; the target's text goes to the console, then OK or an error.
TEST_F(GdbProtocol, MonitorCommandsShowTheirTextThenTheirOutcome) {
    struct Monitored : FakeTarget {
        std::vector<std::string> asked;
        // Records each command as decoded and fails all but "time", so one class gives both
        // outcomes. The third request, "qRcmd,7", has half a byte of hex and must be refused
        // without getting here.
        MonitorReply monitor(const std::string &command) override {
            asked.push_back(command);
            return {command == "time" ? "1.5 s\n" : "no such command\n", command == "time"};
        }
    } monitored;
    sim::GdbServer monitored_server(monitored);
    // "time" and "nope", hex-coded.
    ScriptedConnection connection(frame("qRcmd,74696d65") + "++" + frame("qRcmd,6e6f7065") + "++" +
                                  frame("qRcmd,7") + "+");
    monitored_server.serve(connection);
    EXPECT_EQ(monitored.asked, (std::vector<std::string>{"time", "nope"}));
    const auto tokens = split_output(connection.output);
    // The text goes out as an 'O' packet in hex, so "1.5 s\n" is 312e3520730a, followed by OK or
    // E01 as a packet of its own. That is why the first two requests are followed by two
    // acknowledgements and the malformed one by one.
    EXPECT_EQ(tokens,
              (std::vector<std::string>{"+", "O312e3520730a", "OK", "+",
                                        "O6e6f207375636820636f6d6d616e640a", "E01", "+", "E01"}));
}

TEST_F(GdbProtocol, LongMemoryReadsAreCutToOnePacket) {
    // The fake maps only 0x100 bytes, so a read of more than it fails; what matters is that
    // the server asks for no more than fits in its packet.
    struct Wide : FakeTarget {
        std::size_t asked = 0;
        // Claims success without filling the buffer, since the test looks at the size asked for
        // and the length of the reply, not at the bytes.
        bool read_memory(std::uint32_t, std::span<std::uint8_t> out) override {
            asked = out.size();
            return true;
        }
    } wide;
    sim::GdbServer wide_server(wide);
    ScriptedConnection connection(frame("m20000000,10000") + "+");
    wide_server.serve(connection);
    // A byte takes two hex digits in the reply, so a packet of 16384 characters has room for 8192
    // bytes of the 65536 requested.
    EXPECT_EQ(wide.asked, sim::GdbServer::kPacketSize / 2);
    auto tokens = split_output(connection.output);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1].size(), sim::GdbServer::kPacketSize);
}

// Reads the whole target description the way the debugger does, in chunks.
TEST_F(GdbProtocol, TargetDescriptionNamesTheCortexMRegisters) {
    std::string xml;
    // Each request starts at the length gathered so far, so the chunks join without gaps until one
    // is marked 'l'. The limit of 100 chunks keeps a server that never marks the end from looping
    // forever. Chunks are joined without undoing escapes, so this works as long as the description
    // holds no character that the transfer has to escape.
    for (int chunk = 0; chunk < 100; ++chunk) {
        char request[64];
        std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,40", xml.size());
        auto r = replies({request});
        ASSERT_EQ(r.size(), 1u);
        ASSERT_FALSE(r[0].empty());
        ASSERT_TRUE(r[0][0] == 'm' || r[0][0] == 'l') << r[0];
        ASSERT_LE(r[0].size() - 1, 0x40u);
        xml += r[0].substr(1);
        if (r[0][0] == 'l') break;
    }
    EXPECT_EQ(xml, sim::GdbServer::target_xml());
    EXPECT_THAT(xml, HasSubstr("<feature name=\"org.gnu.gdb.arm.m-profile\">"));

    // The registers in the order of the g packet, all 32 bits wide.
    std::vector<std::string> names;
    for (std::size_t at = xml.find("<reg "); at != std::string::npos;
         at = xml.find("<reg ", at + 1)) {
        auto end = xml.find("/>", at);
        std::string element = xml.substr(at, end - at);
        EXPECT_THAT(element, HasSubstr("bitsize=\"32\""));
        // The 6 is the length of name=" and moves from the start of the attribute to the first
        // character of its value, which runs to the next quote.
        auto name = element.find("name=\"") + 6;
        names.push_back(element.substr(name, element.find('"', name) - name));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9",
                                        "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"}));

    // An offset beyond the end is not an error: it gives an empty last chunk, "l". An unknown
    // document and a request without a length both get E00.
    EXPECT_EQ(replies({"qXfer:features:read:target.xml:10000,40",
                       "qXfer:features:read:other.xml:0,40", "qXfer:features:read:target.xml:0"}),
              (std::vector<std::string>{"l", "E00", "E00"}));
}

struct WatchCase {
    const char *name;
    std::string insert;  // the Z request
    bool access_writes;  // what the instruction at 0x08000014 does to 0x20000040..43
    std::string stop;    // expected reply to the continue
};

void PrintTo(const WatchCase &c, std::ostream *os) {
    *os << c.name;
}

class GdbWatchpoints : public GdbProtocol, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(GdbWatchpoints, StopAfterTheAccessThatHitsThem) {
    // The instruction at 0x08000014 touches 0x20000040 to 0x20000043. The stop is reported with pc
    // 0x08000016, since the access has been done by then.
    target.accesses[0x08000014] = {0x20000040, 4, GetParam().access_writes};
    auto r = replies({GetParam().insert, "c"});
    EXPECT_EQ(r, (std::vector<std::string>{"OK", GetParam().stop}));
}

// One shared byte is enough for a hit: a watch on 0x20000043 alone stops the run, while 0x2000003c
// with length 4 ends at 0x2000003f and does not. The length is hex, so "20000030,20" covers up to
// 0x2000004f. The reply names the start of the watched range, not the address accessed.
INSTANTIATE_TEST_SUITE_P(
    Table, GdbWatchpoints,
    ::testing::Values(WatchCase{"write_on_write", "Z2,20000040,4", true,
                                stop("05", "16000008", "watch:20000040;")},
                      WatchCase{"write_overlapping_the_last_byte", "Z2,20000043,1", true,
                                stop("05", "16000008", "watch:20000043;")},
                      WatchCase{"write_over_a_wider_range", "Z2,20000030,20", true,
                                stop("05", "16000008", "watch:20000030;")},
                      WatchCase{"write_just_above", "Z2,20000044,4", true, "W00"},
                      WatchCase{"write_just_below", "Z2,2000003c,4", true, "W00"},
                      WatchCase{"write_on_read", "Z2,20000040,4", false, "W00"},
                      WatchCase{"read_on_read", "Z3,20000041,2", false,
                                stop("05", "16000008", "rwatch:20000041;")},
                      WatchCase{"read_on_write", "Z3,20000040,4", true, "W00"},
                      WatchCase{"access_on_write", "Z4,20000040,4", true,
                                stop("05", "16000008", "awatch:20000040;")},
                      WatchCase{"access_on_read", "Z4,20000040,4", false,
                                stop("05", "16000008", "awatch:20000040;")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GdbProtocol, WatchpointBookkeeping) {
    target.accesses[0x08000014] = {0x20000040, 4, true};
    // Write, read and access watchpoints share four comparators. The fifth address is refused
    // until "z2,20000000,4" frees one. The "z3" near the end names a read watchpoint that was not
    // set at that address: it gets OK and leaves the write watchpoint there in place, as the final
    // stop shows.
    EXPECT_EQ(replies({"Z2,08000000,4",  // flash cannot be watched
                       "Z2,20000000,0",  // nor an empty range
                       "Z2,20000000,4", "Z2,20000010,4", "Z3,20000020,4", "Z4,20000030,4",
                       "Z2,20000040,4",  // a fifth needs a fifth comparator
                       "Z2,20000000,4",  // one already set needs none
                       "z2,20000000,4", "Z2,20000040,4", "z3,20000040,4", "c"}),
              (std::vector<std::string>{"E01", "E01", "OK", "OK", "OK", "OK", "E01", "OK", "OK",
                                        "OK", "OK", stop("05", "16000008", "watch:20000040;")}));
}

TEST_F(GdbProtocol, HaltByteStopsARun) {
    // The halt byte is taken by halt_requested() during the run, and the '+' after it acknowledges
    // the stop reply. Signal 02 marks the halt, and the pc is still the fixture's 0x08000010.
    ScriptedConnection connection(frame("c") + "\x03" + "+");
    EXPECT_EQ(server.serve(connection), sim::SessionEnd::Disconnected);
    EXPECT_EQ(split_output(connection.output),
              (std::vector<std::string>{"+", stop("02", "10000008")}));
    EXPECT_EQ(target.resumes, 1);
}

TEST_F(GdbProtocol, HaltByteWhileHaltedIsIgnored) {
    // With no run in progress the halt bytes come through read() like other noise between packets,
    // and bring neither a reply nor a resume.
    EXPECT_EQ(split_output(raw_exchange("\x03" + frame("?") + "+\x03")),
              (std::vector<std::string>{"+", stop("05", "10000008")}));
    EXPECT_EQ(target.resumes, 0);
}

TEST_F(GdbProtocol, FaultIsShownOnTheConsoleThenReportedAsASignal) {
    target.fault_at = 0x0800001c;
    // Two requests give three bodies: the text "fault at 0x0800001c\n" in hex, the stop with
    // signal 0b, and the same stop again for "?", which repeats the last one.
    EXPECT_EQ(replies({"c", "?"}),
              (std::vector<std::string>{"O6661756c742061742030783038303030303163"
                                        "0a",
                                        stop("0b", "1c000008"), stop("0b", "1c000008")}));
}

TEST_F(GdbProtocol, EndOfTheRunIsFinal) {
    // The first "c" stops at the breakpoint and the second runs to the end. The requests after
    // that are answered W00 without reaching the target, hence two resumes and no step.
    EXPECT_EQ(replies({"Z0,8000020,2", "c", "c", "c", "s"}),
              (std::vector<std::string>{"OK", stop("05", "20000008"), "W00", "W00", "W00"}));
    EXPECT_EQ(target.resumes, 2);
    EXPECT_EQ(target.steps, 0);
}

TEST_F(GdbProtocol, SessionEnds) {
    const struct {
        std::string input;
        sim::SessionEnd end;
    } cases[] = {
        {frame("k"), sim::SessionEnd::Killed},
        {frame("vKill;1") + "+", sim::SessionEnd::Killed},
        {frame("D") + "+", sim::SessionEnd::Detached},
        {frame("D;1") + "+", sim::SessionEnd::Detached},
        {frame("g") + "+", sim::SessionEnd::Disconnected},
        {"", sim::SessionEnd::Disconnected},
    };
    // One server takes these sessions in turn, so it must be able to serve a new connection after
    // a kill or a detach. Input that runs out without either counts as a disconnect.
    for (const auto &c : cases) {
        raw_exchange(c.input);
        EXPECT_EQ(last_end, c.end) << c.input;
    }
    // Killing sends nothing but the acknowledgement; the rest of the input is not read.
    EXPECT_EQ(raw_exchange(frame("k") + frame("g")), "+");
}

TEST_F(GdbProtocol, Framing) {
    const struct {
        const char *name;
        std::string input;
        std::string output;
    } cases[] = {
        {"plain", "$Hg0#df+", "+$OK#9a"},
        {"empty_reply", "$qFoo#95+", "+$#00"},
        {"upper_case_checksum", "$Hg0#DF+", "+$OK#9a"},
        {"noise_before_the_packet", "++-x\r\n$Hg0#df+", "+$OK#9a"},
        {"bad_checksum_is_refused_then_the_resend_taken", "$Hg0#00$Hg0#df+", "-+$OK#9a"},
        {"checksum_not_hex", "$Hg0#zz", "-"},
        {"fresh_start_drops_a_broken_packet", "$Hg$Hg0#df+", "+$OK#9a"},
        {"refused_reply_is_sent_again", "$Hg0#df-+", "+$OK#9a$OK#9a"},
        {"next_request_stands_for_the_acknowledgement", "$Hg0#df$Hg0#df+", "+$OK#9a+$OK#9a"},
        {"no_ack_mode", "$QStartNoAckMode#b0+$Hg0#df$Hg0#00$Hg0#df", "+$OK#9a$OK#9a$OK#9a"},
        {"too_long", frame(std::string(sim::GdbServer::kPacketSize + 1, 'q')),
         "+" + frame("E.packet of 16385 bytes refused: the largest taken is 16384 bytes")},
    };
    for (const auto &c : cases) {
        // A new server for each case, so nothing that one case sets in it, such as no-ack mode,
        // can reach the next. The outputs are compared byte for byte, because the order of
        // acknowledgements and repeated replies is what is being tested.
        sim::GdbServer fresh(target);
        ScriptedConnection connection(c.input);
        fresh.serve(connection);
        EXPECT_EQ(connection.output, c.output) << c.name;
    }
}

// The server keeps at most one packet's worth of what a halted board is sent: a packet longer
// than the size it announces is answered with an error, and a debugger that sends more than
// kFloodLimit bytes without a whole packet, or without acknowledging a reply, is shut out.
TEST_F(GdbProtocol, PacketsTooLongAndFloodsAreRefused) {
    // The size limit counts the body alone: 'q' and kSize - 1 more characters are just taken. The
    // flood limit counts the '$' too, so '$' and kFlood characters are already 65537 bytes before
    // the '#' arrives.
    constexpr std::size_t kSize = sim::GdbServer::kPacketSize;
    constexpr std::size_t kFlood = sim::GdbServer::kFloodLimit;
    const std::string ok = "+" + frame("OK");
    const struct {
        const char *name;
        std::string input;
        std::string output;
        bool closed;
        const char *logged;  // "" when nothing is
    } cases[] = {
        {"the longest packet taken", frame("q" + std::string(kSize - 1, 'a')) + "+",
         "+" + frame(""), false, ""},
        {"one byte too long, then a request",
         frame("q" + std::string(kSize, 'a')) + "+" + frame("Hg0") + "+",
         "+" + frame("E.packet of 16385 bytes refused: the largest taken is 16384 bytes") + ok,
         false, "board-sim: debugger packet of 16385 bytes refused: the largest taken is 16384"},
        {"too long and damaged: sent again",
         "$" + std::string(kSize + 1, 'q') + "#00" + frame("Hg0") + "+", "-" + ok, false, ""},
        {"a packet without end", "$" + std::string(kFlood, 'a') + "#00" + frame("Hg0") + "+", "",
         true,
         "board-sim: the debugger sent more than 65536 bytes without a whole packet; its "
         "connection is closed"},
        {"noise without a packet", std::string(kFlood + 1, 'x') + frame("Hg0") + "+", "", true,
         "more than 65536 bytes without a whole packet"},
        {"noise in place of an acknowledgement",
         frame("Hg0") + std::string(kFlood + 1, 'x') + frame("Hg0") + "+", ok, true,
         "more than 65536 bytes without acknowledging a reply"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream log;
        sim::GdbServer fresh(target, &log);
        ScriptedConnection connection(c.input);
        EXPECT_EQ(fresh.serve(connection), sim::SessionEnd::Disconnected);
        EXPECT_EQ(connection.output, c.output);
        EXPECT_EQ(connection.closed, c.closed);
        // Shut out, the debugger is read no further: the request after the flood stays unread.
        if (c.closed) {
            // Each flood case ends in the "Hg0" frame and one '+', so staying below this bound
            // means that not even the '$' of that request was read.
            EXPECT_LT(connection.consumed(), c.input.size() - frame("Hg0").size());
        }
        EXPECT_THAT(log.str(), HasSubstr(c.logged));
        // HasSubstr("") matches any text, so the cases that expect no message need this exact
        // check.
        if (!*c.logged) {
            EXPECT_EQ(log.str(), "");
        }
    }
}

TEST_F(GdbProtocol, ADebuggerThatRefusesEveryReplyIsGivenUp) {
    // Each '-' asks for the reply again. A server that never gave up would send one
    // acknowledgement and 101 copies, 102 tokens in all. More than 2 tokens shows that it resent
    // at least once, and fewer than 100 that it stopped before using up the refusals.
    ScriptedConnection connection("$Hg0#df" + std::string(100, '-'));
    EXPECT_EQ(server.serve(connection), sim::SessionEnd::Disconnected);
    auto tokens = split_output(connection.output);
    EXPECT_GT(tokens.size(), 2u);
    EXPECT_LT(tokens.size(), 100u);
}

}  // namespace
}  // namespace gdbtest
