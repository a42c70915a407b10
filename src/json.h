// The JSON encoder behind `to_json` and the decoder entry behind `from_json`.
#pragma once

#include "tools.h"

namespace vc::json {

// The JsonFallback exception class (borrowed), created once per process.
PyObject* fallback_class();

// Module functions.
PyObject* to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* from_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vc::json
