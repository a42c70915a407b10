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

int Get::traverse(visitproc visit, void* arg) const {
    for (const Step& s : steps) {
        if (int r = s.traverse(visit, arg)) return r;
    }
    Py_VISIT(attname.get());
    return 0;
}

const char* Get::kind_name() const noexcept {
    switch (kind) {
        case Kind::Attrs: return "attrs";
        case Kind::Many: return "many";
        case Kind::Star: return "star";
        case Kind::PkAttname: return "pk_attname";
        case Kind::Python: return "python";
    }
    return "python";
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
    if (type == "attrs" || type == "many") {
        Ref attrs = req_item(spec.get(), "attrs");
        if (!attrs || !getattr::parse_steps(attrs.get(), out.steps)) return false;
        out.kind = type == "attrs" ? Kind::Attrs : Kind::Many;
    } else if (type == "star") {
        out.kind = Kind::Star;
    } else if (type == "python") {
        out.kind = Kind::Python;
    } else if (type == "pk_attname") {
        out.attname = req_interned(spec.get(), "attname");
        if (!out.attname) return false;
        if (!opt_bool(spec.get(), "from_dict", false, out.from_dict)) return false;
        out.kind = Kind::PkAttname;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown get type '%U'", type_holder.get());
        return false;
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
    if (value) return Fetch::of(std::move(value));
    if (contract::is_skip(cfg)) {
        PyErr_Clear();
        return Fetch::skip();
    }
    return Fetch::error();
}

Ref native_chain(PyObject*, PyObject*, PyObject*, const std::vector<Step>&) {
    // Not answered natively yet: every chain is fetched through get_attribute.
    return {};
}

Fetch fetch(const Config& cfg, const Get& get, PyObject* field, PyObject* instance) {
    switch (get.kind) {
        case Get::Kind::Attrs: {
            Ref value = native_chain(cfg.object_does_not_exist.get(), cfg.resolve_callable.get(),
                                     instance, get.steps);
            if (value) return Fetch::of(std::move(value));
            return python_get(cfg, field, instance);
        }
        case Get::Kind::Many: {
            Ref value = native_chain(cfg.object_does_not_exist.get(), cfg.resolve_callable.get(),
                                     instance, get.steps);
            if (value && Py_IS_TYPE(value.get(), &PyList_Type)) return Fetch::of(std::move(value));
            return python_get(cfg, field, instance);
        }
        case Get::Kind::Star:
            return Fetch::of(Ref::borrow(instance));
        case Get::Kind::PkAttname: {
            if (get.from_dict) {
                PyObject* dict_name = name(Name::dunder_dict);
                Ref dict = dict_name ? Ref::steal(PyObject_GetAttr(instance, dict_name)) : Ref();
                if (dict && PyDict_Check(dict.get())) {
                    PyObject* hit = PyDict_GetItemWithError(dict.get(), get.attname.get());
                    if (hit) return Fetch::of(Ref::borrow(hit));
                }
                PyErr_Clear();
            }
            Ref value = Ref::steal(PyObject_GetAttr(instance, get.attname.get()));
            if (value) return Fetch::of(std::move(value));
            PyErr_Clear();
            return python_get(cfg, field, instance);
        }
        case Get::Kind::Python:
            return python_get(cfg, field, instance);
    }
    return python_get(cfg, field, instance);
}

}  // namespace getattr

}  // namespace vc
