// The output buffer of the JSON encoder: the `bytes` object being written.
#pragma once

#include "tools.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>

namespace vc::json {

// The JSON text is written straight into the `bytes` object that is returned,
// so a large text is not copied into a result at the end. `reserve(n)` makes
// room for n more bytes; the writes after it are unchecked. The object grows
// through _PyBytes_Resize (a realloc, which moves large blocks by remapping
// their pages), by doubling and from 256 kB by half, and `take()` gives it
// the text's length. Growth failure throws std::bad_alloc, which the entry
// point turns into MemoryError.
class Output {
public:
    // From this capacity on, growth is by half rather than double.
    static constexpr std::size_t LARGE = 256 * 1024;
    // From this capacity on, `take` may leave unused room in the object.
    static constexpr std::size_t KEEP_FROM = 128 * 1024;

    explicit Output(std::size_t initial) {
        bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(initial));
        if (!bytes_) throw std::bad_alloc();
        data_ = PyBytes_AS_STRING(bytes_);
        cap_ = initial;
    }
    ~Output() { Py_XDECREF(bytes_); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void reserve(std::size_t n) {
        if (cap_ - len_ < n) grow(n);
    }
    void put(char c) noexcept { data_[len_++] = c; }
    void put(std::string_view s) noexcept {
        std::memcpy(data_ + len_, s.data(), s.size());
        len_ += s.size();
    }
    void append(std::string_view s) {
        reserve(s.size());
        put(s);
    }
    void append(char c) {
        reserve(1);
        put(c);
    }
    char* tail() noexcept { return data_ + len_; }
    const char* head() const noexcept { return data_; }
    void advance(std::size_t n) noexcept { len_ += n; }

    // The text written so far as a `bytes` object (null with the error set);
    // the output is unusable afterwards.
    //
    // A small object is cut to size in place. A large one (from 128 kB, where
    // glibc's malloc may serve blocks with mmap) is not cut when at most a
    // third of it is unused: cutting would hand the allocator back a block
    // smaller than the one the next call of the same size grows to, and
    // glibc then serves each such call with fresh pages, whose page faults
    // cost more than the encoding. Freeing the whole block instead raises
    // glibc's threshold to the size actually used. A large object with more
    // unused room is copied to one of the exact size.
    [[nodiscard]] Ref take();

private:
    [[gnu::cold, gnu::noinline]] void grow(std::size_t n);

    PyObject* bytes_ = nullptr;  // owned; its size is the capacity
    char* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace vc::json
