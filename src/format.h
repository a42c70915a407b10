// ISO 8601 texts of dates and datetimes, canonical UUID texts, and the
// time-zone setting shared by the datetime strategies of output and input.
//
// The texts are those of Python's `isoformat()` and `str(uuid)`, except that a
// zero UTC offset is written "Z" (DRF's way of writing ISO datetimes). The
// writers at the top work on plain integers and buffers; only the wrappers at
// the bottom read Python objects.
#pragma once

#include "tools.h"

namespace vc {

// The time-zone setting of a datetime field.
struct DateTimeTz {
    enum class Kind { Fixed, Current, Naive };
    Kind kind = Kind::Naive;
    Ref zone;  // the zone object, for Fixed only

    // Reads `timezone` (any object; present gives Fixed) and otherwise
    // `use_tz` (true gives Current, false or absent gives Naive).
    [[nodiscard]] static bool parse(PyObject* spec, DateTimeTz& out);

    // The zone of one call (borrowed), or nullptr for none: Fixed gives its
    // zone, Current gives `current_tz` (nullptr when the call had none).
    PyObject* resolve(PyObject* current_tz) const noexcept {
        switch (kind) {
            case Kind::Fixed: return zone.get();
            case Kind::Current: return current_tz;
            case Kind::Naive: return nullptr;
        }
        return nullptr;
    }

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(zone.get());
        return 0;
    }
};

namespace format {

// Texts are short; a datetime with microseconds and an offset with seconds
// and microseconds is 42 bytes.
struct Text {
    char data[48];
    std::size_t len = 0;
    std::string_view view() const noexcept { return {data, len}; }
};

struct DateTimeFields {
    int year, month, day, hour, minute, second, microsecond;
};

// Moves `dt` by `delta_us` microseconds on the proleptic Gregorian calendar,
// as adding a timedelta to a datetime does. False, with `dt` unchanged, when
// the result falls outside years 1..9999 (where datetime raises
// OverflowError). `dt` must hold a valid datetime.
bool shift_datetime(DateTimeFields& dt, std::int64_t delta_us) noexcept;

// Writes YYYY-MM-DD: exactly 10 bytes at `out`.
inline void write_date(char* out, unsigned year, unsigned month, unsigned day) noexcept {
    out[0] = static_cast<char>('0' + (year / 1000) % 10);
    out[1] = static_cast<char>('0' + (year / 100) % 10);
    out[2] = static_cast<char>('0' + (year % 100) / 10);
    out[3] = static_cast<char>('0' + year % 10);
    out[4] = '-';
    out[5] = static_cast<char>('0' + (month / 10) % 10);
    out[6] = static_cast<char>('0' + month % 10);
    out[7] = '-';
    out[8] = static_cast<char>('0' + (day / 10) % 10);
    out[9] = static_cast<char>('0' + day % 10);
}

// The ISO text of a datetime; `offset_us` is the UTC offset in microseconds
// (nullopt for a naive datetime; zero is written "Z").
Text datetime_text(const DateTimeFields& dt, std::optional<std::int64_t> offset_us) noexcept;

// The 36-character canonical text of a 128-bit UUID value.
void write_uuid(char out[36], u128 value) noexcept;

// --- Python objects ---------------------------------------------------------

// A new str of ASCII text (every text written here is ASCII).
[[nodiscard]] Ref ascii_str(std::string_view text);

// The fields of a datetime.datetime (or an object with its C layout).
DateTimeFields datetime_fields(PyObject* datetime) noexcept;

// A timedelta in microseconds. Every timedelta fits: at most 999999999 days.
std::int64_t delta_us(PyObject* delta) noexcept;

// YYYY-MM-DD of a datetime.date (or an object with its C layout).
Text date_iso(PyObject* date) noexcept;

// The ISO text of a datetime.datetime with an optional timedelta offset.
Text datetime_iso(PyObject* datetime, PyObject* offset) noexcept;

// Whether `type` is zoneinfo.ZoneInfo (loaded on first use). False when
// zoneinfo cannot be loaded: the import error is cleared, and the next call
// tries again.
bool is_zoneinfo_type(PyTypeObject* type) noexcept;

// datetime.utcoffset(): false with the error set; `out` stays null when the
// datetime has no offset. A result that is not a timedelta is a TypeError.
[[nodiscard]] bool utcoffset(PyObject* datetime, Ref& out);

// The 128-bit value of a UUID: its `int` attribute, converted as Python
// converts it for str(). False with the error set.
[[nodiscard]] bool uuid_value(PyObject* uuid, u128& out);

// str() of a UUID, from its `int` attribute.
[[nodiscard]] Ref uuid_str(PyObject* value);

}  // namespace format

}  // namespace vc
