#include "serializer.h"

namespace vc {

int ReadField::traverse(visitproc visit, void* arg) const {
    Py_VISIT(name.get());
    Py_VISIT(field.get());
    Py_VISIT(clone.get());
    if (int r = get.traverse(visit, arg)) return r;
    return repr.traverse(visit, arg);
}

int WriteField::traverse(visitproc visit, void* arg) const {
    Py_VISIT(name.get());
    Py_VISIT(field.get());
    Py_VISIT(clone.get());
    for (const Ref& attr : source_attrs) Py_VISIT(attr.get());
    Py_VISIT(validate_method.get());
    Py_VISIT(validate_name.get());
    return val.traverse(visit, arg);
}

namespace {

// ---------------------------------------------------------------------------
// Construction

// The `name` key of a field specification, copied and interned.
Ref field_name(PyObject* spec) { return req_interned(spec, "name"); }

// The optional `index` key: the field's position in its serializer's
// `fields`, -1 when absent or None.
bool field_index(PyObject* spec, Py_ssize_t& out) {
    std::optional<std::uint64_t> index;
    if (!opt_usize(spec, "index", index)) return false;
    if (index && *index > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "field index out of range");
        return false;
    }
    out = index ? static_cast<Py_ssize_t>(*index) : -1;
    return true;
}

bool parse_read_field(PyObject* spec, ReadField& out) {
    if (!PyDict_Check(spec)) {
        type_cast_error(spec, "dict");
        return false;
    }
    out.name = field_name(spec);
    if (!out.name) return false;
    out.field = req_item(spec, "field");
    if (!out.field) return false;
    if (!field_index(spec, out.index)) return false;
    if (!opt_item(spec, "clone", out.clone)) return false;
    if (!opt_bool(spec, "clone_alone", false, out.clone_alone)) return false;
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
    if (!field_index(spec, out.index)) return false;
    if (!opt_item(spec, "clone", out.clone)) return false;
    if (!opt_bool(spec, "clone_alone", false, out.clone_alone)) return false;
    Ref source_attrs = req_item(spec, "source_attrs");
    if (!source_attrs || !str_list(source_attrs.get(), out.source_attrs)) return false;
    if (!opt_item(spec, "validate_method", out.validate_method)) return false;
    if (out.validate_method) {
        Ref built = Ref::steal(PyUnicode_FromFormat("validate_%U", out.name.get()));
        if (!built) return false;
        out.validate_name = intern_copy(built.get());
        if (!out.validate_name) return false;
    }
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

// Up to this many keys, a new dict takes its table from the interpreter's
// free list and never grows while it is filled: copying a template does not
// pay off.
constexpr std::size_t SMALL_DICT_KEYS = 5;

// The dict of the read-field names (in order) to None, for `read_template`.
// Built in a fresh dict and copied into an empty one, which sizes its table
// for exactly these keys: a copy of it is then filled without growing. False
// with the error set on failure; `out` stays null when names repeat or the
// fields are few.
bool read_template(const std::vector<ReadField>& read, Ref& out) {
    out.reset();
    if (read.size() <= SMALL_DICT_KEYS) return true;
    Ref built = Ref::steal(PyDict_New());
    if (!built) return false;
    for (const ReadField& rf : read) {
        int seen = PyDict_Contains(built.get(), rf.name.get());
        if (seen < 0) return false;
        if (seen) return true;
        if (PyDict_SetItem(built.get(), rf.name.get(), Py_None) < 0) return false;
    }
    Ref compact = Ref::steal(PyDict_New());
    if (!compact || PyDict_Update(compact.get(), built.get()) < 0) return false;
    out = std::move(compact);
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
        if (!read_template(fields->read, fields->read_template)) return nullptr;
        for (const ReadField& r : fields->read) {
            if (r.clone && !fields->builder) fields->builder = r.clone.clone();
        }
        for (const WriteField& w : fields->write) {
            if (w.clone && !fields->builder) fields->builder = w.clone.clone();
        }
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
    Py_VISIT(f.read_template.get());
    Py_VISIT(f.builder.get());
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
    // Releasing the records may release a nested serializer, and so on down a
    // chain of any depth: the trashcan bounds that recursion on the C stack.
    Py_TRASHCAN_BEGIN(self, compiled_dealloc)
    compiled_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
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

constexpr Param REPR_PARAMS[] = {
    {"instance", false, true}, {"current_tz", false, false}, {"serializer", false, false}};
constexpr Signature TO_REPRESENTATION{"CompiledSerializer.to_representation", REPR_PARAMS, 3};
constexpr Param REPR_MANY_PARAMS[] = {
    {"iterable", false, true}, {"current_tz", false, false}, {"serializer", false, false}};
constexpr Signature TO_REPRESENTATION_MANY{"CompiledSerializer.to_representation_many",
                                           REPR_MANY_PARAMS, 3};
constexpr Param INTERNAL_PARAMS[] = {
    {"data", false, true}, {"current_tz", false, false}, {"serializer", false, false}};
constexpr Signature TO_INTERNAL_VALUE{"CompiledSerializer.to_internal_value", INTERNAL_PARAMS, 3};

// The current time zone of an output call: absent when None was passed or the
// argument was omitted; any other object is kept as it is.
PyObject* current_tz_arg(PyObject* arg) noexcept { return arg == Py_None ? nullptr : arg; }

// The serializer a call is bound to: none when None was passed or the
// argument was omitted.
PyObject* serializer_arg(PyObject* arg) noexcept { return arg == Py_None ? nullptr : arg; }

PyObject* compiled_to_representation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[3];
        if (!bind(TO_REPRESENTATION, args, nargs, kwnames, a)) return nullptr;
        NativeDepth native;
        if (!native.entered()) return depth_fallback();
        const Config* cfg = config::require();
        if (!cfg) return nullptr;
        Context ctx{*cfg, current_tz_arg(a[1])};
        Scope scope(self, serializer_arg(a[2]));
        return serializer::repr_one(scope, ctx, a[0]).release();
    });
}

PyObject* compiled_to_representation_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[3];
        if (!bind(TO_REPRESENTATION_MANY, args, nargs, kwnames, a)) return nullptr;
        NativeDepth native;
        if (!native.entered()) return depth_fallback();
        const Config* cfg = config::require();
        if (!cfg) return nullptr;
        Context ctx{*cfg, current_tz_arg(a[1])};
        Scope scope(self, serializer_arg(a[2]));
        return serializer::repr_many(scope, ctx, a[0]).release();
    });
}

PyObject* compiled_to_internal_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[3];
        if (!bind(TO_INTERNAL_VALUE, args, nargs, kwnames, a)) return nullptr;
        NativeDepth native;
        if (!native.entered()) return depth_fallback();
        if (!PyDict_Check(a[0])) {
            type_cast_error(a[0], "dict", "data");
            return nullptr;
        }
        if (!config::require()) return nullptr;
        PyObject* current_tz = current_tz_arg(a[1]);
        // Held for the loop: field code may drop the caller's last reference.
        Ref data = Ref::borrow(a[0]);
        Ref self_ref = Ref::borrow(self);
        Scope scope(self_ref.get(), serializer_arg(a[2]));
        serializer::Validated result;
        if (!serializer::validate_dict(scope, data.get(), current_tz, result)) return nullptr;
        PyObject* errors = result.errors ? result.errors.get() : Py_None;
        return PyTuple_Pack(2, result.validated.get(), errors);
    });
}

// ---------------------------------------------------------------------------
// The class

PyMethodDef COMPILED_METHODS[] = {
    {"to_representation", VC_FASTCALL(compiled_to_representation), METH_FASTCALL | METH_KEYWORDS,
     "to_representation($self, instance, current_tz=None, serializer=None)\n--\n\n"
     "`Serializer.to_representation(instance)`. `current_tz` may be a callable that\n"
     "returns the zone: it is called once, when a value first needs it. With `serializer`,\n"
     "an instance of the class and field configuration this object was compiled from, the\n"
     "live fields, methods and nested serializers are that instance's own."},
    {"to_representation_many", VC_FASTCALL(compiled_to_representation_many),
     METH_FASTCALL | METH_KEYWORDS,
     "to_representation_many($self, iterable, current_tz=None, serializer=None)\n--\n\n"
     "`[Serializer.to_representation(item) for item in iterable]`; `serializer` as for\n"
     "`to_representation`."},
    {"to_internal_value", VC_FASTCALL(compiled_to_internal_value), METH_FASTCALL | METH_KEYWORDS,
     "to_internal_value($self, data, current_tz=None, serializer=None)\n--\n\n"
     "The field loop of `Serializer.to_internal_value(data)` for a plain `dict`;\n"
     "`serializer` as for `to_representation`.\n"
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
                    "It holds the field objects of the serializer instance it was built from (fields "
                    "know their\n`parent`, `context` and `root`); a call given `serializer=` uses "
                    "that instance's own\nfields instead.")},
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

// ---------------------------------------------------------------------------
// Binding

bool LiveField::bound() const noexcept { return scope_ ? scope_->bound() : parent_->bound(); }

PyObject* LiveField::get() const {
    if (!bound()) {
        if (!own_) PyErr_SetString(PyExc_RuntimeError, "no field object for this record");
        return own_;
    }
    if (scope_) {
        return clone_ ? scope_->clone_field(index_, clone_, own_) : scope_->field(index_);
    }
    if (!child_) {
        PyObject* parent = parent_->get();
        if (!parent) return nullptr;
        child_ = Ref::steal(PyObject_GetAttr(parent, name(Name::child)));
    }
    return child_.get();
}

bool LiveField::resolved() const noexcept {
    if (!bound()) return true;
    if (scope_) return scope_->serializer_ || !scope_->owner_;
    return static_cast<bool>(child_);
}

const LiveField* LiveField::depends_on() const noexcept {
    return scope_ ? scope_->owner_ : parent_;
}

bool Scope::resolve_owners() const {
    std::vector<const LiveField*> pending;
    for (const LiveField* f = owner_; f && !f->resolved(); f = f->depends_on()) pending.push_back(f);
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        if (!(*it)->get()) return false;
    }
    return true;
}

PyObject* Scope::serializer() const {
    if (serializer_) return serializer_.get();
    if (!bound_ || !owner_) {
        PyErr_SetString(PyExc_RuntimeError, "the call is not bound to a serializer");
        return nullptr;
    }
    if (!resolve_owners()) return nullptr;
    PyObject* owner = owner_->get();
    if (!owner) return nullptr;
    if (!child_) {
        serializer_ = Ref::borrow(owner);
    } else {
        serializer_ = Ref::steal(PyObject_GetAttr(owner, name(Name::child)));
    }
    return serializer_.get();
}

namespace {

// Whether `live` is a field object the record was made for: of the same
// class and bound under the same name.
bool same_field(PyObject* live, PyObject* own, PyObject* record_name, bool& same) {
    same = false;
    if (!own || Py_TYPE(live) != Py_TYPE(own)) return true;
    PyObject* attr = name(Name::field_name);
    Ref live_name = Ref::steal(PyObject_GetAttr(live, attr));
    if (!live_name) return false;
    int equal = PyObject_RichCompareBool(live_name.get(), record_name, Py_EQ);
    if (equal < 0) return false;
    same = equal == 1;
    return true;
}

// The live field objects of `serializer` in the order of its `fields`,
// checked against the records of `compiled`: a new tuple, or a null Ref with
// the error set (RuntimeError when they no longer match).
Ref live_fields(PyObject* compiled, PyObject* serializer) {
    PyObject* fields_name = name(Name::fields);
    PyObject* values_name = name(Name::values);
    Ref hold = Ref::borrow(compiled);
    const Fields& f = serializer::fields_of(compiled);
    // The records' builder makes the fields as DRF would (from copies of the
    // fields the plan was made from, where that is DRF's own construction);
    // without one, DRF builds them.
    Ref fields;
    if (PyObject* builder = f.builder.get()) {
        Ref held = Ref::borrow(builder);
        PyObject* args[] = {serializer, Py_None};
        fields = Ref::steal(PyObject_Vectorcall(builder, args, 2, nullptr));
    } else {
        fields = Ref::steal(PyObject_GetAttr(serializer, fields_name));
    }
    if (!fields) return {};
    Ref values = Ref::steal(PyObject_CallMethodNoArgs(fields.get(), values_name));
    if (!values) return {};
    Ref tuple = Ref::steal(PySequence_Tuple(values.get()));
    if (!tuple) return {};
    Py_ssize_t n = PyTuple_GET_SIZE(tuple.get());
    auto check = [&](Py_ssize_t index, PyObject* own, PyObject* record_name) {
        bool same = false;
        if (index >= 0 && index < n &&
            !same_field(PyTuple_GET_ITEM(tuple.get(), index), own, record_name, same)) {
            return false;
        }
        if (!same) {
            PyErr_Format(PyExc_RuntimeError,
                         "the fields of %.200s no longer match its compiled plan (field '%U')",
                         Py_TYPE(serializer)->tp_name, record_name);
        }
        return same;
    };
    for (const ReadField& r : f.read) {
        if (!check(r.index, r.field.get(), r.name.get())) return {};
    }
    for (const WriteField& w : f.write) {
        if (!check(w.index, w.field.get(), w.name.get())) return {};
    }
    return tuple;
}

}  // namespace

PyObject* Scope::clone_field(Py_ssize_t index, PyObject* clone, PyObject* own) const {
    // A nested serializer is reached through its parent's fields, which are
    // built by then, and it is one object for all the rows of a call (as in
    // DRF): its own fields are built once rather than cloned for every row.
    if (fields_ || owner_) return field(index);
    for (const auto& [at, made] : clones_) {
        if (at == index) return made.get();
    }
    PyObject* live = serializer();
    if (!live) return nullptr;
    PyObject* args[] = {live, own};
    Ref made = Ref::steal(PyObject_Vectorcall(clone, args, 2, nullptr));
    if (!made) return nullptr;
    clones_.emplace_back(index, std::move(made));
    return clones_.back().second.get();
}

PyObject* Scope::field(Py_ssize_t index) const {
    if (!fields_) {
        PyObject* live = serializer();
        if (!live) return nullptr;
        // Held: reading `fields` runs DRF's code.
        Ref hold = Ref::borrow(live);
        fields_ = live_fields(compiled_, live);
        if (!fields_) return nullptr;
    }
    if (index < 0 || index >= PyTuple_GET_SIZE(fields_.get())) {
        PyErr_SetString(PyExc_RuntimeError, "field index out of range");
        return nullptr;
    }
    return PyTuple_GET_ITEM(fields_.get(), index);
}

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

// ---------------------------------------------------------------------------
// Input driver

bool outcome(PyObject* result, Outcome& out) {
    if (!PyTuple_Check(result)) {
        type_cast_error(result, "tuple");
        return false;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(result);
    if (n != 2) {
        tuple_length_error(2, n);
        return false;
    }
    int overflow = 0;
    long status = PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(result, 0), &overflow);
    if (status == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || status < 0 || status > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    switch (status) {
        case STATUS_OK:
            out.status = Outcome::Status::Ok;
            out.payload = Ref::borrow(PyTuple_GET_ITEM(result, 1));
            break;
        case STATUS_ERROR:
            out.status = Outcome::Status::Error;
            out.payload = Ref::borrow(PyTuple_GET_ITEM(result, 1));
            break;
        default:
            // STATUS_SKIP, and every other code, leaves the field out.
            out.status = Outcome::Status::Skip;
            out.payload.reset();
            break;
    }
    return true;
}

bool run_field(const Config& cfg, PyObject* field, PyObject* data, PyObject* validate_method,
               Outcome& out) {
    Ref result = contract::run_field(cfg, field, data, validate_method);
    return result && outcome(result.get(), out);
}

namespace {

// The serializer's validate_<name> method for `w` in `scope` (borrowed from
// `holder`), or nullptr when it has none. False with the error set when the
// bound serializer's method could not be read.
bool validate_method(const Scope& scope, const WriteField& w, Ref& holder) {
    if (!scope.bound() || !w.validate_name) {
        holder = w.validate_method.clone();
        return true;
    }
    PyObject* serializer = scope.serializer();
    if (!serializer) return false;
    // getattr(serializer, "validate_<name>", None), as DRF's loop reads it.
    holder = Ref::steal(PyObject_GetAttr(serializer, w.validate_name.get()));
    if (!holder) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
    }
    return true;
}

// run_field for `w` over `data` with the live field and method of `scope`.
bool run_live(const Config& cfg, const Scope& scope, const WriteField& w, const LiveField& field,
              PyObject* data, Outcome& out) {
    PyObject* live = field.get();
    if (!live) return false;
    Ref method;
    if (!validate_method(scope, w, method)) return false;
    return run_field(cfg, live, data, method.get(), out);
}

// The finishing Python work for a natively validated value `x`: validators
// when `run_validators`, the validate_<name> method when there is one.
bool finish(const Config& cfg, const Scope& scope, const WriteField& w, const LiveField& field,
            Ref x, bool run_validators, Outcome& out) {
    if (!run_validators && !w.validate_method) {
        out.status = Outcome::Status::Ok;
        out.payload = std::move(x);
        return true;
    }
    PyObject* live = field.get();
    if (!live) return false;
    Ref method;
    if (!validate_method(scope, w, method)) return false;
    Ref result = contract::finish_field(cfg, live, x.get(), method.get(), run_validators);
    return result && outcome(result.get(), out);
}

// mapping[key] = value through the mapping protocol (the dict fast path for
// exact dicts).
bool store(PyObject* mapping, PyObject* key, PyObject* value) {
    if (PyDict_CheckExact(mapping)) return PyDict_SetItem(mapping, key, value) == 0;
    return PyObject_SetItem(mapping, key, value) == 0;
}

// DRF's set_value: `x` is merged into `validated` with update() when the
// path is empty (source "*"), otherwise stored at the end of the path, with
// built-in dicts made for missing intermediate keys.
bool set_value(PyObject* validated, const std::vector<Ref>& source_attrs, PyObject* x) {
    if (source_attrs.empty()) {
        Ref done = Ref::steal(PyObject_CallMethodOneArg(validated, name(Name::update), x));
        return static_cast<bool>(done);
    }
    Ref current = Ref::borrow(validated);
    for (std::size_t i = 0; i + 1 < source_attrs.size(); ++i) {
        PyObject* key = source_attrs[i].get();
        Ref next = Ref::steal(PyObject_GetItem(current.get(), key));
        if (!next) {
            PyErr_Clear();
            next = Ref::steal(PyDict_New());
            if (!next || !store(current.get(), key, next.get())) return false;
        }
        current = std::move(next);
    }
    return store(current.get(), source_attrs.back().get(), x);
}

// The outcome of one write field over `data`.
bool validate_field(const Config& cfg, const Scope& scope, const WriteField& w, PyObject* data,
                    PyObject* current_tz, Outcome& out) {
    LiveField field(scope, w.index, w.field.get(), w.clone_alone ? w.clone.get() : nullptr);
    PyObject* found = PyDict_GetItemWithError(data, w.name.get());
    if (!found) {
        if (PyErr_Occurred()) return false;
        return run_live(cfg, scope, w, field, data, out);
    }
    // Held: validation may run Python code that removes it from `data`.
    Ref value = Ref::borrow(found);
    if (w.val.kind() == Val::Kind::Python) return run_live(cfg, scope, w, field, data, out);
    if (value.get() == Py_None) {
        // A null accepted natively skips the validators, as in Python; with
        // source "*" the framework still runs the field, so Python does.
        if (!w.allow_null || w.source_attrs.empty()) return run_live(cfg, scope, w, field, data, out);
        return finish(cfg, scope, w, field, Ref::borrow(Py_None), false, out);
    }
    Checked checked = w.val.validate(value.get(), current_tz, field);
    if (checked.failed()) return false;
    if (checked.declined()) return run_live(cfg, scope, w, field, data, out);
    Ref x = checked.take();
    // A blank text accepted by a char field returns "" without validators. A
    // char strategy gives the empty string for exactly the blank inputs.
    bool blank = w.val.kind() == Val::Kind::Char && PyUnicode_CheckExact(value.get()) &&
                 PyUnicode_GET_LENGTH(x.get()) == 0;
    return finish(cfg, scope, w, field, std::move(x), w.python_validators && !blank, out);
}

}  // namespace

bool validate_dict(const Scope& scope, PyObject* data, PyObject* current_tz, Validated& out,
                   bool stop_at_error) {
    PyObject* self = scope.compiled();
    const Config* cfg = config::require();
    if (!cfg) return false;
    Ref validated = contract::new_mapping(*cfg, static_cast<Py_ssize_t>(fields_of(self).write.size()));
    if (!validated) return false;
    Ref errors;
    for (const WriteField& w : fields_of(self).write) {
        Outcome result;
        if (!validate_field(*cfg, scope, w, data, current_tz, result)) return false;
        switch (result.status) {
            case Outcome::Status::Ok:
                if (!set_value(validated.get(), w.source_attrs, result.payload.get())) return false;
                break;
            case Outcome::Status::Skip:
                break;
            case Outcome::Status::Error:
                if (!errors) {
                    errors = contract::new_mapping(*cfg);
                    if (!errors) return false;
                }
                if (!store(errors.get(), w.name.get(), result.payload.get())) return false;
                if (stop_at_error) {
                    out.validated = std::move(validated);
                    out.errors = std::move(errors);
                    return true;
                }
                break;
        }
    }
    out.validated = std::move(validated);
    out.errors = std::move(errors);
    return true;
}

Ref repr_one(const Scope& scope, const Context& ctx, PyObject* instance) {
    PyObject* self = scope.compiled();
    // Held for the whole loop: the Python code of a field may drop every other
    // reference to this serializer or to the instance.
    Ref hold_self = Ref::borrow(self);
    Ref hold_instance = Ref::borrow(instance);
    const Config& cfg = ctx.config;
    const Fields& all = fields_of(self);
    const std::vector<ReadField>& fields = all.read;
    // A plain dict starts as a copy of the template: every key already in
    // place, in field order, with None. Stores replace values, a skipped
    // field's key is deleted, and the remaining keys keep their order, so
    // the result is the dict the field loop would have built.
    bool from_template = cfg.dict_factory_is_dict && all.read_template;
    Ref out = from_template ? Ref::steal(PyDict_Copy(all.read_template.get()))
                            : contract::new_mapping(cfg, static_cast<Py_ssize_t>(fields.size()));
    if (!out) return {};
    // A plain dict made here takes the direct store; whatever dict_factory
    // returned is stored into by item assignment.
    bool plain = cfg.dict_factory_is_dict;
    auto store = [&](PyObject* key, PyObject* value) {
        return (plain ? PyDict_SetItem(out.get(), key, value) : PyObject_SetItem(out.get(), key, value)) == 0;
    };
    auto store_none = [&](PyObject* key) { return from_template || store(key, Py_None); };
    for (const ReadField& rf : fields) {
        LiveField field(scope, rf.index, rf.field.get(), rf.clone_alone ? rf.clone.get() : nullptr);
        Fetch fetched = getattr::fetch(cfg, rf.get, instance, &ctx.plain_types);
        if (fetched.kind == Fetch::Kind::Decline) {
            PyObject* live = field.get();
            if (!live) return {};
            fetched = getattr::python_get(cfg, live, instance);
        }
        switch (fetched.kind) {
            case Fetch::Kind::Skip:
                if (from_template && PyDict_DelItem(out.get(), rf.name.get()) < 0) return {};
                continue;
            case Fetch::Kind::Decline:
            case Fetch::Kind::Error:
                return {};
            case Fetch::Kind::Value:
                break;
        }
        Ref value = std::move(fetched.value);
        if (value.get() == Py_None) {
            if (!store_none(rf.name.get())) return {};
            continue;
        }
        if (fetched.from_field) {
            // A related object known only by its key: a key of None is
            // written as None. (Natively fetched values never are one.)
            int pk_only = contract::is_pk_only(cfg, value.get());
            if (pk_only < 0) return {};
            if (pk_only) {
                Ref pk = Ref::steal(PyObject_GetAttr(value.get(), name(Name::pk)));
                if (!pk) return {};
                if (pk.get() == Py_None) {
                    if (!store_none(rf.name.get())) return {};
                    continue;
                }
            }
        }
        // The native key-column strategy renders the raw key; when it declined,
        // the field's get_attribute gave what DRF renders (a pk-only object or
        // the related object), which only the field's own method renders.
        Ref rendered;
        if (fetched.from_field && rf.get.kind() == Get::Kind::PkAttname) {
            PyObject* live = field.get();
            if (!live) return {};
            rendered = contract::to_representation(live, value.get());
        } else if (rf.repr.renders_as_is(value.get())) {
            rendered = std::move(value);
        } else {
            rendered = rf.repr.to_repr(ctx, field, std::move(value));
        }
        if (!rendered || !store(rf.name.get(), rendered.get())) return {};
    }
    return out;
}

Ref repr_many(const Scope& scope, const Context& ctx, PyObject* iterable) {
    Ref hold_self = Ref::borrow(scope.compiled());
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return {};
    if (PyList_CheckExact(iterable)) {
        // Walked by index as the list iterator walks it: the length is read
        // again before each item, since field code may change the list.
        Ref list = Ref::borrow(iterable);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(list.get(), i));
            Ref mapping = repr_one(scope, ctx, item.get());
            if (!mapping || PyList_Append(out.get(), mapping.get()) < 0) return {};
        }
        return out;
    }
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) return {};
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref mapping = repr_one(scope, ctx, item.get());
        if (!mapping || PyList_Append(out.get(), mapping.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return out;
}

}  // namespace serializer

}  // namespace vc
