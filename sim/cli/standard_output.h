// Standard output of board-sim (the timeline and the summary), written to descriptor 1 with
// every write checked. The first failure is kept with the system's reason, the failure
// handler is told, and what follows is dropped; the stream itself never fails, so the
// timeline's writers go on as if nothing happened and the run decides what to do.
#pragma once

#include <functional>
#include <streambuf>
#include <string>
#include <vector>

namespace cli {

class StandardOutput : public std::streambuf {
  public:
    StandardOutput();
    ~StandardOutput() override;

    // Called once, at the first failure.
    void on_failure(std::function<void()> handler) { handler_ = std::move(handler); }
    // Writes what is buffered, then closes descriptor 1 (so that a failure the system reports
    // only at the close is seen too).
    void close();
    // The errno of the first failure; 0 for none.
    int error() const { return error_; }
    // The failure is that the reader went away (a pipe closed early, as `| head` does).
    bool reader_gone() const;
    // "standard output: writing the timeline failed: No space left on device"
    std::string failure() const;

  protected:
    int_type overflow(int_type c) override;
    int sync() override;

  private:
    void write_out(const char *data, std::size_t size);
    void failed(int error);

    std::vector<char> buffer_;
    int error_ = 0;
    bool closed_ = false;
    std::function<void()> handler_;
};

}  // namespace cli
