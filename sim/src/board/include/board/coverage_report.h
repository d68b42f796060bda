// Coverage of the firmware's own sources by a run, as an LCOV tracefile: the execution counts
// of the core mapped to source lines through the line table of the image's DWARF information.
//
// The firmware's own sources are the files under a Core/ or Drivers/ folder. A line's count
// is the most times any one of its instructions ran (a loop's header counts its turns, not
// one more); lines without instructions in the image (optimised away) are not listed. Every
// conditional branch instruction of a line is one branch block of two branches, taken and not
// taken, numbered in address order; "-" for both while the instruction never ran. A function
// counts the times its entry instruction ran. Waits and repeating passes the fast-forward
// jumps over count as often as they would have run.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/execution_counts.h"

namespace sim {

struct SourceCoverage {
    std::string path;                    // absolute, as the image's line table names it
    std::map<int, std::uint64_t> lines;  // line -> count
    struct Branch {
        int line;
        std::uint32_t address;
        bool executed;
        ExecutionCounts::Outcomes outcomes;
    };
    std::vector<Branch> branches;  // in line, then address order
    struct Function {
        std::string name;  // the linkage name where the image has one
        int line;
        std::uint64_t count;
    };
    std::vector<Function> functions;
};

// Whether `path` is one of the firmware's own sources (under a Core/ or Drivers/ folder).
bool is_firmware_source(const std::string &path);

// The coverage of the image at `elf_path` by `counts`, per source file in path order. Throws
// std::runtime_error naming the image when it cannot be read or carries no line table.
std::vector<SourceCoverage> firmware_coverage(const std::string &elf_path,
                                              const ExecutionCounts &counts);

// Writes `files` as an LCOV tracefile with test name `test_name` (may be empty).
void write_lcov(std::ostream &out, const std::vector<SourceCoverage> &files,
                const std::string &test_name);

}  // namespace sim
