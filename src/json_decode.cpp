// `from_json`: the request body handed to jiter's parser, whose ValueError
// ("{kind} at line L column C") passes through.
#include "json.h"

#include <iterator>

namespace vc::json {

namespace {

constexpr Param FROM_JSON_PARAMS[] = {
    {"data", false, true},
    {"allow_nan", true, false},
};
constexpr Signature FROM_JSON{"from_json", FROM_JSON_PARAMS, std::size(FROM_JSON_PARAMS)};

// jiter's `from_json`, and the keyword names and fixed values it is called
// with: (allow_inf_nan, cache_mode, partial_mode, catch_duplicate_keys,
// float_mode) = (<argument>, "keys", False, False, "float").
ObjectCell JITER_FROM_JSON;
ObjectCell JITER_KWNAMES;
ObjectCell JITER_CACHE_MODE;
ObjectCell JITER_FLOAT_MODE;

PyObject* jiter_from_json() {
    if (PyObject* hit = JITER_FROM_JSON.get()) return hit;
    Ref module = Ref::steal(PyImport_ImportModule("jiter"));
    if (!module) return nullptr;
    Ref fn = Ref::steal(PyObject_GetAttrString(module.get(), "from_json"));
    if (!fn) return nullptr;
    return JITER_FROM_JSON.offer(fn.release()).first;
}

PyObject* cached_object(ObjectCell& cell, Ref (*make)()) {
    if (PyObject* hit = cell.get()) return hit;
    Ref fresh = make();
    if (!fresh) return nullptr;
    return cell.offer(fresh.release()).first;
}

PyObject* jiter_kwnames() {
    return cached_object(JITER_KWNAMES, [] {
        return Ref::steal(Py_BuildValue("(sssss)", "allow_inf_nan", "cache_mode", "partial_mode",
                                        "catch_duplicate_keys", "float_mode"));
    });
}

PyObject* jiter_cache_mode() {
    return cached_object(JITER_CACHE_MODE, [] { return Ref::steal(PyUnicode_InternFromString("keys")); });
}

PyObject* jiter_float_mode() {
    return cached_object(JITER_FLOAT_MODE, [] { return Ref::steal(PyUnicode_InternFromString("float")); });
}

// The bytes jiter reads: a bytes object itself, a copy of a bytearray, the
// UTF-8 text of a str.
Ref input_bytes(PyObject* data) {
    if (PyBytes_Check(data)) return Ref::borrow(data);
    if (PyUnicode_Check(data)) {
        std::string_view text;
        if (!utf8(data, text)) return {};
        return Ref::steal(
            PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    if (PyByteArray_Check(data)) {
        return Ref::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(data),
                                                    PyByteArray_GET_SIZE(data)));
    }
    PyErr_SetString(PyExc_TypeError, "from_json() expects bytes, bytearray or str");
    return {};
}

}  // namespace

PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* bound[std::size(FROM_JSON_PARAMS)];
        if (!bind(FROM_JSON, args, nargs, kwnames, bound)) return nullptr;
        bool allow_nan = false;
        if (bound[1] && !arg_bool(bound[1], "allow_nan", allow_nan)) return nullptr;
        Ref data = input_bytes(bound[0]);
        if (!data) return nullptr;
        PyObject* parse = jiter_from_json();
        PyObject* names = jiter_kwnames();
        PyObject* cache_mode = jiter_cache_mode();
        PyObject* float_mode = jiter_float_mode();
        if (!parse || !names || !cache_mode || !float_mode) return nullptr;
        PyObject* call[] = {data.get(), allow_nan ? Py_True : Py_False, cache_mode, Py_False,
                            Py_False, float_mode};
        return PyObject_Vectorcall(parse, call, 1, names);
    });
}

}  // namespace vc::json
