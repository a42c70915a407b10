/*
 * Decides at import whether the encoder may read dict entries straight from memory. It builds
 * three test dicts and walks each both through PyDict_Next and through `dict_layout::next_of`, and
 * sets `dict_layout::verified` only if every walk matches. `next_entry` checks that flag before
 * its direct path. Failing to build a test dict returns false with the error set; a mismatch only
 * leaves the flag false.
 */
#include "json.h"
#include "json_watch.h"

namespace vc::json {

#if defined(VC_DICT_ENTRIES)
namespace {

// Whether reading `dict` directly gives what PyDict_Next gives, entry for
// entry and position for position.
bool reads_alike(PyObject* dict) {
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    // Split tables are never read directly, so they fail the check.
    if (d->ma_values != nullptr) return false;
    const auto* keys = reinterpret_cast<const dict_layout::Keys*>(d->ma_keys);
    Py_ssize_t pos = 0;
    Py_ssize_t direct = 0;
    PyObject *k = nullptr, *v = nullptr, *dk = nullptr, *dv = nullptr;
    for (;;) {
        bool more = PyDict_Next(dict, &pos, &k, &v) != 0;
        bool direct_more = dict_layout::next_of(keys, direct, dk, dv);
        if (more != direct_more) return false;
        if (!more) return true;
        // Positions must match too, so a `pos` returned by one reader means the same to the other.
        if (k != dk || v != dv || pos != direct) return false;
    }
}

}  // namespace
#endif

bool check_dict_layout() {
#if defined(VC_DICT_ENTRIES)
    // A size unlike the compiled PyDictObject leaves the flag false without failing import.
    if (PyDict_Type.tp_basicsize != static_cast<Py_ssize_t>(sizeof(PyDictObject))) return true;
    // str keys, with a deleted entry; other keys; str keys past 128 entries,
    // whose hash index takes two bytes per slot.
    Ref str_keys = Ref::steal(PyDict_New());
    Ref other_keys = Ref::steal(PyDict_New());
    Ref large = Ref::steal(PyDict_New());
    if (!str_keys || !other_keys || !large) return false;
    // 300 entries push `large` past 128, giving it two-byte index slots.
    for (long i = 0; i < 300; ++i) {
        Ref number = Ref::steal(PyLong_FromLong(i));
        Ref text = Ref::steal(PyUnicode_FromFormat("k%ld", i));
        if (!number || !text) return false;
        if (i < 10 && (PyDict_SetItem(str_keys.get(), text.get(), number.get()) < 0 ||
                       PyDict_SetItem(other_keys.get(), number.get(), text.get()) < 0)) {
            return false;
        }
        if (PyDict_SetItem(large.get(), text.get(), number.get()) < 0) return false;
    }
    Ref deleted = Ref::steal(PyUnicode_FromString("k3"));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    // Each deletion leaves a null-valued entry that both readers must skip.
    if (!deleted || !zero || PyDict_DelItem(str_keys.get(), deleted.get()) < 0 ||
        PyDict_DelItem(other_keys.get(), zero.get()) < 0 || PyDict_DelItem(large.get(), deleted.get()) < 0) {
        return false;
    }
    if (reads_alike(str_keys.get()) && reads_alike(other_keys.get()) && reads_alike(large.get())) {
        dict_layout::verified.store(true, std::memory_order_relaxed);
    }
#endif
    return true;
}

}  // namespace vc::json
