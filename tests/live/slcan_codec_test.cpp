// The slcan protocol codec on its own: command lines in, replies and frames out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "live/slcan_codec.h"

namespace {

using sim::CanFrame;
using sim::SlcanCodec;

// The length code is given apart from the bytes, so a remote frame can ask for 4 bytes and carry
// none, and a frame can hold length code 12 with eight bytes. The bytes are copied without a
// bounds check, so a case must not list more than the frame's data array holds.
CanFrame frame_of(std::uint32_t id, bool extended, bool remote, std::uint8_t dlc,
                  std::vector<std::uint8_t> bytes = {}) {
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.dlc = dlc;
    for (std::size_t i = 0; i < bytes.size(); ++i) f.data[i] = bytes[i];
    return f;
}

// One row of the command table, run on a codec of its own, so no row depends on the state another
// one left. The name becomes part of the test's name: googletest wants it unique and made of
// letters, digits and underscores.
struct CommandCase {
    const char *name;
    const char *before;  // sent first; its replies are not looked at
    const char *input;
    // The whole reply, not just its end: a bare CR for a command carried out, BEL for one refused,
    // z or Z with a CR for a standard or extended frame taken. With several commands in the input,
    // their replies stand in command order.
    const char *reply;
    // The frames the input must hand to the bus, in order. An empty list is a check too: a refused
    // frame command must send nothing.
    std::vector<CanFrame> sends;
};

// The codec of an adapter on a 250 kbit/s bus.
class SlcanCommands : public ::testing::TestWithParam<CommandCase> {};

// Two calls on one codec: the first brings it into the state the case needs, the second is judged.
// Replies of the first are dropped, so a setup command that is refused, such as S6 in
// OpenAfterRefusedRate, does not fail the test by itself.
TEST_P(SlcanCommands, RepliesAndFrames) {
    const CommandCase &c = GetParam();
    SlcanCodec codec(250'000, "CAN1");
    codec.receive(c.before);
    const SlcanCodec::Output out = codec.receive(c.input);
    EXPECT_EQ(out.reply, c.reply);
    // Each BEL comes with the command it refused and why.
    const auto bells =
        static_cast<std::size_t>(std::count(out.reply.begin(), out.reply.end(), '\a'));
    EXPECT_EQ(out.refused.size(), bells);
    // This stops the test on a wrong count, since the loop below indexes both lists by the
    // expected size.
    ASSERT_EQ(out.sends.size(), c.sends.size());
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
        // The single fields are compared after the whole frame so that a failure shows which of
        // them differs.
        EXPECT_EQ(out.sends[i], c.sends[i]) << "frame " << i;
        EXPECT_EQ(out.sends[i].id, c.sends[i].id);
        EXPECT_EQ(out.sends[i].dlc, c.sends[i].dlc);
        EXPECT_EQ(out.sends[i].extended, c.sends[i].extended);
        EXPECT_EQ(out.sends[i].remote, c.sends[i].remote);
    }
}

// A frame line is the letter, 3 or 8 identifier digits, one length digit, then two digits per
// byte: t61081122334455667788 is identifier 610, length 8 and bytes 11 to 88. In
// SeveralCommandsAtOnce, S5, O, the frame and C answer CR, CR, z CR and CR, which gives the joined
// reply. The line in OverlongLine has 37 characters; it costs one BEL, and the V after it is still
// answered.
const CommandCase kCommands[] = {
    {"OpenWhenClosed", "", "O\r", "\r", {}},
    {"OpenTwice", "O\r", "O\r", "\a", {}},
    {"OpenWithArgument", "", "O1\r", "\a", {}},
    {"ListenOnlyOpen", "", "L\r", "\r", {}},
    {"CloseWhenOpen", "O\r", "C\r", "\r", {}},
    {"CloseWhenClosed", "", "C\r", "\r", {}},
    {"TableRateOfTheBus", "", "S5\r", "\r", {}},
    {"TableRateOfAnotherBus", "", "S6\r", "\a", {}},
    {"TableRateSlowest", "", "S0\r", "\a", {}},
    {"TableRateFastest", "", "S8\r", "\a", {}},
    {"TableRateNotInTable", "", "S9\r", "\a", {}},
    {"TableRateNotADigit", "", "Sx\r", "\a", {}},
    {"TableRateTwoDigits", "", "S55\r", "\a", {}},
    {"TableRateWhileOpen", "O\r", "S5\r", "\a", {}},
    // BRP 1 (quantum 2 * 2 / 16 MHz), TSEG1 13, TSEG2 2: 16 quanta of 250 ns.
    {"TimingRegistersOfTheBus", "", "s011C\r", "\r", {}},
    {"TimingRegistersLowerCase", "", "s011c\r", "\r", {}},
    // BRP 3: 125 kbit/s.
    {"TimingRegistersOfAnotherRate", "", "s031C\r", "\a", {}},
    {"TimingRegistersTooShort", "", "s011\r", "\a", {}},
    {"TimingRegistersNotHex", "", "s01G1\r", "\a", {}},
    {"TimingRegistersWhileOpen", "O\r", "s011C\r", "\a", {}},
    {"OpenAfterRefusedRate", "S6\r", "O\r", "\r", {}},
    {"StandardFrame",
     "O\r",
     "t61081122334455667788\r",
     "z\r",
     {frame_of(0x610, false, false, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})}},
    {"StandardFrameLowerCaseHex",
     "O\r",
     "t7ff2abcd\r",
     "z\r",
     {frame_of(0x7FF, false, false, 2, {0xAB, 0xCD})}},
    {"StandardFrameNoData", "O\r", "t1230\r", "z\r", {frame_of(0x123, false, false, 0)}},
    {"ExtendedFrame",
     "O\r",
     "T1234567830A0B0C\r",
     "Z\r",
     {frame_of(0x12345678, true, false, 3, {0x0A, 0x0B, 0x0C})}},
    {"StandardRemoteFrame", "O\r", "r6204\r", "z\r", {frame_of(0x620, false, true, 4)}},
    {"ExtendedRemoteFrame", "O\r", "R1FFFFFFF8\r", "Z\r", {frame_of(0x1FFFFFFF, true, true, 8)}},
    {"FrameWhileClosed", "", "t6101AA\r", "\a", {}},
    {"FrameInListenOnly", "L\r", "t6101AA\r", "\a", {}},
    {"FrameAfterClose", "O\rC\r", "t6101AA\r", "\a", {}},
    {"StandardIdentifierTooLarge", "O\r", "t8001AA\r", "\a", {}},
    {"ExtendedIdentifierTooLarge", "O\r", "T200000001AA\r", "\a", {}},
    {"LengthNine", "O\r", "t61091122334455667788AA\r", "\a", {}},
    {"DataShorterThanLength", "O\r", "t6102AA\r", "\a", {}},
    {"DataLongerThanLength", "O\r", "t6101AABB\r", "\a", {}},
    {"DataNotHex", "O\r", "t6101AG\r", "\a", {}},
    {"RemoteFrameWithData", "O\r", "r6101AA\r", "\a", {}},
    {"IdentifierTooShort", "O\r", "t61\r", "\a", {}},
    {"TimeStampsOn", "", "Z1\r", "\r", {}},
    {"TimeStampsOff", "Z1\r", "Z0\r", "\r", {}},
    {"TimeStampsWhileOpen", "O\r", "Z1\r", "\a", {}},
    {"TimeStampsOtherValue", "", "Z2\r", "\a", {}},
    {"Version", "", "V\r", "V0101\r", {}},
    {"SerialNumber", "", "N\r", "NCAN1\r", {}},
    {"FlagsWhileOpen", "O\r", "F\r", "F00\r", {}},
    {"FlagsWhileClosed", "", "F\r", "\a", {}},
    {"UnknownCommand", "", "Q1\r", "\a", {}},
    {"AcceptanceMaskNotTaken", "", "m00000000\r", "\a", {}},
    {"BareCarriageReturn", "", "\r", "\r", {}},
    {"LineFeedBeforeCommand", "", "\nV\r", "V0101\r", {}},
    {"LineFeedInsideCommand", "", "V\n\r", "\a", {}},
    {"SeveralCommandsAtOnce",
     "",
     "S5\rO\rt1001FF\rC\r",
     "\r\rz\r\r",
     {frame_of(0x100, false, false, 1, {0xFF})}},
    {"OverlongLine", "O\r", "t610811223344556677889900AABBCCDDEEFF\rV\r", "\aV0101\r", {}},
};

INSTANTIATE_TEST_SUITE_P(Slcan, SlcanCommands, ::testing::ValuesIn(kCommands),
                         [](const auto &info) { return std::string(info.param.name); });

// Pins the exact wording of the refusals. Each input holds one command, so one BEL and one reason
// are due.
TEST(SlcanCodec, RefusedCommandsSayWhy) {
    struct Case {
        const char *before;
        const char *input;
        const char *why;
    };
    // The rates in the texts are worked out from the command: s031C has a quantum of 4 * 125 ns
    // and 16 quanta per bit, 8 us, so 125000 bit/s. R123456789 is refused for its length, because
    // 12345678 is a valid identifier and the 9 after it is the length digit. A control character
    // is shown escaped, and an overlong line is quoted up to its 32nd character.
    const Case cases[] = {
        {"", "S6\r", "'S6': 500000 bit/s refused: the bus runs at 250000 bit/s"},
        {"", "s031C\r", "'s031C': 125000 bit/s refused: the bus runs at 250000 bit/s"},
        {"", "S9\r", "'S9': not a bit rate of the table, S0 to S8"},
        {"O\r", "S5\r", "'S5': the channel is open; close it (C) first"},
        {"", "t6101AA\r", "'t6101AA': the channel is closed; open it (O) first"},
        {"L\r", "t6101AA\r",
         "'t6101AA': the channel is open listening only (L): it sends no frames"},
        {"O\r", "t8001AA\r",
         "'t8001AA': not an identifier: t, 3 hex digits of identifier up to 7FF, a length 0 to 8 "
         "and 2 hex digits per byte"},
        {"O\r", "R123456789\r",
         "'R123456789': not a length 0 to 8: R, 8 hex digits of identifier up to 1FFFFFFF and a "
         "length 0 to 8"},
        {"", "Q\x01\r", "'Q\\x01': no such command"},
        {"", "V0123456789012345678901234567890123456789\r",
         "'V0123456789012345678901234567890'...: a line longer than 32 characters"},
    };
    for (const Case &c : cases) {
        SlcanCodec codec(250'000, "CAN1");
        codec.receive(c.before);
        const SlcanCodec::Output out = codec.receive(c.input);
        EXPECT_EQ(out.reply, "\a") << c.input;
        ASSERT_EQ(out.refused.size(), 1u) << c.input;
        EXPECT_EQ(out.refused[0], c.why);
    }
}

// Reads may cut a command anywhere, so the codec has to keep the unfinished part between calls.
TEST(SlcanCodec, CommandSplitOverSeveralReadsIsCarriedOutAtItsCarriageReturn) {
    SlcanCodec codec(500'000, "CAN2");
    // Without its CR the O has no effect yet: no reply, and the channel stays closed.
    EXPECT_EQ(codec.receive("O").reply, "");
    EXPECT_FALSE(codec.open());
    // One read both ends the O and starts a frame command. Only the O is answered; t12 waits for
    // the rest.
    EXPECT_EQ(codec.receive("\rt12").reply, "\r");
    EXPECT_TRUE(codec.open());
    // Joined with the kept t12 this is t1232ABCD: identifier 123, length 2, bytes AB and CD.
    const SlcanCodec::Output rest = codec.receive("32ABCD\r");
    EXPECT_EQ(rest.reply, "z\r");
    ASSERT_EQ(rest.sends.size(), 1u);
    EXPECT_EQ(rest.sends[0], frame_of(0x123, false, false, 2, {0xAB, 0xCD}));
}

TEST(SlcanCodec, RatesOfTheTableAndOfTheTimingRegisters) {
    // The position in this list is the digit of the S command, so the order matters: entry 5 is
    // 250000 for S5.
    const std::uint32_t table[] = {10'000,  20'000,  50'000,  100'000,  125'000,
                                   250'000, 500'000, 800'000, 1'000'000};
    for (int n = 0; n <= 8; ++n) {
        EXPECT_EQ(SlcanCodec::table_bitrate(n), table[n]) << "S" << n;
        // Each is taken on a bus of its own rate and on no other of the table.
        for (int m = 0; m <= 8; ++m) {
            // A new codec for every pair of command and bus rate. Neighbouring rates of the table
            // are at least 20 % apart, so none can pass for another by being close.
            SlcanCodec codec(table[m], "TEST");
            const std::string command = "S" + std::to_string(n) + "\r";
            EXPECT_EQ(codec.receive(command).reply, n == m ? "\r" : "\a")
                << command << " on a bus of " << table[m];
        }
    }
    // Numbers on either side of the table give no rate at all, rather than the nearest entry.
    EXPECT_FALSE(SlcanCodec::table_bitrate(9));
    EXPECT_FALSE(SlcanCodec::table_bitrate(-1));

    struct Btr {
        std::uint8_t btr0, btr1;
        double rate;
    };
    // The low six bits of BTR0 are BRP, and a quantum is (BRP + 1) * 125 ns. In BTR1 the low four
    // bits are TSEG1 and the next three TSEG2, each stored less one, and a bit has one quantum
    // more than their sum. For 0x00, 0x2F that is 1 + 16 + 3 = 20 quanta, 2.5 us, so 400 kbit/s.
    // The top two bits of BTR0 (SJW) and the top bit of BTR1 (SAM) have no part in it.
    const Btr registers[] = {
        {0x00, 0x14, 1e6},    // BRP 0: 8 quanta of 125 ns
        {0x01, 0x1C, 250e3},  // BRP 1: 16 quanta of 250 ns
        {0xC1, 0x9C, 250e3},  // SJW and SAM do not change the rate
        {0x00, 0x1C, 500e3},  // BRP 0: 16 quanta of 125 ns
        {0x03, 0x1C, 125e3},  // BRP 3: 16 quanta of 500 ns
        {0x31, 0x1C, 10e3},   // BRP 49: 16 quanta of 6.25 us
        {0x00, 0x2F, 400e3},  // TSEG1 16, TSEG2 3: 20 quanta of 125 ns
    };
    for (const Btr &r : registers) {
        const auto rate = SlcanCodec::btr_bitrate(r.btr0, r.btr1);
        // The result may be empty, so it is checked before it is dereferenced on the next line.
        ASSERT_TRUE(rate) << int(r.btr0) << " " << int(r.btr1);
        EXPECT_DOUBLE_EQ(*rate, r.rate) << int(r.btr0) << " " << int(r.btr1);
    }
    // A phase segment 2 of one quantum is out of range.
    EXPECT_FALSE(SlcanCodec::btr_bitrate(0x01, 0x0C));
}

// Both codecs get the same registers and differ only in the rate of their bus, so the distance
// between the two rates alone decides.
TEST(SlcanCodec, TimingRegistersWithinOnePercentOfTheBusAreTaken) {
    // BRP 0, TSEG1 14, TSEG2 2 (BTR1 0x1D): 17 quanta, 470.6 kbit/s: 5.9 % off 500 kbit/s.
    SlcanCodec far(500'000, "TEST");
    // 17 quanta of 125 ns make a bit of 2.125 us, which is where the 470.6 kbit/s come from.
    EXPECT_EQ(far.receive("s001D\r").reply, "\a");
    // The same registers on a bus of 470 kbit/s: 0.13 % off.
    SlcanCodec near(470'000, "TEST");
    EXPECT_EQ(near.receive("s001D\r").reply, "\r");
}

struct LineCase {
    const char *name;
    CanFrame frame;
    bool timestamps;
    // Bus time when the frame was seen. It shows in the line only when time stamps are on.
    sim::Picos at;
    const char *line;
};

class SlcanFrameLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SlcanFrameLines, LineToTheHost) {
    const LineCase &c = GetParam();
    SlcanCodec codec(250'000, "CAN1");
    if (c.timestamps) {
        // Time stamps have to be chosen before the channel is opened, because Z1 is refused on an
        // open channel. Swapping this with the O below would break the cases that use them.
        ASSERT_EQ(codec.receive("Z1\r").reply, "\r");
    }
    ASSERT_EQ(codec.receive("O\r").reply, "\r");
    // The codec may give no line at all, and that fails this comparison as well.
    EXPECT_EQ(codec.frame_line(c.frame, c.at), std::string(c.line));
}

// Identifiers are padded with zeros to 3 or 8 digits, and hex digits are written in upper case.
// Length code 12 is written as 8, with eight bytes after it. A time stamp is four more hex digits
// between the data and the CR; it counts whole milliseconds, so the extra 999 us in
// TimeStampInMilliseconds are cut off, not rounded up. The largest value is 59999, 0xEA5F.
const LineCase kLines[] = {
    {"StandardData",
     frame_of(0x610, false, false, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), false, 0,
     "t61081122334455667788\r"},
    {"StandardNoData", frame_of(0x00A, false, false, 0), false, 0, "t00A0\r"},
    {"ExtendedData", frame_of(0x0ABCDEF1, true, false, 2, {0xFE, 0x01}), false, 0,
     "T0ABCDEF12FE01\r"},
    {"StandardRemote", frame_of(0x630, false, true, 3), false, 0, "r6303\r"},
    {"ExtendedRemote", frame_of(0x1, true, true, 0), false, 0, "R000000010\r"},
    {"LengthCodeAboveEight", frame_of(0x610, false, false, 12, {1, 2, 3, 4, 5, 6, 7, 8}), false, 0,
     "t61080102030405060708\r"},
    {"TimeStampAtReset", frame_of(0x123, false, false, 1, {0x5A}), true, 0, "t12315A0000\r"},
    // 1.5 s: 1500 ms = 0x05DC.
    {"TimeStampInMilliseconds", frame_of(0x123, false, false, 1, {0x5A}), true,
     sim::ms(1500) + sim::us(999), "t12315A05DC\r"},
    // 61.234 s: 1234 ms after the wrap at 60000 ms.
    {"TimeStampWrapsEveryMinute", frame_of(0x123, false, false, 0), true, sim::ms(61'234),
     "t123004D2\r"},
    {"TimeStampLargest", frame_of(0x123, false, false, 0), true, sim::ms(59'999), "t1230EA5F\r"},
};

INSTANTIATE_TEST_SUITE_P(Slcan, SlcanFrameLines, ::testing::ValuesIn(kLines),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SlcanCodec, NoLineWhileClosedNorForFdFrames) {
    SlcanCodec codec(250'000, "CAN1");
    // The same frame is offered closed, open and closed again, so only the state of the channel
    // can change the answer.
    const CanFrame classic = frame_of(0x610, false, false, 1, {0x42});
    EXPECT_FALSE(codec.frame_line(classic, 0));
    codec.receive("O\r");
    EXPECT_EQ(codec.frame_line(classic, 0), std::string("t610142\r"));
    CanFrame fd = classic;
    // Only the FD mark changes; identifier, length and data would still fit a classic line, so the
    // mark alone keeps the frame from the host.
    fd.fd = true;
    EXPECT_FALSE(codec.frame_line(fd, 0));
    codec.receive("C\r");
    EXPECT_FALSE(codec.frame_line(classic, 0));
}

TEST(SlcanCodec, FramesSentAreReadBackAsTheSameLines) {
    // What the host sends comes back the same when another adapter on the bus sees it.
    const char *lines[] = {"t61081122334455667788\r", "t0000\r", "T1FFFFFFF1AA\r", "r7FF8\r",
                           "R000000000\r"};
    SlcanCodec sender(250'000, "CAN1");
    SlcanCodec seer(250'000, "CAN2");
    // Both channels must be open: a closed sender would refuse the frame, and a closed seer would
    // give no line.
    sender.receive("O\r");
    seer.receive("O\r");
    for (const char *line : lines) {
        const SlcanCodec::Output out = sender.receive(line);
        ASSERT_EQ(out.sends.size(), 1u) << line;
        // This holds because time stamps were never turned on and the lines above use upper-case
        // hex. A lower-case line would be accepted but come back in upper case.
        EXPECT_EQ(seer.frame_line(out.sends[0], 0), std::string(line));
    }
}

TEST(SlcanCodec, OnlyWholeRepliesAreKeptOfWhatWasSentToTheHost) {
    // Frame lines (t, T, r, R) go together with their CR, while bare CR, BEL, z, Z and the V, N
    // and F answers stay. In the second case the CR that ends the t line is dropped, the lone CR
    // after it is kept, the T line goes and the BEL stays.
    const struct {
        const char *sent, *kept;
    } cases[] = {
        {"\r\a\rz\rZ\r", "\r\a\rz\rZ\r"},
        {"t61081122334455667788\r\rT1ABCDEF02BEEF\r\a", "\r\a"},
        {"V0101\rNCAN1\rF08\r", "V0101\rNCAN1\rF08\r"},
        // The rest of a line the host read in part, and a line not yet ended.
        {"05060708\r\rt1231A", "\r"},
        {"r6300\rR123456780\rt61012A3F\r", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(SlcanCodec::replies_only(c.sent), c.kept);
    }
}

TEST(SlcanCodec, FlagsAreReportedOnceAndResetClosesTheChannel) {
    SlcanCodec codec(250'000, "CAN1");
    // Z1 comes first, as it would be refused after O. The reset below then has both a time stamp
    // setting and an open channel to undo.
    codec.receive("Z1\rO\r");
    codec.raise(SlcanCodec::kDataOverrun);
    codec.raise(SlcanCodec::kArbitrationLost);
    // The flags add up in one byte: data overrun 08 and arbitration lost 40 give 48. Reading them
    // clears them, so the second F answers 00.
    EXPECT_EQ(codec.receive("F\r").reply, "F48\r");
    EXPECT_EQ(codec.receive("F\r").reply, "F00\r");
    codec.receive("t12");  // a partial command
    // Raised again after the read above, so that the reset has a flag to clear.
    codec.raise(SlcanCodec::kBusError);
    codec.reset();
    EXPECT_FALSE(codec.open());
    EXPECT_FALSE(codec.timestamps());
    EXPECT_EQ(codec.flags(), 0);
    // The partial command is gone: "31AA" alone is no command.
    EXPECT_EQ(codec.receive("31AA\r").reply, "\a");
    codec.receive("O\r");
    // The line shows the reset from the host's side: with time stamps still on, 5 ms would make it
    // t00100005.
    EXPECT_EQ(codec.frame_line(frame_of(0x1, false, false, 0), sim::ms(5)), std::string("t0010\r"));
}

}  // namespace
