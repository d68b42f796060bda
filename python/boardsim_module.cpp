// The emulated board for Python: the library's Board with the frames, bridge transactions and
// RS232 bytes of the run collected as they happen, and the run's counts. The package around it
// (python/boardsim/) gives the user-facing classes; this part keeps to plain values.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/api.h"

namespace py = pybind11;

using sim::seconds_of;

namespace {

// A frame one of the buses carried and acknowledged, stamped with the end of the frame.
struct Frame {
    // The rest of the module reads this together with `extended`, which tells a standard
    // identifier from an extended one of the same number.
    std::uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    // The length code as the frame carried it, which is not always the size of `data`: inject()
    // accepts codes 9 to 15 along with 8 data bytes.
    std::uint8_t dlc = 0;
    // Kept as a std::string, not as py::bytes, because the list is filled while the board runs
    // without the interpreter's lock. frames() makes the Python object later. Zero bytes are kept,
    // as the length is stored with the string.
    std::string data;
    double timestamp = 0;
    std::string sender;     // the name of the node that sent it ("fdcan2")
    bool injected = false;  // sent by the bus's injecting node, from the script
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

// How a run ended, in plain values. For a run that went well `time` is the board's time at the end
// of the last slice, otherwise the time the board gave for the stop.
struct Result {
    std::string kind;  // "time", "breakpoint", "condition", "error"
    double time = 0;
    std::uint32_t pc = 0;
    std::string message;
};

// A time in seconds as the board's picoseconds; refuses what is not a time a run can reach.
sim::Picos picos_of(double seconds, const char *what) {
    // NaN has to be caught by isfinite: it compares false with everything, so `seconds < 0` alone
    // would let it through.
    if (!std::isfinite(seconds) || seconds < 0)
        throw py::value_error(std::string(what) + ": expected a time of at least 0 seconds, got " +
                              py::repr(py::float_(seconds)).cast<std::string>());
    // Rounded, not cut off, because a decimal fraction is seldom exact in binary and the product
    // can land just under the whole number meant. 0.0015 s becomes 1,500,000,000 ps.
    const double picos = std::round(seconds * static_cast<double>(sim::kPicosPerS));
    // Compared while still a double: converting a double that does not fit the integer type is
    // undefined, so the limit has to be checked before the cast below.
    if (picos > static_cast<double>(sim::kLongestRun))
        throw py::value_error(std::string(what) + ": " +
                              py::repr(py::float_(seconds)).cast<std::string>() +
                              " s is past the longest run the board makes (" +
                              std::to_string(sim::kLongestRun / sim::kPicosPerS) + " s)");
    return static_cast<sim::Picos>(picos);
}

// These words are what Python sees in Result.kind, so changing one changes the interface. The
// switch has no default, which lets a compiler warn when a new StopKind is not handled here.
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
    // Reached only by a value that is none of the enumerators above; it is reported as an error
    // rather than as a normal end.
    return "error";
}

// A snapshot of the whole board: the bytes of its file.
struct Snapshot {
    sim::Snapshot value;
};

class Engine {
  public:
    // The image is checked before the board is built, so a file that does not fit is refused as a
    // ValueError naming the file and the reason. `keep_events` is forced off whatever the caller
    // set; what Python can ask for is collected by watch() instead.
    Engine(const std::string &elf, sim::BoardOptions options) {
        options.keep_events = false;
        if (auto problem = sim::board_image_problem(elf))
            throw py::value_error(elf + ": not an image for this board: " + *problem);
        board_ = std::make_unique<sim::Board>(elf, std::move(options));
        watch();
    }

    // The board `snapshot` holds, running the image at `elf` (the snapshot's own when empty),
    // with the outputs of `options`.
    Engine(const Snapshot &snapshot, const std::string &elf, sim::BoardOptions options) {
        // Both fields are overwritten whatever the caller put in them. The bit rates and other
        // settings come from the snapshot, so `options` matters here for its output files.
        options.keep_events = false;
        options.firmware = elf;
        board_ = std::make_unique<sim::Board>(snapshot.value, std::move(options));
        watch();
    }

    // The bit rates of the board's two buses (a board from a snapshot has the snapshot's).
    std::pair<std::uint32_t, std::uint32_t> bitrates() const {
        // `o` refers into the board, so the lock must be held until both rates are copied into the
        // returned pair.
        const std::unique_lock<std::mutex> held = hold();
        const sim::BoardOptions &o = open().options();
        return {o.can1_bitrate, o.can2_bitrate};
    }

    // During a run in another thread this waits for the slice under way to end, so the snapshot
    // shows the board between two slices.
    Snapshot snapshot() {
        const std::unique_lock<std::mutex> held = hold();
        return Snapshot{open_board().snapshot()};
    }
    // Back to the board of `snapshot`; what is collected starts afresh, as on a board made
    // from it, and so does the routing check.
    void restore(const Snapshot &snapshot) {
        const std::unique_lock<std::mutex> held = hold();
        // Restored before anything is cleared: if this throws, the frames, bytes and counts
        // collected so far stay as they were.
        open_board().restore(snapshot.value);
        // Left empty, not made again: after a restore the caller has to call check_routing() once
        // more, and until then routing() refuses.
        routing_.reset();
        summary_ = sim::RunSummary();
        // The lists are emptied in place and watch() is not called again: board_ is still the same
        // object, and the callbacks reach these members through `this`.
        can1_.clear();
        can2_.clear();
        onewire_.clear();
        rs232_.clear();
    }

  private:
    // Collects the frames, transactions and RS232 bytes of the run and counts the summary.
    void watch() {
        // The callbacks below capture `this`, so the engine must stay at one address; its mutex
        // already keeps it from being copied or moved. They run inside a slice, with mutex_ held
        // and the interpreter's lock released, so they must not touch a Python object or call
        // hold(), which would wait for the mutex its own thread holds.
        summary_.attach(board_->trace());
        sim::Trace &trace = board_->trace();
        trace.can_frames.subscribe([this](const sim::CanFrameSeen &seen) {
            // A frame nobody acknowledged is left out of the list, so frames() and frame_count()
            // may show fewer frames than were attempted on the bus.
            if (!seen.acknowledged) return;
            std::vector<Frame> *list = seen.bus == sim::kBoardWiring.bus1.name   ? &can1_
                                       : seen.bus == sim::kBoardWiring.bus2.name ? &can2_
                                                                                 : nullptr;
            // A frame from a bus that is neither of the board's two is ignored.
            if (!list) return;
            const sim::CanFrame &f = seen.frame;
            // Told by node, not by name: the frame counts as injected when its sender is the node
            // this bus uses for injecting.
            const bool injected = board_->injector_node(seen.bus) == seen.sender_node;
            list->push_back(
                Frame{f.id, f.extended, f.remote, f.dlc,
                      std::string(reinterpret_cast<const char *>(f.data.data()), f.size()),
                      seconds_of(seen.end), std::string(seen.sender), injected});
        });
        trace.i2c_transactions.subscribe([this](const sim::I2cTransactionSeen &t) {
            if (t.bus != sim::kBoardWiring.bridge_i2c) return;
            onewire_.push_back(Transaction{seconds_of(t.start), seconds_of(t.end), t.address(),
                                           t.is_read(), std::string(t.bytes.begin(), t.bytes.end()),
                                           t.acked, t.stopped, t.text()});
        });
        trace.serial_chars.subscribe([this](const sim::SerialChar &c) {
            // Keeps what the board itself transmits on the RS232 port and what really reached the
            // line; received characters and other ports are passed over.
            if (c.direction != sim::SerialDirection::Tx || !c.on_line ||
                c.port != sim::kBoardWiring.rs232_usart)
                return;
            // A character value can be wider than a byte, and the low eight bits are kept: 0x141
            // is stored as 0x41.
            rs232_.push_back(static_cast<char>(c.value & 0xFF));
        });
    }

  public:
    // Runs to `until` in slices, looking for a pending signal (Ctrl-C) between them. The board
    // runs without the interpreter's lock, so other Python threads go on meanwhile; each slice
    // holds the board, and a second run while one is under way in another thread is refused.
    Result run_until(sim::Picos until) {
        // The test and the set happen with the interpreter's lock held and nothing between them
        // that releases it, so two threads cannot both get past. hold() releases that lock, which
        // is why it comes after.
        if (running_) throw std::runtime_error("the board is running in another thread");
        running_ = true;  // read and written with the interpreter's lock held
        // Clears the flag on every way out, including the exceptions below. It lives outside the
        // scope that releases the interpreter's lock, so the flag is written with that lock held
        // again.
        struct Done {
            bool &running;
            ~Done() { running = false; }
        } done{running_};
        sim::Picos now = 0;
        {
            const std::unique_lock<std::mutex> held = hold();
            now = open().now();
        }
        // A time equal to the board's own is allowed: the loop below then makes one pass with the
        // present time as its target.
        if (until < now)
            throw py::value_error("run_until: " + std::to_string(seconds_of(until)) +
                                  " s is before the board's time, " +
                                  std::to_string(seconds_of(now)) + " s");
        // The slice length, in board time, bounds how long Ctrl-C or another thread's call has to
        // wait.
        constexpr sim::Picos kSlice = sim::ms(100);
        sim::RunResult r;
        do {
            // From 0 to 250 ms the targets are 100, 200 and 250 ms. The test subtracts instead of
            // adding, so `now + kSlice` is formed only when it is below `until`.
            const sim::Picos target = until - now > kSlice ? now + kSlice : until;
            bool closed = false;
            {
                // Order matters here: `held` is declared after `free`, so at the end of the scope
                // the mutex is let go before the interpreter's lock is taken back. The other way
                // round, this thread could wait for the interpreter while hold() in another thread
                // has that lock's owner waiting on the board.
                py::gil_scoped_release free;
                // A thread waiting for the board gets it between two slices.
                while (waiting_.load() > 0) std::this_thread::yield();
                // std::mutex promises no turn to a waiting thread, so without the yield above this
                // loop could take the mutex again at once, slice after slice, and keep a waiting
                // call out.
                const std::lock_guard<std::mutex> held(mutex_);
                // close() in another thread can come in between two slices, so the pointer is
                // tested again for each slice, under the mutex.
                if (board_) {
                    r = board_->run_until(target);
                    now = board_->now();
                } else {
                    closed = true;
                }
            }
            if (closed) throw std::runtime_error("the board was closed while it ran");
            // A failed stop ends the run at once, short of `until`; the result then carries the
            // time in `r.at`.
            if (!r.ok()) break;
            // Needs the interpreter's lock, which is back by now. If the signal's handler raises,
            // as for Ctrl-C, the exception goes to the caller and the board stays at the end of
            // this slice, from where a later run can go on.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        } while (now < until);
        return Result{kind_name(r.kind), seconds_of(r.ok() ? now : r.at), r.pc, r.message};
    }

    void inject(int bus, std::uint32_t id, const py::bytes &payload, bool extended, bool remote,
                std::optional<int> dlc, std::optional<double> at) {
        // Held to the end, so the time that `at` is checked against is still the board's time when
        // the frame is handed over.
        const std::unique_lock<std::mutex> held = hold();
        if (!board_) throw std::runtime_error("the board is closed");
        const std::string data = payload;
        if (data.size() > 8)
            throw py::value_error("a classic CAN frame carries at most 8 data bytes, got " +
                                  std::to_string(data.size()));
        // A remote frame asks for data and has none of its own, so its length can come only from
        // dlc; without one it is sent with a DLC of 0.
        if (remote && !data.empty())
            throw py::value_error("a remote frame carries no data; give its length as dlc=");
        sim::CanFrame frame;
        frame.id = id;
        frame.extended = extended;
        frame.remote = remote;
        if (dlc) {
            if (*dlc < 0 || *dlc > 15)
                throw py::value_error("dlc: expected 0 to 15, got " + std::to_string(*dlc));
            // In classic CAN the codes 9 to 15 also mean 8 bytes. With dlc 12 and 8 data bytes,
            // min(12, 8) equals 8 and the frame keeps the code 12; with 5 data bytes it is
            // refused.
            if (!remote && static_cast<std::size_t>(std::min(*dlc, 8)) != data.size())
                throw py::value_error("dlc " + std::to_string(*dlc) + " does not match the " +
                                      std::to_string(data.size()) + " data bytes given");
            frame.dlc = static_cast<std::uint8_t>(*dlc);
        } else {
            frame.dlc = static_cast<std::uint8_t>(data.size());
        }
        std::copy(data.begin(), data.end(), frame.data.begin());
        // Without `at` the frame is given the board's present time, which passes the check below.
        const sim::Picos when = at ? picos_of(*at, "at") : board_->now();
        if (when < board_->now())
            throw py::value_error("at: " + std::to_string(*at) + " s is before the board's time, " +
                                  std::to_string(seconds_of(board_->now())) + " s");
        // 1 picks the first bus and any other number the second, the same rule as in frames() and
        // frame_count().
        board_->inject(bus == 1 ? sim::kBoardWiring.bus1.name : sim::kBoardWiring.bus2.name, frame,
                       when);
    }

    // The frames from index `from` on, as tuples the package makes its Frame of.
    py::list frames(int bus, std::size_t from) const {
        // Copied under the lock, and the Python tuples are made after it is released, so a run in
        // another thread is held up for the copy alone.
        std::vector<Frame> list;
        {
            const std::unique_lock<std::mutex> held = hold();
            const std::vector<Frame> &all = bus == 1 ? can1_ : can2_;
            // An index at or past the end gives an empty list, not an error, so a caller can poll
            // with the count it already has: with 5 frames collected, 3 gives the last two and 5
            // gives none.
            if (from < all.size())
                list.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        }
        py::list out;
        for (const Frame &f : list)
            out.append(py::make_tuple(f.id, f.extended, f.remote, f.dlc, py::bytes(f.data),
                                      f.timestamp, f.sender, f.injected));
        return out;
    }
    // This and the other readers of collected data do not ask for an open board, so they still
    // answer after close().
    std::size_t frame_count(int bus) const {
        const std::unique_lock<std::mutex> held = hold();
        return bus == 1 ? can1_.size() : can2_.size();
    }
    // The bridge's transactions, as tuples the package makes its Transaction of.
    py::list onewire() const {
        std::vector<Transaction> list;
        {
            const std::unique_lock<std::mutex> held = hold();
            list = onewire_;
        }
        // The order of the fields in the tuple is the interface to the Python package, which takes
        // them by position, as in frames().
        py::list out;
        for (const Transaction &t : list)
            out.append(py::make_tuple(t.start, t.end, t.address, t.read, py::bytes(t.bytes),
                                      py::tuple(py::cast(t.acked)), t.stopped, t.text));
        return out;
    }
    py::bytes rs232(std::size_t from) const {
        std::string bytes;
        {
            const std::unique_lock<std::mutex> held = hold();
            // The test is needed because substr throws when the start lies past the end.
            if (from < rs232_.size()) bytes = rs232_.substr(from);
        }
        return py::bytes(bytes);
    }

    // A bad name comes out as std::invalid_argument, which the module's translator turns into a
    // ValueError.
    bool pin(const std::string &name) const {
        const std::unique_lock<std::mutex> held = hold();
        return open().pin(name);
    }
    double now() const {
        const std::unique_lock<std::mutex> held = hold();
        return seconds_of(open().now());
    }
    std::uint32_t read_u32(const std::string &symbol) const {
        const std::unique_lock<std::mutex> held = hold();
        return open().read_u32(symbol);
    }
    // Takes a numeric address, while read_u32() takes the name of a symbol.
    void write_u32(std::uint32_t address, std::uint32_t value) {
        const std::unique_lock<std::mutex> held = hold();
        if (!board_) throw std::runtime_error("the board is closed");
        board_->write_u32_at(address, value);
    }

    // The counts are read through a reference into summary_, so the whole dictionary is built with
    // the board held. They belong to the engine, not the board, and can still be read after
    // close().
    py::dict summary() const {
        const std::unique_lock<std::mutex> held = hold();
        const sim::RunCounts &c = summary_.counts();
        py::dict d;
        d["bus1_frames"] = c.bus1_frames;
        d["received"] = c.received;
        d["lost"] = c.lost;
        d["not_stored"] = c.not_stored;
        py::dict reasons;
        // Every reason gets an entry, also those with a count of 0. The cast relies on the RxDrop
        // values running from 0 to kRxDropCount - 1 without a gap.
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

    // The gateway's routing rules checked from now on (sim/routing_check.h).
    void check_routing() {
        const std::unique_lock<std::mutex> held = hold();
        if (!board_) throw std::runtime_error("the board is closed");
        // A second call keeps the check already running, with its counts, instead of starting
        // over.
        if (!routing_) routing_ = std::make_unique<sim::RoutingCheck>(board_->trace());
    }
    py::dict routing(std::optional<std::uint64_t> sent) const {
        const std::unique_lock<std::mutex> held = hold();
        // Also the answer after close() or restore(), since both drop the check.
        if (!routing_) throw std::runtime_error("the routing is not checked: call check_routing()");
        const sim::RoutingCounts &c = routing_->counts();
        py::dict d;
        d["bus1_frames"] = c.bus1_frames;
        d["not_acknowledged"] = c.not_acknowledged;
        d["stored_fifo0"] = c.stored_fifo0;
        d["stored_fifo1"] = c.stored_fifo1;
        d["lost"] = c.lost;
        d["not_stored"] = c.not_stored;
        d["bus2_frames"] = c.bus2_frames;
        d["bridge_bytes"] = c.bridge_bytes;
        d["rs232_bytes"] = c.rs232_bytes;
        d["broken"] = routing_->broken(sent);
        return d;
    }

    // Completes the outputs and frees the engine; a second close does nothing.
    void close() {
        // A run in another thread is not waited for to its end, just to the end of its slice; it
        // then finds the board gone and raises.
        const std::unique_lock<std::mutex> held = hold();
        if (!board_) return;
        // The check was built on the board's trace, so it has to go while the board still exists.
        routing_.reset();
        // Taken out of the member first: should finish() throw, the engine already counts as
        // closed, the board is still freed on the way out, and a second close() does not try
        // again.
        std::unique_ptr<sim::Board> board = std::move(board_);
        board->finish();
    }
    bool closed() const {
        const std::unique_lock<std::mutex> held = hold();
        return !board_;
    }

  private:
    // The board for one call: the interpreter's lock is let go while waiting for it, since a
    // run in another thread holds the board without that lock.
    std::unique_lock<std::mutex> hold() const {
        // The returned lock is kept by the caller, while `free` ends here, so the interpreter's
        // lock is taken back with the mutex already held. That cannot deadlock as long as nobody
        // waits for mutex_ while holding the interpreter's lock: take the mutex through here,
        // never directly from a method that has that lock.
        py::gil_scoped_release free;
        // Counted before the wait starts, so that a run sees it between two slices and lets this
        // thread in.
        ++waiting_;
        std::unique_lock<std::mutex> held(mutex_);
        --waiting_;
        return held;
    }
    // Call with the mutex held, and use the reference no longer than that: close() in another
    // thread frees the board.
    const sim::Board &open() const {
        if (!board_) throw std::runtime_error("the board is closed");
        return *board_;
    }
    sim::Board &open_board() {
        if (!board_) throw std::runtime_error("the board is closed");
        return *board_;
    }

    // Mutable, like the counter below, so that const readers can lock too.
    mutable std::mutex mutex_;             // held by whoever uses the board, a run for each slice
    mutable std::atomic<int> waiting_{0};  // threads waiting for the board
    bool running_ = false;                 // a run is under way (in some thread)
    // Empty once close() has run; that is the engine's one mark of being closed.
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<sim::RoutingCheck> routing_;  // declared after the board: destroyed first
    sim::RunSummary summary_;
    // In the order the frames ended up being reported. They only grow until restore() empties
    // them, so an index a caller remembers stays good until then.
    std::vector<Frame> can1_, can2_;
    std::vector<Transaction> onewire_;
    std::string rs232_;
};

// The output files of a board made from a snapshot (its settings are the snapshot's).
sim::BoardOptions outputs_of(const std::string &vcd, const std::string &can2_log,
                             const std::string &onewire_log, const std::string &rs232_out,
                             double vcd_from, std::optional<double> vcd_until,
                             const std::vector<std::string> &vcd_pins,
                             const std::string &coverage) {
    // Fields not set here keep the defaults of BoardOptions; options_of() fills in more of them
    // for a board made from an image.
    sim::BoardOptions o;
    o.vcd = vcd;
    o.vcd_from = picos_of(vcd_from, "vcd_from");
    // Left at its default when no end is given.
    if (vcd_until) o.vcd_until = picos_of(*vcd_until, "vcd_until");
    o.vcd_pins = vcd_pins;
    o.can2_log = can2_log;
    o.onewire_log = onewire_log;
    o.rs232_out = rs232_out;
    o.coverage = coverage;
    return o;
}

sim::BoardOptions options_of(const std::vector<std::string> &faults, std::uint64_t seed,
                             const std::string &can1_input, bool can1_ack, bool can2_ack,
                             std::uint32_t can1_bitrate, std::uint32_t can2_bitrate,
                             const std::string &vcd, const std::string &can2_log,
                             const std::string &onewire_log, const std::string &rs232_out,
                             bool strict, bool fast_forward, double vcd_from,
                             std::optional<double> vcd_until,
                             const std::vector<std::string> &vcd_pins, const std::string &coverage,
                             const std::string &timing) {
    sim::BoardOptions o =
        outputs_of(vcd, can2_log, onewire_log, rs232_out, vcd_from, vcd_until, vcd_pins, coverage);
    // Checked here because the next line would take any other word for "instructions".
    if (timing != "instructions" && timing != "cycles")
        throw py::value_error("timing: '" + timing + "' is no timing: instructions or cycles");
    o.timing = timing == "cycles" ? sim::Timing::Cycles : sim::Timing::Instructions;
    for (const std::string &fault : faults) {
        // Split at the first '=', so "a=b=c" gives the fault "a" the value "b=c", and a fault
        // without '=' gets an empty value. When a name is given twice, the later value replaces
        // the earlier.
        const std::size_t eq = fault.find('=');
        o.faults[fault.substr(0, eq)] = eq == std::string::npos ? "" : fault.substr(eq + 1);
    }
    if (can1_bitrate == 0 || can2_bitrate == 0)
        throw py::value_error("a bit rate must be above 0 bit/s");
    o.seed = seed;
    o.can1_input = can1_input;
    o.can1_ack = can1_ack;
    o.can2_ack = can2_ack;
    o.can1_bitrate = can1_bitrate;
    o.can2_bitrate = can2_bitrate;
    o.strict = strict;
    o.fast_forward = fast_forward;
    return o;
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The emulated dual-CAN board's engine; use the boardsim package.";
    // The library's std::invalid_argument (a bad fault, a bad pin name) is a bad argument.
    py::register_exception_translator([](std::exception_ptr p) {
        // Anything but std::invalid_argument leaves this function again, and pybind11 then offers
        // it to the next translator.
        try {
            if (p) std::rethrow_exception(p);
        } catch (const std::invalid_argument &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    // Read-only and without a constructor, so in Python a Result comes from a run alone.
    py::class_<Result>(m, "Result")
        .def_readonly("kind", &Result::kind)
        .def_readonly("time", &Result::time)
        .def_readonly("pc", &Result::pc)
        .def_readonly("message", &Result::message);

    // In Python a subclass of ValueError, so code that catches ValueError catches it too. pybind11
    // tries the translator registered last first, so this one goes ahead of the one above.
    py::register_exception<sim::SnapshotError>(m, "SnapshotError", PyExc_ValueError);
    py::class_<Snapshot>(m, "Snapshot")
        .def_static(
            "load", [](const std::string &path) { return Snapshot{sim::Snapshot::read(path)}; },
            py::arg("path"))
        .def_static(
            "from_bytes",
            [](const py::bytes &bytes, const std::string &origin) {
                // Goes through std::string, which keeps zero bytes; `origin` is the name handed on
                // with the bytes in place of a path.
                const std::string b = bytes;
                return Snapshot{sim::Snapshot::from_bytes({b.begin(), b.end()}, origin)};
            },
            py::arg("bytes"), py::arg("origin"))
        .def(
            "save", [](const Snapshot &s, const std::string &path) { s.value.write(path); },
            py::arg("path"))
        .def("to_bytes",
             [](const Snapshot &s) {
                 // The size is passed along, as the bytes may hold zeros and have no terminator.
                 const std::vector<std::uint8_t> &b = s.value.bytes();
                 return py::bytes(reinterpret_cast<const char *>(b.data()), b.size());
             })
        .def_property_readonly("time", [](const Snapshot &s) { return seconds_of(s.value.time()); })
        .def_property_readonly(
            "image_sha256", [](const Snapshot &s) { return sim::to_hex(s.value.header().image); });

    py::class_<Engine>(m, "Engine")
        .def(
            py::init([](const std::string &elf, const std::vector<std::string> &faults,
                        std::uint64_t seed, const std::string &can1_input, bool can1_ack,
                        bool can2_ack, std::uint32_t can1_bitrate, std::uint32_t can2_bitrate,
                        const std::string &vcd, const std::string &can2_log,
                        const std::string &onewire_log, const std::string &rs232_out, bool strict,
                        bool fast_forward, double vcd_from, std::optional<double> vcd_until,
                        const std::vector<std::string> &vcd_pins, const std::string &coverage,
                        const std::string &timing) {
                // options_of() takes its arguments by position, and neighbours such as the log
                // paths or the two ack flags have the same type: a swapped pair would still
                // compile. Its checks run before the engine is built, so a bad setting is refused
                // before there is a board.
                return std::make_unique<Engine>(
                    elf, options_of(faults, seed, can1_input, can1_ack, can2_ack, can1_bitrate,
                                    can2_bitrate, vcd, can2_log, onewire_log, rs232_out, strict,
                                    fast_forward, vcd_from, vcd_until, vcd_pins, coverage, timing));
            }),
            py::kw_only(), py::arg("elf"), py::arg("faults"), py::arg("seed"),
            py::arg("can1_input"), py::arg("can1_ack"), py::arg("can2_ack"),
            py::arg("can1_bitrate"), py::arg("can2_bitrate"), py::arg("vcd"), py::arg("can2_log"),
            py::arg("onewire_log"), py::arg("rs232_out"), py::arg("strict"),
            py::arg("fast_forward"), py::arg("vcd_from"), py::arg("vcd_until"), py::arg("vcd_pins"),
            py::arg("coverage"), py::arg("timing"))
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
        .def("check_routing", &Engine::check_routing)
        .def("routing", &Engine::routing, py::arg("sent"))
        .def("snapshot", &Engine::snapshot)
        .def("restore", &Engine::restore, py::arg("snapshot"))
        .def("bitrates", &Engine::bitrates)
        .def_static(
            "from_snapshot",
            [](const Snapshot &snapshot, const std::string &elf, const std::string &vcd,
               const std::string &can2_log, const std::string &onewire_log,
               const std::string &rs232_out, double vcd_from, std::optional<double> vcd_until,
               const std::vector<std::string> &vcd_pins, const std::string &coverage) {
                // Takes no faults, seed, bit rates or timing, as those are settled by the
                // snapshot. An empty `elf` means the snapshot's own image.
                return std::make_unique<Engine>(
                    snapshot, elf,
                    outputs_of(vcd, can2_log, onewire_log, rs232_out, vcd_from, vcd_until, vcd_pins,
                               coverage));
            },
            py::arg("snapshot"), py::arg("elf"), py::arg("vcd"), py::arg("can2_log"),
            py::arg("onewire_log"), py::arg("rs232_out"), py::arg("vcd_from"), py::arg("vcd_until"),
            py::arg("vcd_pins"), py::arg("coverage"))
        .def("close", &Engine::close)
        .def_property_readonly("closed", &Engine::closed);
}
