// The saved state of the board's parts, written and read by one description per part: a part
// lists its members once in a state(StateIo &) function, which stores them when saving and
// sets them when loading. Numbers are little-endian and of fixed width; containers carry
// their length; each part opens a named section so that a part saved by another build of the
// board is refused where it starts, not read as garbage.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/pin.h"

namespace sim {

// A saved state that cannot be read: damaged, cut short, or of another board.
class StateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class StateIo {
  public:
    // Saves into `out`.
    explicit StateIo(std::vector<std::uint8_t> &out) : out_(&out) {}
    // Loads from the `size` bytes at `data`.
    StateIo(const std::uint8_t *data, std::size_t size) : in_(data), size_(size) {}

    bool loading() const { return out_ == nullptr; }
    // Bytes read so far, and whether all have been.
    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ == size_; }

    template <class... T>
    void operator()(T &...values) {
        (item(values), ...);
    }

    // Opens the section of the part named `name`.
    void section(const std::string &name) {
        std::string found = name;
        item(found);
        if (loading() && found != name)
            throw StateError("the saved state has part '" + printable(found) + "' where '" + name +
                             "' was expected (byte " + std::to_string(pos_) + ")");
    }

    // A count of elements of at least `element_bytes` each: refused when the bytes left
    // cannot hold them, so that a damaged length never makes a huge container.
    std::size_t count(std::size_t n, std::size_t element_bytes = 1) {
        std::uint64_t v = n;
        item(v);
        if (loading() && element_bytes != 0 && v > (size_ - pos_) / element_bytes)
            throw StateError("the saved state holds a count of " + std::to_string(v) + " at byte " +
                             std::to_string(pos_ - 8) + ", more than its " +
                             std::to_string(size_ - pos_) + " bytes left can hold");
        return static_cast<std::size_t>(v);
    }

    void bytes(void *data, std::size_t n) {
        if (n == 0) return;  // an empty string or vector may have no storage at all
        if (!loading()) {
            const auto *p = static_cast<const std::uint8_t *>(data);
            out_->insert(out_->end(), p, p + n);
            return;
        }
        need(n);
        if (n == 0) return;  // an empty container has no storage to copy into
        std::memcpy(data, in_ + pos_, n);
        pos_ += n;
    }

    // A value that must be as saved (a size fixed by the build): refused otherwise.
    template <class T>
    void expect(T value, const std::string &what) {
        T found = value;
        item(found);
        if (loading() && found != value)
            throw StateError("the saved state has " + what + " " + std::to_string(found) +
                             ", this board " + std::to_string(value));
    }

  private:
    template <class T>
    void item(T &v) {
        if constexpr (std::is_same_v<T, bool>) {
            std::uint8_t b = v ? 1 : 0;
            bytes(&b, 1);
            if (loading()) {
                if (b > 1)
                    throw StateError("the saved state has a truth value " + std::to_string(b) +
                                     " at byte " + std::to_string(pos_ - 1));
                v = b != 0;
            }
        } else if constexpr (std::is_enum_v<T>) {
            auto u = static_cast<std::underlying_type_t<T>>(v);
            item(u);
            v = static_cast<T>(u);
        } else if constexpr (std::is_arithmetic_v<T>) {
            // Hosts are little-endian (the build refuses others), as the file is.
            bytes(&v, sizeof v);
        } else if constexpr (requires { v.state(*this); }) {
            v.state(*this);
        } else if constexpr (requires { state_fields(*this, v); }) {
            state_fields(*this, v);
        } else {
            container(v);
        }
    }

    void container(std::string &s) {
        const std::size_t n = count(s.size());
        if (loading()) s.resize(n);
        bytes(s.data(), n);
    }
    template <class T>
    void container(std::vector<T> &v) {
        const std::size_t n = count(v.size());
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            if (loading()) v.resize(n);
            bytes(v.data(), n * sizeof(T));
        } else {
            if (loading()) v.assign(n, T{});
            for (T &e : v) item(e);
        }
    }
    void container(std::vector<bool> &v) {
        const std::size_t n = count(v.size());
        if (loading()) v.assign(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            bool b = v[i];
            item(b);
            v[i] = b;
        }
    }
    template <class T>
    void container(std::deque<T> &v) {
        const std::size_t n = count(v.size());
        if (loading()) v.assign(n, T{});
        for (T &e : v) item(e);
    }
    template <class T, std::size_t N>
    void container(std::array<T, N> &v) {
        for (T &e : v) item(e);
    }
    template <class T, std::size_t N>
    void container(T (&v)[N]) {
        for (T &e : v) item(e);
    }
    template <class T>
    void container(std::optional<T> &v) {
        bool has = v.has_value();
        item(has);
        if (loading()) {
            if (!has) {
                v.reset();
                return;
            }
            if (!v) v.emplace();
        }
        if (has) item(*v);
    }
    template <class A, class B>
    void container(std::pair<A, B> &v) {
        item(v.first);
        item(v.second);
    }
    template <class K, class V, class C>
    void container(std::map<K, V, C> &m) {
        const std::size_t n = count(m.size());
        if (!loading()) {
            for (auto &[k, v] : m) {
                K key = k;
                item(key);
                item(v);
            }
            return;
        }
        m.clear();
        for (std::size_t i = 0; i < n; ++i) {
            K key{};
            item(key);
            item(m[key]);
        }
    }

    void need(std::size_t n) const {
        if (n > size_ - pos_)
            throw StateError("the saved state ends at byte " + std::to_string(size_) + " where " +
                             std::to_string(n) + " more bytes were expected");
    }
    static std::string printable(const std::string &s) {
        std::string r;
        for (char c : s.substr(0, 40)) r += (c >= 0x20 && c < 0x7F) ? c : '?';
        return r;
    }

    std::vector<std::uint8_t> *out_ = nullptr;
    const std::uint8_t *in_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
};

// A pin is saved as its port and number.
inline void state_fields(StateIo &io, Pin &pin) {
    io(pin.port, pin.index);
}

}  // namespace sim
