#include "format.h"

#include <array>
#include <cstring>

namespace vc {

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

Ref new_uuid(u128 value) {
    PyObject* cls = uuid_type();
    if (!cls) return {};
    PyObject* int_name = name(Name::int_);
    PyObject* is_safe_name = name(Name::is_safe);
    // UUID.__new__(UUID): an empty instance; __init__ (and its parsing) is
    // not run. The type's tp_new slot is that method (object's, or a Python
    // __new__ set on the class, which the slot calls with the class alone).
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return {};
    Ref instance = Ref::steal(type->tp_new(type, no_args.get(), nullptr));
    if (!instance) return {};
    // UUID's own __setattr__ refuses writes, so the two slots are filled as
    // object.__setattr__ fills them: PyObject_GenericSetAttr is the function
    // behind it.
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
#if PY_VERSION_HEX >= 0x030D0000
    Ref number = Ref::steal(PyLong_FromUnsignedNativeBytes(bytes, 16, Py_ASNATIVEBYTES_LITTLE_ENDIAN));
#else
    Ref number = Ref::steal(_PyLong_FromByteArray(bytes, 16, 1, 0));
#endif
    if (!number) return {};
    if (PyObject_GenericSetAttr(instance.get(), int_name, number.get()) < 0) return {};
    PyObject* unknown = safe_uuid_unknown();
    if (!unknown) return {};
    if (PyObject_GenericSetAttr(instance.get(), is_safe_name, unknown) < 0) return {};
    return instance;
}

// ---------------------------------------------------------------------------
// Text recognisers

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The characters of an unquoted local part besides letters and digits.
constexpr std::string_view ATEXT_SYMBOLS = "!#$%&'*+/=?^_`{|}~-";

bool is_atext(char c) noexcept {
    return is_alpha(c) || is_digit(c) || ATEXT_SYMBOLS.find(c) != std::string_view::npos;
}

// The value of every byte as a hex digit, or -1.
constexpr std::array<std::int8_t, 256> HEX_VALUES = [] {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    auto fill = [&](char first, char last, int base) {
        for (char c = first; c <= last; ++c) {
            table[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(c - first + base);
        }
    };
    fill('0', '9', 0);
    fill('a', 'f', 10);
    fill('A', 'F', 10);
    return table;
}();

int hex_value(char c) noexcept { return HEX_VALUES[static_cast<unsigned char>(c)]; }

// The value of `n` (at most 16) hex digits from `p`; false when one is not a
// hex digit.
bool hex_run(const char* p, std::size_t n, std::uint64_t& out) noexcept {
    std::uint64_t value = 0;
    int bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int h = hex_value(p[i]);
        bad |= h;
        value = (value << 4) | static_cast<std::uint64_t>(h & 0xF);
    }
    out = value;
    return bad >= 0;
}

// A domain label other than the last: 1 to 63 letters, digits and "-", not
// beginning or ending with "-".
bool is_domain_label(std::string_view label) noexcept {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (char c : label) {
        if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    }
    return true;
}

// Two ASCII digits at `i` of `text` (which has them) as a number.
bool two_digits(std::string_view text, std::size_t i, std::uint8_t& out) noexcept {
    if (!is_digit(text[i]) || !is_digit(text[i + 1])) return false;
    out = static_cast<std::uint8_t>((text[i] - '0') * 10 + (text[i + 1] - '0'));
    return true;
}

}  // namespace

std::optional<std::int64_t> parse_int_str(std::string_view text) noexcept {
    std::size_t dot = text.find('.');
    if (dot != std::string_view::npos) {
        for (char c : text.substr(dot + 1)) {
            if (c != '0') return std::nullopt;
        }
        text = text.substr(0, dot);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Eighteen digits always fit in 64 bits, so no overflow check is needed.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

std::optional<u128> parse_uuid(std::string_view text) noexcept {
    // Runs of hex digits (offset, length): the bare form is one run, the
    // hyphenated one five runs with a "-" between each two.
    struct Run {
        std::size_t at, n;
    };
    static constexpr Run BARE[] = {{0, 16}, {16, 16}};
    static constexpr Run HYPHENATED[] = {{0, 8}, {9, 4}, {14, 4}, {19, 4}, {24, 12}};
    const char* p = text.data();
    u128 value = 0;
    auto take = [&](const Run& run) {
        std::uint64_t part = 0;
        if (!hex_run(p + run.at, run.n, part)) return false;
        value = (value << (4 * run.n)) | part;
        return true;
    };
    if (text.size() == 32) {
        for (const Run& run : BARE) {
            if (!take(run)) return std::nullopt;
        }
        return value;
    }
    if (text.size() == 36 && p[8] == '-' && p[13] == '-' && p[18] == '-' && p[23] == '-') {
        for (const Run& run : HYPHENATED) {
            if (!take(run)) return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

bool is_plain_email(std::string_view text) noexcept {
    if (text.size() > 254) return false;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at == 0) return false;
    // Local part: dot-separated non-empty pieces of atext. An "@" left in it
    // (the split is at the last one) is not atext.
    std::size_t piece = 0;
    for (char c : text.substr(0, at)) {
        if (c == '.') {
            if (piece == 0) return false;
            piece = 0;
        } else if (is_atext(c)) {
            ++piece;
        } else {
            return false;
        }
    }
    if (piece == 0) return false;
    std::string_view domain = text.substr(at + 1);
    std::size_t last_dot = domain.rfind('.');
    if (last_dot == std::string_view::npos) return false;
    std::string_view tld = domain.substr(last_dot + 1);
    if (tld.size() < 2 || tld.size() > 63) return false;
    for (char c : tld) {
        if (!is_alpha(c)) return false;
    }
    std::string_view rest = domain.substr(0, last_dot);
    while (true) {
        std::size_t dot = rest.find('.');
        if (!is_domain_label(rest.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

bool is_ascii_slug(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') return false;
    }
    return true;
}

std::optional<IsoDate> parse_iso_date(std::string_view text) noexcept {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!is_digit(text[i])) return std::nullopt;
    }
    auto digit = [&](std::size_t i) { return static_cast<unsigned>(text[i] - '0'); };
    IsoDate d;
    d.year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
    d.month = static_cast<std::uint8_t>(digit(5) * 10 + digit(6));
    d.day = static_cast<std::uint8_t>(digit(8) * 10 + digit(9));
    return d;
}

std::optional<IsoDateTime> parse_iso_datetime(std::string_view text) noexcept {
    // YYYY-MM-DDTHH:MM:SS is 19 bytes; then .fff or .ffffff, then Z or +HH:MM.
    if (text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    std::optional<IsoDate> date = parse_iso_date(text.substr(0, 10));
    if (!date) return std::nullopt;
    IsoDateTime t{};
    t.year = date->year;
    t.month = date->month;
    t.day = date->day;
    if (!two_digits(text, 11, t.hour) || !two_digits(text, 14, t.minute) ||
        !two_digits(text, 17, t.second)) {
        return std::nullopt;
    }
    std::size_t i = 19;
    if (text[i] == '.') {
        std::size_t start = ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
        std::size_t n = i - start;
        if (n != 3 && n != 6) return std::nullopt;
        std::uint32_t us = 0;
        for (std::size_t k = start; k < i; ++k) {
            us = us * 10 + static_cast<std::uint32_t>(text[k] - '0');
        }
        t.microsecond = n == 3 ? us * 1000 : us;
    }
    std::string_view zone = text.substr(i);
    if (zone == "Z") return t;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !two_digits(zone, 1, t.offset_hours) || !two_digits(zone, 4, t.offset_minutes)) {
        return std::nullopt;
    }
    t.offset_negative = zone[0] == '-';
    return t;
}

bool all_digits(std::string_view text) noexcept {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::size_t decimal_digits(std::string_view whole, std::string_view frac,
                           std::size_t places) noexcept {
    std::size_t lead = 0;
    while (lead < whole.size() && whole[lead] == '0') ++lead;
    if (lead < whole.size()) return whole.size() - lead + places;
    std::size_t k = 0;
    while (k < frac.size() && frac[k] == '0') ++k;
    return k < frac.size() ? places - k : 1;
}

}  // namespace format

}  // namespace vc
