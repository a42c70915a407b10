// The JSON encoder behind `to_json` and the decoder entry behind `from_json`.
//
// The encoder writes exactly what `json.dumps` with DRF's encoder, DRF's
// U+2028/U+2029 escaping and UTF-8 encoding would give, or raises
// JsonFallback where it cannot promise that (a string holding lone
// surrogates, nesting deeper than 512 levels). The decoder hands the bytes to
// the jiter parser and lets its ValueError ("{kind} at line L column C")
// through.
#pragma once

#include "tools.h"

#include <cstddef>
#include <string_view>

namespace vc::json {

// The JsonFallback exception class (borrowed), created once per process.
PyObject* fallback_class();

// Module functions.
PyObject* to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* from_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The text `repr(x)` gives for a finite double: the shortest digits that read
// back as x, in fixed notation for decimal exponents -4 to 15 and scientific
// notation otherwise, with ".0" added to integral fixed texts. Writes at most
// 32 bytes at `out` and returns the length.
std::size_t write_double(char* out, double x) noexcept;

}  // namespace vc::json
