/*
 * Keeps one process-wide Config in a OnceCell. configure binds its nine arguments through
 * CONFIGURE, checks that four of them are classes, builds a Config and offers it to the cell, so
 * only the first successful call stores one and later calls raise RuntimeError. get, require and
 * is_configured only read the cell.
 */
#include "config.h"

namespace vc {

namespace {

void drop_config(Config* cfg) { delete cfg; }

OnceCell<Config, drop_config> CONFIG;

// The order of these entries fixes each argument's index in `a` below: 1 to 4 are skip_field,
// object_does_not_exist, pk_only_object and manager_class, and 5 is dict_factory.
constexpr Param CONFIGURE_PARAMS[] = {
    {"empty", true, true},
    {"skip_field", true, true},
    {"object_does_not_exist", true, true},
    {"pk_only_object", true, true},
    {"manager_class", true, true},
    {"dict_factory", true, true},
    {"resolve_callable", true, true},
    {"run_field", true, true},
    {"finish_field", true, true},
};
constexpr Signature CONFIGURE{"configure", CONFIGURE_PARAMS, std::size(CONFIGURE_PARAMS)};

}  // namespace

namespace config {

const Config* get() noexcept { return CONFIG.get(); }

const Config* require() {
    const Config* cfg = CONFIG.get();
    if (!cfg) PyErr_SetString(PyExc_RuntimeError, "vellorin_core.configure() has not been called");
    return cfg;
}

PyObject* configure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[std::size(CONFIGURE_PARAMS)];
        if (!bind(CONFIGURE, args, nargs, kwnames, a)) return nullptr;
        // The class-valued arguments, checked in this order before anything is stored.
        for (std::size_t i : {1, 2, 3, 4}) {
            // The first argument that is not a class stops the call with an error naming that
            // parameter, before any Config is made.
            if (!PyType_Check(a[i])) {
                type_cast_error(a[i], "type", CONFIGURE_PARAMS[i].name);
                return nullptr;
            }
        }
        // The last field is true only when dict_factory is the dict type itself, by identity; a
        // dict subclass gives false, so new_mapping calls it instead of presizing a plain dict.
        auto* cfg = new Config{
            Ref::borrow(a[0]), Ref::borrow(a[1]), Ref::borrow(a[2]), Ref::borrow(a[3]),
            Ref::borrow(a[4]), Ref::borrow(a[5]), Ref::borrow(a[6]), Ref::borrow(a[7]),
            Ref::borrow(a[8]), a[5] == reinterpret_cast<PyObject*>(&PyDict_Type),
        };
        // The second member of the pair tells whether cfg was stored; a repeated call fails even
        // with the same arguments.
        if (!CONFIG.offer(cfg).second) {
            PyErr_SetString(PyExc_RuntimeError, "vellorin_core is already configured");
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* is_configured(PyObject*, PyObject*) {
    return PyBool_FromLong(CONFIG.get() != nullptr);
}

}  // namespace config

}  // namespace vc
