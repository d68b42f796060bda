// Runs board-sim as a process, as a user's shell would, with its standard output and error in
// files of the test's own folder.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_folder.h"

namespace support {

struct SimOutput {
    int status;  // exit status; -1 when the process did not exit (a signal ended it)
    std::string out, err;
};

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `prefix` (shell words put before the program, such as "timeout 60"; may be empty), then
// board-sim with `arguments` as a shell command line (the caller quotes what needs it).
inline SimOutput run_board_sim(const TempFolder &folder, const std::string &arguments,
                               const std::string &prefix = "") {
    const std::string out = folder.file("stdout"), err = folder.file("stderr");
    const std::string command =
        prefix + " " + BOARD_SIM + " " + arguments + " >" + out + " 2>" + err;
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

}  // namespace support
