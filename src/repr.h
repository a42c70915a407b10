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

struct Repr {
    enum class Kind {
        Passthrough,
        Str,
        Int,
        Float,
        Bool,
        Decimal,
        Date,
        Datetime,
        Time,
        Uuid,
        Choice,
        List,
        Dict,
        Nested,
        NestedMany,
        Pk,
        PkMany,
        Method,
        ModelAttr,
        Python,
    };
    Kind kind = Kind::Python;
    std::optional<std::uint64_t> decimal_places;  // Decimal
    std::optional<std::uint64_t> max_digits;      // Decimal
    bool coerce_to_string = true;                 // Decimal
    DateTimeTz tz;                                // Datetime
    Ref map;                                      // Choice: dict
    std::unique_ptr<Repr> child;                  // List, Dict
    Ref child_field;                              // List, Dict
    Ref serializer;                               // Nested, NestedMany
    Ref method;                                   // Method: bound to the record's serializer
    Ref method_name;                              // Method: interned; read on a bound call's
    Ref attname;                                  // ModelAttr; PkMany: interned str or null
    Ref model;                                    // PkMany: the class whose `pk` is `attname`

    [[nodiscard]] static bool parse(PyObject* spec, Repr& out);
    std::string kind_name() const;
    // True when `value` is its own rendering: the kinds that return a value
    // of their exact type unchanged. Inline, so that the drivers store such
    // values without calling `to_repr`.
    bool renders_as_is(PyObject* value) const noexcept {
        switch (kind) {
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
    int traverse(visitproc visit, void* arg) const;
};

namespace repr {

// The datetime kind: ISO text of an exactly typed datetime in the field's
// zone (converted with astimezone where needed), or the field's fallback.
[[nodiscard]] Ref datetime_repr(const DateTimeTz& tz, const Context& ctx, const LiveField& field,
                                Ref value);

}  // namespace repr

}  // namespace vc
