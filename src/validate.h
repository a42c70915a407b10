// Validation strategies: how a write field's incoming value is parsed and
// checked natively. A kind accepts only the inputs whose DRF result it can
// produce itself; everything else is deferred to the field's Python path,
// which produces DRF's own result and error text.
#pragma once

#include "config.h"
#include "format.h"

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

// Recognisers for the text of incoming strings. Each accepts a narrow,
// canonical subset of what the corresponding Python parser accepts; anything
// else is no match, and the caller then leaves the value to Python. They work
// on the UTF-8 bytes of a str, never fail and never touch Python objects.
namespace validate {

// [+-]?[0-9]{1,18}, optionally followed by "." and any number of "0".
std::optional<std::int64_t> parse_int_str(std::string_view text) noexcept;

// 32 hex digits, bare or hyphenated 8-4-4-4-12 (either case).
std::optional<u128> parse_uuid(std::string_view text) noexcept;

// A plain ASCII address: a dot-atom local part and a domain of at least two
// labels whose last label is 2 to 63 letters.
bool is_plain_email(std::string_view text) noexcept;

// One or more ASCII letters, digits, "-" and "_".
bool is_ascii_slug(std::string_view text) noexcept;

struct IsoDate {
    std::uint32_t year;
    std::uint8_t month;
    std::uint8_t day;
};

// YYYY-MM-DD with ASCII digits; the numbers are not range-checked.
std::optional<IsoDate> parse_iso_date(std::string_view text) noexcept;

struct IsoDateTime {
    std::uint32_t year;
    std::uint8_t month, day, hour, minute, second;
    std::uint32_t microsecond;
    // The offset from UTC: its sign and its HH and MM (all zero for "Z").
    bool offset_negative;
    std::uint8_t offset_hours, offset_minutes;
};

// YYYY-MM-DDTHH:MM:SS, optionally .fff or .ffffff, then Z or +HH:MM / -HH:MM,
// with ASCII digits: the common subset of what datetime.fromisoformat reads.
// The numbers are not range-checked.
std::optional<IsoDateTime> parse_iso_datetime(std::string_view text) noexcept;

// A new uuid.UUID holding `value`, built without re-parsing any text (as
// UUID(hex=...) would: `is_safe` is SafeUUID.unknown).
[[nodiscard]] Ref new_uuid(u128 value);

}  // namespace validate

}  // namespace vc
