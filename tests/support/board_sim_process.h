// board-sim started as a process with the standard descriptors a test chooses (a file, a
// pipe, or closed), and optionally SIGINT ignored as a shell leaves it for a background job;
// waited for with a guard against a hang, and killed if the test ends first.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct ProcessSetup {
    // Descriptor of the child -> the test's descriptor it gets (dup2), or -1 to leave it
    // closed. Descriptors 0 to 2 not named are /dev/null (0) or inherited (1, 2).
    std::map<int, int> fds;
    bool ignore_sigint = false;
};

class BoardSimProcess {
  public:
    // Runs board-sim with `arguments` (each one word, no shell).
    BoardSimProcess(const std::vector<std::string> &arguments, const ProcessSetup &setup) {
        std::vector<std::string> words{BOARD_SIM};
        words.insert(words.end(), arguments.begin(), arguments.end());
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (setup.ignore_sigint) ::signal(SIGINT, SIG_IGN);
        if (setup.fds.find(0) == setup.fds.end()) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
        }
        // Moved above every descriptor named first, so that one dup2 cannot clobber the
        // source of another.
        std::map<int, int> sources;
        for (const auto &[child, source] : setup.fds)
            if (source >= 0) sources[child] = ::fcntl(source, F_DUPFD, 100);
        for (const auto &[child, source] : setup.fds) {
            if (source < 0) {
                ::close(child);
            } else {
                ::dup2(sources[child], child);
            }
        }
        for (const auto &[child, moved] : sources) ::close(moved);
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ~BoardSimProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BoardSimProcess(const BoardSimProcess &) = delete;
    BoardSimProcess &operator=(const BoardSimProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (status_) return false;
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) != pid_) return true;
        status_ = raw;
        return false;
    }
    // The wait status once it ended; a process still running after two minutes (a hang, not
    // a measure of speed) is killed and gives nullopt.
    std::optional<int> wait() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (running()) {
            if (std::chrono::steady_clock::now() > give_up) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                status_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    // Polls `ready` until it holds; false if the process ends first or two minutes pass.
    template <class Ready>
    bool wait_for(Ready ready) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!ready()) {
            if (!running() || std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// "exit 141" or "signal 13": a wait status as a test message shows it.
inline std::string status_text(std::optional<int> status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
    return "status " + std::to_string(*status);
}

}  // namespace support
