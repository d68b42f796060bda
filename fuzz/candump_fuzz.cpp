// The bus log readers on arbitrary bytes: each line alone (as a candump line and as a line of
// a Vector ASCII log), then the whole input as a log file of each format. A malformed line is
// refused with CandumpError; anything else that escapes, a crash or a sanitizer report is a
// finding. A frame that parses is printed in compact notation and read back: it must come back
// the same frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scratch_file.h"
#include "can/asc_reader.h"
#include "can/candump.h"

namespace {

void check_round_trip(const sim::CanFrame &frame, std::string_view from) {
    const std::string text = sim::candump_frame_text(frame);
    std::string error;
    const auto again = sim::parse_candump_frame(text, error);
    if (!again || !(*again == frame)) {
        std::fprintf(stderr, "frame \"%.*s\" printed as \"%s\" does not read back (%s)\n",
                     static_cast<int>(from.size()), from.data(), text.c_str(), error.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);

    std::size_t number = 0;
    sim::AscReader asc("fuzz.asc");
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        ++number;
        std::string error;
        if (const auto frame = sim::parse_candump_frame(line, error))
            check_round_trip(*frame, line);
        try {
            if (const auto entry = sim::parse_candump_line(line, "fuzz.log", number))
                check_round_trip(entry->frame, line);
        } catch (const sim::CandumpError &) {
        }
        try {
            if (const auto record = sim::parse_candump_record(line, "fuzz.log", number))
                if (!record->error_frame) check_round_trip(record->frame, line);
        } catch (const sim::CandumpError &) {
        }
        try {
            if (const auto record = asc.parse(line, number))
                if (!record->error_frame) check_round_trip(record->frame, line);
        } catch (const sim::CandumpError &) {
        }
        start = end + 1;
    }

    static fuzz::ScratchFile file("candump_fuzz");
    const std::string &path = file.hold(data, size);
    try {
        sim::read_candump_file(path);
    } catch (const sim::CandumpError &) {
    }
    try {
        sim::read_asc_log(path);
    } catch (const sim::CandumpError &) {
    }
    return 0;
}
