// The Vector ASCII log written of a bus, and read back by the emulator's own reader.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "can/can_test_node.h"
#include "chip/stm32g473.h"
#include "can/asc_writer.h"
#include "can/can_log_writer.h"
#include "can/can_log.h"
#include "support/model_machine.h"
#include "support/temp_folder.h"

namespace {

using cantest::frame;
using cantest::ScriptNode;
using sim::CanFrame;

const sim::chip::Instance &kFdcan1 = sim::chip::instance("fdcan1");
// The pins get the alternate function number of fdcan1's rx signal. Objects of one file are
// initialised in the order they stand, so this line must stay below kFdcan1, which it reads.
const sim::PinConfig kCanPins = modeltest::alternate_push_pull(kFdcan1.signal("rx").af);

// Gives the whole file as one string. A file that cannot be opened gives an empty string too, just
// like an empty file.
std::string read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AscWriter, EventLinesInTheVectorLayout) {
    CanFrame ext = frame(0x12345678, {1, 2});
    ext.extended = true;
    CanFrame rtr = frame(0x630, {});
    rtr.remote = true;
    rtr.dlc = 3;
    CanFrame long_dlc = frame(0x611, {1, 2, 3, 4, 5, 6, 7, 8});
    // A classic frame may have a DLC above 8 and still carry eight bytes: the line must show the
    // DLC as the hex digit C, followed by eight data bytes and not twelve.
    long_dlc.dlc = 12;
    CanFrame fd;
    fd.id = 0x620;
    fd.fd = true;
    fd.brs = true;
    // In CAN FD, DLC 9 stands for 12 bytes. The expected line holds both numbers, "9 12", and then
    // the bytes 00 to 0B that the loop below fills in.
    fd.dlc = 9;
    for (int i = 0; i < 12; ++i) fd.data[i] = static_cast<std::uint8_t>(i);
    // The first time is 1.500666 s and 999 ps; six decimals end at the microsecond, so the
    // picoseconds leave no trace in the line.
    const struct {
        sim::Picos at;
        CanFrame frame;
        const char *line;
    } cases[] = {
        {sim::ms(1500) + sim::us(666) + 999, frame(0x610, {0x11, 0xAB}),
         "   1.500666 2  610             Rx   d 2 11 AB"},
        {sim::seconds(12), ext, "  12.000000 2  12345678x       Rx   d 2 01 02"},
        {sim::ms(1), rtr, "   0.001000 2  630             Rx   r 3"},
        {sim::ms(1), frame(0x7FF, {}), "   0.001000 2  7FF             Rx   d 0"},
        {sim::ms(2), long_dlc, "   0.002000 2  611             Rx   d C 01 02 03 04 05 06 07 08"},
        {sim::ms(3), fd,
         "   0.003000 CANFD   2 Rx        620                                   1 0 9 12 00 01 "
         "02 03 04 05 06 07 08 09 0A 0B        0    0     3000        0        0        0        "
         "0        0"},
    };
    for (const auto &c : cases) EXPECT_EQ(sim::asc_line(c.at, 2, c.frame), c.line);
}

TEST(AscWriter, WritesEveryValidFrameAndReadsBackTheSame) {
    const support::TempFolder folder("asc_writer");
    const std::string path = folder.file("bus2.asc");
    modeltest::TestMachine m{kCanPins};
    sim::CanBus bus(m, "can2", 500'000);
    auto writer = sim::make_can_log_writer(bus.trace(), bus.name(), path, "can2");
    ScriptNode sender(bus, "sender");
    ScriptNode listener(bus, "listener");
    CanFrame ext = frame(0x1ABCDEF, {9, 8, 7});
    ext.extended = true;
    CanFrame rtr = frame(0x12, {});
    rtr.remote = true;
    rtr.dlc = 8;
    const std::vector<CanFrame> sent = {frame(0x610, {0xAA, 0xBB}), ext, rtr};
    m.run_until(sim::ms(1));
    for (const CanFrame &f : sent) {
        sender.send(f);
        // At 500 kbit/s a bit takes 2 us, so a short frame of a hundred bits or so is over after
        // about 0.2 ms. A millisecond per frame keeps them apart and in the order of `sent`.
        m.run_until(m.now() + sim::ms(1));
    }
    // The listener is the sender's only partner, so without its acknowledgement the frame never
    // becomes valid. Both the listener's count and the writer's must stay at 3.
    listener.set_acks(false);
    sender.send(frame(0x611, {}));  // not acknowledged: not in the log
    m.run_until(m.now() + sim::ms(1));
    ASSERT_EQ(listener.got.size(), 3u);
    EXPECT_EQ(writer->lines(), 3u);
    // The order matters: finish comes first, then close, which must return no error, and the file
    // is read only after that. The 17 characters checked at the end are "End TriggerBlock" and its
    // newline.
    writer->finish();
    EXPECT_FALSE(writer->file().close().has_value());

    const std::string text = read(path);
    EXPECT_EQ(text.rfind("date Thu Jan 1 12:00:00.000 am 1970\nbase hex  timestamps absolute\n", 0),
              0u);
    EXPECT_NE(text.find("   0.000000 Start of measurement\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 17), "End TriggerBlock\n");
    const sim::CanLog log = sim::read_can_log(path);
    ASSERT_EQ(log.entries.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(log.entries[i].frame, sent[i]);
        // The log keeps microseconds while the listener has picoseconds, so both are cut to whole
        // microseconds. The comparison also fixes which instant is logged: the end of the frame,
        // not its start.
        EXPECT_EQ(log.entries[i].at / sim::kPicosPerUs, listener.got[i].end / sim::kPicosPerUs);
        EXPECT_EQ(log.entries[i].interface, "3") << "bus can2 as python-can numbers it";
    }
}

TEST(AscWriter, ALogNamedOtherwiseIsACandumpLog) {
    const support::TempFolder folder("asc_writer");
    modeltest::TestMachine m{kCanPins};
    sim::CanBus bus(m, "can2", 500'000);
    // No frame is sent here, so emptiness tells the formats apart: a candump log has no header and
    // stays empty, while an ASC log has text even without frames. "bus2.ASC" shows that the case
    // of the ending does not matter.
    for (const char *name : {"bus2.log", "bus2.ASC"}) {
        auto writer = sim::make_can_log_writer(bus.trace(), bus.name(), folder.file(name), "can2");
        writer->finish();
        writer->file().close();
        const std::string text = read(folder.file(name));
        EXPECT_EQ(text.empty(), !sim::is_asc_log(name)) << name;
    }
}

}  // namespace
