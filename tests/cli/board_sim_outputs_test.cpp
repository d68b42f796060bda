// board-sim's output files as a user in a script meets them: an output that would overwrite an
// input or another output is refused before anything is written, a write that fails ends the
// run with the file and the reason, and SIGINT / SIGTERM complete the outputs and the summary.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

const std::string kFirmware = FIRMWARE_ELF;

using Output = support::SimOutput;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Bus 1 traffic with one frame of each route, once the firmware listens.
const std::string kRoutes =
    "(1.5) can1 610#1122334455667788\n(1.6) can1 620#A1B2\n"
    "(1.7) can1 630#414243\n";

// A started board-sim, killed if a test ends before it reaped it.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits for its end; its wait status.
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

class BoardSimOutputs : public ::testing::Test {
  protected:
    std::string file(const std::string &name) { return folder_.file(name); }
    std::string write(const std::string &name, const std::string &content) {
        return folder_.write(name, content);
    }
    Output run(const std::string &arguments) { return support::run_board_sim(folder_, arguments); }
    // Starts board-sim with `arguments` (split at spaces), its stdout on `out_fd` and its
    // stderr into the file "stderr".
    pid_t start(const std::string &arguments, int out_fd) {
        std::vector<std::string> words{BOARD_SIM};
        std::istringstream split(arguments);
        for (std::string w; split >> w;) words.push_back(w);
        const std::string err = file("stderr");
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> argv;
            for (std::string &w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out_fd, STDOUT_FILENO);
            dup2(err_fd, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }
    // Waits until `ready` holds; false if the process `pid` ended first.
    template <class Ready>
    // Polls `ready` until it holds; false if the child ends first or two minutes pass (a guard
    // against a hung run, not a measure of speed).
    static bool wait_for(pid_t pid, Ready ready) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!ready()) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return false;
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    support::TempFolder folder_;
};

TEST_F(BoardSimOutputs, AnOutputThatIsAnInputOrAnotherOutputIsRefusedAndNothingIsWritten) {
    const std::string image = file("fw.elf");
    fs::copy_file(kFirmware, image);
    const std::string bus1 = write("d1.log", kRoutes);
    const std::string rs232_in = write("in.txt", "typed by the user\n");
    const std::string earlier = write("earlier.log", "an earlier run's log\n");
    fs::create_hard_link(bus1, file("d1-link.log"));
    fs::create_symlink(rs232_in, file("in-link.txt"));
    const std::string fresh = file("new.log");
    const std::string run_inputs = "--duration 2s --can1 " + bus1 + " --rs232-in " + rs232_in;
    const struct {
        std::string options;
        std::string refused;  // the path named in the message
    } cases[] = {
        {"--onewire-log " + image + " " + image, image},
        {"--can2-log " + bus1 + " " + run_inputs, bus1},
        {"--rs232-out " + rs232_in + " " + run_inputs, rs232_in},
        {"--vcd " + file("d1-link.log") + " " + run_inputs, file("d1-link.log")},
        {"--can2-log " + file("in-link.txt") + " " + run_inputs, file("in-link.txt")},
        {"--can2-log " + earlier + " --vcd " + earlier, earlier},
        {"--can2-log " + fresh + " --rs232-out " + fresh, fresh},
        {"--can1 " + fresh + " --onewire-log " + fresh, fresh},  // nor a missing input
        {"--onewire-log " + fresh + " --vcd " + folder_.path().string() + "/./" + "new.log",
         folder_.path().string() + "/./new.log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        const std::string options =
            c.options.find(image) == std::string::npos ? c.options + " " + kFirmware : c.options;
        const Output r = run("--quiet " + options);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.refused + ": ")) << r.err;
        EXPECT_TRUE(contains(r.err, "same file")) << r.err;
        EXPECT_FALSE(contains(r.out, "simulated")) << r.out;
        EXPECT_TRUE(support::read_file(image) == support::read_file(kFirmware))
            << "the image was changed";
        EXPECT_EQ(support::read_file(bus1), kRoutes);
        EXPECT_EQ(support::read_file(rs232_in), "typed by the user\n");
        EXPECT_EQ(support::read_file(earlier), "an earlier run's log\n");
        EXPECT_FALSE(fs::exists(fresh));
    }
    // Devices take every writer: the same /dev/null for several outputs is not refused.
    const Output shared =
        run("--quiet --duration 2s --can1 " + bus1 +
            " --can2-log /dev/null --onewire-log /dev/null --vcd /dev/null " + kFirmware);
    EXPECT_EQ(shared.status, 0) << shared.err;
    EXPECT_EQ(shared.out, "");
    EXPECT_EQ(shared.err, "");
}

TEST_F(BoardSimOutputs, TheWaveformFileLeavesEveryOtherFileOfItsFolderAlone) {
    const std::string bus1 = write("d1.log", kRoutes);
    // Files a user may have next to the waveform file, with names the writer could pick.
    const std::string changes = write("keep.vcd.changes", "the user's own notes\n");
    const std::string tmp = write("keep.vcd.tmp", "more notes\n");
    const std::string vcd = file("keep.vcd");
    const Output r =
        run("--quiet --duration 2s --can1 " + bus1 + " --vcd " + vcd + " " + kFirmware);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(support::read_file(changes), "the user's own notes\n");
    EXPECT_EQ(support::read_file(tmp), "more notes\n");
    const std::string waves = support::read_file(vcd);
    EXPECT_TRUE(contains(waves, "$enddefinitions $end")) << waves.substr(0, 400);
    EXPECT_TRUE(contains(waves, "\n#2000000000\n")) << waves.substr(waves.size() - 200);
    // Nothing else is left in the folder.
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder_.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d1.log", "keep.vcd", "keep.vcd.changes",
                                               "keep.vcd.tmp", "stderr", "stdout"}));
}

TEST_F(BoardSimOutputs, AFailedWriteEndsTheRunWithTheFileAndTheReason) {
    const std::string bus1 = write("d1.log", kRoutes);
    const struct {
        std::string outputs;
    } cases[] = {
        {"--can2-log /dev/full"},
        {"--onewire-log /dev/full"},
        {"--rs232-out /dev/full"},
        {"--vcd /dev/full"},
        {"--can2-log /dev/full --onewire-log /dev/full --rs232-out /dev/full"},
    };
    for (const auto &c : cases) {
        for (const char *mode : {"--quiet", ""}) {
            SCOPED_TRACE(c.outputs + " " + mode);
            const Output r = run(std::string(mode) + " --duration 3s --can1 " + bus1 + " " +
                                 c.outputs + " " + kFirmware);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(contains(r.err, "/dev/full: ")) << r.err;
            EXPECT_TRUE(contains(r.err, "No space left on device")) << r.err;
            EXPECT_FALSE(contains(r.out, ": /dev/full\n")) << r.out;  // not listed as written
            if (*mode) {
                EXPECT_EQ(r.out, "") << "quiet printed to stdout";
            }
        }
    }
}

TEST_F(BoardSimOutputs, AnOutputPathThatCannotBeWrittenIsRefusedBeforeTheRun) {
    const std::string bus1 = write("d1.log", kRoutes);
    const std::string folder = folder_.path().string();
    const struct {
        std::string option, path, reason;
    } cases[] = {
        {"--vcd", folder, "Is a directory"},
        {"--can2-log", folder, "Is a directory"},
        {"--onewire-log", folder + "/missing/bridge.log", "No such file or directory"},
        {"--rs232-out", folder + "/missing/rs232.bin", "No such file or directory"},
        {"--vcd", folder + "/missing/pins.vcd", "No such file or directory"},
        {"--can2-log", bus1 + "/bus2.log", "Not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option + " " + c.path);
        const Output r =
            run("--duration 2s --can1 " + bus1 + " " + c.option + " " + c.path + " " + kFirmware);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.path + ": ")) << r.err;
        EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
        EXPECT_EQ(r.out, "");  // refused before the run: no timeline, no summary
    }
}

TEST_F(BoardSimOutputs, ASignalStopsTheRunAndCompletesEveryOutput) {
    const std::string bus1 = write("d1.log", kRoutes);
    const struct {
        int signal;
        int status;
        const char *name;
    } cases[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bus2 = file("bus2.log"), bridge = file("bridge.log");
        const std::string rs232 = file("rs232.bin"), vcd = file("pins.vcd");
        for (const std::string &output : {bus2, bridge, rs232, vcd}) fs::remove(output);
        const int out_fd = ::open(file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(out_fd, 0);
        // Paced to the wall clock for ten minutes unless stopped.
        Child child;
        const pid_t pid = child.pid =
            start("--realtime --duration 600s --can1 " + bus1 + " --can2-log " + bus2 +
                      " --onewire-log " + bridge + " --rs232-out " + rs232 + " --vcd " + vcd + " " +
                      kFirmware,
                  out_fd);
        ::close(out_fd);
        ASSERT_GT(pid, 0);
        // The RS232 byte of the last frame is written once the run is well under way.
        ASSERT_TRUE(wait_for(pid, [&] { return support::read_file(rs232).size() == 3; }))
            << support::read_file(file("stderr"));
        ASSERT_EQ(kill(pid, c.signal), 0);
        const int status = child.wait();
        const std::string out = support::read_file(file("stdout")),
                          err = support::read_file(file("stderr"));
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << err;
        EXPECT_TRUE(contains(err, std::string("stopped by ") + c.name)) << err;
        // The summary, with the time the run stopped at.
        EXPECT_TRUE(contains(out, "\n---\n")) << out;
        const std::size_t at = out.find("simulated ");
        ASSERT_NE(at, std::string::npos) << out;
        const double stopped = std::stod(out.substr(at + 10));
        EXPECT_GT(stopped, 1.7);
        EXPECT_LT(stopped, 600.0);
        // Every output complete: whole lines, and the waveforms up to the stop.
        EXPECT_EQ(support::read_file(rs232), "ABC");
        const std::string log2 = support::read_file(bus2);
        EXPECT_TRUE(contains(log2, " can2 610#1122334455667788\n")) << log2;
        EXPECT_EQ(log2.back(), '\n');
        EXPECT_TRUE(contains(support::read_file(bridge), "A1")) << support::read_file(bridge);
        const std::string waves = support::read_file(vcd);
        EXPECT_TRUE(contains(waves, "$enddefinitions $end")) << waves.substr(0, 400);
        const std::size_t last = waves.rfind("\n#");
        ASSERT_NE(last, std::string::npos);
        const double end_s = std::stod(waves.substr(last + 2)) / 1e9;
        EXPECT_NEAR(end_s, stopped, 1e-6);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator{}),
                  7);  // the four outputs, the bus 1 log, stdout and stderr: nothing left over
    }
}

TEST_F(BoardSimOutputs, ASecondSignalEndsTheProcessAtOnce) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The full trace of a long run fills the pipe, which is not read: the process blocks on
    // its output and cannot complete a stop on its own.
    Child child;
    const pid_t pid = child.pid = start("--trace --duration 600s " + kFirmware, pipe_fds[1]);
    ::close(pipe_fds[1]);
    ASSERT_GT(pid, 0);
    const int capacity = fcntl(pipe_fds[0], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    ASSERT_TRUE(wait_for(pid, [&] {
        int queued = 0;
        return ioctl(pipe_fds[0], FIONREAD, &queued) == 0 && queued >= capacity;
    }));
    // Two different signals, so that they are not merged into one while pending. The first
    // one handled asks for the stop, the second ends the process with its own status.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    const int status = child.wait();
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WEXITSTATUS(status) == 130 || WEXITSTATUS(status) == 143) << WEXITSTATUS(status);
}

}  // namespace
