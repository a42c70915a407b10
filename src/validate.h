// Validation strategies: how a write field's incoming value is parsed and
// checked natively. A kind accepts only the inputs whose DRF result it can
// produce itself; everything else is deferred to the field's Python path,
// which produces DRF's own result and error text.
#pragma once

#include "config.h"
#include "zone.h"

#include <memory>
#include <string>

namespace vc {

class LiveField;  // serializer.h

// The result of validating one value natively: the validated value, a
// decline (no native verdict: the field's Python path must run), or a Python
// exception (set).
using Checked = Maybe;

struct Val {
    enum class Kind {
        Char,
        Int,
        Float,
        Bool,
        Decimal,
        Date,
        Datetime,
        Uuid,
        Choice,
        List,
        Nested,
        NestedMany,
        Python,
    };
    Kind kind = Kind::Python;
    // Char
    bool allow_blank = false;  // also Choice
    bool trim_whitespace = true;
    bool email = false;
    bool slug = false;  // only ASCII letters, digits, "-" and "_" are accepted
    std::optional<std::uint64_t> max_length;  // also List, NestedMany
    std::optional<std::uint64_t> min_length;  // also List, NestedMany
    // Int
    std::optional<std::int64_t> int_max;
    std::optional<std::int64_t> int_min;
    // Float
    std::optional<double> float_max;
    std::optional<double> float_min;
    // Bool
    bool allow_null = false;
    // Decimal
    std::optional<std::uint64_t> max_digits;
    std::optional<std::uint64_t> decimal_places;
    // Datetime
    DateTimeTz tz;
    // Choice
    Ref map;
    // List
    std::unique_ptr<Val> child;
    bool child_allow_null = false;
    bool allow_empty = true;  // also NestedMany
    // Nested, NestedMany
    Ref serializer;

    [[nodiscard]] static bool parse(PyObject* spec, Val& out);
    std::string kind_name() const;
    // Validates `value` (borrowed) for `field`, the live field a nested
    // serializer's own fields are found through. `current_tz` is the call's
    // current time zone (borrowed), or nullptr for none.
    Checked validate(PyObject* value, PyObject* current_tz, const LiveField& field) const;
    int traverse(visitproc visit, void* arg) const;
};

}  // namespace vc
