// Detection of changes made to a dict while the encoder writes it.
#pragma once

#include "tools.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vc::json {

// Detects any change to a dict made by Python code run while one of its
// values is encoded: `arm()` before a value that may run Python code,
// `unchanged()` after it. Up to Python 3.13 the interpreter bumps a dict's
// version tag on every change of its contents, and the tag is compared.
// Python 3.14 has no version tag; there the dict is watched through the
// public dict-watcher interface while it is armed, and the watcher marks
// the armed watches of a dict that changes (see DictWatchers below).
#if PY_VERSION_HEX >= 0x030E0000
// The watches armed at this moment, in every thread, as slots of one table
// (a watch keeps its slot's index); guarded by the interpreter lock. One
// watcher is registered per process, on the first arm.
class DictWatchers {
public:
    // The slot watching `dict`; -1 with a Python error set when no watcher
    // can be registered or the dict cannot be watched.
    [[nodiscard]] static std::ptrdiff_t add(PyObject* dict);
    static void remove(std::ptrdiff_t slot) noexcept;
    static bool changed(std::ptrdiff_t slot) noexcept { return slots_[static_cast<std::size_t>(slot)].changed; }

private:
    struct Slot {
        PyObject* dict;  // borrowed: the encoder holds it while it is armed
        bool changed;
    };
    static int on_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept;
    static inline int id_ = -1;
    // Free slots have a null dict; trailing free slots are dropped.
    static inline std::vector<Slot> slots_;
};
#endif

class DictWatch {
public:
    explicit DictWatch(PyObject* dict) : dict_(dict), size_(PyDict_GET_SIZE(dict)) {
#if PY_VERSION_HEX < 0x030E0000
        version_ = tag();
#endif
    }
    DictWatch(const DictWatch&) = delete;
    DictWatch& operator=(const DictWatch&) = delete;
#if PY_VERSION_HEX >= 0x030E0000
    ~DictWatch() {
        if (slot_ >= 0) DictWatchers::remove(slot_);
    }
#endif

    // Before a value whose encoding may run Python code; false with a Python
    // error set if the dict cannot be watched.
    [[nodiscard]] bool arm() {
#if PY_VERSION_HEX >= 0x030E0000
        if (slot_ < 0) {
            slot_ = DictWatchers::add(dict_);
            if (slot_ < 0) return false;
        }
#endif
        return true;
    }

    [[nodiscard]] bool unchanged() const {
        if (PyDict_GET_SIZE(dict_) != size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return false;
        }
#if PY_VERSION_HEX < 0x030E0000
        if (tag() != version_) {
#else
        if (slot_ >= 0 && DictWatchers::changed(slot_)) {
#endif
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return false;
        }
        return true;
    }

private:
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::uint64_t tag() const { return reinterpret_cast<PyDictObject*>(dict_)->ma_version_tag; }
#pragma GCC diagnostic pop
    std::uint64_t version_;
#else
    std::ptrdiff_t slot_ = -1;
#endif
    PyObject* dict_;
    Py_ssize_t size_;
};

}  // namespace vc::json
