// How the encoder reads an exact dict: its entries in order, straight from
// the interpreter's storage where that is known to be laid out as below, and
// (Python 3.11 only) detection of changes made while it writes them.
#pragma once

#include "tools.h"

#include <atomic>
#include <cstdint>

namespace vc::json {

// ---------------------------------------------------------------------------
// Entries in order.
//
// PyDict_Next costs a call and its checks per entry, several nanoseconds,
// which is a fifth of the time of writing a typical row. A combined table
// (every dict that DRF builds, as opposed to an instance's split __dict__)
// keeps its entries in one array after its hash index, in insertion order,
// with a null value where an entry was deleted; `next_entry` reads that
// array the way PyDict_Next does, position for position. The layout is the
// interpreter's own (pycore_dict.h), the same from 3.11 through 3.15 in the
// builds with the interpreter lock; other builds, split tables and an
// interpreter whose dicts fail the check at import take PyDict_Next.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x03100000 && !defined(Py_GIL_DISABLED)
#define VC_DICT_ENTRIES 1
namespace dict_layout {
struct Keys {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;  // GENERAL, or a table of str keys only
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
    // The hash index (1 << log2_index_bytes bytes) follows, then the entries.
};
constexpr std::uint8_t GENERAL = 0;
struct StrEntry {
    PyObject* key;
    PyObject* value;
};
struct Entry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};
// Set at import: whether this interpreter's dicts read as above.
inline std::atomic<bool> verified{false};

template <class E>
inline bool next(const Keys* keys, Py_ssize_t& pos, PyObject*& key, PyObject*& value) noexcept {
    const auto* entries = reinterpret_cast<const E*>(reinterpret_cast<const char*>(keys + 1) +
                                                     (std::size_t{1} << keys->log2_index_bytes));
    Py_ssize_t i = pos;
    const Py_ssize_t n = keys->nentries;
    if (i < 0) return false;
    while (i < n && entries[i].value == nullptr) ++i;
    if (i >= n) return false;
    key = entries[i].key;
    value = entries[i].value;
    pos = i + 1;
    return true;
}

// `next` for the kind of table `keys` is.
inline bool next_of(const Keys* keys, Py_ssize_t& pos, PyObject*& key, PyObject*& value) noexcept {
    return keys->kind == GENERAL ? next<Entry>(keys, pos, key, value) : next<StrEntry>(keys, pos, key, value);
}
}  // namespace dict_layout
#endif

// The entry at or after `pos` of an exact dict, as PyDict_Next gives it
// (borrowed), moving `pos` past it; false at the end.
inline bool next_entry(PyObject* dict, Py_ssize_t& pos, PyObject*& key, PyObject*& value) noexcept {
#if defined(VC_DICT_ENTRIES)
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    if (d->ma_values == nullptr && dict_layout::verified.load(std::memory_order_relaxed)) {
        return dict_layout::next_of(reinterpret_cast<const dict_layout::Keys*>(d->ma_keys), pos, key, value);
    }
#endif
    return PyDict_Next(dict, &pos, &key, &value) != 0;
}

// `check_dict_layout` (json.h) sets `dict_layout::verified` at import.

#if PY_VERSION_HEX < 0x030C0000
// ---------------------------------------------------------------------------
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
