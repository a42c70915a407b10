#include "validate.h"

#include "serializer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace vc {

namespace {

struct ValType {
    std::string_view text;
    Val::Kind kind;
};

// The accepted values of the key `type`; "nested" selects Nested or
// NestedMany by `many`.
constexpr ValType VAL_TYPES[] = {
    {"int", Val::Kind::Int},       {"char", Val::Kind::Char},         {"bool", Val::Kind::Bool},
    {"date", Val::Kind::Date},     {"uuid", Val::Kind::Uuid},         {"list", Val::Kind::List},
    {"float", Val::Kind::Float},   {"choice", Val::Kind::Choice},     {"nested", Val::Kind::Nested},
    {"python", Val::Kind::Python}, {"decimal", Val::Kind::Decimal},   {"datetime", Val::Kind::Datetime},
};

// An optional bound converted with Python's integer conversion.
bool opt_i64(PyObject* spec, const char* key, std::optional<std::int64_t>& out) {
    out.reset();
    Ref value;
    if (!opt_item(spec, key, value)) return false;
    if (!value) return true;
    long long n = PyLong_AsLongLong(value.get());
    if (n == -1 && PyErr_Occurred()) return false;
    out = n;
    return true;
}

// An optional bound converted with Python's float conversion. Python
// compares a float with an int bound exactly; an int that has no exact double
// is therefore kept as the nearest double on the inner side of the bound
// (below an upper bound, above a lower one), so that no value outside the
// bound is ever accepted natively.
bool opt_f64(PyObject* spec, const char* key, bool upper, std::optional<double>& out) {
    out.reset();
    Ref value;
    if (!opt_item(spec, key, value)) return false;
    if (!value) return true;
    if (PyFloat_CheckExact(value.get())) {
        out = PyFloat_AS_DOUBLE(value.get());
        return true;
    }
    double x = PyFloat_AsDouble(value.get());
    if (x == -1.0 && PyErr_Occurred()) return false;
    if (PyLong_CheckExact(value.get())) {
        Ref rounded = Ref::steal(PyFloat_FromDouble(x));
        if (!rounded) return false;
        int outside = PyObject_RichCompareBool(rounded.get(), value.get(), upper ? Py_GT : Py_LT);
        if (outside < 0) return false;
        if (outside) x = std::nextafter(x, upper ? -HUGE_VAL : HUGE_VAL);
    }
    out = x;
    return true;
}

bool opt_lengths(PyObject* spec, Val& v) {
    return opt_usize(spec, "max_length", v.max_length) && opt_usize(spec, "min_length", v.min_length);
}

}  // namespace

bool Val::parse(PyObject* spec, Val& out) {
    Ref type_holder;
    std::string_view type;
    if (!req_text(spec, "type", type_holder, type)) return false;
    const ValType* match = nullptr;
    for (const ValType& t : VAL_TYPES) {
        if (t.text == type) match = &t;
    }
    if (!match) {
        PyErr_Format(PyExc_ValueError, "unknown validator type '%U'", type_holder.get());
        return false;
    }
    Val v;
    v.kind = match->kind;
    switch (v.kind) {
        case Kind::Char:
            if (!opt_bool(spec, "allow_blank", false, v.allow_blank) ||
                !opt_bool(spec, "trim_whitespace", true, v.trim_whitespace) || !opt_lengths(spec, v) ||
                !opt_bool(spec, "email", false, v.email) || !opt_bool(spec, "slug", false, v.slug)) {
                return false;
            }
            break;
        case Kind::Int:
            if (!opt_i64(spec, "max_value", v.int_max) || !opt_i64(spec, "min_value", v.int_min)) {
                return false;
            }
            break;
        case Kind::Float:
            if (!opt_f64(spec, "max_value", true, v.float_max) ||
                !opt_f64(spec, "min_value", false, v.float_min)) {
                return false;
            }
            break;
        case Kind::Bool:
            if (!opt_bool(spec, "allow_null", false, v.allow_null)) return false;
            break;
        case Kind::Decimal:
            if (!opt_usize(spec, "max_digits", v.max_digits) ||
                !opt_usize(spec, "decimal_places", v.decimal_places)) {
                return false;
            }
            break;
        case Kind::Datetime:
            if (!DateTimeTz::parse(spec, v.tz)) return false;
            break;
        case Kind::Choice:
            v.map = req_item(spec, "map");
            if (!v.map) return false;
            if (!PyDict_Check(v.map.get())) {
                type_cast_error(v.map.get(), "dict");
                return false;
            }
            if (!opt_bool(spec, "allow_blank", false, v.allow_blank)) return false;
            break;
        case Kind::List: {
            Ref child_spec = req_item(spec, "child");
            if (!child_spec) return false;
            if (!PyDict_Check(child_spec.get())) {
                type_cast_error(child_spec.get(), "dict");
                return false;
            }
            auto child = std::make_unique<Val>();
            RecursionGuard depth(" while reading a validator specification");
            if (!depth.entered() || !parse(child_spec.get(), *child)) return false;
            v.child = std::move(child);
            if (!opt_bool(spec, "child_allow_null", false, v.child_allow_null) ||
                !opt_bool(spec, "allow_empty", true, v.allow_empty) || !opt_lengths(spec, v)) {
                return false;
            }
            break;
        }
        case Kind::Nested: {
            v.serializer = req_item(spec, "serializer");
            if (!v.serializer) return false;
            if (!serializer::check(v.serializer.get())) {
                type_cast_error(v.serializer.get(), "CompiledSerializer");
                return false;
            }
            bool many = false;
            if (!opt_bool(spec, "many", false, many)) return false;
            if (many) {
                v.kind = Kind::NestedMany;
                if (!opt_bool(spec, "allow_empty", true, v.allow_empty) || !opt_lengths(spec, v)) {
                    return false;
                }
            }
            break;
        }
        case Kind::Date:
        case Kind::Uuid:
        case Kind::NestedMany:
        case Kind::Python:
            break;
    }
    out = std::move(v);
    return true;
}

std::string Val::kind_name() const {
    switch (kind) {
        case Kind::Char: return "char";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Bool: return "bool";
        case Kind::Decimal: return "decimal";
        case Kind::Date: return "date";
        case Kind::Datetime: return "datetime";
        case Kind::Uuid: return "uuid";
        case Kind::Choice: return "choice";
        case Kind::List: return "list[" + child->kind_name() + "]";
        case Kind::Nested: return "nested";
        case Kind::NestedMany: return "nested_many";
        case Kind::Python: return "python";
    }
    return "python";
}

int Val::traverse(visitproc visit, void* arg) const {
    Py_VISIT(map.get());
    Py_VISIT(serializer.get());
    if (int r = tz.traverse(visit, arg)) return r;
    return child ? child->traverse(visit, arg) : 0;
}

// ---------------------------------------------------------------------------
// Text recognisers

namespace validate {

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

}  // namespace validate

// ---------------------------------------------------------------------------
// Validation

namespace {

// The UTF-8 text of a str; nothing for a string holding lone surrogates,
// whose encoding error is discarded here.
std::optional<std::string_view> read_text(PyObject* str) {
    std::string_view text;
    if (utf8(str, text)) return text;
    PyErr_Clear();
    return std::nullopt;
}

// An exact int as a signed 64-bit value; nothing (no error set) outside that
// range.
std::optional<std::int64_t> read_i64(PyObject* number) noexcept {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow != 0) return std::nullopt;
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return n;
}

Checked made(PyObject* fresh) noexcept {
    return fresh ? Checked::of(Ref::steal(fresh)) : Checked::error();
}

Checked same(PyObject* value) noexcept { return Checked::of(Ref::borrow(value)); }

// The number of code points of valid UTF-8.
std::size_t code_points(std::string_view text) noexcept {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool within(std::size_t n, const std::optional<std::uint64_t>& max,
            const std::optional<std::uint64_t>& min) noexcept {
    return !(max && n > *max) && !(min && n < *min);
}

Checked check_char(const Val& v, PyObject* value) {
    if (!PyUnicode_CheckExact(value)) return Checked::decline();
    std::optional<std::string_view> read = read_text(value);
    if (!read) return Checked::decline();
    std::string_view text = *read;
    std::string_view t = v.trim_whitespace ? py_strip(text) : text;
    if (t.empty()) {
        if (!v.allow_blank) return Checked::decline();
        return made(PyUnicode_FromStringAndSize("", 0));
    }
    if (t.find('\0') != std::string_view::npos) return Checked::decline();
    if (v.email && !validate::is_plain_email(t)) return Checked::decline();
    if (v.slug && !validate::is_ascii_slug(t)) return Checked::decline();
    bool whole = t.size() == text.size();
    if (v.max_length || v.min_length) {
        std::size_t n = whole ? static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)) : code_points(t);
        if (!within(n, v.max_length, v.min_length)) return Checked::decline();
    }
    if (whole) return same(value);
    return made(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
}

// Longest integer text the Python field parses (its MAX_STRING_LENGTH).
constexpr Py_ssize_t INT_MAX_TEXT = 1000;

Checked check_int(const Val& v, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    std::int64_t i = 0;
    if (type == &PyLong_Type) {
        std::optional<std::int64_t> read = read_i64(value);
        if (!read) return Checked::decline();
        i = *read;
    } else if (type == &PyUnicode_Type) {
        // Python rejects longer texts before parsing them, even "1." followed
        // by zeros, which the recogniser accepts at any length.
        if (PyUnicode_GET_LENGTH(value) > INT_MAX_TEXT) return Checked::decline();
        std::optional<std::string_view> read = read_text(value);
        if (!read) return Checked::decline();
        std::string_view text = *read;
        std::optional<std::int64_t> parsed = validate::parse_int_str(text);
        if (!parsed) return Checked::decline();
        i = *parsed;
    } else if (type == &PyFloat_Type) {
        // Below 1e15 a float's repr is plain positional digits, which is what
        // the Python path parses back.
        double x = PyFloat_AS_DOUBLE(value);
        if (!std::isfinite(x) || std::trunc(x) != x || !(std::fabs(x) < 1e15)) return Checked::decline();
        i = static_cast<std::int64_t>(x);
    } else {
        return Checked::decline();
    }
    if ((v.int_max && i > *v.int_max) || (v.int_min && i < *v.int_min)) return Checked::decline();
    if (type == &PyLong_Type) return same(value);
    return made(PyLong_FromLongLong(i));
}

Checked check_float(const Val& v, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    double x = 0;
    if (type == &PyFloat_Type) {
        x = PyFloat_AS_DOUBLE(value);
    } else if (type == &PyLong_Type) {
        std::optional<std::int64_t> read = read_i64(value);
        if (!read) return Checked::decline();
        std::int64_t i = *read;
        x = static_cast<double>(i);
    } else {
        return Checked::decline();
    }
    if (!std::isfinite(x)) return Checked::decline();
    if ((v.float_max && x > *v.float_max) || (v.float_min && x < *v.float_min)) {
        return Checked::decline();
    }
    return made(PyFloat_FromDouble(x));
}

enum class BoolText { True, False, Null, Other };

BoolText bool_text(std::string_view text) noexcept {
    static constexpr std::string_view TRUE_TEXTS[] = {"t",  "T",  "y",   "Y",   "1",   "on",   "On",
                                                      "ON", "yes", "Yes", "YES", "true", "True", "TRUE"};
    static constexpr std::string_view FALSE_TEXTS[] = {"f",  "F",   "n",   "N",   "0",     "no",    "No",
                                                       "NO", "off", "Off", "OFF", "false", "False", "FALSE"};
    static constexpr std::string_view NULL_TEXTS[] = {"", "null", "Null", "NULL"};
    for (std::string_view t : TRUE_TEXTS) {
        if (t == text) return BoolText::True;
    }
    for (std::string_view t : FALSE_TEXTS) {
        if (t == text) return BoolText::False;
    }
    for (std::string_view t : NULL_TEXTS) {
        if (t == text) return BoolText::Null;
    }
    return BoolText::Other;
}

Checked check_bool(const Val& v, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyBool_Type) return same(value);
    if (type == &PyLong_Type) {
        std::optional<std::int64_t> i = read_i64(value);
        if (!i || (*i != 0 && *i != 1)) return Checked::decline();
        return same(*i == 1 ? Py_True : Py_False);
    }
    if (type != &PyUnicode_Type) return Checked::decline();
    // A string holding lone surrogates matches no text: Python rejects it.
    std::optional<std::string_view> read = read_text(value);
    if (!read) return Checked::decline();
    std::string_view text = *read;
    switch (bool_text(text)) {
        case BoolText::True: return same(Py_True);
        case BoolText::False: return same(Py_False);
        case BoolText::Null: return v.allow_null ? same(Py_None) : Checked::decline();
        case BoolText::Other: return Checked::decline();
    }
    return Checked::decline();
}

// Longest decimal text handled natively, as Python's field limits it.
constexpr std::size_t DECIMAL_MAX_TEXT = 1000;
// Quantizing is done natively only up to this many places.
constexpr std::uint64_t DECIMAL_MAX_PLACES = 1000;
// Without max_digits, Python quantizes in the thread's decimal context, whose
// default precision is 28 digits; longer results are left to it.
constexpr std::size_t DECIMAL_CONTEXT_PREC = 28;
// The largest precision a decimal context accepts.
constexpr std::uint64_t DECIMAL_MAX_PREC = 999'999'999'999'999'999ULL;

bool is_decimal_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool all_digits(std::string_view text) noexcept {
    for (char c : text) {
        if (!(c >= '0' && c <= '9')) return false;
    }
    return true;
}

Checked check_decimal(const Val& v, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    char number[24];
    std::string_view text;
    if (type == &PyUnicode_Type) {
        std::optional<std::string_view> read = read_text(value);
        if (!read) return Checked::decline();
        text = *read;
    } else if (type == &PyLong_Type) {
        std::optional<std::int64_t> read = read_i64(value);
        if (!read) return Checked::decline();
        std::int64_t i = *read;
        int len = std::snprintf(number, sizeof number, "%lld", static_cast<long long>(i));
        text = std::string_view(number, static_cast<std::size_t>(len));
    } else {
        return Checked::decline();
    }
    const std::string_view original = text;
    while (!text.empty() && is_decimal_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_decimal_space(text.back())) text.remove_suffix(1);
    if (text.empty() || text.size() > DECIMAL_MAX_TEXT) return Checked::decline();
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (whole.empty() && frac.empty()) return Checked::decline();
    if (!all_digits(whole) || !all_digits(frac)) return Checked::decline();

    // Digit counts as the digit tuple of Decimal(text) gives them.
    std::size_t total = whole.size() + frac.size();
    std::size_t zeros = 0;
    while (zeros < whole.size() && whole[zeros] == '0') ++zeros;
    if (zeros == whole.size()) {
        std::size_t k = 0;
        while (k < frac.size() && frac[k] == '0') ++k;
        zeros += k;
    }
    std::size_t digits = total > zeros ? total - zeros : 1;
    std::size_t places = frac.size();
    std::size_t whole_digits = places == 0 ? digits : (digits > places ? digits - places : 0);

    const std::optional<std::uint64_t>& max_digits = v.max_digits;
    const std::optional<std::uint64_t>& decimal_places = v.decimal_places;
    if (max_digits) {
        if (std::max(digits, places) > *max_digits) return Checked::decline();
        if (decimal_places) {
            // More places than digits leaves a negative number of whole
            // digits allowed: Python rejects every value then.
            if (*decimal_places > *max_digits) return Checked::decline();
            if (places > *decimal_places) return Checked::decline();
            if (whole_digits > *max_digits - *decimal_places) return Checked::decline();
        }
    } else if (decimal_places && places > *decimal_places) {
        return Checked::decline();
    }
    if (decimal_places) {
        // Python quantizes to the places; in a context it cannot use, or
        // past the limits below, the value is left to it.
        if (*decimal_places > DECIMAL_MAX_PLACES) return Checked::decline();
        if (max_digits && *max_digits > DECIMAL_MAX_PREC) return Checked::decline();
        if (!max_digits) {
            // Digits of the quantized coefficient: whole and padded places,
            // without leading zeros.
            std::size_t lead = 0;
            while (lead < whole.size() && whole[lead] == '0') ++lead;
            std::size_t n = 0;
            if (lead < whole.size()) {
                n = whole.size() - lead + static_cast<std::size_t>(*decimal_places);
            } else {
                std::size_t k = 0;
                while (k < frac.size() && frac[k] == '0') ++k;
                n = k < frac.size() ? static_cast<std::size_t>(*decimal_places) - k : 1;
            }
            if (n > DECIMAL_CONTEXT_PREC) return Checked::decline();
        }
    }

    // The canonical text: sign, whole digits (leading zeros kept, "0" when
    // none) and the places padded to decimal_places.
    char out[DECIMAL_MAX_TEXT + DECIMAL_MAX_PLACES + 8];
    std::size_t len = 0;
    auto put = [&](std::string_view s) {
        // An empty view may have no data pointer, which memcpy must not see.
        if (s.empty()) return;
        std::memcpy(out + len, s.data(), s.size());
        len += s.size();
    };
    if (negative) put("-");
    put(whole.empty() ? std::string_view("0") : whole);
    if (decimal_places) {
        auto want = static_cast<std::size_t>(*decimal_places);
        if (want > 0) {
            put(".");
            put(frac);
            std::memset(out + len, '0', want - frac.size());
            len += want - frac.size();
        }
    } else if (!frac.empty()) {
        put(".");
        put(frac);
    }
    // An input str that is already the canonical text is passed as it is.
    Ref canonical;
    if (type == &PyUnicode_Type && original.size() == len &&
        std::memcmp(original.data(), out, len) == 0) {
        canonical = Ref::borrow(value);
    } else {
        canonical = Ref::steal(PyUnicode_FromStringAndSize(out, static_cast<Py_ssize_t>(len)));
        if (!canonical) return Checked::error();
    }
    PyObject* cls = decimal_type();
    if (!cls) return Checked::error();
    return made(PyObject_CallOneArg(cls, canonical.get()));
}

Checked check_date(PyObject* value) {
    const PyDateTime_CAPI* api = datetime_api();
    if (!api) return Checked::error();
    if (Py_TYPE(value) == api->DateType) return same(value);
    if (!PyUnicode_CheckExact(value)) return Checked::decline();
    std::optional<std::string_view> read = read_text(value);
    if (!read) return Checked::decline();
    std::string_view text = *read;
    std::optional<validate::IsoDate> d = validate::parse_iso_date(text);
    if (!d) return Checked::decline();
    PyObject* date = api->Date_FromDate(static_cast<int>(d->year), d->month, d->day, api->DateType);
    if (!date) {
        // An impossible date (month 13, 31 April, year 0): Python's error text.
        PyErr_Clear();
        return Checked::decline();
    }
    return Checked::of(Ref::steal(date));
}

constexpr bool is_leap(std::uint32_t year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr std::uint8_t days_in_month(std::uint32_t year, std::uint8_t month) noexcept {
    constexpr std::uint8_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// `datetime.fromisoformat(text).astimezone(zone)` for a text that
// `parse_iso_datetime` read, without the intermediate objects. astimezone
// subtracts the offset, puts `zone` on the UTC fields and returns
// `zone.fromutc(that)`; the same is done here from the parsed fields. Returns
// nothing when a field is out of range or the zone is not a tzinfo (the
// Python calls then decide).
std::optional<Checked> convert_iso(const PyDateTime_CAPI* api, const validate::IsoDateTime& t,
                                   PyObject* zone) {
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
        t.hour > 23 || t.minute > 59 || t.second > 59 || t.offset_hours > 23 ||
        t.offset_minutes > 59 || !PyObject_TypeCheck(zone, api->TZInfoType)) {
        return std::nullopt;
    }
    int offset = t.offset_hours * 60 + t.offset_minutes;
    int minutes = t.hour * 60 + t.minute + (t.offset_negative ? offset : -offset);
    std::uint32_t year = t.year;
    std::uint8_t month = t.month;
    std::uint8_t day = t.day;
    if (minutes < 0) {
        minutes += 24 * 60;
        if (day > 1) {
            --day;
        } else {
            if (month > 1) {
                --month;
            } else {
                month = 12;
                --year;
            }
            day = days_in_month(year, month);
        }
    } else if (minutes >= 24 * 60) {
        minutes -= 24 * 60;
        if (day < days_in_month(year, month)) {
            ++day;
        } else {
            day = 1;
            if (month < 12) {
                ++month;
            } else {
                month = 1;
                ++year;
            }
        }
    }
    // Outside datetime's years astimezone raises OverflowError.
    if (year < 1 || year > 9999) return std::nullopt;
    Ref utc = Ref::steal(api->DateTime_FromDateAndTime(
        static_cast<int>(year), month, day, minutes / 60, minutes % 60, t.second,
        static_cast<int>(t.microsecond), zone, api->DateTimeType));
    if (!utc) return Checked::error();
    Ref converted = Ref::steal(PyObject_CallMethodOneArg(zone, name(Name::fromutc), utc.get()));
    if (!converted) {
        // A failing astimezone leaves the value to Python.
        PyErr_Clear();
        return Checked::decline();
    }
    return Checked::of(std::move(converted));
}

Checked check_datetime(const Val& v, PyObject* value, PyObject* current_tz) {
    if (!PyUnicode_CheckExact(value)) return Checked::decline();
    PyObject* zone = v.tz.resolve(current_tz);
    if (!zone) return Checked::decline();
    const PyDateTime_CAPI* api = datetime_api();
    if (!api) return Checked::error();
    if (std::optional<std::string_view> text = read_text(value)) {
        if (std::optional<validate::IsoDateTime> t = validate::parse_iso_datetime(*text)) {
            if (std::optional<Checked> done = convert_iso(api, *t, zone)) return std::move(*done);
        }
    }
    PyObject* parse = name(Name::fromisoformat);
    PyObject* convert = name(Name::astimezone);
    Ref parsed = Ref::steal(
        PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(api->DateTimeType), parse, value));
    if (!parsed) {
        PyErr_Clear();
        return Checked::decline();
    }
    Ref offset;
    if (!format::utcoffset(parsed.get(), offset)) return Checked::error();
    if (!offset) return Checked::decline();
    Ref converted = Ref::steal(PyObject_CallMethodOneArg(parsed.get(), convert, zone));
    if (!converted) {
        PyErr_Clear();
        return Checked::decline();
    }
    return Checked::of(std::move(converted));
}

Checked check_uuid(PyObject* value) {
    if (!PyUnicode_CheckExact(value)) return Checked::decline();
    std::optional<std::string_view> read = read_text(value);
    if (!read) return Checked::decline();
    std::string_view text = *read;
    std::optional<u128> parsed = validate::parse_uuid(text);
    if (!parsed) return Checked::decline();
    Ref uuid = validate::new_uuid(*parsed);
    if (!uuid) return Checked::error();
    return Checked::of(std::move(uuid));
}

Checked check_choice(const Val& v, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    Ref key;
    if (type == &PyUnicode_Type) {
        if (v.allow_blank && PyUnicode_GET_LENGTH(value) == 0) return same(value);
        key = Ref::borrow(value);
    } else if (type == &PyLong_Type) {
        key = Ref::steal(PyObject_Str(value));
        if (!key) return Checked::error();
    } else {
        return Checked::decline();
    }
    // The map is held across the lookup: a key's __eq__ runs Python code.
    Ref map = v.map.clone();
    PyObject* found = PyDict_GetItemWithError(map.get(), key.get());
    if (!found) return PyErr_Occurred() ? Checked::error() : Checked::decline();
    return same(found);
}

bool length_ok(const Val& v, Py_ssize_t n) noexcept {
    if (n == 0 && !v.allow_empty) return false;
    return within(static_cast<std::size_t>(n), v.max_length, v.min_length);
}

Checked check_list(const Val& v, PyObject* value, PyObject* current_tz, const LiveField& field) {
    LiveField child(field, nullptr);
    if (!PyList_CheckExact(value)) return Checked::decline();
    Ref list = Ref::borrow(value);
    Py_ssize_t n = PyList_GET_SIZE(list.get());
    if (!length_ok(v, n)) return Checked::decline();
    NativeDepth native;
    if (!native.entered()) return Checked::decline();
    RecursionGuard depth(" while validating nested input");
    if (!depth.entered()) return Checked::error();
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return Checked::error();
    // Child validation may run Python code that changes the list: the walk is
    // bounded by its current length and holds each item while it is checked.
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(list.get(), i));
        Ref result;
        if (item.get() == Py_None) {
            if (!v.child_allow_null) return Checked::decline();
            result = Ref::borrow(Py_None);
        } else {
            Checked c = v.child->validate(item.get(), current_tz, child);
            if (!c.has_value()) return c;
            result = c.take();
        }
        if (PyList_Append(out.get(), result.get()) < 0) return Checked::error();
    }
    return Checked::of(std::move(out));
}

// One nested object: the nested serializer's loop over an exact dict. The
// loop stops at its first field error: the outer field is then run again in
// Python, and the nested loop's Python calls are pure validators, so the
// rest of its work could not change anything.
Checked nested_one(const Scope& scope, PyObject* value, PyObject* current_tz) {
    if (!PyDict_CheckExact(value)) return Checked::decline();
    serializer::Validated result;
    if (!serializer::validate_dict(scope, value, current_tz, result, true)) {
        return Checked::error();
    }
    // Field errors are rebuilt by the Python path in the framework's form.
    if (result.errors) return Checked::decline();
    return Checked::of(std::move(result.validated));
}

Checked check_nested(const Val& v, PyObject* value, PyObject* current_tz, const LiveField& field) {
    if (!PyDict_CheckExact(value)) return Checked::decline();
    NativeDepth native;
    if (!native.entered()) return Checked::decline();
    RecursionGuard depth(" while validating nested input");
    if (!depth.entered()) return Checked::error();
    Ref serializer = v.serializer.clone();
    Ref data = Ref::borrow(value);
    Scope scope(serializer.get(), field, false);
    return nested_one(scope, data.get(), current_tz);
}

Checked check_nested_many(const Val& v, PyObject* value, PyObject* current_tz,
                          const LiveField& field) {
    if (!PyList_CheckExact(value)) return Checked::decline();
    Ref list = Ref::borrow(value);
    Py_ssize_t n = PyList_GET_SIZE(list.get());
    if (!length_ok(v, n)) return Checked::decline();
    NativeDepth native;
    if (!native.entered()) return Checked::decline();
    RecursionGuard depth(" while validating nested input");
    if (!depth.entered()) return Checked::error();
    Ref serializer = v.serializer.clone();
    Scope scope(serializer.get(), field, true);
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return Checked::error();
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(list.get(), i));
        Checked c = nested_one(scope, item.get(), current_tz);
        if (!c.has_value()) return c;
        Ref result = c.take();
        if (PyList_Append(out.get(), result.get()) < 0) return Checked::error();
    }
    return Checked::of(std::move(out));
}

}  // namespace

Checked Val::validate(PyObject* value, PyObject* current_tz, const LiveField& field) const {
    switch (kind) {
        case Kind::Char: return check_char(*this, value);
        case Kind::Int: return check_int(*this, value);
        case Kind::Float: return check_float(*this, value);
        case Kind::Bool: return check_bool(*this, value);
        case Kind::Decimal: return check_decimal(*this, value);
        case Kind::Date: return check_date(value);
        case Kind::Datetime: return check_datetime(*this, value, current_tz);
        case Kind::Uuid: return check_uuid(value);
        case Kind::Choice: return check_choice(*this, value);
        case Kind::List: return check_list(*this, value, current_tz, field);
        case Kind::Nested: return check_nested(*this, value, current_tz, field);
        case Kind::NestedMany: return check_nested_many(*this, value, current_tz, field);
        case Kind::Python: return Checked::decline();
    }
    return Checked::decline();
}

}  // namespace vc
