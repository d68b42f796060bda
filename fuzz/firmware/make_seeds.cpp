// The firmware fuzzer's seed inputs from bus logs: `firmware_fuzz_seeds OUTDIR LOG...` writes,
// for each candump log, its frames as inputs of the fuzzer (fuzz_input.h) without faults, the
// gaps as the log has them from the board's start on (a frame before it: at once), in pieces of
// at most kMostFrames frames, named after the log (demo.0, demo.1, ...).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "can/candump.h"
#include "fuzz_input.h"
#include "gateway_runner.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTDIR LOG...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    try {
        std::filesystem::create_directories(out);
        for (int i = 2; i < argc; ++i) {
            const std::vector<sim::CandumpEntry> entries = sim::read_candump_file(argv[i]);
            std::vector<fuzz::FuzzInput> pieces;
            sim::Picos before = fuzz::kStart + sim::kPicosPerUs;
            for (const sim::CandumpEntry &e : entries) {
                if (pieces.empty() || pieces.back().frames.size() == fuzz::kMostFrames)
                    pieces.emplace_back();
                pieces.back().frames.push_back({e.at > before ? e.at - before : 0, e.frame});
                if (e.at > before) before = e.at;
            }
            const std::string stem = std::filesystem::path(argv[i]).stem().string();
            for (std::size_t k = 0; k < pieces.size(); ++k) {
                const std::vector<std::uint8_t> bytes = fuzz::encode_input(pieces[k]);
                const std::filesystem::path file = out / (stem + "." + std::to_string(k));
                std::ofstream f(file, std::ios::binary);
                f.write(reinterpret_cast<const char *>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
                if (!f) throw std::runtime_error(file.string() + ": cannot be written");
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "firmware_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
