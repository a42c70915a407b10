// Detection of changes made to a dict while the encoder writes it (Python
// 3.11 only).
#pragma once

#include "tools.h"

#include <cstdint>

namespace vc::json {

#if PY_VERSION_HEX < 0x030C0000
// Detects any change to a dict made while one of its values is encoded: the
// interpreter bumps a dict's version tag on every change of its contents,
// and the tag is compared. Python 3.11's own garbage collector can run
// finalizers (arbitrary Python code) on any allocation of a tracked object,
// so a change can come even where the encoder ran no Python code itself.
// From 3.12 on the encoder needs no detection: it reads a dict's next entry
// again after every value that is not plain, as the json module's walk in
// place reads it.
class DictWatch {
public:
    explicit DictWatch(PyObject* dict) : version_(tag(dict)), dict_(dict), size_(PyDict_GET_SIZE(dict)) {}
    DictWatch(const DictWatch&) = delete;
    DictWatch& operator=(const DictWatch&) = delete;

    // After a value whose encoding may have run Python code: false with
    // RuntimeError set when the dict changed.
    [[nodiscard]] bool unchanged() const {
        if (PyDict_GET_SIZE(dict_) != size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return false;
        }
        if (tag(dict_) != version_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return false;
        }
        return true;
    }

private:
    static std::uint64_t tag(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

    std::uint64_t version_;
    PyObject* dict_;
    Py_ssize_t size_;
};
#endif

}  // namespace vc::json
