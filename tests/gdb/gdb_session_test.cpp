// The firmware debugged as on the real board: board-sim holds the run for gdb-multiarch,
// which drives it over the remote protocol in batch mode.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gdb_client.h"
#include "machine/elf_image.h"
#include "support/temp_folder.h"

extern char **environ;

namespace gdbtest {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

std::string read_file(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool on_path(const std::string &program) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// A program run with its standard output and error in files.
class Child {
  public:
    Child(const std::vector<std::string> &argv, const fs::path &out, const fs::path &err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    bool running() {
        if (exit_code_) return false;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // Waits for the exit; a program still running after `limit` is killed and gives -1, so
    // that a hang fails the test instead of stopping the suite.
    int wait(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                exit_code_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return *exit_code_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// One board-sim run under gdb-multiarch: the board waits on a port it picks itself and
// names on its standard error; gdb runs the given commands against it.
class GdbSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(on_path("gdb-multiarch"))
            << "gdb-multiarch is missing: scripts/bootstrap installs it";
    }

    fs::path file(const std::string &name) const { return folder_.path() / name; }

    // Starts the board and returns the port it waits on (0 when it never said).
    int start_board(std::vector<std::string> options) {
        std::vector<std::string> argv = {BOARD_SIM, "--gdb", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(FIRMWARE_ELF);
        board_ = std::make_unique<Child>(argv, file("board.out"), file("board.err"));
        if (!board_->started()) return 0;
        const std::regex waiting("waiting for the debugger on 127\\.0\\.0\\.1:([0-9]+)");
        for (int look = 0; look < 1500; ++look) {
            std::smatch m;
            const std::string err = read_file(file("board.err"));
            if (std::regex_search(err, m, waiting)) return std::stoi(m[1]);
            if (!board_->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    // Runs gdb-multiarch in batch mode on the image with `commands` after connecting.
    std::string run_gdb(int port, const std::vector<std::string> &commands) {
        std::vector<std::string> argv = {"gdb-multiarch",
                                         "-batch",
                                         "-nx",
                                         "-ex",
                                         "set pagination off",
                                         "-ex",
                                         "set confirm off",
                                         "-ex",
                                         "target remote 127.0.0.1:" + std::to_string(port)};
        for (const auto &c : commands) {
            argv.push_back("-ex");
            argv.push_back(c);
        }
        argv.push_back(FIRMWARE_ELF);
        Child gdb(argv, file("gdb.out"), file("gdb.out"));
        EXPECT_TRUE(gdb.started());
        EXPECT_EQ(gdb.wait(std::chrono::seconds(300)), 0) << read_file(file("gdb.out"));
        return read_file(file("gdb.out"));
    }

    // Waits for the board to finish; its exit status.
    int board_exit() { return board_->wait(std::chrono::seconds(300)); }
    std::string board_err() const { return read_file(file("board.err")); }
    // A raw protocol client on the board's port that has told the board to run on ('c',
    // acknowledged); -1, with the failure added, when that does not work.
    int connect_and_continue(int port) {
        const int fd = connect_to("127.0.0.1", static_cast<std::uint16_t>(port), 60);
        if (fd < 0) {
            ADD_FAILURE() << "cannot connect to the debugger port";
            return -1;
        }
        send_all(fd, "$c#63");
        char ack = 0;
        if (::recv(fd, &ack, 1, 0) != 1 || ack != '+') {
            ADD_FAILURE() << "the continue request was not acknowledged";
            ::close(fd);
            return -1;
        }
        return fd;
    }

    support::TempFolder folder_;
    std::unique_ptr<Child> board_;  // goes before the folder it writes into
};

// The value GDB printed for the history entry `$n = ...` on one line.
std::string printed(const std::string &out, int n) {
    std::smatch m;
    const std::regex line("\\$" + std::to_string(n) + " = ([^\\n]*)");
    return std::regex_search(out, m, line) ? m[1].str() : "";
}

TEST_F(GdbSession, HoldsTheBoardFromResetThroughStartUp) {
    const sim::ElfImage image = sim::ElfImage::load(FIRMWARE_ELF);
    const auto reset = image.symbol("Reset_Handler");
    const auto initial_sp = image.word_at(0x08000000);
    ASSERT_TRUE(reset && initial_sp);

    const int port = start_board({"--duration", "2s"});
    ASSERT_NE(port, 0) << board_err();
    const std::string out = run_gdb(
        port,
        {
            "print/x $pc",                          // $1: the reset entry, before any instruction
            "print/x $sp",                          // $2: the initial stack pointer
            "print/x *(unsigned int *)0x08000000",  // $3: vector table word 0, read from flash
            "print/x *(unsigned int *)0x40021000",  // $4: RCC_CR through the clock model
            "print *(unsigned int *)0x60000000",    // nothing there: an error, no history entry
            "break SystemClock_Config",
            "continue",
            "print SystemCoreClock",  // $5: still the reset clock
            "print uwTick",           // $6
            "print uwTick",           // $7: the board stands still while held
            "watch SystemCoreClock",
            "continue",  // stops where the clock set-up stores 160 MHz
            "delete",
            "print SystemCoreClock",  // $8
            "print/x $pc",            // $9
            "stepi",
            "print/x $pc",  // $10
            "set var uwTick = 12345",
            "print uwTick",  // $11: written through the debugger
            "detach",
        });

    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", reset->address);
    EXPECT_EQ(printed(out, 1), hex) << out;
    std::snprintf(hex, sizeof hex, "0x%x", *initial_sp);
    EXPECT_EQ(printed(out, 2), hex);
    EXPECT_EQ(printed(out, 3), hex);
    // Out of reset only the internal 16 MHz oscillator runs: HSION and HSIRDY.
    EXPECT_EQ(printed(out, 4), "0x500");
    EXPECT_THAT(out, HasSubstr("Cannot access memory at address 0x60000000"));

    EXPECT_THAT(out, ContainsRegex("Breakpoint 1, (0x[0-9a-f]+ in )?SystemClock_Config"));
    EXPECT_EQ(printed(out, 5), "16000000");
    EXPECT_EQ(printed(out, 6), printed(out, 7));

    EXPECT_THAT(out, ContainsRegex("Hardware watchpoint 2: SystemCoreClock\\s+Old value = "
                                   "16000000\\s+New value = 160000000"));
    EXPECT_EQ(printed(out, 8), "160000000");
    EXPECT_NE(printed(out, 10), "");
    EXPECT_NE(printed(out, 9), printed(out, 10));
    EXPECT_EQ(printed(out, 11), "12345");

    // Let go, the board runs on to the end of its duration.
    EXPECT_EQ(board_exit(), 0) << board_err();
    EXPECT_THAT(board_err(), HasSubstr("detached; the run goes on"));
    EXPECT_THAT(read_file(file("board.out")), HasSubstr("simulated 2.000000 s"));
}

// A raw protocol client: the halt byte stops a board that runs freely, and killing ends the
// run there, long before its duration.
TEST_F(GdbSession, HaltByteStopsTheRunningBoardAndKillEndsTheRun) {
    const int port = start_board({"--duration", "600s"});
    ASSERT_NE(port, 0) << board_err();

    const int fd = connect_and_continue(port);
    ASSERT_GE(fd, 0) << board_err();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_all(fd, "\x03");
    EXPECT_EQ(receive_through_packet(fd).substr(0, 4), "$T02");
    send_all(fd, "+$k#6b");
    EXPECT_EQ(receive_through_packet(fd), "+");  // the kill is acknowledged and takes no reply
    ::close(fd);

    EXPECT_EQ(board_exit(), 0) << board_err();
    EXPECT_THAT(board_err(), HasSubstr("the debugger ended the run"));
    std::smatch m;
    const std::string summary = read_file(file("board.out"));
    ASSERT_TRUE(std::regex_search(summary, m, std::regex("simulated ([0-9.]+) s"))) << summary;
    EXPECT_LT(std::stod(m[1]), 600.0);
}

// A client that streams bytes at the running board is shut out once it has sent more than the
// stub takes while the board runs; the board runs on to the end of its duration.
TEST_F(GdbSession, AClientFloodingTheRunningBoardIsShutOutAndTheRunGoesOn) {
    // Long enough in virtual time that the run is still going when the flood has arrived.
    const int port = start_board({"--duration", "20s"});
    ASSERT_NE(port, 0) << board_err();

    const int fd = connect_and_continue(port);
    ASSERT_GE(fd, 0) << board_err();
    // 1 MiB at most, in pieces, until the connection is closed under the sender.
    const std::string piece(0x10000, 'z');
    for (int i = 0; i < 16; ++i)
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    const int error = errno;
    EXPECT_TRUE(got == 0 || (got < 0 && error == ECONNRESET)) << got << " " << std::strerror(error);
    ::close(fd);

    EXPECT_EQ(board_exit(), 0) << board_err();
    EXPECT_THAT(board_err(), HasSubstr("board-sim: the debugger sent more than 65536 bytes other "
                                       "than the halt byte while the board ran; its connection "
                                       "is closed"));
    EXPECT_THAT(board_err(), HasSubstr("the debugger was shut out; the run goes on"));
    EXPECT_THAT(read_file(file("board.out")), HasSubstr("simulated 20.000000 s"));
}

// The main job under the debugger: a 0x610 frame on bus 1 is forwarded on bus 2, and the
// debugger sees it on its way through the forwarder. Holding the board changes nothing it
// does: bus 2 carries the same frames at the same times as in a run without the debugger.
TEST_F(GdbSession, StopsInTheForwarderWithTheFrameOfBus1) {
    {
        std::ofstream input(file("bus1.log"));
        input << "(1.5) can1 610#1122334455667788\n";
    }
    const std::vector<std::string> common = {"--duration", "3s", "--can1", file("bus1.log")};

    std::vector<std::string> reference = {BOARD_SIM, "--quiet", "--can2-log",
                                          file("reference.log")};
    reference.insert(reference.end(), common.begin(), common.end());
    reference.push_back(FIRMWARE_ELF);
    Child plain(reference, file("plain.out"), file("plain.err"));
    ASSERT_EQ(plain.wait(std::chrono::seconds(300)), 0) << read_file(file("plain.err"));

    std::vector<std::string> options = {"--can2-log", file("debugged.log")};
    options.insert(options.end(), common.begin(), common.end());
    const int port = start_board(options);
    ASSERT_NE(port, 0) << board_err();
    const std::string out = run_gdb(port, {
                                              "break FDCAN2_Tx",
                                              "continue",
                                              "print TxHeader",         // $1
                                              "print/x RxBufferEight",  // $2
                                              "print/x $pc",            // $3
                                              "stepi",
                                              "info registers pc",
                                              "print/x $pc",  // $4
                                              "delete",
                                              "continue",
                                          });

    EXPECT_THAT(out, ContainsRegex("Breakpoint 1, FDCAN2_Tx \\(Length=8\\)"));
    EXPECT_THAT(printed(out, 1), HasSubstr("Identifier = 1552,"));
    EXPECT_THAT(printed(out, 1), HasSubstr("DataLength = 8,"));
    EXPECT_EQ(printed(out, 2), "{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}");
    EXPECT_THAT(out, ContainsRegex("pc +0x[0-9a-f]+ +0x[0-9a-f]+ <FDCAN2_Tx"));
    EXPECT_NE(printed(out, 4), "");
    EXPECT_NE(printed(out, 3), printed(out, 4));
    EXPECT_THAT(out, HasSubstr("[Inferior 1 (Remote target) exited normally]"));
    EXPECT_EQ(board_exit(), 0) << board_err();

    const std::string forwarded = read_file(file("debugged.log"));
    EXPECT_THAT(forwarded, HasSubstr("can2 610#1122334455667788"));
    EXPECT_EQ(forwarded, read_file(file("reference.log")));
}

// The registers the gdb command `kRegisterLine` printed, a line of 17 hexadecimal numbers
// (r0 to r12, sp, lr, pc, xPSR) for each.
const char kRegisterLine[] =
    "printf \"R %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x\\n\", $r0, $r1, $r2, $r3, $r4, "
    "$r5, $r6, $r7, $r8, $r9, $r10, $r11, $r12, $sp, $lr, $pc, $xpsr";

// gdb's own standard output into `path`, apart from its messages on stderr, which may come in
// the middle of a line of it.
std::vector<std::string> output_into(const fs::path &path) {
    return {"set logging file " + path.string(), "set logging overwrite on",
            "set logging redirect on", "set logging enabled on"};
}

std::vector<std::string> register_lines(const std::string &out) {
    const std::regex registers("R( [0-9a-f]+){17}\n");
    std::vector<std::string> lines;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), registers);
         it != std::sregex_iterator(); ++it)
        lines.push_back(it->str());
    return lines;
}

// Stepping back from Error_Handler: with the crystal missing the clock set-up times out and
// the firmware enters Error_Handler, a fault for the debugger. reverse-stepi N times gives the
// registers of N instructions earlier, the ones a forward run stopped there has; stepping on
// from there comes to the fault again; breakpoints and watchpoints stop reverse-continue.
TEST_F(GdbSession, StepsBackFromErrorHandlerToTheInstructionsThatLedThere) {
    constexpr int kBack = 6;  // the return path from the timed-out wait to Error_Handler
    const std::vector<std::string> options = {"--fault", "hse-missing", "--duration", "2s"};
    std::vector<std::string> back = output_into(file("back.txt"));
    back.insert(back.end(), {"continue", kRegisterLine});
    for (int i = 0; i < kBack; ++i) {
        back.push_back("reverse-stepi");
        back.push_back(kRegisterLine);
    }
    for (int i = 0; i < kBack; ++i) back.push_back("stepi");
    back.push_back(kRegisterLine);
    back.push_back("kill");
    int port = start_board(options);
    ASSERT_NE(port, 0) << board_err();
    run_gdb(port, back);
    // Killed at the fault again.
    EXPECT_EQ(board_exit(), 1) << board_err();
    EXPECT_THAT(board_err(), HasSubstr("the firmware entered Error_Handler"));
    // The states from the fault back: [0] at the fault, [k] k instructions earlier, then the
    // fault again after kBack steps forward.
    const std::vector<std::string> states = register_lines(read_file(file("back.txt")));
    ASSERT_EQ(states.size(), kBack + 2u) << read_file(file("back.txt"));
    EXPECT_EQ(states.back(), states.front());
    for (int k = 1; k <= kBack; ++k) EXPECT_NE(states[k], states[k - 1]) << "step back " << k;

    // A forward run that stops where the steps back ended (an address the firmware passes
    // once before the fault) and steps on.
    std::istringstream words(states[kBack]);
    std::string word;
    for (int i = 0; i <= 16; ++i) words >> word;  // "R", r0, ..., pc
    std::vector<std::string> forward = output_into(file("forward.txt"));
    forward.insert(forward.end(), {"break *0x" + word, "continue", "delete", kRegisterLine});
    for (int i = 0; i < kBack; ++i) {
        forward.push_back("stepi");
        forward.push_back(kRegisterLine);
    }
    forward.push_back("kill");
    port = start_board(options);
    ASSERT_NE(port, 0) << board_err();
    run_gdb(port, forward);
    const std::vector<std::string> ahead = register_lines(read_file(file("forward.txt")));
    EXPECT_EQ(board_exit(), 1) << board_err();
    ASSERT_EQ(ahead.size(), kBack + 1u);
    for (int j = 0; j <= kBack; ++j)
        EXPECT_EQ(ahead[j], states[kBack - j]) << (kBack - j) << " instructions before the fault";

    // Back from the fault to the last stop point: a breakpoint the clock set-up passed once, a
    // watchpoint on the tick counter (the tick handler changed it last), none (the beginning).
    struct Back {
        std::string point;  // a command setting it, or none
        std::string stops;  // what gdb says
    };
    const Back cases[] = {
        {"break HAL_RCC_OscConfig", "Breakpoint 1, HAL_RCC_OscConfig"},
        {"watch uwTick", "Hardware watchpoint 1: uwTick\n\nOld value = "},
        {"", "No more reverse-execution history."},
    };
    for (const Back &c : cases) {
        SCOPED_TRACE(c.point);
        std::vector<std::string> commands = {"continue"};
        if (!c.point.empty()) commands.push_back(c.point);
        commands.insert(commands.end(), {"reverse-continue", "print/x $pc", "kill"});
        port = start_board(options);
        ASSERT_NE(port, 0) << board_err();
        const std::string out = run_gdb(port, commands);
        EXPECT_THAT(out, HasSubstr(c.stops)) << out;
        // Killed before the fault, which has not happened there.
        EXPECT_EQ(board_exit(), 0) << board_err();
    }
}

}  // namespace
}  // namespace gdbtest
