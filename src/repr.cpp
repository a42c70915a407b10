#include "repr.h"

#include "serializer.h"

namespace vc {

namespace {

struct ReprType {
    std::string_view text;
    Repr::Kind kind;
};

// The accepted values of the spec key `type`. "nested" selects Nested or
// NestedMany by `many`; kind names such as "nested_many" are not spec types.
constexpr ReprType REPR_TYPES[] = {
    {"pk", Repr::Kind::Pk},
    {"str", Repr::Kind::Str},
    {"int", Repr::Kind::Int},
    {"bool", Repr::Kind::Bool},
    {"date", Repr::Kind::Date},
    {"time", Repr::Kind::Time},
    {"uuid", Repr::Kind::Uuid},
    {"list", Repr::Kind::List},
    {"dict", Repr::Kind::Dict},
    {"float", Repr::Kind::Float},
    {"choice", Repr::Kind::Choice},
    {"nested", Repr::Kind::Nested},
    {"method", Repr::Kind::Method},
    {"python", Repr::Kind::Python},
    {"decimal", Repr::Kind::Decimal},
    {"pk_many", Repr::Kind::PkMany},
    {"datetime", Repr::Kind::Datetime},
    {"model_attr", Repr::Kind::ModelAttr},
    {"passthrough", Repr::Kind::Passthrough},
};

// A required item that must be a dict (a subclass counts).
Ref req_dict(PyObject* spec, const char* key) {
    Ref value = req_item(spec, key);
    if (value && !PyDict_Check(value.get())) {
        type_cast_error(value.get(), "dict");
        return {};
    }
    return value;
}

}  // namespace

bool Repr::parse(PyObject* spec, Repr& out) {
    Ref type_holder;
    std::string_view type;
    if (!req_text(spec, "type", type_holder, type)) return false;
    const ReprType* match = nullptr;
    for (const ReprType& t : REPR_TYPES) {
        if (t.text == type) match = &t;
    }
    if (!match) {
        PyErr_Format(PyExc_ValueError, "unknown repr type '%U'", type_holder.get());
        return false;
    }
    Repr r;
    r.kind = match->kind;
    switch (r.kind) {
        case Kind::List:
        case Kind::Dict: {
            Ref child_spec = req_dict(spec, "child");
            if (!child_spec) return false;
            auto child = std::make_unique<Repr>();
            if (!parse(child_spec.get(), *child)) return false;
            r.child = std::move(child);
            r.child_field = req_item(spec, "child_field");
            if (!r.child_field) return false;
            break;
        }
        case Kind::Choice:
            r.map = req_dict(spec, "map");
            if (!r.map) return false;
            break;
        case Kind::Nested: {
            r.serializer = req_item(spec, "serializer");
            if (!r.serializer) return false;
            if (!serializer::check(r.serializer.get())) {
                type_cast_error(r.serializer.get(), "CompiledSerializer");
                return false;
            }
            bool many = false;
            if (!opt_bool(spec, "many", false, many)) return false;
            if (many) r.kind = Kind::NestedMany;
            break;
        }
        case Kind::Method:
            r.method = req_item(spec, "method");
            if (!r.method) return false;
            break;
        case Kind::Decimal:
            if (!opt_usize(spec, "decimal_places", r.decimal_places) ||
                !opt_usize(spec, "max_digits", r.max_digits) ||
                !opt_bool(spec, "coerce_to_string", true, r.coerce_to_string)) {
                return false;
            }
            break;
        case Kind::Datetime:
            if (!DateTimeTz::parse(spec, r.tz)) return false;
            break;
        case Kind::ModelAttr:
            r.attname = req_interned(spec, "attname");
            if (!r.attname) return false;
            break;
        case Kind::Passthrough:
        case Kind::Str:
        case Kind::Int:
        case Kind::Float:
        case Kind::Bool:
        case Kind::Date:
        case Kind::Time:
        case Kind::Uuid:
        case Kind::NestedMany:
        case Kind::Pk:
        case Kind::PkMany:
        case Kind::Python:
            break;
    }
    out = std::move(r);
    return true;
}

std::string Repr::kind_name() const {
    switch (kind) {
        case Kind::Passthrough: return "passthrough";
        case Kind::Str: return "str";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Bool: return "bool";
        case Kind::Decimal: return "decimal";
        case Kind::Date: return "date";
        case Kind::Datetime: return "datetime";
        case Kind::Time: return "time";
        case Kind::Uuid: return "uuid";
        case Kind::Choice: return "choice";
        case Kind::List: return "list[" + child->kind_name() + "]";
        case Kind::Dict: return "dict[" + child->kind_name() + "]";
        case Kind::Nested: return "nested";
        case Kind::NestedMany: return "nested_many";
        case Kind::Pk: return "pk";
        case Kind::PkMany: return "pk_many";
        case Kind::Method: return "method";
        case Kind::ModelAttr: return "model_attr";
        case Kind::Python: return "python";
    }
    return "python";
}

int Repr::traverse(visitproc visit, void* arg) const {
    Py_VISIT(map.get());
    Py_VISIT(child_field.get());
    Py_VISIT(serializer.get());
    Py_VISIT(method.get());
    Py_VISIT(attname.get());
    if (int r = tz.traverse(visit, arg)) return r;
    return child ? child->traverse(visit, arg) : 0;
}

}  // namespace vc
