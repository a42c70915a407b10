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

// --- Recognisers -------------------------------------------------------------

// Recognisers for the text of incoming strings. Each accepts a narrow,
// canonical subset of what the corresponding Python parser accepts; anything
// else is no match, and the caller then leaves the value to Python. They work
// on the UTF-8 bytes of a str, never fail and never touch Python objects.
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

// --- Decimal texts ------------------------------------------------------------

// The precision of Python's default decimal context: without max_digits a
// decimal field quantizes in the thread's current context, and results with
// more digits than this are left to Python.
inline constexpr std::size_t DECIMAL_DEFAULT_PRECISION = 28;

// Whether every byte of `text` is an ASCII digit (true for none).
bool all_digits(std::string_view text) noexcept;

// The digits of the coefficient of the plain decimal `whole`.`frac` (ASCII
// digits) with its fraction padded with zeros to `places` digits (at least
// frac.size()), as Decimal's digit tuple counts them: no leading zeros, and
// one digit for zero.
std::size_t decimal_digits(std::string_view whole, std::string_view frac,
                           std::size_t places) noexcept;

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

// A new uuid.UUID holding `value`, built without re-parsing any text (as
// UUID(hex=...) would: `is_safe` is SafeUUID.unknown).
[[nodiscard]] Ref new_uuid(u128 value);

}  // namespace format

}  // namespace vc
