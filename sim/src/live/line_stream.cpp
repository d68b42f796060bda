#include "live/line_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "can/candump.h"
#include "sim/quote.h"

namespace sim::live {

LineStream::LineStream(int fd, std::string what, int bus)
    : fd_(fd), what_(std::move(what)), bus_(bus) {}

void LineStream::want(std::vector<pollfd> &fds) {
    if (!ended_ && !held_) fds.push_back(pollfd{fd_, POLLIN, 0});
}

void LineStream::ready(const pollfd &fd, BusLink &link) {
    if (fd.fd != fd_ || ended_ || held_) return;
    // Poll said there is something: one read does not block, and gives 0 at the end.
    char buffer[4096];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) return;
        throw std::runtime_error("reading failed: " + std::string(std::strerror(errno)));
    }
    if (got == 0) {
        ended_ = true;
        // A last line without its newline is a line all the same.
        if (long_start_ || (!backlog_.empty() && backlog_.back() != '\n')) backlog_.push_back('\n');
    } else {
        backlog_.append(buffer, static_cast<std::size_t>(got));
    }
    drain(link);
}

void LineStream::slice_done(BusLink &link) {
    if (!held_) return;
    held_ = false;
    drain(link);
}

void LineStream::drain(BusLink &link) {
    if (long_start_) {
        const std::size_t newline = backlog_.find('\n');
        long_length_ += std::min(newline, backlog_.size());
        if (newline == std::string::npos) {
            backlog_.clear();
            return;
        }
        throw CandumpError(what_, line_ + 1, long_line_message(*long_start_, long_length_));
    }
    std::size_t start = 0;
    while (start < backlog_.size()) {
        const std::size_t newline = backlog_.find('\n', start);
        if (newline == std::string::npos) break;
        if (node_ && link.queued(*node_) >= BusLink::kMaxQueued) {
            held_ = true;  // taken up again after a slice (slice_done)
            break;
        }
        take(std::string_view(backlog_).substr(start, newline - start), link);
        start = newline + 1;
    }
    backlog_.erase(0, start);
    if (!held_ && backlog_.size() > kCandumpLineLimit) {
        long_start_ = backlog_.substr(0, kShownBytes);
        long_length_ = 0;
        drain(link);
    }
}

void LineStream::take(std::string_view line, BusLink &link) {
    ++line_;
    if (line.size() > kCandumpLineLimit)
        throw CandumpError(what_, line_, long_line_message(line, line.size()));
    // The frame goes on the bus when it arrives, whatever its stamp says: a stamp of plain
    // seconds is not looked at, so that the wall-clock stamps of `candump -L` (seconds since
    // 1970) pass; anything else is the parser's to judge.
    std::string text(line);
    const std::size_t start = text.find_first_not_of(" \t");
    if (start != std::string::npos && text[start] == '(') {
        const std::size_t close = text.find(')', start);
        const std::string stamp =
            close == std::string::npos ? "" : text.substr(start + 1, close - start - 1);
        const std::size_t dot = stamp.find('.');
        auto digits = [](const std::string &s) {
            return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
        };
        if (digits(stamp.substr(0, dot)) &&
            (dot == std::string::npos || digits(stamp.substr(dot + 1))))
            text.replace(start, close - start + 1, "(0)");
    }
    const std::optional<CandumpEntry> entry = parse_candump_line(text, what_, line_);
    if (!entry) return;
    if (!node_) node_ = link.open_node(bus_, "can" + std::to_string(bus_) + " " + what_);
    if (!link.send(*node_, entry->frame))
        throw std::logic_error("the stream's node refused a frame although it had room for it");
}

}  // namespace sim::live
