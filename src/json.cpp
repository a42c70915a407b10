#include "json.h"

#include "format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vc::json {

namespace {

ObjectCell JSON_FALLBACK;

// Deepest level a value may be encoded at; deeper input goes to the Python
// encoder, whose own recursion limit then decides.
constexpr int MAX_DEPTH = 512;

bool fallback(const char* message) {
    PyObject* cls = fallback_class();
    if (cls) PyErr_SetString(cls, message);
    return false;
}

}  // namespace

PyObject* fallback_class() {
    if (PyObject* cls = JSON_FALLBACK.get()) return cls;
    PyObject* fresh = PyErr_NewExceptionWithDoc(
        "_vellorin_core.JsonFallback",
        "The native encoder cannot reproduce json.dumps() for this input; use the Python encoder.",
        nullptr, nullptr);
    if (!fresh) return nullptr;
    return JSON_FALLBACK.offer(fresh).first;
}

// ---------------------------------------------------------------------------
// Number texts

namespace {

// Fast path for the common floats that have at most four decimals (prices,
// measurements) and a magnitude between 1e-4 and 1e9: if x is the double
// nearest to n / 10^4 for the integer n nearest to x * 10^4, that decimal
// text reads back as x, and it is the shortest that does (below 1e9 two
// numbers on the 10^-4 grid are never nearer to the same double), so it is
// what repr() writes once trailing zeros are dropped. Returns 0 when x does
// not qualify.
std::size_t write_short_decimal(char* out, double x) noexcept {
    double a = std::fabs(x);
    if (!(a >= 1e-4 && a < 1e9)) return 0;
    double scaled = std::nearbyint(a * 1e4);
    if (scaled / 1e4 != a) return 0;
    auto n = static_cast<std::uint64_t>(scaled);
    char* w = out;
    if (std::signbit(x)) *w++ = '-';
    w = std::to_chars(w, w + 12, n / 10000).ptr;
    *w++ = '.';
    auto fraction = static_cast<unsigned>(n % 10000);
    char digits[4] = {static_cast<char>('0' + fraction / 1000), static_cast<char>('0' + fraction / 100 % 10),
                      static_cast<char>('0' + fraction / 10 % 10), static_cast<char>('0' + fraction % 10)};
    int keep = 4;
    while (keep > 1 && digits[keep - 1] == '0') --keep;
    std::memcpy(w, digits, static_cast<std::size_t>(keep));
    w += keep;
    return static_cast<std::size_t>(w - out);
}

}  // namespace

std::size_t write_double(char* out, double x) noexcept {
    if (std::size_t len = write_short_decimal(out, x)) return len;
    // Shortest round-trip digits in scientific form ("-d.ddde+XX"), then laid
    // out the way float.__repr__ lays them out.
    char sci[40];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    (void)ec;  // 40 bytes always suffice for a double
    const char* p = sci;
    char* w = out;
    if (*p == '-') {
        *w++ = '-';
        ++p;
    }
    char digits[20];
    int ndigits = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[ndigits++] = *p;
        ++p;
    }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
    const int decpt = exponent + 1;  // digits read as 0.DDDD x 10^decpt
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            *w++ = '0';
            *w++ = '.';
            for (int i = decpt; i < 0; ++i) *w++ = '0';
            std::memcpy(w, digits, static_cast<std::size_t>(ndigits));
            w += ndigits;
        } else if (decpt < ndigits) {
            std::memcpy(w, digits, static_cast<std::size_t>(decpt));
            w += decpt;
            *w++ = '.';
            std::memcpy(w, digits + decpt, static_cast<std::size_t>(ndigits - decpt));
            w += ndigits - decpt;
        } else {
            std::memcpy(w, digits, static_cast<std::size_t>(ndigits));
            w += ndigits;
            for (int i = ndigits; i < decpt; ++i) *w++ = '0';
            *w++ = '.';
            *w++ = '0';
        }
    } else {
        *w++ = digits[0];
        if (ndigits > 1) {
            *w++ = '.';
            std::memcpy(w, digits + 1, static_cast<std::size_t>(ndigits - 1));
            w += ndigits - 1;
        }
        *w++ = 'e';
        int e = decpt - 1;
        if (e < 0) {
            *w++ = '-';
            e = -e;
        } else {
            *w++ = '+';
        }
        if (e < 10) *w++ = '0';
        w = std::to_chars(w, w + 4, e).ptr;
    }
    return static_cast<std::size_t>(w - out);
}

namespace {

// ---------------------------------------------------------------------------
// String escaping

// For each ASCII byte: 0 when it is copied as is, otherwise the letter of its
// escape ('u' for the \u00XX form).
struct EscapeTable {
    char code[128];
    constexpr EscapeTable() : code{} {
        for (int c = 0; c < 0x20; ++c) code[c] = 'u';
        code['\b'] = 'b';
        code['\t'] = 't';
        code['\n'] = 'n';
        code['\f'] = 'f';
        code['\r'] = 'r';
        code['"'] = '"';
        code['\\'] = '\\';
    }
};
constexpr EscapeTable ESCAPES;

constexpr char HEX[] = "0123456789abcdef";

inline char* put_u(char* w, unsigned c) noexcept {
    w[0] = '\\';
    w[1] = 'u';
    w[2] = HEX[(c >> 12) & 0xF];
    w[3] = HEX[(c >> 8) & 0xF];
    w[4] = HEX[(c >> 4) & 0xF];
    w[5] = HEX[c & 0xF];
    return w + 6;
}

// Escapes ASCII character c (which needs an escape).
inline char* put_ascii_escape(char* w, unsigned c, bool ensure_ascii) noexcept {
    char code = c < 0x80 ? ESCAPES.code[c] : 'u';
    if (c == 0x7F && ensure_ascii) code = 'u';
    if (code == 'u') return put_u(w, c);
    w[0] = '\\';
    w[1] = code;
    return w + 2;
}

// The escape of every byte below 0x80 that has one (0x7F as \u007f), padded
// to 8 bytes so that it is copied in one move, with its length.
struct EscapeTexts {
    struct Text {
        char bytes[8];
        unsigned char len;
    };
    Text text[128];
    constexpr EscapeTexts() : text{} {
        for (unsigned c = 0; c < 128; ++c) {
            char code = c == 0x7F ? 'u' : ESCAPES.code[c];
            Text& t = text[c];
            t.bytes[0] = '\\';
            t.bytes[1] = code;
            if (code == 'u') {
                t.bytes[2] = '0';
                t.bytes[3] = '0';
                t.bytes[4] = HEX[(c >> 4) & 0xF];
                t.bytes[5] = HEX[c & 0xF];
                t.len = 6;
            } else {
                t.len = 2;
            }
        }
    }
};
constexpr EscapeTexts ESCAPE_TEXTS;

// Writes the escape of ASCII byte c (which needs one) with one 8-byte move;
// eight bytes must be free at w.
inline char* put_escape_text(char* w, unsigned c) noexcept {
    const EscapeTexts::Text& t = ESCAPE_TEXTS.text[c];
    std::memcpy(w, t.bytes, 8);
    return w + t.len;
}

// Which bytes of UTF-8 text need an escape: those below 0x20, '"' and '\\'
// always; 0x7F when the output is ASCII (the text is then ASCII too); 0xE2,
// the lead byte of U+2028 and U+2029, when it is not (a candidate only).
enum class Mode { Ascii, Unicode };

template <Mode mode>
inline bool byte_needs_escape(unsigned c) noexcept {
    if (c < 0x80 && ESCAPES.code[c] != 0) return true;
    if constexpr (mode == Mode::Ascii) {
        return c == 0x7F;
    } else {
        return c == 0xE2;
    }
}

// Bit k is set when byte k of the 16 at `p` needs an escape; `lead` gets
// the bits of 0xE2 bytes (possible starts of U+2028/U+2029) in Unicode mode.
template <Mode mode>
inline unsigned escape_mask(const unsigned char* p, unsigned& lead) noexcept {
#if defined(__SSE2__)
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    __m128i hits = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    if constexpr (mode == Mode::Ascii) {
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
        lead = 0;
    } else {
        lead = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE2)))));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
#else
    unsigned mask = 0;
    lead = 0;
    for (unsigned k = 0; k < 16; ++k) {
        if (p[k] == 0xE2 && mode == Mode::Unicode) {
            lead |= 1u << k;
        } else if (byte_needs_escape<mode>(p[k])) {
            mask |= 1u << k;
        }
    }
    return mask;
#endif
}

#if defined(__SSE2__)
// Whether none of the 64 bytes at `p` needs an escape; in Unicode mode the
// 0xE2 bytes among them are returned in `lead` for the caller to check.
template <Mode mode>
inline bool clean64(const unsigned char* p, std::uint64_t& lead) noexcept {
    const __m128i low = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i extra = _mm_set1_epi8(mode == Mode::Ascii ? 0x7F : static_cast<char>(0xE2));
    __m128i hits = _mm_setzero_si128();
    lead = 0;
    for (int k = 0; k < 4; ++k) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_max_epu8(x, low), low));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, quote));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, backslash));
        if constexpr (mode == Mode::Ascii) {
            hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, extra));
        } else {
            lead |= static_cast<std::uint64_t>(static_cast<unsigned>(
                        _mm_movemask_epi8(_mm_cmpeq_epi8(x, extra))))
                    << (16 * k);
        }
    }
    return _mm_movemask_epi8(hits) == 0;
}
#endif

// Bit k is set when byte k of the 16 at `p` needs an escape, U+2028 and
// U+2029 included; reads 18 bytes.
template <Mode mode>
inline unsigned escape_mask_18(const unsigned char* p) noexcept {
#if defined(__SSE2__)
    if constexpr (mode == Mode::Unicode) {
        unsigned lead = 0;
        unsigned mask = escape_mask<mode>(p, lead);
        if (lead == 0) return mask;
        __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        __m128i tail = _mm_and_si128(
            _mm_cmpeq_epi8(x1, _mm_set1_epi8(static_cast<char>(0x80))),
            _mm_cmpeq_epi8(_mm_and_si128(x2, _mm_set1_epi8(static_cast<char>(0xFE))),
                           _mm_set1_epi8(static_cast<char>(0xA8))));
        return mask | (lead & static_cast<unsigned>(_mm_movemask_epi8(tail)));
    }
#endif
    unsigned lead = 0;
    unsigned mask = escape_mask<mode>(p, lead);
    for (; lead != 0; lead &= lead - 1) {
        unsigned k = static_cast<unsigned>(__builtin_ctz(lead));
        if (p[k + 1] == 0x80 && (p[k + 2] & 0xFE) == 0xA8) mask |= 1u << k;
    }
    return mask;
}

// Whether the three bytes at p[at] (at < n) are U+2028 or U+2029.
inline bool line_separator_at(const unsigned char* p, std::size_t at, std::size_t n) noexcept {
    return at + 2 < n && p[at + 1] == 0x80 && (p[at + 2] & 0xFE) == 0xA8;
}

#if defined(__SSE2__)
// Copies the 64-byte blocks from p[i] on that need no escape, up to the
// first that does (or may); returns the number of bytes copied to `w`.
template <Mode mode>
std::size_t clean_run_sse2(const unsigned char* p, std::size_t i, std::size_t n, char* w) noexcept {
    std::size_t start = i;
    while (n - i >= 64) {
        std::uint64_t lead = 0;
        if (!clean64<mode>(p + i, lead)) break;
        bool separator = false;
        for (; lead != 0 && !separator; lead &= lead - 1) {
            separator = line_separator_at(p, i + static_cast<std::size_t>(__builtin_ctzll(lead)), n);
        }
        if (separator) break;
        std::memcpy(w + (i - start), p + i, 64);
        i += 64;
    }
    return i - start;
}

#if defined(__x86_64__) && !defined(__AVX2__)
#define VC_JSON_AVX2 1
// The same with 32-byte vectors, on processors that have them. In Unicode
// mode, U+2028 and U+2029 are recognised in the vectors themselves (E2 80
// A8/A9, read at offsets 0, 1 and 2) while two bytes beyond the block exist.
template <Mode mode>
[[gnu::target("avx2")]] inline __m256i hits32(const unsigned char* q) noexcept {
    const __m256i low = _mm256_set1_epi8(0x1F);
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    __m256i hits = _mm256_or_si256(
        _mm256_cmpeq_epi8(_mm256_max_epu8(x, low), low),
        _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')),
                        _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'))));
    if constexpr (mode == Mode::Ascii) {
        return _mm256_or_si256(hits, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(0x7F)));
    } else {
        __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
        __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
        __m256i separator = _mm256_and_si256(
            _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(0xE2))),
            _mm256_and_si256(
                _mm256_cmpeq_epi8(x1, _mm256_set1_epi8(static_cast<char>(0x80))),
                _mm256_cmpeq_epi8(_mm256_and_si256(x2, _mm256_set1_epi8(static_cast<char>(0xFE))),
                                  _mm256_set1_epi8(static_cast<char>(0xA8)))));
        return _mm256_or_si256(hits, separator);
    }
}

template <Mode mode>
[[gnu::target("avx2")]] std::size_t clean_run_avx2(const unsigned char* p, std::size_t i,
                                                   std::size_t n, char* w) noexcept {
    std::size_t start = i;
    // 66: the block and the two bytes read past it.
    while (n - i >= 66) {
        __m256i hits = _mm256_or_si256(hits32<mode>(p + i), hits32<mode>(p + i + 32));
        if (!_mm256_testz_si256(hits, hits)) return i - start;
        std::memcpy(w + (i - start), p + i, 64);
        i += 64;
    }
    return (i - start) + clean_run_sse2<mode>(p, i, n, w + (i - start));
}

// Whether none of the first n (< 64) of the 64 bytes at p needs an escape;
// reads 66 bytes.
template <Mode mode>
[[gnu::target("avx2")]] bool short_clean_avx2(const unsigned char* p, std::size_t n) noexcept {
    auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(hits32<mode>(p)));
    auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(hits32<mode>(p + 32)));
    std::uint64_t mask = low | static_cast<std::uint64_t>(high) << 32;
    return (mask & ((std::uint64_t{1} << n) - 1)) == 0;
}

// Read while the module loads; the CPU model must be initialised first then.
const bool HAS_AVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
#endif

template <Mode mode>
inline std::size_t clean_run(const unsigned char* p, std::size_t i, std::size_t n, char* w) noexcept {
#if defined(VC_JSON_AVX2)
    if (HAS_AVX2) return clean_run_avx2<mode>(p, i, n, w);
#endif
    return clean_run_sse2<mode>(p, i, n, w);
}
#endif

// Short texts are read in whole blocks, past their end as long as the block
// stays within the page (the bytes past the end are never used); the
// sanitizer build reads no further than the text.
#if defined(VELLORIN_SANITIZE)
constexpr bool READ_PAST_END_FORBIDDEN = true;
#else
constexpr bool READ_PAST_END_FORBIDDEN = false;
#endif

// Whether 16 bytes can be read at `p` without crossing a page boundary.
inline bool block_readable(const unsigned char* p) noexcept {
    return !READ_PAST_END_FORBIDDEN && (reinterpret_cast<std::uintptr_t>(p) & 4095) <= 4096 - 16;
}

// ---------------------------------------------------------------------------
// The encoder

class Encoder {
public:
    Encoder(bool ensure_ascii, bool compact, bool allow_nan, PyObject* default_fn)
        : out_(4096),
          default_(default_fn),
          ensure_ascii_(ensure_ascii),
          compact_(compact),
          allow_nan_(allow_nan) {}

    [[nodiscard]] bool value(PyObject* obj, int depth);
    [[nodiscard, gnu::always_inline]] inline bool item(PyObject* obj, int depth);
    [[nodiscard, gnu::always_inline]] inline int plain(PyObject* obj);
    [[nodiscard]] bool composite(PyObject* obj, int depth);
    Ref bytes() const {
        std::string_view v = out_.view();
        return Ref::steal(PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
    }

private:
    void item_separator() {
        if (compact_) {
            out_.append(',');
        } else {
            out_.append(std::string_view(", ", 2));
        }
    }
    void key_separator() {
        if (compact_) {
            out_.append(':');
        } else {
            out_.append(std::string_view(": ", 2));
        }
    }

    [[nodiscard, gnu::always_inline]] inline bool string(PyObject* str);
    template <Mode mode>
    [[gnu::always_inline]] inline void put_text(const unsigned char* p, std::size_t n);
    template <Mode mode>
    [[gnu::noinline]] void text(const unsigned char* p, std::size_t n);
    template <class Ch>
    [[nodiscard]] bool ascii_escaped(const Ch* p, std::size_t n);
    [[nodiscard]] bool integer(PyObject* obj);
    [[nodiscard]] bool floating(double x);
    [[nodiscard]] bool list(PyObject* list, int depth);
    [[nodiscard]] bool tuple(PyObject* tuple, int depth);
    [[nodiscard]] bool dict(PyObject* dict, int depth);
    [[nodiscard]] bool key(PyObject* key);
    [[gnu::noinline]] bool other_value(PyObject* obj, int depth);
    [[gnu::noinline]] bool iterable(PyObject* seq, int depth);
    [[gnu::noinline]] bool dict_subclass(PyObject* dict, int depth);
    [[gnu::noinline]] bool other_object(PyObject* obj, int depth);

    Buffer out_;
    PyObject* default_;  // borrowed from the call's arguments; nullptr for none
    bool ensure_ascii_;
    bool compact_;
    bool allow_nan_;
};

// Exact str, int, float, bool and None: encoding them runs no Python code,
// so a container walk need not hold a reference to them. 1 when written, 0
// on error, -1 for any other value.
inline int Encoder::plain(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return string(obj);
    if (type == &PyLong_Type) return integer(obj);
    if (obj == Py_None) {
        out_.append(std::string_view("null", 4));
        return 1;
    }
    if (type == &PyBool_Type) {
        if (obj == Py_True) {
            out_.append(std::string_view("true", 4));
        } else {
            out_.append(std::string_view("false", 5));
        }
        return 1;
    }
    if (type == &PyFloat_Type) return floating(PyFloat_AS_DOUBLE(obj));
    return -1;
}

bool Encoder::value(PyObject* obj, int depth) {
    if (depth > MAX_DEPTH) return fallback("nesting too deep");
    int done = plain(obj);
    if (done >= 0) return done != 0;
    return composite(obj, depth);
}

// An item of a container that Python code run meanwhile could change: held
// while it is encoded, unless it is plain.
inline bool Encoder::item(PyObject* obj, int depth) {
    if (depth > MAX_DEPTH) return fallback("nesting too deep");
    int done = plain(obj);
    if (done >= 0) return done != 0;
    Ref held = Ref::borrow(obj);
    return composite(obj, depth);
}

bool Encoder::composite(PyObject* obj, int depth) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyDict_Type) return dict(obj, depth);
    if (type == &PyList_Type) return list(obj, depth);
    if (type == &PyTuple_Type) return tuple(obj, depth);
    return other_value(obj, depth);
}

// Subclasses of the JSON types and everything else.
bool Encoder::other_value(PyObject* obj, int depth) {
    if (PyUnicode_Check(obj)) return string(obj);
    if (PyLong_Check(obj)) return integer(obj);
    if (PyFloat_Check(obj)) return floating(PyFloat_AS_DOUBLE(obj));
    if (PyList_Check(obj) || PyTuple_Check(obj)) return iterable(obj, depth);
    if (PyDict_Check(obj)) return dict_subclass(obj, depth);
    return other_object(obj, depth);
}

inline bool Encoder::string(PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(str) < 0) return false;
#endif
    const void* data = PyUnicode_DATA(str);
    auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    if (PyUnicode_IS_ASCII(str)) {
        if (ensure_ascii_) {
            put_text<Mode::Ascii>(static_cast<const unsigned char*>(data), n);
        } else {
            put_text<Mode::Unicode>(static_cast<const unsigned char*>(data), n);
        }
        return true;
    }
    if (!ensure_ascii_) {
        // The string's UTF-8 text (kept on the string by the interpreter).
        Py_ssize_t size = 0;
        const char* utf8_text = PyUnicode_AsUTF8AndSize(str, &size);
        if (!utf8_text) {
            // Only lone surrogates make the text unencodable; anything else
            // (MemoryError) is the call's error.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
            PyErr_Clear();
            return fallback("string with surrogates");
        }
        put_text<Mode::Unicode>(reinterpret_cast<const unsigned char*>(utf8_text),
                                static_cast<std::size_t>(size));
        return true;
    }
    // ASCII output: escapes straight from the code points.
    const auto kind = PyUnicode_KIND(str);
    if (kind == PyUnicode_1BYTE_KIND) return ascii_escaped(static_cast<const Py_UCS1*>(data), n);
    if (kind == PyUnicode_2BYTE_KIND) return ascii_escaped(static_cast<const Py_UCS2*>(data), n);
    return ascii_escaped(static_cast<const Py_UCS4*>(data), n);
}

// A text shorter than 16 bytes without escapes (most keys and many values)
// is copied as one block; anything else goes through `text`.
template <Mode mode>
inline void Encoder::put_text(const unsigned char* p, std::size_t n) {
    if (n < 16 && block_readable(p)) {
        unsigned lead = 0;
        unsigned within = (1u << n) - 1;
        if (((escape_mask<mode>(p, lead) | lead) & within) == 0) {
            out_.reserve(n + 18);
            char* w = out_.tail();
            w[0] = '"';
            std::memcpy(w + 1, p, 16);
            w[n + 1] = '"';
            out_.advance(n + 2);
            return;
        }
    }
#if defined(VC_JSON_AVX2)
    // Up to 64 bytes without escapes: one check and one copy.
    if (n < 64 && HAS_AVX2 && (reinterpret_cast<std::uintptr_t>(p) & 4095) <= 4096 - 66 &&
        !READ_PAST_END_FORBIDDEN && short_clean_avx2<mode>(p, n)) {
        out_.reserve(n + 66);
        char* w = out_.tail();
        w[0] = '"';
        std::memcpy(w + 1, p, 64);
        w[n + 1] = '"';
        out_.advance(n + 2);
        return;
    }
#endif
    text<mode>(p, n);
}

// UTF-8 text between double quotes: ASCII text when the output is ASCII, any
// UTF-8 text otherwise. Clean stretches are found and copied 64 and 16 bytes
// at a time. Between `w` and `limit` there is always room for the rest of the
// text unescaped plus 17 bytes (the closing quote and one block written past
// the end); an escape that would break this first reserves more.
template <Mode mode>
void Encoder::text(const unsigned char* p, std::size_t n) {
    std::size_t want = n + n / 8 + 32;
    out_.reserve(want);
    char* w = out_.tail();
    char* limit = w + want;
    *w++ = '"';
    std::size_t i = 0;
    // Long runs are tried from here on: after one stops, the 64 bytes where
    // it stopped hold an escape and are looked at in blocks of 16.
    std::size_t long_from = 0;
    while (i < n) {
#if defined(__SSE2__)
        if (i >= long_from && n - i >= 64) {
            std::size_t run = clean_run<mode>(p, i, n, w);
            w += run;
            i += run;
            if (i == n) break;
            long_from = i + 64;
        }
#endif
        std::size_t left = n - i;
        unsigned mask;
        if (left >= 18) {
            mask = escape_mask_18<mode>(p + i);
        } else if (left >= 16 || block_readable(p + i)) {
            // A short tail is read as a whole block too; the bytes past the
            // end are ignored (the block cannot cross into an unmapped page).
            unsigned lead = 0;
            mask = escape_mask<mode>(p + i, lead);
            if (left < 16) {
                mask |= ~0u << left;
                lead &= ~(~0u << left);
            }
            while (lead != 0) {
                unsigned k = static_cast<unsigned>(__builtin_ctz(lead));
                if (line_separator_at(p, i + k, n)) mask |= 1u << k;
                lead &= lead - 1;
            }
        } else {
            mask = 0;
            while (mask == 0 && i < n) {
                if (byte_needs_escape<mode>(p[i])) {
                    mask = 1;
                } else {
                    *w++ = static_cast<char>(p[i++]);
                }
            }
            if (i == n) break;
            left = 0;  // nothing copied below: p[i] needs an escape
        }
        if (left > 0) {
            std::memcpy(w, p + i, 16);
            std::size_t run = static_cast<std::size_t>(__builtin_ctz(mask | 0x10000u));
            if (run >= left) {
                w += left;
                break;
            }
            w += run;
            i += run;
            if (run == 16) continue;
        }
        // p[i] needs an escape, or is the lead byte of a possible U+2028/9.
        if (static_cast<std::size_t>(limit - w) < n - i + 24) {
            out_.advance(static_cast<std::size_t>(w - out_.tail()));
            want = (n - i) + (n - i) / 8 + 32;
            out_.reserve(want);
            w = out_.tail();
            limit = w + want;
        }
        unsigned c = p[i];
        if (mode == Mode::Unicode && c == 0xE2) {
            if (line_separator_at(p, i, n)) {
                w = put_u(w, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
                i += 3;
            } else {
                *w++ = static_cast<char>(c);
                ++i;
            }
        } else {
            w = put_escape_text(w, c);
            ++i;
        }
    }
    *w++ = '"';
    out_.advance(static_cast<std::size_t>(w - out_.tail()));
}

// A string with non-ASCII characters for ASCII output, one code point at a
// time, in chunks whose worst case (12 bytes per character: a surrogate-pair
// escape) is reserved up front.
template <class Ch>
bool Encoder::ascii_escaped(const Ch* p, std::size_t n) {
    constexpr std::size_t chunk = 1024;
    out_.append('"');
    std::size_t i = 0;
    while (i < n) {
        std::size_t stop = n - i < chunk ? n : i + chunk;
        out_.reserve((stop - i) * 12 + 1);
        char* start = out_.tail();
        char* w = start;
        for (; i < stop; ++i) {
            Py_UCS4 c = p[i];
            if (c < 0x80) {
                if (byte_needs_escape<Mode::Ascii>(c)) {
                    w = put_ascii_escape(w, c, true);
                } else {
                    *w++ = static_cast<char>(c);
                }
            } else if (c < 0x10000) {
                if (c >= 0xD800 && c <= 0xDFFF) return fallback("string with surrogates");
                w = put_u(w, c);
            } else {
                Py_UCS4 v = c - 0x10000;
                w = put_u(w, 0xD800 + (v >> 10));
                w = put_u(w, 0xDC00 + (v & 0x3FF));
            }
        }
        out_.advance(static_cast<std::size_t>(w - start));
    }
    out_.append('"');
    return true;
}

// The value of an int that fits in one internal digit, without a call.
inline bool small_int(PyObject* obj, long long& v) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) return false;
    v = static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj)));
    return true;
#else
    Py_ssize_t size = Py_SIZE(obj);
    if (size < -1 || size > 1) return false;
    v = static_cast<long long>(reinterpret_cast<PyLongObject*>(obj)->ob_digit[0]) * size;
    return true;
#endif
}

bool Encoder::integer(PyObject* obj) {
    long long small = 0;
    if (small_int(obj, small)) {
        out_.reserve(20);
        char* w = out_.tail();
        out_.advance(static_cast<std::size_t>(std::to_chars(w, w + 20, small).ptr - w));
        return true;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) return false;
        out_.reserve(20);
        char* w = out_.tail();
        out_.advance(static_cast<std::size_t>(std::to_chars(w, w + 20, v).ptr - w));
        return true;
    }
    // Beyond 64 bits: int's own repr (never a subclass's), which also applies
    // the interpreter's limit on digits.
    Ref text = Ref::steal(PyLong_Type.tp_repr(obj));
    if (!text) return false;
    if (!PyUnicode_Check(text.get())) {
        type_cast_error(text.get(), "str");
        return false;
    }
    std::string_view digits;
    if (!utf8(text.get(), digits)) return false;
    out_.append(digits);
    return true;
}

bool Encoder::floating(double x) {
    if (!std::isfinite(x)) {
        const char* word = std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf";
        if (!allow_nan_) {
            PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %s",
                         word);
            return false;
        }
        out_.append(std::isnan(x) ? std::string_view("NaN") : x > 0 ? std::string_view("Infinity")
                                                                   : std::string_view("-Infinity"));
        return true;
    }
    out_.reserve(32);
    out_.advance(write_double(out_.tail(), x));
    return true;
}

// An exact list, read by index against its current length, so that Python
// code run for one item (a `default`) cannot make the walk read past the end;
// the item is held while it is encoded.
bool Encoder::list(PyObject* list, int depth) {
    out_.append('[');
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (i > 0) item_separator();
        // The next item's header is fetched while this one is written.
        if (i + 1 < PyList_GET_SIZE(list)) __builtin_prefetch(PyList_GET_ITEM(list, i + 1));
        if (!item(PyList_GET_ITEM(list, i), depth + 1)) return false;
    }
    out_.append(']');
    return true;
}

// An exact tuple cannot change; its items live as long as it does.
bool Encoder::tuple(PyObject* tuple, int depth) {
    out_.append('[');
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) item_separator();
        if (!value(PyTuple_GET_ITEM(tuple, i), depth + 1)) return false;
    }
    out_.append(']');
    return true;
}

// List and tuple subclasses, through their own iteration.
bool Encoder::iterable(PyObject* seq, int depth) {
    Ref it = Ref::steal(PyObject_GetIter(seq));
    if (!it) return false;
    out_.append('[');
    bool first = true;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!first) item_separator();
        first = false;
        if (!value(item.get(), depth + 1)) return false;
    }
    if (PyErr_Occurred()) return false;
    out_.append(']');
    return true;
}

// Detects any change to a dict made by Python code run while one of its
// values is encoded. The interpreter bumps a dict's version tag on every
// change of its contents.
class DictWatch {
public:
    explicit DictWatch(PyObject* dict) : dict_(dict), size_(PyDict_GET_SIZE(dict)) {
#if PY_VERSION_HEX < 0x030E0000
        version_ = tag();
#endif
    }
    [[nodiscard]] bool unchanged() const {
        if (PyDict_GET_SIZE(dict_) != size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return false;
        }
#if PY_VERSION_HEX < 0x030E0000
        if (tag() != version_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return false;
        }
#endif
        return true;
    }

private:
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::uint64_t tag() const { return reinterpret_cast<PyDictObject*>(dict_)->ma_version_tag; }
#pragma GCC diagnostic pop
    std::uint64_t version_;
#endif
    PyObject* dict_;
    Py_ssize_t size_;
};

bool Encoder::dict(PyObject* dict, int depth) {
    if (PyDict_GET_SIZE(dict) == 0) {
        out_.append(std::string_view("{}", 2));
        return true;
    }
    out_.append('{');
    DictWatch watch(dict);
    // One entry is read ahead so that its value's header can be fetched
    // while the current entry is written. The entry read ahead is used only
    // if the dict is unchanged after the current value.
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    PyObject* next_k = nullptr;
    PyObject* next_v = nullptr;
    bool more = PyDict_Next(dict, &pos, &k, &v) != 0;
    bool first = true;
    while (more) {
        more = PyDict_Next(dict, &pos, &next_k, &next_v) != 0;
        if (more) __builtin_prefetch(next_v);
        if (!first) item_separator();
        first = false;
        // Writing a key runs no Python code.
        if (!(Py_TYPE(k) == &PyUnicode_Type ? string(k) : key(k))) return false;
        key_separator();
        if (!item(v, depth + 1)) return false;
        if (!watch.unchanged()) return false;
        k = next_k;
        v = next_v;
    }
    out_.append('}');
    return true;
}

// A dict subclass: through its own items(), each item a (key, value) tuple.
// One whose own storage is empty is written `{}` without calling items(), as
// the json module does.
bool Encoder::dict_subclass(PyObject* dict, int depth) {
    if (PyDict_GET_SIZE(dict) == 0) {
        out_.append(std::string_view("{}", 2));
        return true;
    }
    PyObject* items_name = name(Name::items);
    if (!items_name) return false;
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(dict, items_name));
    if (!items) return false;
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return false;
    out_.append('{');
    bool first = true;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!PyTuple_Check(item.get())) {
            type_cast_error(item.get(), "tuple");
            return false;
        }
        if (PyTuple_GET_SIZE(item.get()) != 2) {
            tuple_length_error(2, PyTuple_GET_SIZE(item.get()));
            return false;
        }
        if (!first) item_separator();
        first = false;
        if (!key(PyTuple_GET_ITEM(item.get(), 0))) return false;
        key_separator();
        if (!value(PyTuple_GET_ITEM(item.get(), 1), depth + 1)) return false;
    }
    if (PyErr_Occurred()) return false;
    out_.append('}');
    return true;
}

bool Encoder::key(PyObject* key) {
    if (PyUnicode_Check(key)) return string(key);
    if (key == Py_None) {
        out_.append(std::string_view("\"null\"", 6));
        return true;
    }
    if (PyBool_Check(key)) {
        out_.append(key == Py_True ? std::string_view("\"true\"") : std::string_view("\"false\""));
        return true;
    }
    if (PyLong_Check(key)) {
        out_.append('"');
        if (!integer(key)) return false;
        out_.append('"');
        return true;
    }
    if (PyFloat_Check(key)) {
        out_.append('"');
        if (!floating(PyFloat_AS_DOUBLE(key))) return false;
        out_.append('"');
        return true;
    }
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(key)));
    if (!type_name) return false;
    PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %U",
                 type_name.get());
    return false;
}

// Dates, datetimes, Decimals and UUIDs of exactly those classes are written
// natively; everything else goes to `default`.
bool Encoder::other_object(PyObject* obj, int depth) {
    PyTypeObject* type = Py_TYPE(obj);
    const PyDateTime_CAPI* api = datetime_api();
    if (!api) return false;
    if (type == api->DateTimeType) {
        Ref offset;
        if (!format::utcoffset(obj, offset)) return false;
        format::Text text = format::datetime_iso(obj, offset.get());
        out_.reserve(text.len + 2);
        out_.put('"');
        out_.put(text.view());
        out_.put('"');
        return true;
    }
    if (type == api->DateType) {
        out_.append('"');
        format::push_date(out_, static_cast<std::uint16_t>(PyDateTime_GET_YEAR(obj)),
                          static_cast<std::uint8_t>(PyDateTime_GET_MONTH(obj)),
                          static_cast<std::uint8_t>(PyDateTime_GET_DAY(obj)));
        out_.append('"');
        return true;
    }
    PyObject* decimal = decimal_type();
    if (!decimal) return false;
    if (reinterpret_cast<PyObject*>(type) == decimal) {
        Ref number = Ref::steal(PyNumber_Float(obj));
        if (!number) return false;
        double x = PyFloat_AsDouble(number.get());
        if (x == -1.0 && PyErr_Occurred()) return false;
        return floating(x);
    }
    PyObject* uuid = uuid_type();
    if (!uuid) return false;
    if (reinterpret_cast<PyObject*>(type) == uuid) {
        Ref text = format::uuid_str(obj);
        return text && string(text.get());
    }
    if (default_) {
        Ref replacement = Ref::steal(PyObject_CallOneArg(default_, obj));
        if (!replacement) return false;
        return value(replacement.get(), depth + 1);
    }
    Ref type_name = Ref::steal(PyType_GetName(type));
    if (!type_name) return false;
    PyErr_Format(PyExc_TypeError, "Object of type %U is not JSON serializable", type_name.get());
    return false;
}

// ---------------------------------------------------------------------------
// Entry points

constexpr Param TO_JSON_PARAMS[] = {
    {"obj", false, true},
    {"ensure_ascii", true, false},
    {"compact", true, false},
    {"allow_nan", true, false},
    {"default", true, false},
};
constexpr Signature TO_JSON{"to_json", TO_JSON_PARAMS, std::size(TO_JSON_PARAMS)};

constexpr Param FROM_JSON_PARAMS[] = {
    {"data", false, true},
    {"allow_nan", true, false},
};
constexpr Signature FROM_JSON{"from_json", FROM_JSON_PARAMS, std::size(FROM_JSON_PARAMS)};

// jiter's `from_json`, and the keyword names and fixed values it is called
// with: (allow_inf_nan, cache_mode, partial_mode, catch_duplicate_keys,
// float_mode) = (<argument>, "keys", False, False, "float").
ObjectCell JITER_FROM_JSON;
ObjectCell JITER_KWNAMES;
ObjectCell JITER_CACHE_MODE;
ObjectCell JITER_FLOAT_MODE;

PyObject* jiter_from_json() {
    if (PyObject* hit = JITER_FROM_JSON.get()) return hit;
    Ref module = Ref::steal(PyImport_ImportModule("jiter"));
    if (!module) return nullptr;
    Ref fn = Ref::steal(PyObject_GetAttrString(module.get(), "from_json"));
    if (!fn) return nullptr;
    return JITER_FROM_JSON.offer(fn.release()).first;
}

PyObject* cached_object(ObjectCell& cell, Ref (*make)()) {
    if (PyObject* hit = cell.get()) return hit;
    Ref fresh = make();
    if (!fresh) return nullptr;
    return cell.offer(fresh.release()).first;
}

PyObject* jiter_kwnames() {
    return cached_object(JITER_KWNAMES, [] {
        return Ref::steal(Py_BuildValue("(sssss)", "allow_inf_nan", "cache_mode", "partial_mode",
                                        "catch_duplicate_keys", "float_mode"));
    });
}

PyObject* jiter_cache_mode() {
    return cached_object(JITER_CACHE_MODE, [] { return Ref::steal(PyUnicode_InternFromString("keys")); });
}

PyObject* jiter_float_mode() {
    return cached_object(JITER_FLOAT_MODE, [] { return Ref::steal(PyUnicode_InternFromString("float")); });
}

// The bytes jiter reads: a bytes object itself, a copy of a bytearray, the
// UTF-8 text of a str.
Ref input_bytes(PyObject* data) {
    if (PyBytes_Check(data)) return Ref::borrow(data);
    if (PyUnicode_Check(data)) {
        std::string_view text;
        if (!utf8(data, text)) return {};
        return Ref::steal(
            PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    if (PyByteArray_Check(data)) {
        return Ref::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(data),
                                                    PyByteArray_GET_SIZE(data)));
    }
    PyErr_SetString(PyExc_TypeError, "from_json() expects bytes, bytearray or str");
    return {};
}

}  // namespace

PyObject* to_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* bound[std::size(TO_JSON_PARAMS)];
        if (!bind(TO_JSON, args, nargs, kwnames, bound)) return nullptr;
        bool ensure_ascii = true;
        bool compact = true;
        bool allow_nan = false;
        if (bound[1] && !arg_bool(bound[1], "ensure_ascii", ensure_ascii)) return nullptr;
        if (bound[2] && !arg_bool(bound[2], "compact", compact)) return nullptr;
        if (bound[3] && !arg_bool(bound[3], "allow_nan", allow_nan)) return nullptr;
        PyObject* default_fn = bound[4] == Py_None ? nullptr : bound[4];
        Encoder encoder(ensure_ascii, compact, allow_nan, default_fn);
        if (!encoder.value(bound[0], 0)) return nullptr;
        return encoder.bytes().release();
    });
}

PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* bound[std::size(FROM_JSON_PARAMS)];
        if (!bind(FROM_JSON, args, nargs, kwnames, bound)) return nullptr;
        bool allow_nan = false;
        if (bound[1] && !arg_bool(bound[1], "allow_nan", allow_nan)) return nullptr;
        Ref data = input_bytes(bound[0]);
        if (!data) return nullptr;
        PyObject* parse = jiter_from_json();
        PyObject* names = jiter_kwnames();
        PyObject* cache_mode = jiter_cache_mode();
        PyObject* float_mode = jiter_float_mode();
        if (!parse || !names || !cache_mode || !float_mode) return nullptr;
        PyObject* call[] = {data.get(), allow_nan ? Py_True : Py_False, cache_mode, Py_False,
                            Py_False, float_mode};
        return PyObject_Vectorcall(parse, call, 1, names);
    });
}

}  // namespace vc::json
