// board-sim's command line on arbitrary words: the input split at NUL bytes into arguments,
// parsed and checked as board-sim does before a run. A refused command line ends in
// CLI::ParseError; anything else that escapes, a crash or a sanitizer report is a finding, and
// so is a command line taken with a duration beyond the longest run or a capture window that
// does not fit the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options_parser.h"

namespace {

[[noreturn]] void finding(const char *what, std::size_t size) {
    std::fprintf(stderr, "%s (input of %zu bytes)\n", what, size);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string> words{"board-sim"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (!word.empty()) words.push_back(word);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    CLI::App app{"fuzz"};
    cli::Settings settings;
    cli::register_options(app, settings);
    try {
        app.parse(static_cast<int>(words.size()), argv.data());
        cli::finish_options(settings);
    } catch (const CLI::ParseError &) {
        return 0;  // refused, with the parser's message
    }
    if (settings.duration > sim::kLongestRun) finding("a duration beyond the longest run", size);
    if (settings.until_idle && *settings.until_idle > sim::kLongestRun)
        finding("an idle time beyond the longest run", size);
    if (settings.board.vcd_from >= settings.limit())
        finding("waveforms that start after the run", size);
    if (settings.board.vcd_until && *settings.board.vcd_until <= settings.board.vcd_from)
        finding("waveforms that end before they start", size);
    if (settings.board.can1_start) {
        const sim::LogTime limit =
            static_cast<sim::LogTime>(sim::kLogSecondsLimit) * sim::kPicosPerS;
        if (*settings.board.can1_start > limit || *settings.board.can1_start < -limit)
            finding("a bus 1 start beyond the range of log times", size);
    }
    return 0;
}
