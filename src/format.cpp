#include "format.h"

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

}  // namespace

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
    char digits[32];
    for (int i = 31; i >= 0; --i) {
        digits[i] = HEX[static_cast<unsigned>(value & 0xF)];
        value >>= 4;
    }
    char* p = out;
    int at = 0;
    for (int group : {8, 4, 4, 4, 12}) {
        if (at != 0) *p++ = '-';
        std::memcpy(p, digits + at, static_cast<std::size_t>(group));
        p += group;
        at += group;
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

Text datetime_iso(PyObject* datetime, PyObject* offset) noexcept {
    DateTimeFields f{PyDateTime_GET_YEAR(datetime),        PyDateTime_GET_MONTH(datetime),
                     PyDateTime_GET_DAY(datetime),         PyDateTime_DATE_GET_HOUR(datetime),
                     PyDateTime_DATE_GET_MINUTE(datetime), PyDateTime_DATE_GET_SECOND(datetime),
                     PyDateTime_DATE_GET_MICROSECOND(datetime)};
    std::optional<std::int64_t> offset_us;
    if (offset) {
        offset_us = (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(offset)) * 86400 +
                     PyDateTime_DELTA_GET_SECONDS(offset)) *
                        1'000'000LL +
                    PyDateTime_DELTA_GET_MICROSECONDS(offset);
    }
    return datetime_text(f, offset_us);
}

bool utcoffset(PyObject* datetime, Ref& out) {
    out.reset();
    PyObject* method = name(Name::utcoffset);
    if (!method) return false;
    Ref result = Ref::steal(PyObject_CallMethodNoArgs(datetime, method));
    if (!result) return false;
    if (result.get() == Py_None) return true;
    const PyDateTime_CAPI* api = datetime_api();
    if (!api) return false;
    if (!PyObject_TypeCheck(result.get(), api->DeltaType)) {
        type_cast_error(result.get(), "timedelta");
        return false;
    }
    out = std::move(result);
    return true;
}

Ref uuid_str(PyObject* value) {
    PyObject* attr = name(Name::int_);
    if (!attr) return {};
    Ref number = Ref::steal(PyObject_GetAttr(value, attr));
    if (!number) return {};
    number = Ref::steal(PyNumber_Index(number.get()));
    if (!number) return {};
    if (!PyLong_Check(number.get())) {
        type_cast_error(number.get(), "int");
        return {};
    }
    unsigned char bytes[16];
#if PY_VERSION_HEX >= 0x030D0000
    Py_ssize_t need = PyLong_AsNativeBytes(number.get(), bytes, 16,
                                           Py_ASNATIVEBYTES_LITTLE_ENDIAN |
                                               Py_ASNATIVEBYTES_UNSIGNED_BUFFER |
                                               Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (need < 0) return {};
    if (need > 16) {
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        return {};
    }
#else
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(number.get()), bytes, 16, 1, 0) < 0) {
        return {};
    }
#endif
    u128 v = 0;
    for (int i = 15; i >= 0; --i) v = (v << 8) | bytes[i];
    char text[36];
    write_uuid(text, v);
    return Ref::steal(PyUnicode_FromStringAndSize(text, 36));
}

}  // namespace format

}  // namespace vc
