// The emulated board for Python: the library's Board with the frames, bridge transactions and
// RS232 bytes of the run collected as they happen, and the run's counts. The package around it
// (python/boardsim/) gives the user-facing classes; this part keeps to plain values.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/api.h"

namespace py = pybind11;

namespace {

// A frame one of the buses carried and acknowledged, stamped with the end of the frame.
struct Frame {
    std::uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    std::uint8_t dlc = 0;
    std::string data;
    double timestamp = 0;
    std::string sender;  // the node that sent it ("fdcan2", "can1 injector")
};

// One transaction on the 1-Wire bridge's I2C bus, START to STOP.
struct Transaction {
    double start = 0;
    double end = 0;
    std::uint8_t address = 0;
    bool read = false;
    std::string bytes;  // the address byte first
    std::vector<bool> acked;
    bool stopped = true;
    std::string text;
};

struct Result {
    std::string kind;  // "time", "breakpoint", "condition", "error"
    double time = 0;
    std::uint32_t pc = 0;
    std::string message;
};

double seconds_of(sim::Picos t) {
    return static_cast<double>(t) / static_cast<double>(sim::kPicosPerS);
}

// A time in seconds as the board's picoseconds; refuses what is not a time a run can reach.
sim::Picos picos_of(double seconds, const char *what) {
    if (!std::isfinite(seconds) || seconds < 0)
        throw py::value_error(std::string(what) + ": expected a time of at least 0 seconds, got " +
                              py::repr(py::float_(seconds)).cast<std::string>());
    const double picos = std::round(seconds * static_cast<double>(sim::kPicosPerS));
    if (picos > static_cast<double>(sim::kLongestRun))
        throw py::value_error(std::string(what) + ": " +
                              py::repr(py::float_(seconds)).cast<std::string>() +
                              " s is past the longest run the board makes (" +
                              std::to_string(sim::kLongestRun / sim::kPicosPerS) + " s)");
    return static_cast<sim::Picos>(picos);
}

const char *kind_name(sim::StopKind kind) {
    switch (kind) {
        case sim::StopKind::Time:
            return "time";
        case sim::StopKind::Breakpoint:
            return "breakpoint";
        case sim::StopKind::Condition:
            return "condition";
        case sim::StopKind::Error:
            return "error";
    }
    return "error";
}

class Engine {
  public:
    Engine(const std::string &elf, sim::BoardOptions options) {
        options.keep_events = false;
        const sim::ElfImage image = sim::ElfImage::load(elf);
        if (auto problem = sim::board_image_problem(image))
            throw py::value_error(elf + ": not an image for this board: " + *problem);
        board_ = std::make_unique<sim::Board>(elf, std::move(options));
        summary_.attach(board_->trace());
        sim::Trace &trace = board_->trace();
        trace.can_frames.subscribe([this](const sim::CanFrameSeen &seen) {
            if (!seen.acknowledged) return;
            std::vector<Frame> *list = seen.bus == "can1"   ? &can1_
                                       : seen.bus == "can2" ? &can2_
                                                            : nullptr;
            if (!list) return;
            const sim::CanFrame &f = seen.frame;
            list->push_back(
                Frame{f.id, f.extended, f.remote, f.dlc,
                      std::string(reinterpret_cast<const char *>(f.data.data()), f.size()),
                      seconds_of(seen.end), std::string(seen.sender)});
        });
        trace.i2c_transactions.subscribe([this](const sim::I2cTransactionSeen &t) {
            if (t.bus != "i2c1") return;
            onewire_.push_back(Transaction{seconds_of(t.start), seconds_of(t.end), t.address(),
                                           t.is_read(), std::string(t.bytes.begin(), t.bytes.end()),
                                           t.acked, t.stopped, t.text()});
        });
        trace.serial_chars.subscribe([this](const sim::SerialChar &c) {
            if (c.direction != sim::SerialDirection::Tx || !c.on_line || c.port != "usart3") return;
            rs232_.push_back(static_cast<char>(c.value & 0xFF));
        });
    }

    // Runs to `until` in slices, looking for a pending signal (Ctrl-C) between them.
    Result run_until(sim::Picos until) {
        if (!board_) throw std::runtime_error("the board is closed");
        if (until < board_->now())
            throw py::value_error("run_until: " + std::to_string(seconds_of(until)) +
                                  " s is before the board's time, " +
                                  std::to_string(seconds_of(board_->now())) + " s");
        constexpr sim::Picos kSlice = sim::ms(100);
        sim::RunResult r;
        do {
            const sim::Picos target =
                until - board_->now() > kSlice ? board_->now() + kSlice : until;
            r = board_->run_until(target);
            if (!r.ok()) break;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        } while (board_->now() < until);
        return Result{kind_name(r.kind), seconds_of(r.ok() ? board_->now() : r.at), r.pc,
                      r.message};
    }

    void inject(int bus, std::uint32_t id, const py::bytes &payload, bool extended, bool remote,
                std::optional<int> dlc, std::optional<double> at) {
        if (!board_) throw std::runtime_error("the board is closed");
        const std::string data = payload;
        if (id > (extended ? 0x1FFFFFFFu : 0x7FFu))
            throw py::value_error("identifier 0x" + hex(id) + " does not fit " +
                                  (extended ? "29 bits" : "11 bits (pass extended=True)"));
        if (data.size() > 8)
            throw py::value_error("a classic CAN frame carries at most 8 data bytes, got " +
                                  std::to_string(data.size()));
        if (remote && !data.empty())
            throw py::value_error("a remote frame carries no data; give its length as dlc=");
        sim::CanFrame frame;
        frame.id = id;
        frame.extended = extended;
        frame.remote = remote;
        if (dlc) {
            if (*dlc < 0 || *dlc > 15)
                throw py::value_error("dlc: expected 0 to 15, got " + std::to_string(*dlc));
            if (!remote && static_cast<std::size_t>(std::min(*dlc, 8)) != data.size())
                throw py::value_error("dlc " + std::to_string(*dlc) + " does not match the " +
                                      std::to_string(data.size()) + " data bytes given");
            frame.dlc = static_cast<std::uint8_t>(*dlc);
        } else {
            frame.dlc = static_cast<std::uint8_t>(data.size());
        }
        std::copy(data.begin(), data.end(), frame.data.begin());
        const sim::Picos when = at ? picos_of(*at, "at") : board_->now();
        if (when < board_->now())
            throw py::value_error("at: " + std::to_string(*at) + " s is before the board's time, " +
                                  std::to_string(seconds_of(board_->now())) + " s");
        board_->inject(bus, frame, when);
    }

    std::vector<Frame> frames(int bus, std::size_t from) const {
        const std::vector<Frame> &list = bus == 1 ? can1_ : can2_;
        if (from >= list.size()) return {};
        return {list.begin() + static_cast<std::ptrdiff_t>(from), list.end()};
    }
    std::size_t frame_count(int bus) const { return bus == 1 ? can1_.size() : can2_.size(); }
    const std::vector<Transaction> &onewire() const { return onewire_; }
    py::bytes rs232(std::size_t from) const {
        return from >= rs232_.size() ? py::bytes() : py::bytes(rs232_.substr(from));
    }

    bool pin(const std::string &name) const { return open().pin(name); }
    double now() const { return seconds_of(open().now()); }
    std::uint32_t read_u32(const std::string &symbol) const { return open().read_u32(symbol); }
    void write_u32(std::uint32_t address, std::uint32_t value) {
        if (!board_) throw std::runtime_error("the board is closed");
        board_->machine().write_word(address, value);
    }

    py::dict summary() const {
        const sim::RunCounts &c = summary_.counts();
        py::dict d;
        d["bus1_frames"] = c.bus1_frames;
        d["received"] = c.received;
        d["lost"] = c.lost;
        d["not_stored"] = c.not_stored;
        py::dict reasons;
        for (std::size_t i = 0; i < sim::kRxDropCount; ++i)
            reasons[sim::to_string(static_cast<sim::RxDrop>(i))] = c.not_stored_by_reason[i];
        d["not_stored_by_reason"] = reasons;
        py::dict by_id;
        for (const auto &[id, counts] : c.by_identifier) {
            py::dict one;
            one["received"] = counts.received;
            one["lost"] = counts.lost;
            one["not_stored"] = counts.not_stored;
            by_id[py::int_(id)] = one;
        }
        d["by_identifier"] = by_id;
        d["bus2_frames"] = c.bus2_frames;
        d["bridge_transactions"] = c.bridge_transactions;
        d["rs232_bytes"] = c.rs232_bytes;
        d["led_changes"] = c.led_changes;
        return d;
    }

    // Completes the outputs and frees the engine; a second close does nothing.
    void close() {
        if (!board_) return;
        std::unique_ptr<sim::Board> board = std::move(board_);
        board->finish();
    }
    bool closed() const { return !board_; }

  private:
    static std::string hex(std::uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "%X", v);
        return text;
    }
    const sim::Board &open() const {
        if (!board_) throw std::runtime_error("the board is closed");
        return *board_;
    }

    std::unique_ptr<sim::Board> board_;
    sim::RunSummary summary_;
    std::vector<Frame> can1_, can2_;
    std::vector<Transaction> onewire_;
    std::string rs232_;
};

sim::BoardOptions options_of(const std::vector<std::string> &faults, std::uint64_t seed,
                             bool can1_ack, bool can2_ack, std::uint32_t can1_bitrate,
                             std::uint32_t can2_bitrate, const std::string &vcd,
                             const std::string &can2_log, const std::string &onewire_log,
                             const std::string &rs232_out, bool strict, bool fast_forward,
                             double vcd_from, std::optional<double> vcd_until,
                             const std::vector<std::string> &vcd_pins, const std::string &timing) {
    sim::BoardOptions o;
    if (timing != "instructions" && timing != "cycles")
        throw py::value_error("timing: '" + timing + "' is no timing: instructions or cycles");
    o.timing = timing == "cycles" ? sim::Timing::Cycles : sim::Timing::Instructions;
    for (const std::string &fault : faults) {
        const std::size_t eq = fault.find('=');
        o.faults[fault.substr(0, eq)] = eq == std::string::npos ? "" : fault.substr(eq + 1);
    }
    if (can1_bitrate == 0 || can2_bitrate == 0)
        throw py::value_error("a bit rate must be above 0 bit/s");
    o.seed = seed;
    o.can1_ack = can1_ack;
    o.can2_ack = can2_ack;
    o.can1_bitrate = can1_bitrate;
    o.can2_bitrate = can2_bitrate;
    o.vcd = vcd;
    o.vcd_from = picos_of(vcd_from, "vcd_from");
    if (vcd_until) o.vcd_until = picos_of(*vcd_until, "vcd_until");
    o.vcd_pins = vcd_pins;
    o.can2_log = can2_log;
    o.onewire_log = onewire_log;
    o.rs232_out = rs232_out;
    o.strict = strict;
    o.fast_forward = fast_forward;
    return o;
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The emulated dual-CAN board's engine; use the boardsim package.";
    // The library's std::invalid_argument (a bad fault, a bad pin name) is a bad argument.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const std::invalid_argument &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    py::class_<Frame>(m, "Frame")
        .def_readonly("id", &Frame::id)
        .def_readonly("extended", &Frame::extended)
        .def_readonly("remote", &Frame::remote)
        .def_readonly("dlc", &Frame::dlc)
        .def_property_readonly("data", [](const Frame &f) { return py::bytes(f.data); })
        .def_readonly("timestamp", &Frame::timestamp)
        .def_readonly("sender", &Frame::sender)
        .def("__eq__",
             [](const Frame &a, const Frame &b) {
                 return a.id == b.id && a.extended == b.extended && a.remote == b.remote &&
                        a.dlc == b.dlc && a.data == b.data && a.timestamp == b.timestamp &&
                        a.sender == b.sender;
             })
        .def("__repr__", [](const Frame &f) {
            std::string hex;
            for (unsigned char c : f.data) {
                char two[3];
                std::snprintf(two, sizeof two, "%02X", c);
                hex += two;
            }
            char head[96];
            std::snprintf(head, sizeof head, "Frame(%.6f, id=0x%0*X%s, dlc=%u, data=", f.timestamp,
                          f.extended ? 8 : 3, f.id, f.remote ? ", remote" : "", f.dlc);
            return std::string(head) + hex + ")";
        });

    py::class_<Transaction>(m, "Transaction")
        .def_readonly("start", &Transaction::start)
        .def_readonly("end", &Transaction::end)
        .def_readonly("address", &Transaction::address)
        .def_readonly("read", &Transaction::read)
        .def_property_readonly("bytes", [](const Transaction &t) { return py::bytes(t.bytes); })
        .def_readonly("acked", &Transaction::acked)
        .def_readonly("stopped", &Transaction::stopped)
        .def_readonly("text", &Transaction::text)
        .def("__repr__", [](const Transaction &t) {
            char head[48];
            std::snprintf(head, sizeof head, "Transaction(%.6f, ", t.start);
            return std::string(head) + t.text + ")";
        });

    py::class_<Result>(m, "Result")
        .def_readonly("kind", &Result::kind)
        .def_readonly("time", &Result::time)
        .def_readonly("pc", &Result::pc)
        .def_readonly("message", &Result::message);

    py::class_<Engine>(m, "Engine")
        .def(py::init([](const std::string &elf, const std::vector<std::string> &faults,
                         std::uint64_t seed, bool can1_ack, bool can2_ack,
                         std::uint32_t can1_bitrate, std::uint32_t can2_bitrate,
                         const std::string &vcd, const std::string &can2_log,
                         const std::string &onewire_log, const std::string &rs232_out, bool strict,
                         bool fast_forward, double vcd_from, std::optional<double> vcd_until,
                         const std::vector<std::string> &vcd_pins, const std::string &timing) {
                 return std::make_unique<Engine>(
                     elf, options_of(faults, seed, can1_ack, can2_ack, can1_bitrate, can2_bitrate,
                                     vcd, can2_log, onewire_log, rs232_out, strict, fast_forward,
                                     vcd_from, vcd_until, vcd_pins, timing));
             }),
             py::arg("elf"), py::arg("faults"), py::arg("seed"), py::arg("can1_ack"),
             py::arg("can2_ack"), py::arg("can1_bitrate"), py::arg("can2_bitrate"), py::arg("vcd"),
             py::arg("can2_log"), py::arg("onewire_log"), py::arg("rs232_out"), py::arg("strict"),
             py::arg("fast_forward"), py::arg("vcd_from"), py::arg("vcd_until"),
             py::arg("vcd_pins"), py::arg("timing"))
        .def(
            "run_until",
            [](Engine &e, double seconds) { return e.run_until(picos_of(seconds, "run_until")); },
            py::arg("seconds"))
        .def("inject", &Engine::inject, py::arg("bus"), py::arg("id"), py::arg("data"),
             py::arg("extended"), py::arg("remote"), py::arg("dlc"), py::arg("at"))
        .def("frames", &Engine::frames, py::arg("bus"), py::arg("start") = 0)
        .def("frame_count", &Engine::frame_count, py::arg("bus"))
        .def("onewire", &Engine::onewire)
        .def("rs232", &Engine::rs232, py::arg("start") = 0)
        .def("pin", &Engine::pin, py::arg("name"))
        .def_property_readonly("now", &Engine::now)
        .def("read_u32", &Engine::read_u32, py::arg("symbol"))
        .def("write_u32", &Engine::write_u32, py::arg("address"), py::arg("value"))
        .def("summary", &Engine::summary)
        .def("close", &Engine::close)
        .def_property_readonly("closed", &Engine::closed);
}
