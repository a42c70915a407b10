#include "getattr.h"

namespace vc {

int Relation::traverse(visitproc visit, void* arg) const {
    Py_VISIT(cache_name.get());
    for (const Ref& r : required) Py_VISIT(r.get());
    return 0;
}

int Step::traverse(visitproc visit, void* arg) const {
    Py_VISIT(name.get());
    Py_VISIT(model.get());
    return relation.traverse(visit, arg);
}

namespace {

int traverse_steps(const std::vector<Step>& steps, visitproc visit, void* arg) {
    for (const Step& s : steps) {
        if (int r = s.traverse(visit, arg)) return r;
    }
    return 0;
}

}  // namespace

int Get::Attrs::traverse(visitproc visit, void* arg) const {
    return traverse_steps(steps, visit, arg);
}

int Get::Many::traverse(visitproc visit, void* arg) const {
    return traverse_steps(steps, visit, arg);
}

int Get::PkAttname::traverse(visitproc visit, void* arg) const {
    Py_VISIT(attname.get());
    return 0;
}

namespace {

// A relation step from its dictionary.
bool parse_related(PyObject* spec, Step& out) {
    Ref kind_holder;
    std::string_view kind;
    if (!req_text(spec, "kind", kind_holder, kind)) return false;
    Relation rel;
    rel.cache_name = req_interned(spec, "cache_name");
    if (!rel.cache_name) return false;
    if (kind == "many") {
        Ref required = req_item(spec, "required");
        if (!required || !str_list(required.get(), rel.required)) return false;
        rel.kind = Relation::Kind::Many;
    } else if (kind == "reverse_one") {
        rel.kind = Relation::Kind::ReverseOne;
    } else if (kind == "forward") {
        if (!opt_bool(spec, "null", false, rel.null)) return false;
        rel.kind = Relation::Kind::Forward;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown relation kind '%U'", kind_holder.get());
        return false;
    }
    Ref step_name = req_interned(spec, "name");
    if (!step_name) return false;
    Ref model = req_item(spec, "model");
    if (!model) return false;
    if (!PyType_Check(model.get())) {
        type_cast_error(model.get(), "type");
        return false;
    }
    out.kind = Step::Kind::Related;
    out.name = std::move(step_name);
    out.relation = std::move(rel);
    out.model = std::move(model);
    return true;
}

}  // namespace

bool Get::parse(PyObject* field_spec, Get& out) {
    Ref spec;
    if (!opt_item(field_spec, "get", spec)) return false;
    out = Get{};
    if (!spec) return true;
    if (!PyDict_Check(spec.get())) {
        type_cast_error(spec.get(), "dict");
        return false;
    }
    Ref type_holder;
    std::string_view type;
    if (!req_text(spec.get(), "type", type_holder, type)) return false;
    std::optional<Kind> kind;
    for (std::size_t i = 0; i < std::size(KIND_NAMES); ++i) {
        if (type == KIND_NAMES[i]) kind = static_cast<Kind>(i);
    }
    if (!kind) {
        PyErr_Format(PyExc_ValueError, "unknown get type '%U'", type_holder.get());
        return false;
    }
    switch (*kind) {
        case Kind::Attrs:
        case Kind::Many: {
            std::vector<Step> steps;
            Ref attrs = req_item(spec.get(), "attrs");
            if (!attrs || !getattr::parse_steps(attrs.get(), steps)) return false;
            if (*kind == Kind::Attrs) {
                out.data = Attrs{std::move(steps)};
            } else {
                out.data = Many{std::move(steps)};
            }
            return true;
        }
        case Kind::Star:
            out.data = Star{};
            return true;
        case Kind::PkAttname: {
            PkAttname k;
            k.attname = req_interned(spec.get(), "attname");
            if (!k.attname) return false;
            if (!opt_bool(spec.get(), "from_dict", false, k.from_dict)) return false;
            out.data = std::move(k);
            return true;
        }
        case Kind::Python:
            out.data = Python{};
            return true;
    }
    return true;
}

namespace getattr {

bool parse_steps(PyObject* attrs, std::vector<Step>& out) {
    out.clear();
    if (!PyList_Check(attrs)) {
        type_cast_error(attrs, "list");
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attrs); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(attrs, i));
        Step step;
        if (PyDict_Check(item.get())) {
            if (!parse_related(item.get(), step)) {
                out.clear();
                return false;
            }
        } else if (PyUnicode_Check(item.get())) {
            step.name = intern_copy(item.get());
            if (!step.name) {
                out.clear();
                return false;
            }
        } else {
            type_cast_error(item.get(), "str");
            out.clear();
            return false;
        }
        out.push_back(std::move(step));
    }
    return true;
}

Fetch python_get(const Config& cfg, PyObject* field, PyObject* instance) {
    Ref value = contract::get_attribute(field, instance);
    if (value) return Fetch::of_field(std::move(value));
    if (contract::is_skip(cfg)) {
        PyErr_Clear();
        return Fetch::skip();
    }
    return Fetch::error();
}

namespace {

// How one hop of the walk ended.
enum class Hop {
    Next,     // the hop produced the next current value
    IsNone,   // Django's object-does-not-exist ended the whole chain: the value is None
    Decline,  // not answered natively; the field's get_attribute runs instead
};

// An attribute read whose failure is only a probe: a failed read clears the
// error and gives no answer.
std::optional<Ref> probe_attr(PyObject* obj, Name attr) {
    Ref value = Ref::steal(PyObject_GetAttr(obj, name(attr)));
    if (!value) {
        PyErr_Clear();
        return std::nullopt;
    }
    return value;
}

// The truth value of an attribute; nullopt (error cleared) when the read or
// the truth test fails.
std::optional<bool> probe_truth(PyObject* obj, Name attr) {
    std::optional<Ref> value = probe_attr(obj, attr);
    if (!value) return std::nullopt;
    int truth = PyObject_IsTrue(value->get());
    if (truth < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return truth != 0;
}

// The plain hash-table lookup of `key` (no __missing__, no overridden
// __getitem__): a new reference, or no answer for a missing key (or a
// failed comparison, whose error is cleared).
std::optional<Ref> dict_probe(PyObject* dict, PyObject* key) {
    PyObject* hit = PyDict_GetItemWithError(dict, key);
    if (!hit) {
        PyErr_Clear();
        return std::nullopt;
    }
    return Ref::borrow(hit);
}

// True when `obj` is a collections.abc.Mapping, as DRF's attribute walk tests
// it; nullopt (error cleared) when the test cannot be made. Classes found not
// to be mappings are remembered, so the abstract-class test runs once per
// class while the class stays among the recent ones.
std::optional<bool> is_mapping(PyObject* obj, PlainTypes* plain) {
    if (PyDict_Check(obj)) return true;
    PyTypeObject* type = Py_TYPE(obj);
    auto* type_object = reinterpret_cast<PyObject*>(type);
    if (plain && plain->contains(type)) return false;
    if (NON_MAPPING_TYPES.contains(type)) {
        if (plain) plain->add(Ref::borrow(type_object));
        return false;
    }
    // Held across the test, which may run arbitrary Python code (the lock is
    // not held meanwhile), even code that assigns the object's __class__ and
    // so drops the last other reference to this class.
    Ref hold_type = Ref::borrow(reinterpret_cast<PyObject*>(type));
    PyObject* mapping = mapping_type();
    int result = mapping ? PyObject_IsInstance(obj, mapping) : -1;
    if (result < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (result == 0) {
        NON_MAPPING_TYPES.record(type);
        if (plain) plain->add(std::move(hold_type));
    }
    return result != 0;
}

// A value is handed to resolve_callable when it is callable (the test of
// PyCallable_Check, inline: it runs for every field).
bool is_callable(PyObject* value) noexcept { return Py_TYPE(value)->tp_call != nullptr; }

// The end of a hop after its item or attribute read of `attr`: a failed read
// (a null `value`, the error set) ends the whole walk with None when it raised
// Django's object-does-not-exist and declines otherwise; a callable value is
// replaced by what resolve_callable makes of it.
[[gnu::noinline]] Hop settle(PyObject* object_does_not_exist, PyObject* resolve_callable,
                             PyObject* attr, Ref value, Ref& next) {
    if (!value) {
        bool missing = PyErr_ExceptionMatches(object_does_not_exist);
        PyErr_Clear();
        return missing ? Hop::IsNone : Hop::Decline;
    }
    if (is_callable(value.get())) {
        PyObject* args[] = {value.get(), attr};
        Ref resolved = Ref::steal(PyObject_Vectorcall(resolve_callable, args, 2, nullptr));
        if (!resolved) {
            PyErr_Clear();
            return Hop::Decline;
        }
        value = std::move(resolved);
    }
    next = std::move(value);
    return Hop::Next;
}

// Plain access of `attr` on `current`: item access on a mapping, attribute
// access otherwise, and callables handed to resolve_callable.
Hop plain_access(PyObject* object_does_not_exist, PyObject* resolve_callable, PyObject* current,
                 PyObject* attr, PlainTypes* plain, Ref& next) {
    Ref value;
    if (Py_IS_TYPE(current, &PyDict_Type)) {
        // A missing key in a plain dict is left to the Python path, which
        // decides between a default, None, skip or the error.
        std::optional<Ref> hit = dict_probe(current, attr);
        if (!hit) return Hop::Decline;
        value = std::move(*hit);
    } else {
        std::optional<bool> mapping = is_mapping(current, plain);
        if (!mapping) return Hop::Decline;
        value = Ref::steal(*mapping ? PyObject_GetItem(current, attr) : PyObject_GetAttr(current, attr));
    }
    if (value && !is_callable(value.get())) {
        next = std::move(value);
        return Hop::Next;
    }
    return settle(object_does_not_exist, resolve_callable, attr, std::move(value), next);
}

// instance._state.fields_cache when it is a dict (a subclass counts); no
// answer otherwise. Never raises; leaves no error set.
std::optional<Ref> fields_cache(PyObject* instance) {
    std::optional<Ref> state = probe_attr(instance, Name::state);
    if (!state) return std::nullopt;
    std::optional<Ref> cache = probe_attr(state->get(), Name::fields_cache);
    if (!cache || !PyDict_Check(cache->get())) return std::nullopt;
    return cache;
}

// A relation answered from Django's caches, or no answer (no error set) when
// the caches cannot answer and the relation attribute must be read.
std::optional<Ref> cached_relation(const Relation& rel, PyObject* current) {
    switch (rel.kind) {
        case Relation::Kind::Forward:
        case Relation::Kind::ReverseOne: {
            std::optional<Ref> cache = fields_cache(current);
            if (!cache) return std::nullopt;
            std::optional<Ref> hit = dict_probe(cache->get(), rel.cache_name.get());
            if (!hit) return std::nullopt;
            // A cached None means "no related object"; only a nullable
            // forward relation may answer with it.
            bool accept_none = rel.kind == Relation::Kind::Forward && rel.null;
            if (hit->get() == Py_None && !accept_none) return std::nullopt;
            return hit;
        }
        case Relation::Kind::Many: {
            for (const Ref& required : rel.required) {
                Ref value = Ref::steal(PyObject_GetAttr(current, required.get()));
                if (!value) {
                    PyErr_Clear();
                    return std::nullopt;
                }
                if (value.get() == Py_None) return std::nullopt;
            }
            std::optional<Ref> prefetched = probe_attr(current, Name::prefetched_objects_cache);
            if (!prefetched || !PyDict_Check(prefetched->get())) return std::nullopt;
            std::optional<Ref> queryset = dict_probe(prefetched->get(), rel.cache_name.get());
            if (!queryset) return std::nullopt;
            std::optional<Ref> result = probe_attr(queryset->get(), Name::result_cache);
            if (!result || !Py_IS_TYPE(result->get(), &PyList_Type)) return std::nullopt;
            // With nested prefetch lookups, the list is complete only once
            // the nested prefetching has run.
            std::optional<bool> nested =
                probe_truth(queryset->get(), Name::prefetch_related_lookups);
            if (!nested) return std::nullopt;
            if (!*nested) return result;
            std::optional<bool> done = probe_truth(queryset->get(), Name::prefetch_done);
            if (!done || !*done) return std::nullopt;
            return result;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Ref> native_chain(PyObject* object_does_not_exist, PyObject* resolve_callable,
                                PyObject* instance, const std::vector<Step>& steps,
                                PlainTypes* plain) {
    // The caller holds `instance`; every later object of the walk is owned
    // by `held`, since Python code run by a hop may drop every other
    // reference to the object being walked.
    PyObject* current = instance;
    Ref held;
    for (const Step& step : steps) {
        Ref next;
        if (step.kind == Step::Kind::Related &&
            Py_TYPE(current) == reinterpret_cast<PyTypeObject*>(step.model.get())) {
            if (std::optional<Ref> cached = cached_relation(step.relation, current)) {
                next = std::move(*cached);
            }
        }
        if (!next) {
            switch (plain_access(object_does_not_exist, resolve_callable, current, step.name.get(),
                                 plain, next)) {
                case Hop::Next:
                    break;
                case Hop::IsNone:
                    return Ref::borrow(Py_None);
                case Hop::Decline:
                    return std::nullopt;
            }
        }
        held = std::move(next);
        current = held.get();
    }
    if (!held) return Ref::borrow(instance);
    return held;
}

Fetch fetch(const Config& cfg, const Get& get, PyObject* instance, PlainTypes* plain) {
    switch (get.kind()) {
        case Get::Kind::Attrs: {
            const std::vector<Step>& steps = get.as<Get::Attrs>().steps;
            if (steps.size() == 1 && steps[0].kind == Step::Kind::Attr && plain &&
                plain->contains(Py_TYPE(instance))) {
                // The commonest field: one attribute of an instance of a class
                // already found not to be a mapping in this call. The walk's
                // one hop, inline.
                PyObject* attr = steps[0].name.get();
                Ref value = Ref::steal(PyObject_GetAttr(instance, attr));
                if (value && !is_callable(value.get())) return Fetch::of(std::move(value));
                Ref next;
                switch (settle(cfg.object_does_not_exist.get(), cfg.resolve_callable.get(), attr,
                               std::move(value), next)) {
                    case Hop::Next:
                        return Fetch::of(std::move(next));
                    case Hop::IsNone:
                        return Fetch::of(Ref::borrow(Py_None));
                    case Hop::Decline:
                        return Fetch::decline();
                }
            }
            std::optional<Ref> value = native_chain(cfg.object_does_not_exist.get(),
                                                    cfg.resolve_callable.get(), instance,
                                                    steps, plain);
            if (value) return Fetch::of(std::move(*value));
            return Fetch::decline();
        }
        case Get::Kind::Many: {
            std::optional<Ref> value = native_chain(cfg.object_does_not_exist.get(),
                                                    cfg.resolve_callable.get(), instance,
                                                    get.as<Get::Many>().steps, plain);
            if (value && Py_IS_TYPE(value->get(), &PyList_Type)) {
                return Fetch::of(std::move(*value));
            }
            return Fetch::decline();
        }
        case Get::Kind::Star:
            return Fetch::of(Ref::borrow(instance));
        case Get::Kind::PkAttname: {
            const Get::PkAttname& pk = get.as<Get::PkAttname>();
            if (pk.from_dict) {
                Ref dict = Ref::steal(PyObject_GetAttr(instance, name(Name::dunder_dict)));
                if (dict && PyDict_Check(dict.get())) {
                    PyObject* hit = PyDict_GetItemWithError(dict.get(), pk.attname.get());
                    if (hit) return Fetch::of(Ref::borrow(hit));
                }
                PyErr_Clear();
            }
            Ref value = Ref::steal(PyObject_GetAttr(instance, pk.attname.get()));
            if (value) return Fetch::of(std::move(value));
            PyErr_Clear();
            return Fetch::decline();
        }
        case Get::Kind::Python:
            return Fetch::decline();
    }
    return Fetch::decline();
}

}  // namespace getattr

}  // namespace vc
