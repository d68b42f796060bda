// Snapshot files: what a board writes, another board takes; a file that is not what it
// should be is refused with a message that says why, and the board is left as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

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
        {"a later format", [](auto &b) { b[8] = 2; }, "snapshot format 2, newer than"},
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
