// SIGINT and SIGTERM under --gdb: wherever the run is (waiting for the debugger, held by it, or
// going on after it left), a signal stops it with every output completed, as it does without
// the debugger; also when the shell started board-sim with SIGINT ignored.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "gdb/gdb_client.h"
#include "support/board_sim_process.h"
#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Each case starts its own simulator, brings it to one phase by watching its stderr file, sends
// the signal, and only then checks the exit status and the files.
TEST(GdbSignals, ASignalCompletesTheOutputsWhereverTheDebuggerIs) {
    enum class Phase { Waiting, Held, DebuggerGone };
    const struct {
        const char *name;
        Phase phase;
        int signal;
        // An ignored signal stays ignored across exec, so the child starts with SIGINT ignored and
        // still has to stop on it.
        bool sigint_ignored;  // inherited from the shell
        // The shell's convention of 128 plus the signal number: SIGINT is 2, giving 130; SIGTERM
        // is 15, giving 143.
        int status;
    } cases[] = {
        {"waiting, SIGTERM", Phase::Waiting, SIGTERM, false, 143},
        {"waiting, SIGINT ignored by the shell", Phase::Waiting, SIGINT, true, 130},
        {"held by the debugger, SIGINT", Phase::Held, SIGINT, false, 130},
        {"after the debugger went away, SIGINT", Phase::DebuggerGone, SIGINT, false, 130},
        {"after the debugger went away, SIGTERM", Phase::DebuggerGone, SIGTERM, false, 143},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::TempFolder folder;
        const std::string vcd = folder.file("pins.vcd");
        const int out = ::open(folder.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(folder.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        support::ProcessSetup setup;
        setup.fds = {{1, out}, {2, err}};
        setup.ignore_sigint = c.sigint_ignored;
        // Long enough that the run after the debugger cannot end on its own first.
        support::BoardSimProcess sim({"--gdb", "0", "--vcd", vcd, "--vcd-pins", "LED_RT",
                                      "--duration", "100000s", FIRMWARE_ELF},
                                     setup);
        ::close(out);
        ::close(err);
        // Reads the file afresh on each call, so the waits below see what the running process has
        // written since.
        auto errors = [&] { return support::read_file(folder.file("stderr")); };
        int port = 0;
        // Port 0 leaves the choice of a free port to the system; the number is known only from
        // this message.
        ASSERT_TRUE(sim.wait_for([&] {
            std::smatch m;
            const std::string text = errors();
            if (!std::regex_search(text, m, std::regex("debugger on 127\\.0\\.0\\.1:([0-9]+)")))
                return false;
            port = std::stoi(m[1]);
            return true;
        })) << errors();
        // Stays -1 while no connection is open; the close after the wait relies on that.
        int client = -1;
        if (c.phase != Phase::Waiting) {
            client = gdbtest::connect_to("127.0.0.1", static_cast<std::uint16_t>(port), 60);
            ASSERT_GE(client, 0);
            ASSERT_TRUE(sim.wait_for([&] { return contains(errors(), "debugger connected"); }));
            if (c.phase == Phase::DebuggerGone) {
                ::close(client);
                // Keeps the later close from closing the same descriptor number twice.
                client = -1;
                // Without this wait the signal could arrive before the simulator has noticed the
                // disconnect, and the case would test another phase.
                ASSERT_TRUE(sim.wait_for([&] { return contains(errors(), "the run goes on"); }))
                    << errors();
            } else {
                // A request answered: the debugger holds the halted board.
                gdbtest::send_all(client, "$?#3f");
                // The checksum 3f is the code of '?', the packet's only character. The reply is
                // searched, not compared whole, as an acknowledgement may precede it.
                EXPECT_TRUE(contains(gdbtest::receive_through_packet(client), "$T05"));
            }
        }
        ASSERT_EQ(::kill(sim.pid(), c.signal), 0);
        const std::optional<int> status = sim.wait();
        // Closed only after the process has ended: closing before the signal would turn the held
        // case into the one where the debugger has gone.
        if (client >= 0) ::close(client);
        // A process killed by the signal itself fails here, as it has no exit status; the
        // simulator must catch the signal and exit by itself.
        ASSERT_TRUE(status && WIFEXITED(*status)) << support::status_text(status) << errors();
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << errors();
        EXPECT_TRUE(
            contains(errors(), c.signal == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM"))
            << errors();
        const std::string summary = support::read_file(folder.file("stdout"));
        EXPECT_TRUE(contains(summary, "simulated ")) << summary;
        EXPECT_EQ(summary.back(), '\n');
        const std::string waves = support::read_file(vcd);
        EXPECT_TRUE(contains(waves, "$enddefinitions $end")) << waves.substr(0, 300);
    }
}

}  // namespace
