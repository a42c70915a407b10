// The JSON encoder behind `to_json` and the decoder entry behind `from_json`:
// the module's interface to them.
//
// The encoder (json_encode.cpp) writes exactly what `json.dumps` with DRF's
// encoder, DRF's U+2028/U+2029 escaping and UTF-8 encoding would give, or
// raises JsonFallback where it cannot promise that (a string holding lone
// surrogates, nesting deeper than 512 levels). It is built from the string
// escaping of json_escape.h, the output buffer of json_output.h, the number
// texts of json_number.h and the dict reading and change detection of
// json_watch.h. The decoder (json_decode.cpp) hands the bytes to the jiter
// parser and lets its ValueError ("{kind} at line L column C") through.
#pragma once

#include "tools.h"

namespace vc::json {

// The JsonFallback exception class (borrowed), created once per process.
PyObject* fallback_class();

// Compares the encoder's direct reading of dict entries with PyDict_Next on
// dicts of each kind (str keys, other keys, a deleted entry, a two-byte hash
// index) and allows it only when they agree entry for entry. Run at import;
// false with an error set only when the test dicts cannot be made.
[[nodiscard]] bool check_dict_layout();

// Module functions.
PyObject* to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* from_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vc::json
