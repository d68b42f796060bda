// board-sim's standard streams and output pipes as a shell hands them over: a reader that goes
// away costs only its own stream, a failed write of the timeline is not a success, and a
// closed standard descriptor is neither read from nor written over.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gdb/gdb_client.h"
#include "support/board_sim_process.h"
#include "support/board_sim_run.h"
#include "support/temp_folder.h"

namespace {

const std::string kFirmware = FIRMWARE_ELF;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The time of the last stamp of a VCD, in ns; -1 when it has none.
long long last_stamp(const std::string &vcd) {
    const std::size_t at = vcd.rfind("\n#");
    return at == std::string::npos ? -1 : std::stoll(vcd.substr(at + 2));
}

// A pipe of the smallest capacity whose reader takes one byte and closes its end, as
// `head -c 1` does. Whatever is written past the capacity meets a reader that has gone.
class LeavingReader {
  public:
    LeavingReader() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        read_ = fds[0];
        write_ = fds[1];
        reader_ = std::thread([this] {
            char byte;
            (void)::read(read_, &byte, 1);
            ::close(read_);
        });
    }
    ~LeavingReader() {
        close_write();
        reader_.join();
    }
    int write_end() const { return write_; }
    // The test's own copy of the writing end, once the child has its own.
    void close_write() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }

  private:
    int read_ = -1, write_ = -1;
    std::thread reader_;
};

TEST(ClosedStreams, AReaderThatGoesAwayCostsOnlyItsOwnStream) {
    // The last frame is forwarded again every 250 ms: bus 2 carries a frame to the end.
    const struct {
        const char *name;
        const char *option;  // the output given the pipe; none for standard output
        std::vector<std::string> run;
        int status;
        const char *error;  // what stderr says; empty: nothing
    } cases[] = {
        {"standard output", nullptr, {"--duration", "60s"}, 141, ""},
        // Every pin change on standard output, the reader gone at once: the clients of a live
        // run keep the board going to its end.
        {"standard output of a live run",
         nullptr,
         {"--pins", "--can-server", "127.0.0.1:0", "--duration", "3s"},
         141,
         ""},
        {"waveforms", "--vcd", {"--duration", "60s"}, 1, "the waveform file failed: Broken pipe"},
        {"bus 2 log", "--can2-log", {"--duration", "60s"}, 1, "the can2 log failed: Broken pipe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        support::TempFolder folder;
        const std::string bus1 = folder.write("bus1.log", "(1.5) can1 610#1122334455667788\n");
        const std::string vcd =
            c.option && std::string(c.option) == "--vcd" ? "/dev/fd/3" : folder.file("pins.vcd");
        const std::string bus2 = c.option && std::string(c.option) == "--can2-log"
                                     ? "/dev/fd/3"
                                     : folder.file("bus2.log");
        const int out = ::open(folder.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(folder.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        LeavingReader pipe;
        support::ProcessSetup setup;
        setup.fds = {{1, c.option ? out : pipe.write_end()}, {2, err}, {3, pipe.write_end()}};
        std::vector<std::string> arguments{"--can1", bus1, "--can2-log", bus2,
                                           "--vcd",  vcd,  "--vcd-pins", "PB12,PA11,PB10"};
        arguments.insert(arguments.end(), c.run.begin(), c.run.end());
        arguments.push_back(kFirmware);
        support::BoardSimProcess sim(arguments, setup);
        pipe.close_write();
        ::close(out);
        ::close(err);
        const std::optional<int> status = sim.wait();
        ASSERT_TRUE(status && WIFEXITED(*status)) << support::status_text(status);
        std::string errors = support::read_file(folder.file("stderr"));
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << errors;
        // What a live run says besides: where its server is, and, every pin change being
        // printed, that it fell behind the wall clock on a slow machine.
        for (const char *said :
             {"board-sim: socketcand server on ", "board-sim: warning: the run is "}) {
            const std::size_t at = errors.find(said);
            if (at != std::string::npos) errors.erase(at, errors.find('\n', at) + 1 - at);
        }
        if (*c.error) {
            EXPECT_TRUE(contains(errors, "/dev/fd/3: writing " + std::string(c.error))) << errors;
        } else {
            EXPECT_EQ(errors, "");
        }
        // The run went on to its end, and every other output is complete.
        const double duration = std::stod(c.run.back());
        if (c.option) {
            EXPECT_TRUE(contains(support::read_file(folder.file("stdout")),
                                 "simulated " + c.run.back().substr(0, 2) + ".000000 s"));
        }
        if (vcd != "/dev/fd/3") {
            const std::string waves = support::read_file(vcd);
            EXPECT_TRUE(contains(waves, "$enddefinitions $end"));
            EXPECT_EQ(last_stamp(waves), static_cast<long long>(duration * 1e9));
        }
        if (bus2 != "/dev/fd/3") {
            const std::string log = support::read_file(bus2);
            ASSERT_GT(log.size(), 100u);
            EXPECT_EQ(log.back(), '\n');
            // A frame every 250 ms: the last one within the last second.
            const std::size_t last = log.rfind('(');
            EXPECT_GT(std::stod(log.substr(last + 1)), duration - 1) << log.substr(last);
        }
    }
}

TEST(ClosedStreams, AFailedWriteOfTheTimelineIsAnError) {
    support::TempFolder folder;
    const std::string bus1 = folder.write("bus1.log", "(1.5) can1 610#1122334455667788\n");
    const struct {
        const char *mode;
        int status;
    } cases[] = {{"", 1}, {"--trace", 1}, {"--pins", 1}, {"--quiet", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        const int full = ::open("/dev/full", O_WRONLY);
        const int err = ::open(folder.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        support::ProcessSetup setup;
        setup.fds = {{1, full}, {2, err}};
        const std::string vcd = folder.file("pins.vcd");
        std::vector<std::string> arguments{"--duration", "3s",         "--can1", bus1,     "--vcd",
                                           vcd,          "--vcd-pins", "LED_RT", kFirmware};
        if (*c.mode) arguments.insert(arguments.begin(), c.mode);
        support::BoardSimProcess sim(arguments, setup);
        ::close(full);
        ::close(err);
        const std::optional<int> status = sim.wait();
        const std::string errors = support::read_file(folder.file("stderr"));
        ASSERT_TRUE(status && WIFEXITED(*status)) << support::status_text(status);
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << errors;
        if (c.status != 0) {
            EXPECT_TRUE(
                contains(errors, "standard output: writing the timeline failed: No space left"))
                << errors;
        } else {
            EXPECT_EQ(errors, "");
        }
        // The other outputs are complete all the same, up to where the run stopped.
        const std::string waves = support::read_file(vcd);
        EXPECT_TRUE(contains(waves, "$enddefinitions $end")) << waves.substr(0, 200);
        EXPECT_GT(last_stamp(waves), 0);
    }
}

TEST(ClosedStreams, AClosedStandardDescriptorIsNeitherReadNorWrittenOver) {
    support::TempFolder folder;
    // Standard input closed: it cannot be the bus 1 input.
    {
        support::ProcessSetup setup;
        setup.fds = {{0, -1}, {1, -1}};
        const int err = ::open(folder.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        setup.fds[2] = err;
        support::BoardSimProcess sim({"--can1", "-", "--duration", "2s", kFirmware}, setup);
        ::close(err);
        const std::optional<int> status = sim.wait();
        const std::string errors = support::read_file(folder.file("stderr"));
        ASSERT_TRUE(status && WIFEXITED(*status)) << support::status_text(status);
        EXPECT_EQ(WEXITSTATUS(*status), 2) << errors;
        EXPECT_TRUE(contains(errors, "--can1 -: standard input is closed")) << errors;
    }
    // Standard output closed: the first file opened must not take its place.
    {
        const std::string vcd = folder.file("pins.vcd");
        support::ProcessSetup setup;
        setup.fds = {{1, -1}};
        support::BoardSimProcess sim(
            {"--vcd", vcd, "--vcd-pins", "CAN1_ON", "--duration", "2s", kFirmware}, setup);
        const std::optional<int> status = sim.wait();
        ASSERT_TRUE(status && WIFEXITED(*status)) << support::status_text(status);
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        const std::string waves = support::read_file(vcd);
        EXPECT_EQ(waves.rfind("$version", 0), 0u) << waves.substr(0, 200);
        EXPECT_FALSE(contains(waves, "simulated")) << "the summary went into the waveforms";
        EXPECT_EQ(last_stamp(waves), 2'000'000'000LL);
    }
    // Standard input closed under a socketcand server: the server's sockets are not
    // descriptor 0, and a client does not end the run.
    {
        const int err = ::open(folder.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        support::ProcessSetup setup;
        setup.fds = {{0, -1}, {1, -1}, {2, err}};
        support::BoardSimProcess sim({"--can-server", "127.0.0.1:0", "--duration", "3s", kFirmware},
                                     setup);
        ::close(err);
        int port = 0;
        ASSERT_TRUE(sim.wait_for([&] {
            const std::string errors = support::read_file(folder.file("stderr"));
            const std::size_t at = errors.find("server on 127.0.0.1:");
            if (at == std::string::npos) return false;
            port = std::stoi(errors.substr(at + 20));
            return true;
        }));
        std::error_code error;
        EXPECT_EQ(
            std::filesystem::read_symlink("/proc/" + std::to_string(sim.pid()) + "/fd/0", error),
            "/dev/null");
        const int client = gdbtest::connect_to("127.0.0.1", static_cast<std::uint16_t>(port));
        ASSERT_GE(client, 0);
        gdbtest::send_all(client, "< open can1 >< rawmode >");
        const std::optional<int> status = sim.wait();
        ::close(client);
        const std::string errors = support::read_file(folder.file("stderr"));
        ASSERT_TRUE(status && WIFEXITED(*status)) << support::status_text(status);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << errors;
        EXPECT_FALSE(contains(errors, "error")) << errors;
    }
}

}  // namespace
