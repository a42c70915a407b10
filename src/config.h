// The process-wide configuration and the contract with the framework.
//
// The module imports neither Django nor DRF. What it needs of them arrives
// once per process through `configure` (the objects of `Config`) and through
// the field specifications (field objects, models, methods). Every call the
// native code makes on those objects is gathered below, in `contract`, so the
// whole surface the module relies on can be read in one place.
#pragma once

#include "tools.h"

namespace vc {

struct Config {
    Ref empty;                  // DRF's `empty` marker; kept for the Python layer only
    Ref skip_field;             // DRF's SkipField: raised by get_attribute, leaves the field out
    Ref object_does_not_exist;  // Django's ObjectDoesNotExist: ends an attribute walk with None
    Ref pk_only_object;         // DRF's PKOnlyObject: a pk of None is written as None
    Ref manager_class;          // Django's Manager: rendered through all()
    Ref dict_factory;           // makes every output, validated and errors mapping
    Ref resolve_callable;       // resolve_callable(value, name) for callable attributes
    Ref run_field;              // run_field(field, data, validate_method) -> (status, payload)
    Ref finish_field;           // finish_field(field, value, validate_method, run_validators)
    bool dict_factory_is_dict = false;
};

namespace config {

// The configuration, or nullptr before `configure` succeeded. Once set it is
// never changed or released, so the pointer stays valid for the process.
const Config* get() noexcept;

// The configuration, or nullptr with RuntimeError
// "vellorin_core.configure() has not been called".
const Config* require();

// Module functions.
PyObject* configure(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* is_configured(PyObject* module, PyObject* unused);

}  // namespace config

// Status codes of a field outcome: the answers of run_field / finish_field.
constexpr int STATUS_OK = 0;
constexpr int STATUS_SKIP = 1;
constexpr int STATUS_ERROR = 2;

namespace contract {

// A new output mapping: a plain dict when dict_factory is `dict` itself
// (sized for `expected` keys, so that filling it never resizes it),
// otherwise dict_factory().
[[nodiscard]] inline Ref new_mapping(const Config& cfg, Py_ssize_t expected = 0) {
    if (cfg.dict_factory_is_dict) return Ref::steal(_PyDict_NewPresized(expected));
    return Ref::steal(PyObject_CallNoArgs(cfg.dict_factory.get()));
}

// field.get_attribute(instance)
[[nodiscard]] inline Ref get_attribute(PyObject* field, PyObject* instance) {
    return Ref::steal(PyObject_CallMethodOneArg(field, name(Name::get_attribute), instance));
}

// field.to_representation(value)
[[nodiscard]] inline Ref to_representation(PyObject* field, PyObject* value) {
    return Ref::steal(PyObject_CallMethodOneArg(field, name(Name::to_representation), value));
}

// True when `exc_type` (a raised exception's class) matches the configured
// skip_field; used with the error indicator set.
inline bool is_skip(const Config& cfg) { return PyErr_ExceptionMatches(cfg.skip_field.get()); }

// resolve_callable(value, name)
[[nodiscard]] inline Ref resolve_callable(const Config& cfg, PyObject* value, PyObject* attr) {
    PyObject* args[] = {value, attr};
    return Ref::steal(PyObject_Vectorcall(cfg.resolve_callable.get(), args, 2, nullptr));
}

// run_field(field, data, validate_method)
[[nodiscard]] inline Ref run_field(const Config& cfg, PyObject* field, PyObject* data,
                                   PyObject* validate_method) {
    PyObject* args[] = {field, data, validate_method ? validate_method : Py_None};
    return Ref::steal(PyObject_Vectorcall(cfg.run_field.get(), args, 3, nullptr));
}

// finish_field(field, value, validate_method, run_validators)
[[nodiscard]] inline Ref finish_field(const Config& cfg, PyObject* field, PyObject* value,
                                      PyObject* validate_method, bool run_validators) {
    PyObject* args[] = {field, value, validate_method ? validate_method : Py_None,
                        run_validators ? Py_True : Py_False};
    return Ref::steal(PyObject_Vectorcall(cfg.finish_field.get(), args, 4, nullptr));
}

// isinstance(value, pk_only_object); -1 on error.
inline int is_pk_only(const Config& cfg, PyObject* value) {
    return PyObject_IsInstance(value, cfg.pk_only_object.get());
}

// isinstance(value, manager_class); -1 on error. An exact list or tuple,
// tested against a class whose metaclass is `type` itself (no
// __instancecheck__ of its own, and such an object's __class__ is its type),
// is answered by the subclass test isinstance() makes.
inline int is_manager(const Config& cfg, PyObject* value) {
    PyObject* manager = cfg.manager_class.get();
    if ((Py_IS_TYPE(value, &PyList_Type) || Py_IS_TYPE(value, &PyTuple_Type)) &&
        Py_IS_TYPE(manager, &PyType_Type)) {
        return PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject*>(manager));
    }
    return PyObject_IsInstance(value, manager);
}

}  // namespace contract

}  // namespace vc
