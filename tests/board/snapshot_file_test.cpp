// Snapshot files: what a board writes, another board takes; a file that is not what it
// should be is refused with a message that says why, and the board is left as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "sim/api.h"
#include "support/board_fixture.h"
#include "support/temp_folder.h"

namespace {

std::vector<std::uint8_t> bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(SnapshotFile, WrittenAndReadBackTheBoardGoesOnAtItsTime) {
    support::TempFolder folder;
    sim::Board board(support::firmware_options());
    ASSERT_TRUE(board.run_until(sim::ms(1300)).ok());
    const std::string path = folder.file("booted.snap");
    board.snapshot().write(path);
    EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
    sim::Board restored(sim::Snapshot::read(path), support::firmware_options());
    EXPECT_EQ(restored.now(), sim::ms(1300));
    EXPECT_EQ(restored.read_u32("uwTick"), board.read_u32("uwTick"));
    ASSERT_TRUE(restored.run_until(sim::ms(1500)).ok());
    ASSERT_TRUE(board.run_until(sim::ms(1500)).ok());
    EXPECT_EQ(restored.read_u32("uwTick"), board.read_u32("uwTick"));
    EXPECT_EQ(restored.counters().instructions, board.counters().instructions);
}

TEST(SnapshotFile, ABadFileIsRefusedSayingWhy) {
    support::TempFolder folder;
    sim::Board board(support::firmware_options());
    ASSERT_TRUE(board.run_until(sim::ms(1100)).ok());
    const std::string good = folder.file("good.snap");
    board.snapshot().write(good);
    const std::vector<std::uint8_t> bytes = bytes_of(good);
    struct Bad {
        const char *name;
        std::function<void(std::vector<std::uint8_t> &)> spoil;
        const char *message;
    };
    const Bad cases[] = {
        {"not a snapshot", [](auto &b) { b[0] = 'X'; }, "not a board snapshot"},
        {"cut short in the header", [](auto &b) { b.resize(40); }, "cut short"},
        {"cut short in the state", [](auto &b) { b.erase(b.end() - 100, b.end()); }, "cut short"},
        {"a byte of the state changed", [](auto &b) { b[b.size() / 2] ^= 0x10; },
         "does not match its SHA-256"},
        {"a later format", [](auto &b) { b[8] = 3; }, "snapshot format 3, newer than"},
        {"an earlier format", [](auto &b) { b[8] = 1; }, "snapshot format 1, older than"},
        {"of another image", [](auto &b) { b[12] ^= 1; }, "a snapshot of another image"},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> spoilt = bytes;
        c.spoil(spoilt);
        const std::string path = folder.file("bad.snap");
        write_bytes(path, spoilt);
        try {
            sim::Board restored(sim::Snapshot::read(path), support::firmware_options());
            ADD_FAILURE() << "taken";
        } catch (const sim::SnapshotError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

TEST(SnapshotFile, RestoredInPlaceTheBoardGoesBackInTime) {
    sim::Board board(support::firmware_options());
    ASSERT_TRUE(board.run_until(sim::ms(1200)).ok());
    const sim::Snapshot at_1200 = board.snapshot();
    const std::uint32_t tick = board.read_u32("uwTick");
    ASSERT_TRUE(board.run_until(sim::ms(1700)).ok());
    ASSERT_NE(board.read_u32("uwTick"), tick);
    board.restore(at_1200);
    EXPECT_EQ(board.now(), sim::ms(1200));
    EXPECT_EQ(board.read_u32("uwTick"), tick);
    // A snapshot of a board with other faults is not one of this board.
    sim::BoardOptions other = support::firmware_options();
    other.faults["bridge-absent"] = "";
    sim::Board faulty(other);
    ASSERT_TRUE(faulty.run_until(sim::ms(10)).ok());
    EXPECT_THROW(board.restore(faulty.snapshot()), sim::SnapshotError);
    EXPECT_EQ(board.now(), sim::ms(1200));
}

namespace {

// A bus 1 log of `frames` frames that the board forwards to bus 2, one every 2 ms from 1.05 s,
// with a comment now and then.
std::string routed_log(std::size_t frames) {
    std::string log = "# routed frames\n";
    for (std::size_t i = 0; i < frames; ++i) {
        char line[64];
        const std::size_t us = 1'050'000 + i * 2'000;
        std::snprintf(line, sizeof line, "(%zu.%06zu) can1 610#%02zX%02zX\n%s", us / 1'000'000,
                      us % 1'000'000, i & 0xFF, i >> 8 & 0xFF, i % 25 == 0 ? "# a comment\n" : "");
        log += line;
    }
    return log;
}

// The lines of the candump log at `path` stamped at or after `from_s` seconds.
std::string lines_at_or_after(const std::string &path, double from_s) {
    std::ifstream in(path);
    std::string out, line;
    while (std::getline(in, line))
        if (line.size() > 1 && line[0] == '(' && std::stod(line.substr(1)) >= from_s)
            out += line + "\n";
    return out;
}

// The frames on either bus at or after `from`, as the trace tells them.
std::string frames_from(const sim::Board &board, sim::Picos from) {
    std::string out;
    for (const sim::TraceEvent &e : board.events())
        if (e.kind == sim::TraceKind::CanFrame && e.at >= from)
            out += std::to_string(e.at) + " " + e.source + " " + e.text + "\n";
    return out;
}

}  // namespace

// The bus 1 log is read as it plays, and a snapshot holds where it is read to, not the rest of
// it: a board made from the snapshot file opens the log again there and plays the rest of it as
// the run that took the snapshot went on to, and a board put back in place reads it again from
// there. A log that changed before that place, or is gone, is refused naming it; one given in
// its place needs none of it.
TEST(SnapshotFile, ABoardRestoredMidLogPlaysTheRestOfTheLogAsTheUninterruptedRun) {
    support::TempFolder folder;
    const std::string log = folder.write("bus1.log", routed_log(900));  // to 2.85 s
    const auto options = [&](const std::string &bus2) {
        sim::BoardOptions o = support::firmware_options();
        o.can1_input = log;
        o.can2_log = folder.file(bus2);
        return o;
    };
    const sim::Picos at = sim::ms(1777), end = sim::ms(3000);
    std::string expected_frames;  // on both buses, from the snapshot's time
    {
        sim::Board reference(options("reference.log"));
        ASSERT_TRUE(reference.run_until(end).ok());
        reference.finish();
        expected_frames = frames_from(reference, at);
    }
    // The gateway forwards the latest frame a few times a second.
    const std::string expected = lines_at_or_after(folder.file("reference.log"), 1.777);
    ASSERT_GE(std::count(expected.begin(), expected.end(), '\n'), 4);
    ASSERT_GE(std::count(expected_frames.begin(), expected_frames.end(), '\n'), 536);

    const std::string snap = folder.file("mid.snap");
    sim::Snapshot in_memory;
    {
        sim::Board first(options("first.log"));
        ASSERT_TRUE(first.run_until(at).ok());
        // Held of the log: the frame under way or next, not the 536 frames still to come.
        EXPECT_LE(first.impl().can().player()->held(), 2u);
        in_memory = first.snapshot();
        in_memory.write(snap);
        // Put back in place after going on, the board reads the log again from there.
        ASSERT_TRUE(first.run_until(sim::ms(2500)).ok());
        first.restore(in_memory);
        EXPECT_EQ(first.now(), at);
        ASSERT_TRUE(first.run_until(end).ok());
        EXPECT_EQ(frames_from(first, at), expected_frames);
    }
    // A new board from the snapshot file; given the same log, it plays the log's frames after
    // the snapshot's time, which is the same.
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "the log given again" : "the snapshot's log");
        const std::string bus2 = given ? "given.log" : "restored.log";
        sim::BoardOptions o = options(bus2);
        o.keep_events = true;
        if (!given) o.can1_input.clear();
        sim::Board restored(sim::Snapshot::read(snap), o);
        ASSERT_TRUE(restored.run_until(end).ok());
        restored.finish();
        EXPECT_FALSE(restored.input_error());
        EXPECT_EQ(frames_from(restored, at), expected_frames);
        EXPECT_EQ(lines_at_or_after(folder.file(bus2), 1.777), expected);
    }

    // An output onto the saved log would destroy what the new board reads: refused first.
    {
        sim::BoardOptions o = support::firmware_options();
        o.can2_log = log;
        EXPECT_THROW({ sim::Board onto(sim::Snapshot::read(snap), o); }, std::invalid_argument);
        std::ifstream in(log);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), routed_log(900));
    }
    // A byte changed shortly before the place the snapshot reads on from, or the log gone:
    // refused.
    std::string changed = routed_log(900);
    changed[changed.find("(1.700000) can1 610#") + 20] ^= 1;
    for (const std::string &content : {changed, std::string()}) {
        if (content.empty()) {
            std::filesystem::remove(log);
        } else {
            folder.write("bus1.log", content);
        }
        sim::BoardOptions o = support::firmware_options();
        try {
            sim::Board restored(sim::Snapshot::read(snap), o);
            ADD_FAILURE() << "taken";
        } catch (const sim::SnapshotError &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(snap), std::string::npos) << what;
            EXPECT_NE(what.find("bus1.log"), std::string::npos) << what;
            EXPECT_NE(
                what.find(content.empty() ? "cannot open" : "is not the bus 1 log the snapshot"),
                std::string::npos)
                << what;
        }
    }
    // Another log in its place needs none of the saved one.
    const std::string other = folder.write("other.log", routed_log(900));
    sim::BoardOptions o = support::firmware_options();
    o.can1_input = other;
    o.can2_log = folder.file("other_bus2.log");
    sim::Board replaced(sim::Snapshot::read(snap), o);
    ASSERT_TRUE(replaced.run_until(end).ok());
    replaced.finish();
    EXPECT_EQ(frames_from(replaced, at), expected_frames);
    EXPECT_EQ(lines_at_or_after(folder.file("other_bus2.log"), 1.777), expected);
}

// A bus 1 log read from a FIFO cannot be read again from a place: the board has no snapshot,
// and says why.
TEST(SnapshotFile, ABoardReadingItsBus1LogFromAFifoHasNoSnapshot) {
    support::TempFolder folder;
    const std::string fifo = folder.file("bus1.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo) << routed_log(50); });
    sim::BoardOptions o = support::firmware_options();
    o.can1_input = fifo;
    {
        sim::Board board(o);
        writer.join();
        ASSERT_TRUE(board.run_until(sim::ms(1100)).ok());
        ASSERT_TRUE(board.snapshot_refusal());
        try {
            board.snapshot();
            ADD_FAILURE() << "taken";
        } catch (const sim::SnapshotError &e) {
            EXPECT_NE(
                std::string(e.what()).find("bus1.fifo is not a regular file (a FIFO or a pipe)"),
                std::string::npos)
                << e.what();
        }
        ASSERT_TRUE(board.run_until(sim::ms(1300)).ok());
    }
}
