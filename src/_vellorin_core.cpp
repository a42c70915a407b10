// The module definition: multi-phase initialisation with one execution step,
// which adds the module's attributes in their fixed order. All state is
// process-wide; the module object itself holds none.
#include "config.h"
#include "json.h"
#include "serializer.h"

namespace vc {

namespace {

// The answer is the inverse of entered() on a NativeDepth made for this call: True when it could
// not enter, False when it could.
PyObject* native_depth_reached(PyObject*, PyObject*) {
    NativeDepth native;
    return Py_NewRef(native.entered() ? Py_False : Py_True);
}

// Each docstring starts with "name(...)\n--\n\n", the form CPython reads as the function's text
// signature. The null entry ends the table for PyModule_AddFunctions.
PyMethodDef MODULE_FUNCTIONS[] = {
    {"configure", VC_FASTCALL(config::configure), METH_FASTCALL | METH_KEYWORDS,
     "configure(*, empty, skip_field, object_does_not_exist, pk_only_object, manager_class, "
     "dict_factory, resolve_callable, run_field, finish_field)\n--\n\n"},
    {"is_configured", config::is_configured, METH_NOARGS, "is_configured()\n--\n\n"},
    {"to_json", VC_FASTCALL(json::to_json), METH_FASTCALL | METH_KEYWORDS,
     "to_json(obj, *, ensure_ascii=True, compact=True, allow_nan=False, default=None)\n--\n\n"
     "`json.dumps(obj, cls=rest_framework.utils.encoders.JSONEncoder, ...)` followed by DRF's\n"
     "`\u2028` / `\u2029` escaping, encoded as UTF-8. `default` is called for objects the encoder\n"
     "does not know natively (like `JSONEncoder.default`)."},
    {"from_json", VC_FASTCALL(json::from_json), METH_FASTCALL | METH_KEYWORDS,
     "from_json(data, *, allow_nan=False)\n--\n\n"
     "`json.loads(data)`. Raises `ValueError` on invalid input; callers that need the exact "
     "message\nof the `json` module re-parse with it."},
    {"_native_depth_reached", native_depth_reached, METH_NOARGS,
     "_native_depth_reached()\n--\n\n"
     "Whether native code on this thread is as deep as it may go: a CompiledSerializer call\n"
     "made now raises DepthFallback, so the caller runs DRF's own code at once."},
    {"_class_snapshot", VC_FASTCALL(class_snapshot), METH_FASTCALL,
     "_class_snapshot(types, containers, /)\n--\n\n"
     "`(entries, versions, containers, container_versions)`: every key and value of the dict\n"
     "of each class of the tuple `types`, the dicts' versions, and the (container, copy)\n"
     "pairs of `containers` with the versions of the dicts among them."},
    {"_class_unchanged", VC_FASTCALL(class_unchanged), METH_FASTCALL,
     "_class_unchanged(types, snapshot, /)\n--\n\n"
     "Whether the dicts of `types` hold exactly the keys and values of `snapshot`\n"
     "(by identity; DRF's field creation counter may differ), and its containers still\n"
     "equal their copies."},
    {"_remake", VC_FASTCALL(remake), METH_FASTCALL,
     "_remake(recipe, /, *args)\n--\n\n"
     "A new object graph made from `recipe` (written by vellorin_core._field_copies), with\n"
     "`args` where the recipe takes them."},
    {nullptr, nullptr, 0, nullptr},
};

// Adds `value` (null after a failed creation) under `attr`.
bool add(PyObject* module, const char* attr, Ref value) {
    // A null `value` short-circuits, leaving the error its creation set. PyModule_AddObjectRef
    // takes its own reference and does not steal `value`.
    return value && PyModule_AddObjectRef(module, attr, value.get()) == 0;
}

// Runs as the only exec slot, once for each module object made from MODULE_DEF. The body runs
// inside guard; its null or new-reference result is turned into the -1 or 0 that Py_mod_exec
// requires.
int exec_module(PyObject* module) {
    PyObject* result = guard([&]() -> PyObject* {
        if (!PyModule_Check(module)) {
            type_cast_error(module, "module");
            return nullptr;
        }
        // Both checks run before any attribute is added, so a failure here leaves the module
        // without attributes.
        if (!init_names() || !json::check_dict_layout()) return nullptr;
        // The chain stops at the first failing add, which keeps the attribute order fixed:
        // __version__, then the status codes 0, 1 and 2.
        if (!add(module, "__version__", Ref::steal(PyUnicode_FromString("0.1.0"))) ||
            !add(module, "STATUS_OK", Ref::steal(PyLong_FromLong(STATUS_OK))) ||
            !add(module, "STATUS_SKIP", Ref::steal(PyLong_FromLong(STATUS_SKIP))) ||
            !add(module, "STATUS_ERROR", Ref::steal(PyLong_FromLong(STATUS_ERROR)))) {
            return nullptr;
        }
        // None of the three class pointers is released here; the module gets its own reference
        // from PyModule_AddObjectRef.
        PyObject* cls = serializer::type();
        if (!cls || PyModule_AddObjectRef(module, "CompiledSerializer", cls) < 0) return nullptr;
        PyObject* fallback = json::fallback_class();
        if (!fallback || PyModule_AddObjectRef(module, "JsonFallback", fallback) < 0) return nullptr;
        PyObject* depth = depth_fallback_class();
        if (!depth || PyModule_AddObjectRef(module, "DepthFallback", depth) < 0) return nullptr;
        if (PyModule_AddFunctions(module, MODULE_FUNCTIONS) < 0) return nullptr;
        Py_RETURN_NONE;
    });
    // The None from the body is only a success marker and is dropped at once.
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
}

// With no Py_mod_create slot the default module object is created; {0, nullptr} ends the list.
PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The methods field is null because exec_module adds MODULE_FUNCTIONS itself, and m_size 0 gives
// no per-module state.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_vellorin_core",
    "",
    0,
    nullptr,
    MODULE_SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vc

// PyModuleDef_Init returns the definition for multi-phase init; the import system then creates the
// module and runs exec_module.
PyMODINIT_FUNC PyInit__vellorin_core() { return PyModuleDef_Init(&vc::MODULE_DEF); }
