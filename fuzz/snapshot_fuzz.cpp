// Snapshot files on arbitrary bytes. The file reader refuses what is not a snapshot, is cut
// short, damaged or of a later format with SnapshotError. Then the same bytes after the header
// are taken as the state of a snapshot of the board's own image, with a header made for them,
// so that the state reader sees them: it refuses them with SnapshotError and leaves the board
// as it was, or the board takes them. Any other exception, a crash or a sanitizer report is a
// finding.
#include <cstdint>
#include <vector>

#include "sim/board.h"
#include "sim/snapshot.h"

namespace {

// The board the states are put into: the seed image, as a snapshot of it left it.
sim::Board &board() {
    static sim::Board b = [] {
        sim::BoardOptions options;
        options.firmware = SNAPSHOT_IMAGE;
        options.keep_events = false;
        return sim::Board(options);
    }();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    try {
        (void)sim::Snapshot::from_bytes(bytes, "input");
    } catch (const sim::SnapshotError &) {
    }
    if (size < sim::SnapshotHeader::kSize) return 0;
    static const sim::Sha256 image = board().snapshot().header().image;
    std::vector<std::uint8_t> state(data + sim::SnapshotHeader::kSize, data + size);
    try {
        board().restore(sim::Snapshot::make(image, 0, std::move(state)));
        // A state the board took runs on from there.
        (void)board().run_for(sim::us(100));
    } catch (const sim::SnapshotError &) {
    }
    return 0;
}
