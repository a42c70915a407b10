#include "json_watch.h"

namespace vc::json {

#if PY_VERSION_HEX >= 0x030E0000
std::ptrdiff_t DictWatchers::add(PyObject* dict) {
    if (id_ < 0) {
        int id = PyDict_AddWatcher(&DictWatchers::on_event);
        if (id < 0) return -1;
        id_ = id;
    }
    // Watching a dict that is watched already only sets the same bit again.
    if (PyDict_Watch(id_, dict) < 0) return -1;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].dict) {
            slots_[i] = Slot{dict, false};
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    slots_.push_back(Slot{dict, false});
    return static_cast<std::ptrdiff_t>(slots_.size() - 1);
}

// The dict stops being watched when its last armed watch goes. This may run
// while an error is set (a failing encode unwinding): that error is kept.
void DictWatchers::remove(std::ptrdiff_t slot) noexcept {
    PyObject* dict = slots_[static_cast<std::size_t>(slot)].dict;
    slots_[static_cast<std::size_t>(slot)].dict = nullptr;
    while (!slots_.empty() && !slots_.back().dict) slots_.pop_back();
    for (const Slot& other : slots_) {
        if (other.dict == dict) return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    if (PyDict_Unwatch(id_, dict) < 0) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

// Runs inside the change, before it is made: it only marks the watches of
// that dict and never fails.
int DictWatchers::on_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
    if (event == PyDict_EVENT_DEALLOCATED) return 0;
    for (Slot& slot : slots_) {
        if (slot.dict == dict) slot.changed = true;
    }
    return 0;
}
#endif

}  // namespace vc::json
