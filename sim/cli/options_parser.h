// The command-line parser's side of board-sim's options: what options.cpp builds the parser
// with. Its header is the slowest part of the build, so only options.cpp (and the fuzz target
// of the parser) include this; board-sim's main calls cli::parse_command_line.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace cli {

// Every option of board-sim, in `app`, storing into `settings`.
void register_options(CLI::App &app, Settings &settings);
// Checks and converts what the parser stored; throws CLI::ValidationError on bad values.
void finish_options(Settings &settings);
// The first argument that looks like a long option and is none of `app`'s, with the nearest
// option's name when one is close ("unknown option --durtion; did you mean --duration?");
// nullopt when every option is known. Values of options are passed over.
std::optional<std::string> unknown_option(const CLI::App &app,
                                          const std::vector<std::string> &args);

}  // namespace cli
