#include "serializer.h"

namespace vc {

int ReadField::traverse(visitproc visit, void* arg) const {
    Py_VISIT(name.get());
    Py_VISIT(field.get());
    if (int r = get.traverse(visit, arg)) return r;
    return repr.traverse(visit, arg);
}

int WriteField::traverse(visitproc visit, void* arg) const {
    Py_VISIT(name.get());
    Py_VISIT(field.get());
    for (const Ref& attr : source_attrs) Py_VISIT(attr.get());
    Py_VISIT(validate_method.get());
    return val.traverse(visit, arg);
}

namespace {

// ---------------------------------------------------------------------------
// Construction

// The `name` key of a field specification, copied and interned.
Ref field_name(PyObject* spec) { return req_interned(spec, "name"); }

bool parse_read_field(PyObject* spec, ReadField& out) {
    if (!PyDict_Check(spec)) {
        type_cast_error(spec, "dict");
        return false;
    }
    out.name = field_name(spec);
    if (!out.name) return false;
    out.field = req_item(spec, "field");
    if (!out.field) return false;
    if (!Get::parse(spec, out.get)) return false;
    Ref repr = req_item(spec, "repr");
    if (!repr) return false;
    if (!PyDict_Check(repr.get())) {
        type_cast_error(repr.get(), "dict");
        return false;
    }
    return Repr::parse(repr.get(), out.repr);
}

bool parse_write_field(PyObject* spec, WriteField& out) {
    if (!PyDict_Check(spec)) {
        type_cast_error(spec, "dict");
        return false;
    }
    out.name = field_name(spec);
    if (!out.name) return false;
    out.field = req_item(spec, "field");
    if (!out.field) return false;
    Ref source_attrs = req_item(spec, "source_attrs");
    if (!source_attrs || !str_list(source_attrs.get(), out.source_attrs)) return false;
    if (!opt_item(spec, "validate_method", out.validate_method)) return false;
    if (!opt_bool(spec, "allow_null", false, out.allow_null)) return false;
    if (!opt_bool(spec, "python_validators", false, out.python_validators)) return false;
    Ref val = req_item(spec, "val");
    if (!val) return false;
    if (!PyDict_Check(val.get())) {
        type_cast_error(val.get(), "dict");
        return false;
    }
    return Val::parse(val.get(), out.val);
}

// Parses every element of `list`. The list is re-measured before each
// element: Python code run while parsing may shrink it.
template <class Record, class Parse>
bool parse_list(PyObject* list, std::vector<Record>& out, Parse parse) {
    Py_ssize_t start = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < start && i < PyList_GET_SIZE(list); ++i) {
        Ref spec = Ref::borrow(PyList_GET_ITEM(list, i));
        Record record;
        if (!parse(spec.get(), record)) return false;
        out.push_back(std::move(record));
    }
    return true;
}

constexpr Param NEW_PARAMS[] = {{"read_fields", false, true}, {"write_fields", false, true}};
constexpr Signature NEW_SIGNATURE{"CompiledSerializer.__new__", NEW_PARAMS, 2};

PyObject* compiled_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind(NEW_SIGNATURE, args, kwargs, a)) return nullptr;
        if (!PyList_Check(a[0])) {
            type_cast_error(a[0], "list", "read_fields");
            return nullptr;
        }
        if (!PyList_Check(a[1])) {
            type_cast_error(a[1], "list", "write_fields");
            return nullptr;
        }
        // Both argument lists are held for the walk: a specification's Python
        // code must not be able to free them under us.
        Ref read_specs = Ref::borrow(a[0]);
        Ref write_specs = Ref::borrow(a[1]);
        auto fields = std::make_unique<Fields>();
        if (!parse_list(read_specs.get(), fields->read, parse_read_field)) return nullptr;
        if (!parse_list(write_specs.get(), fields->write, parse_write_field)) return nullptr;
        PyObject* self = cls->tp_alloc(cls, 0);
        if (!self) return nullptr;
        reinterpret_cast<CompiledSerializerObject*>(self)->fields = fields.release();
        return self;
    });
}

// ---------------------------------------------------------------------------
// Garbage collection. The records hold the live DRF fields, which refer to
// their serializer, which keeps its compiled object: such cycles are found
// through this traversal and broken by clearing the records.

int compiled_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const Fields& f = serializer::fields_of(self);
    for (const ReadField& r : f.read) {
        if (int ret = r.traverse(visit, arg)) return ret;
    }
    for (const WriteField& w : f.write) {
        if (int ret = w.traverse(visit, arg)) return ret;
    }
    return 0;
}

int compiled_clear(PyObject* self) {
    auto* obj = reinterpret_cast<CompiledSerializerObject*>(self);
    // Detach first: releasing the records may run Python code that reaches
    // this object again, and it must then see no fields rather than freed ones.
    Fields* fields = obj->fields;
    obj->fields = nullptr;
    delete fields;
    return 0;
}

void compiled_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    compiled_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// ---------------------------------------------------------------------------
// Introspection

PyObject* compiled_repr(PyObject* self) {
    const Fields& f = serializer::fields_of(self);
    return PyUnicode_FromFormat("CompiledSerializer(read_fields=%zu, write_fields=%zu)", f.read.size(),
                                f.write.size());
}

Ref kind_text(const std::string& text) {
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* compiled_describe(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        const Fields& f = serializer::fields_of(self);
        Ref read = Ref::steal(PyDict_New());
        if (!read) return nullptr;
        for (const ReadField& r : f.read) {
            Ref get = Ref::steal(PyUnicode_FromString(r.get.kind_name()));
            Ref repr = get ? kind_text(r.repr.kind_name()) : Ref();
            Ref pair = repr ? Ref::steal(PyTuple_Pack(2, get.get(), repr.get())) : Ref();
            if (!pair || PyDict_SetItem(read.get(), r.name.get(), pair.get()) < 0) return nullptr;
        }
        Ref write = Ref::steal(PyDict_New());
        if (!write) return nullptr;
        for (const WriteField& w : f.write) {
            Ref val = kind_text(w.val.kind_name());
            Ref pair = val ? Ref::steal(PyTuple_Pack(2, val.get(), w.python_validators ? Py_True
                                                                                       : Py_False))
                           : Ref();
            if (!pair || PyDict_SetItem(write.get(), w.name.get(), pair.get()) < 0) return nullptr;
        }
        Ref result = Ref::steal(PyDict_New());
        if (!result || PyDict_SetItemString(result.get(), "read", read.get()) < 0 ||
            PyDict_SetItemString(result.get(), "write", write.get()) < 0) {
            return nullptr;
        }
        return result.release();
    });
}

// ---------------------------------------------------------------------------
// Drivers

constexpr Param REPR_PARAMS[] = {{"instance", false, true}, {"current_tz", false, false}};
constexpr Signature TO_REPRESENTATION{"CompiledSerializer.to_representation", REPR_PARAMS, 2};
constexpr Param REPR_MANY_PARAMS[] = {{"iterable", false, true}, {"current_tz", false, false}};
constexpr Signature TO_REPRESENTATION_MANY{"CompiledSerializer.to_representation_many",
                                           REPR_MANY_PARAMS, 2};
constexpr Param INTERNAL_PARAMS[] = {{"data", false, true}, {"current_tz", false, false}};
constexpr Signature TO_INTERNAL_VALUE{"CompiledSerializer.to_internal_value", INTERNAL_PARAMS, 2};

PyObject* not_built(const char* what) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build", what);
    return nullptr;
}

PyObject* compiled_to_representation(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind(TO_REPRESENTATION, args, nargs, kwnames, a)) return nullptr;
        if (!config::require()) return nullptr;
        return not_built("CompiledSerializer.to_representation");
    });
}

PyObject* compiled_to_representation_many(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind(TO_REPRESENTATION_MANY, args, nargs, kwnames, a)) return nullptr;
        if (!config::require()) return nullptr;
        return not_built("CompiledSerializer.to_representation_many");
    });
}

PyObject* compiled_to_internal_value(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[2];
        if (!bind(TO_INTERNAL_VALUE, args, nargs, kwnames, a)) return nullptr;
        if (!PyDict_Check(a[0])) {
            type_cast_error(a[0], "dict", "data");
            return nullptr;
        }
        if (!config::require()) return nullptr;
        return not_built("CompiledSerializer.to_internal_value");
    });
}

// ---------------------------------------------------------------------------
// The class

#define VC_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef COMPILED_METHODS[] = {
    {"to_representation", VC_FASTCALL(compiled_to_representation), METH_FASTCALL | METH_KEYWORDS,
     "to_representation($self, instance, current_tz=None)\n--\n\n"
     "`Serializer.to_representation(instance)`."},
    {"to_representation_many", VC_FASTCALL(compiled_to_representation_many),
     METH_FASTCALL | METH_KEYWORDS,
     "to_representation_many($self, iterable, current_tz=None)\n--\n\n"
     "`[Serializer.to_representation(item) for item in iterable]`."},
    {"to_internal_value", VC_FASTCALL(compiled_to_internal_value), METH_FASTCALL | METH_KEYWORDS,
     "to_internal_value($self, data, current_tz=None)\n--\n\n"
     "The field loop of `Serializer.to_internal_value(data)` for a plain `dict`.\n"
     "Returns `(validated, errors)`; `errors` is `None` when everything validated."},
    {"describe", compiled_describe, METH_NOARGS,
     "describe($self)\n--\n\n"
     "Which strategy each field got: `{'read': {name: (get, repr)}, 'write': {name: (val, "
     "python_validators)}}`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot COMPILED_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(compiled_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(compiled_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(compiled_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(compiled_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(compiled_repr)},
    {Py_tp_methods, COMPILED_METHODS},
    {Py_tp_doc, const_cast<char*>(
                    "CompiledSerializer(read_fields, write_fields)\n--\n\n"
                    "A DRF serializer instance compiled to native code.\n\n"
                    "It holds the live field objects of one serializer instance (fields know their "
                    "`parent`,\n`context` and `root`), so it must be built per serializer instance, "
                    "not per class.")},
    {0, nullptr},
};

PyType_Spec COMPILED_SPEC = {
    "vellorin_core._vellorin_core.CompiledSerializer",
    sizeof(CompiledSerializerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    COMPILED_SLOTS,
};

ObjectCell COMPILED_TYPE;

}  // namespace

namespace serializer {

PyObject* type() {
    if (PyObject* cls = COMPILED_TYPE.get()) return cls;
    PyObject* fresh = PyType_FromSpec(&COMPILED_SPEC);
    if (!fresh) return nullptr;
    return COMPILED_TYPE.offer(fresh).first;
}

bool check(PyObject* obj) noexcept {
    PyObject* cls = COMPILED_TYPE.get();
    return cls && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls));
}

const Fields& fields_of(PyObject* self) noexcept {
    static const Fields EMPTY;
    const Fields* f = reinterpret_cast<CompiledSerializerObject*>(self)->fields;
    return f ? *f : EMPTY;
}

}  // namespace serializer

}  // namespace vc
