// Representation strategies: how a fetched value becomes a read field's
// output value. For every value a kind renders natively the result is what the
// DRF field's own `to_representation` returns; every other value is handed to
// that method.
#pragma once

#include "config.h"
#include "format.h"

#include <memory>
#include <string>

namespace vc {

// What one output call hands to every fetch, rendering step and nested
// serializer: the configuration and the call's current time zone.
struct Context {
    const Config& config;
    PyObject* current_tz;  // borrowed; nullptr when the call had none
};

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
    Ref method;                                   // Method
    Ref attname;                                  // ModelAttr: interned str

    [[nodiscard]] static bool parse(PyObject* spec, Repr& out);
    std::string kind_name() const;
    // Renders `value` (never None; the call takes over the reference) for
    // `field`, whose to_representation is the fallback for every value not
    // rendered natively. A new reference, or a null Ref with the error set.
    [[nodiscard]] Ref to_repr(const Context& ctx, PyObject* field, Ref value) const;
    int traverse(visitproc visit, void* arg) const;
};

namespace repr {

// The datetime kind: ISO text of an exactly typed datetime in the field's
// zone (converted with astimezone where needed), or the field's fallback.
[[nodiscard]] Ref datetime_repr(const DateTimeTz& tz, const Context& ctx, PyObject* field, Ref value);

}  // namespace repr

}  // namespace vc
