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

// The kinds of Val, with their names. A kind's name is also the `type` of
// its specification, except NestedMany's: "nested" with `many` selects it.
#define VC_VAL_KINDS(X)            \
    X(Char, "char")                \
    X(Int, "int")                  \
    X(Float, "float")              \
    X(Bool, "bool")                \
    X(Decimal, "decimal")          \
    X(Date, "date")                \
    X(Datetime, "datetime")        \
    X(Uuid, "uuid")                \
    X(Choice, "choice")            \
    X(List, "list")                \
    X(Nested, "nested")            \
    X(NestedMany, "nested_many")   \
    X(Python, "python")

struct Val {
    enum class Kind { VC_VAL_KINDS(VC_KIND_ENUM) };
    static constexpr const char* KIND_NAMES[] = {VC_VAL_KINDS(VC_KIND_TEXT)};

    struct Char {
        bool allow_blank = false;
        bool trim_whitespace = true;
        bool email = false;
        bool slug = false;  // only ASCII letters, digits, "-" and "_" are accepted
        std::optional<std::uint64_t> max_length;
        std::optional<std::uint64_t> min_length;
    };
    struct Int {
        std::optional<std::int64_t> int_max;
        std::optional<std::int64_t> int_min;
    };
    struct Float {
        std::optional<double> float_max;
        std::optional<double> float_min;
    };
    struct Bool {
        bool allow_null = false;
    };
    struct Decimal {
        std::optional<std::uint64_t> max_digits;
        std::optional<std::uint64_t> decimal_places;
    };
    struct Date {};
    struct Datetime {
        DateTimeTz tz;
        int traverse(visitproc visit, void* arg) const { return tz.traverse(visit, arg); }
    };
    struct Uuid {};
    // A lookup in `map`, a dict from the accepted keys to their values.
    struct Choice {
        Ref map;
        bool allow_blank = false;
        int traverse(visitproc visit, void* arg) const {
            Py_VISIT(map.get());
            return 0;
        }
    };
    // The length limits of a list of items.
    struct Sized {
        bool allow_empty = true;
        std::optional<std::uint64_t> max_length;
        std::optional<std::uint64_t> min_length;
    };
    // An exact list, each item validated by `child`.
    struct List : Sized {
        std::unique_ptr<Val> child;
        bool child_allow_null = false;
        int traverse(visitproc visit, void* arg) const;
    };
    // A nested serializer's loop over an exact dict.
    struct Nested {
        Ref serializer;
        int traverse(visitproc visit, void* arg) const {
            Py_VISIT(serializer.get());
            return 0;
        }
    };
    // The same over each dict of an exact list.
    struct NestedMany : Sized {
        Ref serializer;
        int traverse(visitproc visit, void* arg) const {
            Py_VISIT(serializer.get());
            return 0;
        }
    };
    // Always the field's own Python path.
    struct Python {};

    VariantOfRest<void VC_VAL_KINDS(VC_KIND_TYPE)> data{Python{}};

    Kind kind() const noexcept { return static_cast<Kind>(data.index()); }
    // The data of kind K; only when K is the kind held.
    template <class K>
    const K& as() const noexcept {
        return *std::get_if<K>(&data);
    }

    [[nodiscard]] static bool parse(PyObject* spec, Val& out);
    std::string kind_name() const;
    // Validates `value` (borrowed) for `field`, the live field a nested
    // serializer's own fields are found through. `current_tz` is the call's
    // current time zone (borrowed), or nullptr for none.
    Checked validate(PyObject* value, PyObject* current_tz, const LiveField& field) const;
    int traverse(visitproc visit, void* arg) const { return traverse_kind(data, visit, arg); }
};

}  // namespace vc
