#include "json.h"

namespace vc::json {

namespace {

ObjectCell JSON_FALLBACK;

}  // namespace

PyObject* fallback_class() {
    if (PyObject* cls = JSON_FALLBACK.get()) return cls;
    PyObject* fresh = PyErr_NewExceptionWithDoc(
        "_vellorin_core.JsonFallback",
        "The native encoder cannot reproduce json.dumps() for this input; use the Python encoder.",
        nullptr, nullptr);
    if (!fresh) return nullptr;
    return JSON_FALLBACK.offer(fresh).first;
}

PyObject* to_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "to_json is not available in this build");
    return nullptr;
}

PyObject* from_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "from_json is not available in this build");
    return nullptr;
}

}  // namespace vc::json
