// The slcan adapter's command decoding on arbitrary bytes from a host, fed in pieces of
// varying size to an adapter on a 250 kbit/s bus and one on a 500 kbit/s bus. A crash or a
// sanitizer report is a finding, and so is a frame to send that no valid command could have
// asked for, a reply byte outside the protocol, or a frame line the host could not read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "live/slcan_codec.h"

namespace {

[[noreturn]] void finding(const char *what, std::string_view input) {
    std::fprintf(stderr, "%s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

void check(const sim::SlcanCodec::Output &out, std::string_view input) {
    for (const sim::CanFrame &f : out.sends) {
        if (f.fd) finding("an FD frame to send", input);
        if (f.dlc > 8) finding("a frame to send with a DLC above 8", input);
        if (f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu))
            finding("a frame to send with an identifier out of range", input);
    }
    for (const char c : out.reply) {
        const bool protocol = c == sim::SlcanCodec::kOk || c == sim::SlcanCodec::kError ||
                              (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                              (c >= 'a' && c <= 'z');
        if (!protocol) finding("a reply byte outside the protocol", input);
    }
}

// Every frame the adapter shows the host is one line of the protocol that ends in CR.
void check_frame_lines(const sim::SlcanCodec &codec, const sim::SlcanCodec::Output &out,
                       std::string_view input) {
    for (const sim::CanFrame &f : out.sends) {
        const auto line = codec.frame_line(f, sim::Picos{1'234'567'890'123});
        if (!codec.open()) {
            if (line) finding("a frame line while the channel is closed", input);
            continue;
        }
        if (!line || line->empty() || line->back() != '\r')
            finding("a frame line that does not end in CR", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    for (const std::uint32_t rate : {250'000u, 500'000u}) {
        sim::SlcanCodec codec(rate, "CAN1");
        // The first byte sets the size of the pieces, as a serial line delivers them.
        const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 17;
        for (std::size_t at = 0; at < input.size(); at += piece) {
            const sim::SlcanCodec::Output out = codec.receive(input.substr(at, piece));
            check(out, input);
            check_frame_lines(codec, out, input);
        }
    }
    return 0;
}
