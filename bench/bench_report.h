// The figures the benchmarks hand to the summary printed after the whole run: each case's
// virtual and wall time (its speed relative to real time), and rates to set side by side.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Case {
    double virtual_s = 0;
    double wall_s = 0;
    int runs = 0;
    std::string note;
};

// By name, in the order first recorded.
struct Report {
    std::vector<std::string> order;
    std::map<std::string, Case> cases;
    std::map<std::string, double> rates;  // instructions per wall second, by name

    void add(const std::string &name, double virtual_s, double wall_s, std::string note = {}) {
        if (!cases.count(name)) order.push_back(name);
        Case &c = cases[name];
        c.virtual_s += virtual_s;
        c.wall_s += wall_s;
        ++c.runs;
        if (!note.empty()) c.note = std::move(note);
    }
    void rate(const std::string &name, double per_s) { rates[name] = per_s; }
};

inline Report &report() {
    static Report r;
    return r;
}

inline void print_report() {
    const Report &r = report();
    std::printf("\n%-40s %5s %12s %14s %12s\n", "case", "runs", "virtual s", "wall s a run",
                "x real time");
    for (const std::string &name : r.order) {
        const Case &c = r.cases.at(name);
        std::printf("%-40s %5d %12.3f %14.3f %12.2f  %s\n", name.c_str(), c.runs,
                    c.virtual_s / c.runs, c.wall_s / c.runs,
                    c.wall_s > 0 ? c.virtual_s / c.wall_s : 0.0, c.note.c_str());
    }
    // The cost of the waveform file, from the same idle runs with and without it.
    for (const char *length : {"10 s", "60 s"}) {
        const std::string bare = std::string("idle ") + length;
        const std::string waves = bare + ", default VCD";
        if (!r.cases.count(bare) || !r.cases.count(waves)) continue;
        const double with = r.cases.at(waves).wall_s / r.cases.at(waves).runs;
        const double without = r.cases.at(bare).wall_s / r.cases.at(bare).runs;
        std::printf("VCD of idle %s: %.3f s more wall time a run (x%.2f)\n", length, with - without,
                    with / without);
    }
    const auto executed = r.rates.find("executed idle loop");
    const auto floor = r.rates.find("engine floor");
    if (executed != r.rates.end() && floor != r.rates.end())
        std::printf(
            "executed idle loop %.1f M instructions/s, engine floor %.1f M/s (best rounds): "
            "executed/floor %.2f\n",
            executed->second / 1e6, floor->second / 1e6, executed->second / floor->second);
}

}  // namespace bench
