// Writes chunks of bytes to a file descriptor from a thread of its own, in the order given,
// so that the system's work of taking them in overlaps with the run that makes them. At most
// two chunks wait; a third submit waits for the thread. The descriptor stays the caller's.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class ChunkWriter {
  public:
    explicit ChunkWriter(int fd);
    ~ChunkWriter();  // waits for the chunks given
    ChunkWriter(const ChunkWriter &) = delete;
    ChunkWriter &operator=(const ChunkWriter &) = delete;

    // Hands `chunk` over to be written; gives back an empty buffer to fill next (with the
    // capacity of an earlier chunk when there is one).
    std::vector<char> submit(std::vector<char> chunk);
    // Waits until every chunk given is written.
    void wait();
    // The errno of the first write that failed (0: none); later chunks are dropped.
    int error();

  private:
    void work();

    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> queue_;
    std::vector<std::vector<char>> spare_;
    bool busy_ = false;  // the thread is writing a chunk
    bool closing_ = false;
    int error_ = 0;
    std::thread thread_;
};

}  // namespace sim
