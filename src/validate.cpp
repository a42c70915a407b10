/*
 * Builds validators from Python specification dicts and validates incoming values natively against
 * them. Val::parse reads a spec's "type" and options into the matching kind struct in the Val
 * variant, recursing into a list's child under a recursion guard. Val::validate dispatches on the
 * held kind to a check_* function. Each check returns the validated value, a decline when the
 * input is not one it reproduces exactly, or an error with a Python exception set. Conversion
 * errors raised while probing an input are cleared and become declines, so only failures such as
 * allocation errors propagate. Nested kinds run a serializer's dict loop through
 * serializer::validate_dict, with NativeDepth and RecursionGuard bounding how deep the walk may
 * go.
 */
#include "validate.h"

#include "format.h"
#include "serializer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace vc {

namespace {

// An optional bound converted with Python's integer conversion.
bool opt_i64(PyObject* spec, const char* key, std::optional<std::int64_t>& out) {
    // Cleared first so that an absent key leaves no bound from whatever out held before.
    out.reset();
    Ref value;
    // A false return means a Python exception is set; on success an empty value means the key is
    // absent and the bound stays unset.
    if (!opt_item(spec, key, value)) return false;
    if (!value) return true;
    long long n = PyLong_AsLongLong(value.get());
    // -1 is a valid bound, so only the error indicator tells a failed conversion (a non-integer,
    // or an int beyond 64 bits) from a real -1.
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
    // An exact float bound is already a double and needs no rounding.
    if (PyFloat_CheckExact(value.get())) {
        out = PyFloat_AS_DOUBLE(value.get());
        return true;
    }
    double x = PyFloat_AsDouble(value.get());
    // As above, -1.0 is a valid bound, so the error indicator decides.
    if (x == -1.0 && PyErr_Occurred()) return false;
    if (PyLong_CheckExact(value.get())) {
        Ref rounded = Ref::steal(PyFloat_FromDouble(x));
        if (!rounded) return false;
        // Python compares the rounded double with the original int exactly. For a min_value of
        // 2**53+1 the double is 2**53, which is below it, so it counts as outside and is moved up
        // one step to 2**53+2; a float 2**53, which Python rejects, then fails the native check
        // too.
        int outside = PyObject_RichCompareBool(rounded.get(), value.get(), upper ? Py_GT : Py_LT);
        if (outside < 0) return false;
        // One ulp toward the inside of the bound, which is the nearest double that Python's exact
        // comparison would also accept.
        if (outside) x = std::nextafter(x, upper ? -HUGE_VAL : HUGE_VAL);
    }
    out = x;
    return true;
}

// Reads both length limits into any kind struct with max_length and min_length members (Char,
// List, NestedMany); the && stops at the first failure, leaving its exception set.
template <class K>
bool opt_lengths(PyObject* spec, K& v) {
    return opt_usize(spec, "max_length", v.max_length) && opt_usize(spec, "min_length", v.min_length);
}

}  // namespace

// On false a Python exception is set and out is left unchanged, because the result is built in a
// local and assigned to out only at the end.
bool Val::parse(PyObject* spec, Val& out) {
    Ref type_holder;
    std::string_view type;
    if (!req_text(spec, "type", type_holder, type)) return false;
    std::optional<Kind> kind;
    // The index into KIND_NAMES is the enum value, since both are generated from VC_VAL_KINDS in
    // the same order.
    for (std::size_t i = 0; i < std::size(KIND_NAMES); ++i) {
        if (type == KIND_NAMES[i]) kind = static_cast<Kind>(i);
    }
    // "nested_many" names a kind but is not a specification type.
    if (!kind || *kind == Kind::NestedMany) {
        PyErr_Format(PyExc_ValueError, "unknown validator type '%U'", type_holder.get());
        return false;
    }
    // Built locally so that an error in any option leaves the caller's Val untouched.
    Val v;
    switch (*kind) {
        case Kind::Char: {
            Char k;
            if (!opt_bool(spec, "allow_blank", false, k.allow_blank) ||
                !opt_bool(spec, "trim_whitespace", true, k.trim_whitespace) || !opt_lengths(spec, k) ||
                !opt_bool(spec, "email", false, k.email) || !opt_bool(spec, "slug", false, k.slug)) {
                return false;
            }
            v.data = std::move(k);
            break;
        }
        case Kind::Int: {
            Int k;
            if (!opt_i64(spec, "max_value", k.int_max) || !opt_i64(spec, "min_value", k.int_min)) {
                return false;
            }
            v.data = std::move(k);
            break;
        }
        case Kind::Float: {
            Float k;
            // max_value is rounded as an upper bound and min_value as a lower one, each toward the
            // inside of its range.
            if (!opt_f64(spec, "max_value", true, k.float_max) ||
                !opt_f64(spec, "min_value", false, k.float_min)) {
                return false;
            }
            v.data = std::move(k);
            break;
        }
        case Kind::Bool: {
            Bool k;
            if (!opt_bool(spec, "allow_null", false, k.allow_null)) return false;
            v.data = std::move(k);
            break;
        }
        case Kind::Decimal: {
            Decimal k;
            if (!opt_usize(spec, "max_digits", k.max_digits) ||
                !opt_usize(spec, "decimal_places", k.decimal_places)) {
                return false;
            }
            v.data = std::move(k);
            break;
        }
        case Kind::Datetime: {
            Datetime k;
            if (!DateTimeTz::parse(spec, k.tz)) return false;
            v.data = std::move(k);
            break;
        }
        case Kind::Choice: {
            Choice k;
            // The map must be a dict, because check_choice looks keys up with
            // PyDict_GetItemWithError.
            k.map = req_item(spec, "map");
            if (!k.map) return false;
            if (!PyDict_Check(k.map.get())) {
                type_cast_error(k.map.get(), "dict");
                return false;
            }
            if (!opt_bool(spec, "allow_blank", false, k.allow_blank)) return false;
            v.data = std::move(k);
            break;
        }
        case Kind::List: {
            List k;
            Ref child_spec = req_item(spec, "child");
            if (!child_spec) return false;
            if (!PyDict_Check(child_spec.get())) {
                type_cast_error(child_spec.get(), "dict");
                return false;
            }
            // The child is allocated before the recursive parse; if parsing fails, the unique_ptr
            // frees it.
            auto child = std::make_unique<Val>();
            // Bounds nested list specifications, so that a very deep chain of "child" dicts fails
            // with a Python error instead of exhausting the C stack.
            RecursionGuard depth(" while reading a validator specification");
            if (!depth.entered() || !parse(child_spec.get(), *child)) return false;
            k.child = std::move(child);
            // The list's own options are read after the child, so an error in the child's
            // specification is the one reported.
            if (!opt_bool(spec, "child_allow_null", false, k.child_allow_null) ||
                !opt_bool(spec, "allow_empty", true, k.allow_empty) || !opt_lengths(spec, k)) {
                return false;
            }
            v.data = std::move(k);
            break;
        }
        // The type name "nested_many" was rejected above, so only "nested" reaches here; its
        // "many" option chooses between Nested and NestedMany.
        case Kind::Nested:
        case Kind::NestedMany: {
            Ref serializer = req_item(spec, "serializer");
            if (!serializer) return false;
            // Only a compiled serializer object is accepted, since the nested checks run its loop
            // natively through serializer::validate_dict.
            if (!serializer::check(serializer.get())) {
                type_cast_error(serializer.get(), "CompiledSerializer");
                return false;
            }
            bool many = false;
            if (!opt_bool(spec, "many", false, many)) return false;
            if (many) {
                NestedMany k;
                k.serializer = std::move(serializer);
                if (!opt_bool(spec, "allow_empty", true, k.allow_empty) || !opt_lengths(spec, k)) {
                    return false;
                }
                v.data = std::move(k);
            } else {
                v.data = Nested{std::move(serializer)};
            }
            break;
        }
        // These kinds take no options from the specification.
        case Kind::Date: v.data = Date{}; break;
        case Kind::Uuid: v.data = Uuid{}; break;
        case Kind::Python: v.data = Python{}; break;
    }
    out = std::move(v);
    return true;
}

// The name of the held kind, found by variant index; a list adds its child's name recursively, so
// a list of lists of ints gives "list[list[int]]".
std::string Val::kind_name() const {
    std::string text = KIND_NAMES[data.index()];
    if (const List* list = std::get_if<List>(&data)) return text + "[" + list->child->kind_name() + "]";
    return text;
}

// Lets the garbage collector see references held inside the child, such as a Choice map or a
// Nested serializer; a List with no child visits nothing.
int Val::List::traverse(visitproc visit, void* arg) const {
    return child ? child->traverse(visit, arg) : 0;
}

// ---------------------------------------------------------------------------
// Validation

namespace {

// The UTF-8 text of a str; nothing for a string holding lone surrogates,
// whose encoding error is discarded here.
std::optional<std::string_view> read_text(PyObject* str) {
    // utf8 fails for a str holding lone surrogates; its exception is cleared so that callers can
    // decline instead of raising.
    std::string_view text;
    if (utf8(str, text)) return text;
    PyErr_Clear();
    return std::nullopt;
}

// An exact int as a signed 64-bit value; nothing (no error set) outside that
// range.
std::optional<std::int64_t> read_i64(PyObject* number) noexcept {
    int overflow = 0;
    // An int beyond 64 bits sets overflow with no exception; the -1 error case covers any other
    // conversion failure, which is cleared.
    long long n = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow != 0) return std::nullopt;
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return n;
}

// Takes ownership of a new reference; a null pointer means the call that made it failed with an
// exception set, which becomes an error result.
Checked made(PyObject* fresh) noexcept {
    return fresh ? Checked::of(Ref::steal(fresh)) : Checked::error();
}

// The result is the input object itself, not a new object built from it.
Checked same(PyObject* value) noexcept { return Checked::of(Ref::borrow(value)); }

// The number of code points of valid UTF-8.
std::size_t code_points(std::string_view text) noexcept {
    std::size_t n = 0;
    // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so the two bytes of "é"
    // count as one code point.
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool within(std::size_t n, const std::optional<std::uint64_t>& max,
            const std::optional<std::uint64_t>& min) noexcept {
    // Both bounds are inclusive, and an absent bound always passes.
    return !(max && n > *max) && !(min && n < *min);
}

Checked check_char(const Val::Char& v, PyObject* value) {
    // Only an exact str; subclasses and other types go to the Python path.
    if (!PyUnicode_CheckExact(value)) return Checked::decline();
    std::optional<std::string_view> read = read_text(value);
    if (!read) return Checked::decline();
    std::string_view text = *read;
    std::string_view t = v.trim_whitespace ? py_strip(text) : text;
    // Text that is blank after trimming is either declined or replaced by a new empty str, since
    // the input itself may be all whitespace.
    if (t.empty()) {
        if (!v.allow_blank) return Checked::decline();
        return made(PyUnicode_FromStringAndSize("", 0));
    }
    // Any NUL character leaves the value to the Python path.
    if (t.find('\0') != std::string_view::npos) return Checked::decline();
    if (v.email && !format::is_plain_email(t)) return Checked::decline();
    if (v.slug && !format::is_ascii_slug(t)) return Checked::decline();
    // Equal sizes mean nothing was trimmed, so the input's own length can be used and the input
    // can be returned; otherwise the trimmed text's code points are counted. For "  ab " this
    // gives n = 2 and a new str "ab".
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

Checked check_int(const Val::Int& v, PyObject* value) {
    // Types are compared exactly, so a bool, whose type is not int, is declined here.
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
        std::optional<std::int64_t> parsed = format::parse_int_str(text);
        if (!parsed) return Checked::decline();
        i = *parsed;
    } else if (type == &PyFloat_Type) {
        // Below 1e15 a float's repr is plain positional digits, which is what
        // the Python path parses back.
        double x = PyFloat_AS_DOUBLE(value);
        // Declines NaN, infinities, fractional values such as 3.5, and magnitudes of 1e15 or more;
        // the negated < test also rejects NaN. The float 3.0 becomes 3.
        if (!std::isfinite(x) || std::trunc(x) != x || !(std::fabs(x) < 1e15)) return Checked::decline();
        i = static_cast<std::int64_t>(x);
    } else {
        return Checked::decline();
    }
    // Both bounds are inclusive.
    if ((v.int_max && i > *v.int_max) || (v.int_min && i < *v.int_min)) return Checked::decline();
    // An int input is returned itself; str and float inputs yield a new int.
    if (type == &PyLong_Type) return same(value);
    return made(PyLong_FromLongLong(i));
}

Checked check_float(const Val::Float& v, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    double x = 0;
    if (type == &PyFloat_Type) {
        x = PyFloat_AS_DOUBLE(value);
    } else if (type == &PyLong_Type) {
        // Ints beyond 64 bits are declined; within that range the cast rounds magnitudes above
        // 2**53 to the nearest double.
        std::optional<std::int64_t> read = read_i64(value);
        if (!read) return Checked::decline();
        std::int64_t i = *read;
        x = static_cast<double>(i);
    } else {
        return Checked::decline();
    }
    // Needed because comparisons with NaN are always false, so without this check NaN would pass
    // any bounds.
    if (!std::isfinite(x)) return Checked::decline();
    // The bounds are the inward-rounded doubles from opt_f64, so this plain comparison agrees with
    // Python's exact one.
    if ((v.float_max && x > *v.float_max) || (v.float_min && x < *v.float_min)) {
        return Checked::decline();
    }
    // The result is always a new float object, even for a float input.
    return made(PyFloat_FromDouble(x));
}

enum class BoolText { True, False, Null, Other };

// The match is exact and case-sensitive over the listed spellings, so "tRUE" is Other; the empty
// string counts as a null text.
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

Checked check_bool(const Val::Bool& v, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    // A bool is returned unchanged.
    if (type == &PyBool_Type) return same(value);
    if (type == &PyLong_Type) {
        std::optional<std::int64_t> i = read_i64(value);
        // Only 0 and 1 map to a bool; 2, or an int beyond 64 bits, is declined.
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
// The largest precision a decimal context accepts.
constexpr std::uint64_t DECIMAL_MAX_PREC = 999'999'999'999'999'999ULL;

bool is_decimal_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Accepts an exact str or a 64-bit int written in plain positional digits, applies the max_digits
// and decimal_places checks, and builds the value from canonical text padded to decimal_places.
Checked check_decimal(const Val::Decimal& v, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    // An int64 written in decimal takes at most 20 characters with its sign, so 24 bytes with the
    // terminator is enough.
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
    // Kept so that the canonical text can be compared with the untouched input at the end.
    const std::string_view original = text;
    while (!text.empty() && is_decimal_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_decimal_space(text.back())) text.remove_suffix(1);
    // The length limit is applied after trimming and includes any sign.
    if (text.empty() || text.size() > DECIMAL_MAX_TEXT) return Checked::decline();
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // A bare ".", "+" or "-" has no digits at all and is declined.
    if (whole.empty() && frac.empty()) return Checked::decline();
    // Text with an exponent, a second dot or an inner sign fails the digit checks and is left to
    // Python.
    if (!format::all_digits(whole) || !format::all_digits(frac)) return Checked::decline();

    // Digit counts as the digit tuple of Decimal(text) gives them.
    std::size_t places = frac.size();
    std::size_t digits = format::decimal_digits(whole, frac, places);
    // Whole digits are the counted digits beyond the places, floored at zero: 1 digit with 2
    // places, as for "0.05", gives 0.
    std::size_t whole_digits = places == 0 ? digits : (digits > places ? digits - places : 0);

    const std::optional<std::uint64_t>& max_digits = v.max_digits;
    const std::optional<std::uint64_t>& decimal_places = v.decimal_places;
    if (max_digits) {
        // Places count toward max_digits even when the digit tuple is shorter: with max_digits 1,
        // "0.05" gives max(1, 2) = 2 and is declined.
        if (std::max(digits, places) > *max_digits) return Checked::decline();
        if (decimal_places) {
            // More places than digits leaves a negative number of whole
            // digits allowed: Python rejects every value then.
            if (*decimal_places > *max_digits) return Checked::decline();
            if (places > *decimal_places) return Checked::decline();
            // With max_digits 5 and decimal_places 2 at most 3 whole digits remain, so "1234.5" is
            // declined.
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
            // Without max_digits, Python quantizes in the thread's decimal
            // context: the digits of the quantized coefficient (the places
            // padded to decimal_places) beyond its default precision are left
            // to it.
            std::size_t quantized = format::decimal_digits(
                whole, frac, static_cast<std::size_t>(*decimal_places));
            if (quantized > format::DECIMAL_DEFAULT_PRECISION) return Checked::decline();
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
        // frac is no longer than decimal_places here, by the checks above, so the subtraction
        // below cannot wrap: "1.5" with decimal_places 3 becomes "1.500".
        auto want = static_cast<std::size_t>(*decimal_places);
        // With decimal_places 0, frac must already be empty, so "1." becomes "1" with no dot.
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
    // Only a str can match byte for byte; an int input always gets a new str.
    if (type == &PyUnicode_Type && original.size() == len &&
        std::memcmp(original.data(), out, len) == 0) {
        canonical = Ref::borrow(value);
    } else {
        canonical = Ref::steal(PyUnicode_FromStringAndSize(out, static_cast<Py_ssize_t>(len)));
        if (!canonical) return Checked::error();
    }
    // A null type means its lookup failed with an exception set.
    PyObject* cls = decimal_type();
    if (!cls) return Checked::error();
    return made(PyObject_CallOneArg(cls, canonical.get()));
}

// Accepts a date object as it is, or an exact str that parse_iso_date reads.
Checked check_date(PyObject* value) {
    const PyDateTime_CAPI* api = datetime_api();
    if (!api) return Checked::error();
    // The type is compared exactly, so a datetime, whose type differs from date, is not passed
    // through as a date.
    if (Py_TYPE(value) == api->DateType) return same(value);
    if (!PyUnicode_CheckExact(value)) return Checked::decline();
    std::optional<std::string_view> read = read_text(value);
    if (!read) return Checked::decline();
    std::string_view text = *read;
    std::optional<format::IsoDate> d = format::parse_iso_date(text);
    if (!d) return Checked::decline();
    // Date_FromDate rejects impossible field values, which the text parser does not check.
    PyObject* date = api->Date_FromDate(static_cast<int>(d->year), d->month, d->day, api->DateType);
    if (!date) {
        // An impossible date (month 13, 31 April, year 0): Python's error text.
        PyErr_Clear();
        return Checked::decline();
    }
    return Checked::of(Ref::steal(date));
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
constexpr bool is_leap(std::uint32_t year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must lie in 1..12, since it indexes DAYS; convert_iso checks it before calling.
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
std::optional<Checked> convert_iso(const PyDateTime_CAPI* api, const format::IsoDateTime& t,
                                   PyObject* zone) {
    // The month is checked before days_in_month runs in this same condition, and the ||
    // short-circuit keeps an out-of-range month from indexing its table.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
        t.hour > 23 || t.minute > 59 || t.second > 59 || t.offset_hours > 23 ||
        t.offset_minutes > 59 || !PyObject_TypeCheck(zone, api->TZInfoType)) {
        return std::nullopt;
    }
    int offset = t.offset_hours * 60 + t.offset_minutes;
    // Local time minus the offset gives UTC: 01:30 at +02:00 gives 90 - 120 = -30 minutes, which
    // is 23:30 on the previous day.
    int minutes = t.hour * 60 + t.minute + (t.offset_negative ? offset : -offset);
    std::uint32_t year = t.year;
    std::uint8_t month = t.month;
    std::uint8_t day = t.day;
    // The offset is under 24 hours and the time is within one day, so the shift is at most one day
    // in either direction.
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
            // Rolling back from 1 January of year 1 gives year 0, which the year check below
            // declines.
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
    // The UTC fields carry the target zone, as astimezone passes them to fromutc.
    Ref utc = Ref::steal(api->DateTime_FromDateAndTime(
        static_cast<int>(year), month, day, minutes / 60, minutes % 60, t.second,
        static_cast<int>(t.microsecond), zone, api->DateTimeType));
    if (!utc) return Checked::error();
    // fromutc may run Python code of the zone's own class, so it can fail or return any object.
    Ref converted = Ref::steal(PyObject_CallMethodOneArg(zone, name(Name::fromutc), utc.get()));
    if (!converted) {
        // A failing astimezone leaves the value to Python.
        PyErr_Clear();
        return Checked::decline();
    }
    return Checked::of(std::move(converted));
}

// A naive result is never accepted: the fast path requires a parsed offset, and the general path
// declines a datetime whose utcoffset is None.
Checked check_datetime(const Val::Datetime& v, PyObject* value, PyObject* current_tz) {
    if (!PyUnicode_CheckExact(value)) return Checked::decline();
    PyObject* zone = v.tz.resolve(current_tz);
    // No zone is resolved from the spec's setting and the call's current zone, so the value is
    // left to Python.
    if (!zone) return Checked::decline();
    const PyDateTime_CAPI* api = datetime_api();
    if (!api) return Checked::error();
    // Text that is not valid UTF-8, that the ISO parser does not recognise, or whose fields are
    // out of range falls through to the general path below.
    if (std::optional<std::string_view> text = read_text(value)) {
        if (std::optional<format::IsoDateTime> t = format::parse_iso_datetime(*text)) {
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
    // utcoffset returns false with an exception set; an empty offset means a naive datetime, which
    // is declined.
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
    // The parsed 128-bit value is turned into a UUID object by format::new_uuid, and a null object
    // from it is an error.
    std::optional<u128> parsed = format::parse_uuid(text);
    if (!parsed) return Checked::decline();
    Ref uuid = format::new_uuid(*parsed);
    if (!uuid) return Checked::error();
    return Checked::of(std::move(uuid));
}

Checked check_choice(const Val::Choice& v, PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    Ref key;
    if (type == &PyUnicode_Type) {
        // A blank str is returned without a lookup only when allow_blank is set; otherwise it is
        // looked up like any key.
        if (v.allow_blank && PyUnicode_GET_LENGTH(value) == 0) return same(value);
        key = Ref::borrow(value);
    } else if (type == &PyLong_Type) {
        // An int is looked up by its str form, so 42 matches the key "42".
        key = Ref::steal(PyObject_Str(value));
        if (!key) return Checked::error();
    } else {
        return Checked::decline();
    }
    // The map is held across the lookup: a key's __eq__ runs Python code.
    Ref map = v.map.clone();
    PyObject* found = PyDict_GetItemWithError(map.get(), key.get());
    // A null result with no exception set means the key is absent.
    if (!found) return PyErr_Occurred() ? Checked::error() : Checked::decline();
    return same(found);
}

bool length_ok(const Val::Sized& v, Py_ssize_t n) noexcept {
    // An empty list fails when allow_empty is false, even if min_length would allow zero.
    if (n == 0 && !v.allow_empty) return false;
    return within(static_cast<std::size_t>(n), v.max_length, v.min_length);
}

Checked check_list(const Val::List& v, PyObject* value, PyObject* current_tz,
                   const LiveField& field) {
    LiveField child(field, nullptr);
    if (!PyList_CheckExact(value)) return Checked::decline();
    Ref list = Ref::borrow(value);
    // The length is taken before any child runs, and the length checks use it.
    Py_ssize_t n = PyList_GET_SIZE(list.get());
    if (!length_ok(v, n)) return Checked::decline();
    NativeDepth native;
    // When the native depth limit is reached the value is declined, leaving deep input to Python,
    // whereas a failed RecursionGuard is an error.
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
            // A None item is kept as None without running the child, and only when
            // child_allow_null is set.
            if (!v.child_allow_null) return Checked::decline();
            result = Ref::borrow(Py_None);
        } else {
            Checked c = v.child->validate(item.get(), current_tz, child);
            // A decline or error from any item ends the whole list with that result.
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
    // A false return means an exception is set; field errors come back in result.errors instead.
    if (!serializer::validate_dict(scope, value, current_tz, result, true)) {
        return Checked::error();
    }
    // Field errors are rebuilt by the Python path in the framework's form.
    if (result.errors) return Checked::decline();
    return Checked::of(std::move(result.validated));
}

Checked check_nested(const Val::Nested& v, PyObject* value, PyObject* current_tz,
                     const LiveField& field) {
    if (!PyDict_CheckExact(value)) return Checked::decline();
    NativeDepth native;
    if (!native.entered()) return Checked::decline();
    RecursionGuard depth(" while validating nested input");
    if (!depth.entered()) return Checked::error();
    // The serializer is held by a reference of its own while Python code may run.
    Ref serializer = v.serializer.clone();
    Ref data = Ref::borrow(value);
    Scope scope(serializer.get(), field, false);
    return nested_one(scope, data.get(), current_tz);
}

Checked check_nested_many(const Val::NestedMany& v, PyObject* value, PyObject* current_tz,
                          const LiveField& field) {
    // The list must pass the same length rules as a List, and each item must be an exact dict; the
    // first item that is declined declines the whole list.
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

// as<K> is valid in each case because the Kind matched is the variant index of the data held; the
// Python kind always declines, so the field's own Python path runs.
Checked Val::validate(PyObject* value, PyObject* current_tz, const LiveField& field) const {
    switch (kind()) {
        case Kind::Char: return check_char(as<Char>(), value);
        case Kind::Int: return check_int(as<Int>(), value);
        case Kind::Float: return check_float(as<Float>(), value);
        case Kind::Bool: return check_bool(as<Bool>(), value);
        case Kind::Decimal: return check_decimal(as<Decimal>(), value);
        case Kind::Date: return check_date(value);
        case Kind::Datetime: return check_datetime(as<Datetime>(), value, current_tz);
        case Kind::Uuid: return check_uuid(value);
        case Kind::Choice: return check_choice(as<Choice>(), value);
        case Kind::List: return check_list(as<List>(), value, current_tz, field);
        case Kind::Nested: return check_nested(as<Nested>(), value, current_tz, field);
        case Kind::NestedMany: return check_nested_many(as<NestedMany>(), value, current_tz, field);
        case Kind::Python: return Checked::decline();
    }
    return Checked::decline();
}

}  // namespace vc
