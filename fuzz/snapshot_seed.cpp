// Writes the seed of the snapshot fuzz target: the board running the seed image, 10 ms after
// reset, as a snapshot file at the path given.
#include <cstdio>
#include <exception>

#include "sim/board.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: snapshot_seed FILE\n");
        return 2;
    }
    try {
        sim::BoardOptions options;
        options.firmware = SNAPSHOT_IMAGE;
        sim::Board board(options);
        const sim::RunResult r = board.run_until(sim::ms(10));
        if (!r.ok()) throw std::runtime_error(r.message);
        board.snapshot().write(argv[1]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "snapshot_seed: %s\n", e.what());
        return 1;
    }
    return 0;
}
