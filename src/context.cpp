/*
 * Resolves a Context's time zone lazily: the first call turns the argument into a zone and caches
 * it, and later calls reuse the cached value.
 */
#include "context.h"

namespace vc {

bool Context::current_tz(PyObject*& out) const {
    if (!tz_done_) {
        PyObject* arg = tz_arg_;
        if (arg && PyCallable_Check(arg)) {
            Ref zone = Ref::steal(PyObject_CallNoArgs(arg));
            // On failure tz_done_ stays false, so the next call tries the callable again.
            if (!zone) return false;
            tz_resolved_ = std::move(zone);
        } else {
            tz_resolved_ = Ref::borrow(arg);
        }
        tz_done_ = true;
    }
    PyObject* zone = tz_resolved_.get();
    // A null argument and None both come out as nullptr.
    out = zone == Py_None ? nullptr : zone;
    return true;
}

}  // namespace vc
