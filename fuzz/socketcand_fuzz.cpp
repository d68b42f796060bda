// The socketcand server's message handling on arbitrary bytes from a client: each input is
// one client's connection on 127.0.0.1, sent in pieces whose size the first byte sets, then
// closed. A crash or a sanitizer report is a finding, and so is a frame put on a bus that no
// valid message could have asked for, a reply that is not one whole message of the protocol
// (an error quoting a bracket unescaped breaks the framing), or a frame line of the same.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "live/socketcand_server.h"

namespace {

std::string_view input_of_run;

[[noreturn]] void finding(const std::string &what) {
    std::fprintf(stderr, "%s (input of %zu bytes)\n", what.c_str(), input_of_run.size());
    std::abort();
}

class CheckingBus : public sim::live::BusLink {
  public:
    sim::Picos now() const override { return sim::ms(1500); }
    std::uint32_t bitrate(int bus) const override { return bus == 1 ? 250'000 : 500'000; }
    NodeId open_node(int bus, const std::string &) override {
        if (bus != 1 && bus != 2) finding("a node opened on bus " + std::to_string(bus));
        return 0;
    }
    const std::string &node_name(NodeId) const override { return name_; }
    bool send(NodeId, const sim::CanFrame &f) override {
        if (f.fd || f.dlc > 8) finding("a frame sent that is not a classic one");
        if (f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) finding("an identifier out of range");
        if (!f.extended && f.id > 0x7FF) finding("a standard identifier above 7FF");
        return true;
    }
    std::size_t queued(NodeId) const override { return 0; }

  private:
    std::string name_ = "can1 socketcand fuzz";
};

// Every reply is a run of whole messages "< ... >" with no bracket inside one.
void check_replies(const std::string &replies) {
    bool inside = false;
    for (const char c : replies) {
        if (c == '<') {
            if (inside) finding("a reply with '<' inside a message: " + replies.substr(0, 200));
            inside = true;
        } else if (c == '>') {
            if (!inside) finding("a reply with '>' outside a message");
            inside = false;
        } else if (!inside) {
            finding("a reply with bytes between messages");
        }
    }
    if (inside) finding("a reply that ends inside a message");
}

struct Server {
    std::ostringstream log;
    sim::live::SocketcandServer server{sim::live::parse_tcp_address("127.0.0.1:0"), log};
    CheckingBus bus;

    // Hands the server what is ready until nothing is.
    void pump() {
        for (int round = 0; round < 64; ++round) {
            std::vector<pollfd> fds;
            server.want(fds);
            if (::poll(fds.data(), fds.size(), 0) <= 0) return;
            for (const pollfd &fd : fds)
                if (fd.revents != 0) server.ready(fd, bus);
        }
    }
};

void take_replies(int client, std::string &replies) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return;
        replies.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static Server *s = new Server;  // one listener for the whole run
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    input_of_run = input;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s->server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A machine busy with other work can be short of ports or of room in the listen queue for
    // a moment: the connection is tried again, and an input that still cannot be sent is
    // passed over (the server's parsing, not the machine's sockets, is what is tested).
    int client = -1;
    for (int attempt = 0; attempt < 100 && client < 0; ++attempt) {
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            ::close(client);
            client = -1;
            s->pump();
            ::usleep(1000);
        }
    }
    if (client < 0) {
        std::fprintf(stderr, "socketcand fuzz: no connection to the server (%s); input skipped\n",
                     std::strerror(errno));
        return 0;
    }
    s->pump();
    std::string replies;
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const std::string_view part = input.substr(at, piece);
        if (::send(client, part.data(), part.size(), MSG_NOSIGNAL) < 0) break;  // closed by it
        s->pump();
        take_replies(client, replies);
    }
    // A frame on both buses, for a client that opened a channel in raw mode.
    sim::CanFrame frame;
    frame.id = size > 1 ? (data[1] | data[size - 1] << 8) & 0x7FF : 0x610;
    frame.extended = size > 2 && (data[2] & 1);
    frame.dlc = size > 3 ? data[3] % 9 : 8;
    for (int bus : {1, 2}) s->server.frame_seen(bus, frame, sim::ms(1600), "can1 player");
    s->pump();
    take_replies(client, replies);
    ::close(client);
    s->pump();
    check_replies(replies);
    if (s->server.clients() != 0) finding("a client left behind after it closed");
    s->log.str("");
    return 0;
}
