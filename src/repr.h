// Representation strategies: how a fetched value becomes a read field's
// output value. For every value a kind renders natively the result is what the
// DRF field's own `to_representation` returns; every other value is handed to
// that method.
#pragma once

#include "config.h"
#include "context.h"
#include "getattr.h"
#include "zone.h"

#include <memory>
#include <string>

namespace vc {

class LiveField;  // serializer.h

// The kinds of Repr, with their names. A kind's name is also the `type` of
// its specification, except NestedMany's: "nested" with `many` selects it.
#define VC_REPR_KINDS(X)              \
    X(Passthrough, "passthrough")     \
    X(Str, "str")                     \
    X(Int, "int")                     \
    X(Float, "float")                 \
    X(Bool, "bool")                   \
    X(Decimal, "decimal")             \
    X(Date, "date")                   \
    X(Datetime, "datetime")           \
    X(Time, "time")                   \
    X(Uuid, "uuid")                   \
    X(Choice, "choice")               \
    X(List, "list")                   \
    X(Dict, "dict")                   \
    X(Nested, "nested")               \
    X(NestedMany, "nested_many")      \
    X(Pk, "pk")                       \
    X(PkMany, "pk_many")              \
    X(Method, "method")               \
    X(ModelAttr, "model_attr")        \
    X(Python, "python")

struct Repr {
    enum class Kind { VC_REPR_KINDS(VC_KIND_ENUM) };
    static constexpr const char* KIND_NAMES[] = {VC_REPR_KINDS(VC_KIND_TEXT)};

    // The value itself.
    struct Passthrough {};
    // Values of exactly the kind's type are their own rendering; the field
    // renders any other.
    struct Str {};
    struct Int {};
    struct Float {};
    struct Bool {};
    // str() of an exact Decimal already in the field's form.
    struct Decimal {
        std::optional<std::uint64_t> decimal_places;
        std::optional<std::uint64_t> max_digits;
        bool coerce_to_string = true;
    };
    struct Date {};
    struct Datetime {
        DateTimeTz tz;
        int traverse(visitproc visit, void* arg) const { return tz.traverse(visit, arg); }
    };
    struct Time {};
    struct Uuid {};
    // A lookup of the value (or its str) in `map`, a dict.
    struct Choice {
        Ref map;
        int traverse(visitproc visit, void* arg) const {
            Py_VISIT(map.get());
            return 0;
        }
    };
    // The items of a list or the values of a dict, each rendered by `child`
    // for the live field `child_field`.
    struct Items {
        std::unique_ptr<Repr> child;
        Ref child_field;
        int traverse(visitproc visit, void* arg) const;
    };
    struct List : Items {};
    struct Dict : Items {};
    // A nested serializer, for one instance or for many.
    struct Serializer {
        Ref serializer;
        int traverse(visitproc visit, void* arg) const {
            Py_VISIT(serializer.get());
            return 0;
        }
    };
    struct Nested : Serializer {};
    struct NestedMany : Serializer {};
    // A primary key: the value itself.
    struct Pk {};
    // The `pk` of each item; for items of exactly `model`, the column
    // `attname` instead (both null when not given).
    struct PkMany {
        Ref attname;
        Ref model;
        int traverse(visitproc visit, void* arg) const {
            Py_VISIT(attname.get());
            Py_VISIT(model.get());
            return 0;
        }
    };
    // DRF's SerializerMethodField: `method`, bound to the record's
    // serializer, or read by `method_name` (interned; may be null) on a
    // bound call's own serializer.
    struct Method {
        Ref method;
        Ref method_name;
        int traverse(visitproc visit, void* arg) const {
            Py_VISIT(method.get());
            Py_VISIT(method_name.get());
            return 0;
        }
    };
    // The attribute `attname` (interned) of the value when it is None, an
    // int or a float.
    struct ModelAttr {
        Ref attname;
        int traverse(visitproc visit, void* arg) const {
            Py_VISIT(attname.get());
            return 0;
        }
    };
    // Always the field's own to_representation.
    struct Python {};

    VariantOfRest<void VC_REPR_KINDS(VC_KIND_TYPE)> data{Python{}};

    Kind kind() const noexcept { return static_cast<Kind>(data.index()); }
    // The data of kind K; only when K is the kind held.
    template <class K>
    const K& as() const noexcept {
        return *std::get_if<K>(&data);
    }

    [[nodiscard]] static bool parse(PyObject* spec, Repr& out);
    std::string kind_name() const;
    // True when `value` is its own rendering: the kinds that return a value
    // of their exact type unchanged. Inline, so that the drivers store such
    // values without calling `to_repr`.
    bool renders_as_is(PyObject* value) const noexcept {
        switch (kind()) {
            case Kind::Passthrough:
            case Kind::Pk:
                return true;
            case Kind::Str:
                return Py_IS_TYPE(value, &PyUnicode_Type);
            case Kind::Int:
                return Py_IS_TYPE(value, &PyLong_Type);
            case Kind::Float:
                return Py_IS_TYPE(value, &PyFloat_Type);
            case Kind::Bool:
                return Py_IS_TYPE(value, &PyBool_Type);
            case Kind::Decimal:
            case Kind::Date:
            case Kind::Datetime:
            case Kind::Time:
            case Kind::Uuid:
            case Kind::Choice:
            case Kind::List:
            case Kind::Dict:
            case Kind::Nested:
            case Kind::NestedMany:
            case Kind::PkMany:
            case Kind::Method:
            case Kind::ModelAttr:
            case Kind::Python:
                return false;
        }
        return false;
    }
    // Renders `value` (never None; the call takes over the reference) for
    // `field`, whose to_representation is the fallback for every value not
    // rendered natively. A new reference, or a null Ref with the error set.
    [[nodiscard]] Ref to_repr(const Context& ctx, const LiveField& field, Ref value) const;
    int traverse(visitproc visit, void* arg) const { return traverse_kind(data, visit, arg); }
};

namespace repr {

// The datetime kind: ISO text of an exactly typed datetime in the field's
// zone (converted with astimezone where needed), or the field's fallback.
[[nodiscard]] Ref datetime_repr(const DateTimeTz& tz, const Context& ctx, const LiveField& field,
                                Ref value);

}  // namespace repr

}  // namespace vc
