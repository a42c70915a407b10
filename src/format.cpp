#include "format.h"

#include <cstring>

namespace vc {

bool DateTimeTz::parse(PyObject* spec, DateTimeTz& out) {
    Ref zone;
    if (!opt_item(spec, "timezone", zone)) return false;
    if (zone) {
        out.kind = Kind::Fixed;
        out.zone = std::move(zone);
        return true;
    }
    bool use_tz = false;
    if (!opt_bool(spec, "use_tz", false, use_tz)) return false;
    out.kind = use_tz ? Kind::Current : Kind::Naive;
    out.zone.reset();
    return true;
}

namespace format {

namespace {

inline char* two(char* p, unsigned v) noexcept {
    p[0] = static_cast<char>('0' + (v / 10) % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

inline char* six(char* p, unsigned v) noexcept {
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + 6;
}

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d (negative
// before), and back (H. Hinnant's civil-date algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2 ? 1 : 0;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr void civil_from_days(std::int64_t z, int& year, int& month, int& day) noexcept {
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    auto d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    auto m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
    month = m;
    day = d;
}

constexpr std::int64_t US_PER_DAY = 86'400'000'000LL;
constexpr std::int64_t FIRST_DAY = days_from_civil(1, 1, 1);
constexpr std::int64_t LAST_DAY = days_from_civil(9999, 12, 31);

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(LAST_DAY - FIRST_DAY == 3652058);  // date.max.toordinal() - 1

}  // namespace

bool shift_datetime(DateTimeFields& dt, std::int64_t delta_us) noexcept {
    if (delta_us == 0) return true;
    std::int64_t day = days_from_civil(dt.year, static_cast<unsigned>(dt.month),
                                       static_cast<unsigned>(dt.day)) -
                       FIRST_DAY;
    std::int64_t in_day = ((static_cast<std::int64_t>(dt.hour) * 60 + dt.minute) * 60 + dt.second) *
                              1'000'000LL +
                          dt.microsecond;
    std::int64_t total = day * US_PER_DAY + in_day + delta_us;
    if (total < 0) return false;
    day = total / US_PER_DAY;
    if (day > LAST_DAY - FIRST_DAY) return false;
    in_day = total % US_PER_DAY;
    civil_from_days(day + FIRST_DAY, dt.year, dt.month, dt.day);
    dt.microsecond = static_cast<int>(in_day % 1'000'000LL);
    std::int64_t seconds = in_day / 1'000'000LL;
    dt.second = static_cast<int>(seconds % 60);
    dt.minute = static_cast<int>((seconds / 60) % 60);
    dt.hour = static_cast<int>(seconds / 3600);
    return true;
}

Text datetime_text(const DateTimeFields& dt, std::optional<std::int64_t> offset_us) noexcept {
    Text t;
    char* p = t.data;
    write_date(p, static_cast<unsigned>(dt.year), static_cast<unsigned>(dt.month),
               static_cast<unsigned>(dt.day));
    p += 10;
    *p++ = 'T';
    p = two(p, static_cast<unsigned>(dt.hour));
    *p++ = ':';
    p = two(p, static_cast<unsigned>(dt.minute));
    *p++ = ':';
    p = two(p, static_cast<unsigned>(dt.second));
    if (dt.microsecond != 0) {
        *p++ = '.';
        p = six(p, static_cast<unsigned>(dt.microsecond));
    }
    if (offset_us) {
        std::int64_t total = *offset_us;
        if (total == 0) {
            *p++ = 'Z';
        } else {
            if (total < 0) {
                *p++ = '-';
                total = -total;
            } else {
                *p++ = '+';
            }
            auto hours = static_cast<unsigned>(total / 3'600'000'000LL);
            p = two(p, hours);
            *p++ = ':';
            p = two(p, static_cast<unsigned>((total / 60'000'000LL) % 60));
            auto seconds = static_cast<unsigned>((total / 1'000'000LL) % 60);
            auto rest = static_cast<unsigned>(total % 1'000'000LL);
            if (seconds != 0 || rest != 0) {
                *p++ = ':';
                p = two(p, seconds);
                if (rest != 0) {
                    *p++ = '.';
                    p = six(p, rest);
                }
            }
        }
    }
    t.len = static_cast<std::size_t>(p - t.data);
    return t;
}

void write_uuid(char out[36], u128 value) noexcept {
    static constexpr char HEX[] = "0123456789abcdef";
    // Written from the last byte back; a dash precedes the bytes that start
    // the groups of 2, 2, 2 and 6 bytes after the first 4.
    char* p = out + 36;
    for (int i = 15; i >= 0; --i) {
        auto byte = static_cast<unsigned>(value & 0xFF);
        value >>= 8;
        *--p = HEX[byte & 0xF];
        *--p = HEX[byte >> 4];
        if (i == 4 || i == 6 || i == 8 || i == 10) *--p = '-';
    }
}

Text date_iso(PyObject* date) noexcept {
    Text t;
    write_date(t.data, static_cast<unsigned>(PyDateTime_GET_YEAR(date)),
               static_cast<unsigned>(PyDateTime_GET_MONTH(date)),
               static_cast<unsigned>(PyDateTime_GET_DAY(date)));
    t.len = 10;
    return t;
}

Ref ascii_str(std::string_view text) {
    auto n = static_cast<Py_ssize_t>(text.size());
    Ref out = Ref::steal(PyUnicode_New(n, 127));
    if (out) std::memcpy(PyUnicode_1BYTE_DATA(out.get()), text.data(), text.size());
    return out;
}

DateTimeFields datetime_fields(PyObject* datetime) noexcept {
    return {PyDateTime_GET_YEAR(datetime),        PyDateTime_GET_MONTH(datetime),
            PyDateTime_GET_DAY(datetime),         PyDateTime_DATE_GET_HOUR(datetime),
            PyDateTime_DATE_GET_MINUTE(datetime), PyDateTime_DATE_GET_SECOND(datetime),
            PyDateTime_DATE_GET_MICROSECOND(datetime)};
}

std::int64_t delta_us(PyObject* delta) noexcept {
    return (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(delta)) * 86400 +
            PyDateTime_DELTA_GET_SECONDS(delta)) *
               1'000'000LL +
           PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

Text datetime_iso(PyObject* datetime, PyObject* offset) noexcept {
    std::optional<std::int64_t> offset_us;
    if (offset) offset_us = delta_us(offset);
    return datetime_text(datetime_fields(datetime), offset_us);
}

namespace {

ObjectCell ZONEINFO;

// True when `delta` lies strictly between -24 and +24 hours, the offsets a
// datetime accepts from its tzinfo.
bool offset_in_range(PyObject* delta) noexcept {
    int days = PyDateTime_DELTA_GET_DAYS(delta);
    if (days == -1) {
        return PyDateTime_DELTA_GET_SECONDS(delta) != 0 ||
               PyDateTime_DELTA_GET_MICROSECONDS(delta) >= 1;
    }
    return days == 0;
}

}  // namespace

bool is_zoneinfo_type(PyTypeObject* type) noexcept {
    PyObject* zoneinfo = ZONEINFO.get();
    if (!zoneinfo) {
        Ref module = Ref::steal(PyImport_ImportModule("zoneinfo"));
        Ref cls = module ? Ref::steal(PyObject_GetAttrString(module.get(), "ZoneInfo")) : Ref();
        if (!cls || !PyType_Check(cls.get())) {
            PyErr_Clear();
            return false;
        }
        zoneinfo = ZONEINFO.offer(cls.release()).first;
    }
    return type == reinterpret_cast<PyTypeObject*>(zoneinfo);
}

bool utcoffset(PyObject* datetime, Ref& out) {
    out.reset();
    const PyDateTime_CAPI* api = datetime_api();
    if (!api) return false;
    if (Py_IS_TYPE(datetime, api->DateTimeType)) {
        // datetime.utcoffset() makes this same call, tzinfo.utcoffset(self),
        // through a lookup by C string, and checks the answer. The standard
        // library's zones are asked directly; an answer that the checks would
        // reject is left to datetime.utcoffset(), which asks again and raises.
        PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(datetime);
        if (tzinfo == Py_None) return true;
        PyTypeObject* zone_type = Py_TYPE(tzinfo);
        PyObject* fixed = timezone_type();
        if (!fixed) return false;
        if (zone_type == reinterpret_cast<PyTypeObject*>(fixed) ||
            is_zoneinfo_type(zone_type)) {
            PyObject* method = name(Name::utcoffset);
            // Held for the call: the tzinfo is only borrowed from the datetime.
            Ref zone = Ref::borrow(tzinfo);
            Ref result = Ref::steal(PyObject_CallMethodOneArg(zone.get(), method, datetime));
            if (!result) return false;
            if (PyObject_TypeCheck(result.get(), api->DeltaType) && offset_in_range(result.get())) {
                out = std::move(result);
                return true;
            }
        }
    }
    PyObject* method = name(Name::utcoffset);
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(datetime, method));
    if (!result) return false;
    if (result.get() == Py_None) return true;
    if (!PyObject_TypeCheck(result.get(), api->DeltaType)) {
        type_cast_error(result.get(), "timedelta");
        return false;
    }
    out = std::move(result);
    return true;
}

namespace {

// The value of a non-negative int below 2**128; false with OverflowError (or
// the conversion's TypeError) set otherwise.
bool uuid_int(PyObject* number, u128& out) {
#if PY_VERSION_HEX < 0x030C0000
    // An exact int in range is read from its digits: at most five 30-bit
    // digits, least significant first (a negative int has a negative size).
    // Every other value takes the conversion below, which raises.
    static_assert(PyLong_SHIFT == 30);
    if (PyLong_CheckExact(number)) {
        Py_ssize_t size = Py_SIZE(number);
        const digit* digits = reinterpret_cast<PyLongObject*>(number)->ob_digit;
        if (size >= 0 && size <= 5 && (size < 5 || digits[4] < (digit{1} << 8))) {
            u128 v = 0;
            for (Py_ssize_t i = size - 1; i >= 0; --i) v = (v << PyLong_SHIFT) | digits[i];
            out = v;
            return true;
        }
    }
#endif
    Ref index = Ref::steal(PyNumber_Index(number));
    if (!index) return false;
    if (!PyLong_Check(index.get())) {
        type_cast_error(index.get(), "int");
        return false;
    }
    unsigned char bytes[16];
#if PY_VERSION_HEX >= 0x030D0000
    Py_ssize_t need = PyLong_AsNativeBytes(index.get(), bytes, 16,
                                           Py_ASNATIVEBYTES_LITTLE_ENDIAN |
                                               Py_ASNATIVEBYTES_UNSIGNED_BUFFER |
                                               Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (need < 0) {
        // A negative int is refused with ValueError here; the conversion
        // Python itself runs on a UUID's int (to unsigned bytes) raises
        // OverflowError, as _PyLong_AsByteArray does before 3.13.
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
        }
        return false;
    }
    if (need > 16) {
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        return false;
    }
#else
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(index.get()), bytes, 16, 1, 0) < 0) {
        return false;
    }
#endif
    u128 v = 0;
    for (int i = 15; i >= 0; --i) v = (v << 8) | bytes[i];
    out = v;
    return true;
}

}  // namespace

bool uuid_value(PyObject* uuid, u128& out) {
    Ref number = Ref::steal(PyObject_GetAttr(uuid, name(Name::int_)));
    return number && uuid_int(number.get(), out);
}

Ref uuid_str(PyObject* value) {
    u128 v = 0;
    if (!uuid_value(value, v)) return {};
    char text[36];
    write_uuid(text, v);
    return ascii_str({text, 36});
}

}  // namespace format

}  // namespace vc
