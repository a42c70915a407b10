#include "validate.h"

#include "serializer.h"

namespace vc {

namespace {

struct ValType {
    std::string_view text;
    Val::Kind kind;
};

// The accepted values of the spec key `type`; "nested" selects Nested or
// NestedMany by `many`.
constexpr ValType VAL_TYPES[] = {
    {"int", Val::Kind::Int},       {"char", Val::Kind::Char},         {"bool", Val::Kind::Bool},
    {"date", Val::Kind::Date},     {"uuid", Val::Kind::Uuid},         {"list", Val::Kind::List},
    {"float", Val::Kind::Float},   {"choice", Val::Kind::Choice},     {"nested", Val::Kind::Nested},
    {"python", Val::Kind::Python}, {"decimal", Val::Kind::Decimal},   {"datetime", Val::Kind::Datetime},
};

// An optional bound converted with Python's integer conversion.
bool opt_i64(PyObject* spec, const char* key, std::optional<std::int64_t>& out) {
    out.reset();
    Ref value;
    if (!opt_item(spec, key, value)) return false;
    if (!value) return true;
    long long n = PyLong_AsLongLong(value.get());
    if (n == -1 && PyErr_Occurred()) return false;
    out = n;
    return true;
}

// An optional bound converted with Python's float conversion.
bool opt_f64(PyObject* spec, const char* key, std::optional<double>& out) {
    out.reset();
    Ref value;
    if (!opt_item(spec, key, value)) return false;
    if (!value) return true;
    if (PyFloat_CheckExact(value.get())) {
        out = PyFloat_AS_DOUBLE(value.get());
        return true;
    }
    double x = PyFloat_AsDouble(value.get());
    if (x == -1.0 && PyErr_Occurred()) return false;
    out = x;
    return true;
}

bool opt_lengths(PyObject* spec, Val& v) {
    return opt_usize(spec, "max_length", v.max_length) && opt_usize(spec, "min_length", v.min_length);
}

}  // namespace

bool Val::parse(PyObject* spec, Val& out) {
    Ref type_holder;
    std::string_view type;
    if (!req_text(spec, "type", type_holder, type)) return false;
    const ValType* match = nullptr;
    for (const ValType& t : VAL_TYPES) {
        if (t.text == type) match = &t;
    }
    if (!match) {
        PyErr_Format(PyExc_ValueError, "unknown validator type '%U'", type_holder.get());
        return false;
    }
    Val v;
    v.kind = match->kind;
    switch (v.kind) {
        case Kind::Char:
            if (!opt_bool(spec, "allow_blank", false, v.allow_blank) ||
                !opt_bool(spec, "trim_whitespace", true, v.trim_whitespace) || !opt_lengths(spec, v) ||
                !opt_bool(spec, "email", false, v.email)) {
                return false;
            }
            break;
        case Kind::Int:
            if (!opt_i64(spec, "max_value", v.int_max) || !opt_i64(spec, "min_value", v.int_min)) {
                return false;
            }
            break;
        case Kind::Float:
            if (!opt_f64(spec, "max_value", v.float_max) || !opt_f64(spec, "min_value", v.float_min)) {
                return false;
            }
            break;
        case Kind::Bool:
            if (!opt_bool(spec, "allow_null", false, v.allow_null)) return false;
            break;
        case Kind::Decimal:
            if (!opt_usize(spec, "max_digits", v.max_digits) ||
                !opt_usize(spec, "decimal_places", v.decimal_places)) {
                return false;
            }
            break;
        case Kind::Datetime:
            if (!DateTimeTz::parse(spec, v.tz)) return false;
            break;
        case Kind::Choice:
            v.map = req_item(spec, "map");
            if (!v.map) return false;
            if (!PyDict_Check(v.map.get())) {
                type_cast_error(v.map.get(), "dict");
                return false;
            }
            if (!opt_bool(spec, "allow_blank", false, v.allow_blank)) return false;
            break;
        case Kind::List: {
            Ref child_spec = req_item(spec, "child");
            if (!child_spec) return false;
            if (!PyDict_Check(child_spec.get())) {
                type_cast_error(child_spec.get(), "dict");
                return false;
            }
            auto child = std::make_unique<Val>();
            if (!parse(child_spec.get(), *child)) return false;
            v.child = std::move(child);
            if (!opt_bool(spec, "child_allow_null", false, v.child_allow_null) ||
                !opt_bool(spec, "allow_empty", true, v.allow_empty) || !opt_lengths(spec, v)) {
                return false;
            }
            break;
        }
        case Kind::Nested: {
            v.serializer = req_item(spec, "serializer");
            if (!v.serializer) return false;
            if (!serializer::check(v.serializer.get())) {
                type_cast_error(v.serializer.get(), "CompiledSerializer");
                return false;
            }
            bool many = false;
            if (!opt_bool(spec, "many", false, many)) return false;
            if (many) {
                v.kind = Kind::NestedMany;
                if (!opt_bool(spec, "allow_empty", true, v.allow_empty) || !opt_lengths(spec, v)) {
                    return false;
                }
            }
            break;
        }
        case Kind::Date:
        case Kind::Uuid:
        case Kind::NestedMany:
        case Kind::Python:
            break;
    }
    out = std::move(v);
    return true;
}

std::string Val::kind_name() const {
    switch (kind) {
        case Kind::Char: return "char";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Bool: return "bool";
        case Kind::Decimal: return "decimal";
        case Kind::Date: return "date";
        case Kind::Datetime: return "datetime";
        case Kind::Uuid: return "uuid";
        case Kind::Choice: return "choice";
        case Kind::List: return "list[" + child->kind_name() + "]";
        case Kind::Nested: return "nested";
        case Kind::NestedMany: return "nested_many";
        case Kind::Python: return "python";
    }
    return "python";
}

int Val::traverse(visitproc visit, void* arg) const {
    Py_VISIT(map.get());
    Py_VISIT(serializer.get());
    if (int r = tz.traverse(visit, arg)) return r;
    return child ? child->traverse(visit, arg) : 0;
}

}  // namespace vc
