#include "json_output.h"

namespace vc::json {

Ref Output::take() {
    PyObject* bytes = bytes_;
    bytes_ = nullptr;
    if (cap_ < KEEP_FROM) {
        // Writes the terminating NUL.
        if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(len_)) < 0) return {};
        return Ref::steal(bytes);
    }
    Ref whole = Ref::steal(bytes);
    if (cap_ - len_ > len_ / 2) {
        return Ref::steal(PyBytes_FromStringAndSize(data_, static_cast<Py_ssize_t>(len_)));
    }
    Py_SET_SIZE(whole.get(), static_cast<Py_ssize_t>(len_));
    data_[len_] = '\0';  // the object's own terminator lies beyond the capacity
    return whole;
}

void Output::grow(std::size_t n) {
    constexpr auto max_size = static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2;
    if (n > max_size - len_) throw std::bad_alloc();
#ifdef NDEBUG
    std::size_t want = cap_;
    while (want < len_ + n) want = want < LARGE ? want * 2 : want + want / 2;
#else
    // Exact growth in debug builds, so that a write beyond a reservation
    // lands outside the allocation and the sanitizers see it.
    std::size_t want = len_ + n;
#endif
    if (want > max_size) want = max_size;
    // On failure the object is freed and `bytes_` set to null.
    if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(want)) < 0) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    data_ = PyBytes_AS_STRING(bytes_);
    cap_ = want;
}

}  // namespace vc::json
