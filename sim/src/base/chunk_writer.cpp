/*
 * Chunks pass from the submitting thread to the writing thread through queue_, and their buffers
 * come back through spare_ for reuse. One mutex guards this shared state, and one condition
 * variable signals its changes, so each waiter rechecks its own condition. The writes themselves
 * run with the mutex released.
 */
#include "base/chunk_writer.h"

#include <unistd.h>

#include <cerrno>

namespace sim {

// thread_ is declared last, so the other members are ready before work() uses them.
ChunkWriter::ChunkWriter(int fd) : fd_(fd), thread_([this] { work(); }) {}

ChunkWriter::~ChunkWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::vector<char> ChunkWriter::submit(std::vector<char> chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < 2; });
    queue_.push_back(std::move(chunk));
    std::vector<char> next;
    if (!spare_.empty()) {
        next = std::move(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
    next.clear();
    return next;
}

void ChunkWriter::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

int ChunkWriter::error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void ChunkWriter::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
        // An empty queue here means closing_ is set; chunks still queued at destruction are
        // handled first.
        if (queue_.empty()) return;
        std::vector<char> chunk = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        const bool failed = error_ != 0;
        lock.unlock();
        changed_.notify_all();
        int error = 0;
        for (std::size_t done = 0; !failed && done < chunk.size();) {
            // A write may be partial: if 6 of 10 bytes are taken, the next call offers the 4 from
            // offset 6.
            const ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A result of 0 sets no errno, so it is recorded as EIO instead of being retried
            // forever.
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        lock.lock();
        if (error && !error_) error_ = error;
        busy_ = false;
        if (spare_.size() < 2) spare_.push_back(std::move(chunk));
        changed_.notify_all();
    }
}

}  // namespace sim
