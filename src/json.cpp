#include "json.h"

#include "format.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// The text a string is written from, and which of its bytes stop a copied
// run (a "hit"):
// - Ascii: an ASCII string for ASCII output. Hits: bytes below 0x20, '"',
//   '\\' and 0x7F.
// - Unicode: UTF-8 text for UTF-8 output (an ASCII string, or the UTF-8 copy
//   the interpreter keeps on a string). Hits: bytes below 0x20, '"', '\\',
//   and the first byte of U+2028 and U+2029 (E2 80 A8, E2 80 A9), which are
//   recognised exactly, so that the other characters starting with E2
//   (’ “ ” – ...) are copied with the run.
// - Latin1: a string's one-byte-per-character storage for UTF-8 output.
//   Hits: bytes below 0x20, '"', '\\' and every byte from 0x80 up, which
//   becomes two UTF-8 bytes.
enum class Mode { Ascii, Unicode, Latin1 };

// Writes the character that starts at the hit p[i] and moves i past it.
// Eight bytes must be free at w.
template <Mode mode>
inline char* put_hit(const unsigned char* p, std::size_t& i, char* w) noexcept {
    unsigned c = p[i];
    if constexpr (mode == Mode::Unicode) {
        if (c == 0xE2) {  // only U+2028 and U+2029 are hits
            i += 3;
            return put_u(w, p[i - 1] == 0xA8 ? 0x2028 : 0x2029);
        }
    }
    if constexpr (mode == Mode::Latin1) {
        if (c >= 0x80) {
            ++i;
            w[0] = static_cast<char>(0xC0 | (c >> 6));
            w[1] = static_cast<char>(0x80 | (c & 0x3F));
            return w + 2;
        }
    }
    ++i;
    return put_escape_text(w, c);
}

// Blocks of text, classified in one step: `hits(q)` has bit k set when q[k]
// is a hit. In Unicode mode it reads two bytes past the block (the rest of a
// possible U+2028/U+2029), so a block is only taken where width + 2 bytes
// exist. `copy` writes the block unchanged.
#if defined(__SSE2__)
struct Sse2Block {
    static constexpr std::size_t width = 16;

    static void copy(char* w, const unsigned char* q) noexcept { std::memcpy(w, q, 16); }

    template <Mode mode>
    static unsigned hits(const unsigned char* q) noexcept {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i low = _mm_set1_epi8(0x1F);
        // max(x, 0x1F) == 0x1F exactly for the bytes below 0x20.
        __m128i hits = _mm_or_si128(
            _mm_cmpeq_epi8(_mm_max_epu8(x, low), low),
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
        if constexpr (mode == Mode::Ascii) {
            hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
        } else if constexpr (mode == Mode::Latin1) {
            hits = _mm_or_si128(hits, x);  // the top bit of every byte >= 0x80
        } else {
            const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
            const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2));
            hits = _mm_or_si128(
                hits,
                _mm_and_si128(
                    _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE2))),
                    _mm_and_si128(_mm_cmpeq_epi8(x1, _mm_set1_epi8(static_cast<char>(0x80))),
                                  _mm_cmpeq_epi8(_mm_and_si128(x2, _mm_set1_epi8(static_cast<char>(0xFE))),
                                                 _mm_set1_epi8(static_cast<char>(0xA8))))));
        }
        return static_cast<unsigned>(_mm_movemask_epi8(hits));
    }
};
using PortableBlock = Sse2Block;
#else
// Without vector instructions: a block of 8 bytes, classified byte by byte.
struct ScalarBlock {
    static constexpr std::size_t width = 8;

    static void copy(char* w, const unsigned char* q) noexcept { std::memcpy(w, q, 8); }

    template <Mode mode>
    static unsigned hits(const unsigned char* q) noexcept {
        unsigned mask = 0;
        for (unsigned k = 0; k < 8; ++k) {
            unsigned c = q[k];
            bool hit = c < 0x80 && ESCAPES.code[c] != 0;
            if constexpr (mode == Mode::Ascii) hit = hit || c == 0x7F;
            if constexpr (mode == Mode::Latin1) hit = hit || c >= 0x80;
            if constexpr (mode == Mode::Unicode) {
                hit = hit || (c == 0xE2 && q[k + 1] == 0x80 && (q[k + 2] & 0xFE) == 0xA8);
            }
            if (hit) mask |= 1u << k;
        }
        return mask;
    }
};
using PortableBlock = ScalarBlock;
#endif

#if defined(__x86_64__) && !defined(__AVX2__)
#define VC_JSON_AVX2 1
// 32-byte blocks on processors that have AVX2 (checked once at load time).
struct Avx2Block {
    static constexpr std::size_t width = 32;

    [[gnu::target("avx2")]] static void copy(char* w, const unsigned char* q) noexcept {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
    }

    template <Mode mode>
    [[gnu::target("avx2")]] static unsigned hits(const unsigned char* q) noexcept {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        const __m256i low = _mm256_set1_epi8(0x1F);
        __m256i hits = _mm256_or_si256(
            _mm256_cmpeq_epi8(_mm256_max_epu8(x, low), low),
            _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')),
                            _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\'))));
        if constexpr (mode == Mode::Ascii) {
            hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(0x7F)));
        } else if constexpr (mode == Mode::Latin1) {
            hits = _mm256_or_si256(hits, x);
        } else {
            const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1));
            const __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2));
            hits = _mm256_or_si256(
                hits,
                _mm256_and_si256(
                    _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(0xE2))),
                    _mm256_and_si256(
                        _mm256_cmpeq_epi8(x1, _mm256_set1_epi8(static_cast<char>(0x80))),
                        _mm256_cmpeq_epi8(_mm256_and_si256(x2, _mm256_set1_epi8(static_cast<char>(0xFE))),
                                          _mm256_set1_epi8(static_cast<char>(0xA8))))));
        }
        return static_cast<unsigned>(_mm256_movemask_epi8(hits));
    }
};

// Read while the module loads; the CPU model must be initialised first then.
const bool HAS_AVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
#endif

// Copies the m (1 to 34) bytes at `src` to `dst` with a few fixed-size moves
// rather than a call; reads nothing outside the m bytes.
[[gnu::always_inline]] inline void copy_short(unsigned char* dst, const unsigned char* src, std::size_t m) noexcept {
    if (m >= 16) {
        std::memcpy(dst, src, 16);
        if (m > 32) std::memcpy(dst + 16, src + 16, 16);
        std::memcpy(dst + m - 16, src + m - 16, 16);
    } else if (m >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + m - 8, src + m - 8, 8);
    } else if (m >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + m - 4, src + m - 4, 4);
    } else {
        dst[0] = src[0];
        dst[m / 2] = src[m / 2];
        dst[m - 1] = src[m - 1];
    }
}

#if defined(__SSE2__)
// The bytes of `x` that are hits, except that in Unicode mode every E2 byte
// counts as one (the bytes after it may not be at hand).
template <Mode mode>
inline __m128i rough_hits(__m128i x) noexcept {
    const __m128i low = _mm_set1_epi8(0x1F);
    __m128i hits = _mm_or_si128(
        _mm_cmpeq_epi8(_mm_max_epu8(x, low), low),
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
    if constexpr (mode == Mode::Ascii) {
        return _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
    } else if constexpr (mode == Mode::Latin1) {
        return _mm_or_si128(hits, x);
    } else {
        return _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE2))));
    }
}

// The end of a text (and all of a short one): when none of the m (1 to 48)
// bytes at p is a hit, copies them to w and returns true. The bytes are read
// with a few overlapping loads that stay within them and are classified in
// registers; a text of fewer than 16 bytes is repeated across the vector,
// so that every lane holds one of its bytes. Nothing is written on false.
template <Mode mode>
[[gnu::always_inline]] inline bool copy_if_clean(const unsigned char* p, std::size_t m, char* w) noexcept {
    if (m >= 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i middle = m > 32 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)) : first;
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + m - 16));
        __m128i hits = _mm_or_si128(rough_hits<mode>(first),
                                    _mm_or_si128(rough_hits<mode>(middle), rough_hits<mode>(last)));
        if (_mm_movemask_epi8(hits) != 0) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16), middle);  // rewritten below when m <= 32
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w + m - 16), last);
        return true;
    }
    if (m >= 8) {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        std::memcpy(&head, p, 8);
        std::memcpy(&tail, p + m - 8, 8);
        __m128i x = _mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head));
        if (_mm_movemask_epi8(rough_hits<mode>(x)) != 0) return false;
        std::memcpy(w, &head, 8);
        std::memcpy(w + m - 8, &tail, 8);
        return true;
    }
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    if (m >= 4) {
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + m - 4, 4);
    } else {
        // Bytes 0, m/2 and m-1 cover 1 to 3 bytes.
        head = p[0] | static_cast<std::uint32_t>(p[m / 2]) << 8 | static_cast<std::uint32_t>(p[m - 1]) << 16 |
               static_cast<std::uint32_t>(p[0]) << 24;
        tail = head;
    }
    __m128i x = _mm_set_epi32(static_cast<int>(tail), static_cast<int>(head), static_cast<int>(tail),
                              static_cast<int>(head));
    if (_mm_movemask_epi8(rough_hits<mode>(x)) != 0) return false;
    if (m >= 4) {
        std::memcpy(w, &head, 4);
        std::memcpy(w + m - 4, &tail, 4);
    } else {
        w[0] = static_cast<char>(p[0]);
        w[m / 2] = static_cast<char>(p[m / 2]);
        w[m - 1] = static_cast<char>(p[m - 1]);
    }
    return true;
}
#else
template <Mode mode>
inline bool copy_if_clean(const unsigned char*, std::size_t, char*) noexcept {
    return false;
}
#endif

// ---------------------------------------------------------------------------
// The output

// The JSON text is written straight into the `bytes` object that is returned,
// so a large text is not copied into a result at the end. `reserve(n)` makes
// room for n more bytes; the writes after it are unchecked. The object grows
// through _PyBytes_Resize (a realloc, which moves large blocks by remapping
// their pages), by doubling and from 256 kB by half, and `take()` gives it
// the text's length. Growth failure throws std::bad_alloc, which the entry
// point turns into MemoryError.
class Output {
public:
    // From this capacity on, growth is by half rather than double.
    static constexpr std::size_t LARGE = 256 * 1024;
    // From this capacity on, `take` may leave unused room in the object.
    static constexpr std::size_t KEEP_FROM = 128 * 1024;

    explicit Output(std::size_t initial) {
        bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(initial));
        if (!bytes_) throw std::bad_alloc();
        data_ = PyBytes_AS_STRING(bytes_);
        cap_ = initial;
    }
    ~Output() { Py_XDECREF(bytes_); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void reserve(std::size_t n) {
        if (cap_ - len_ < n) grow(n);
    }
    void put(char c) noexcept { data_[len_++] = c; }
    void put(std::string_view s) noexcept {
        std::memcpy(data_ + len_, s.data(), s.size());
        len_ += s.size();
    }
    void append(std::string_view s) {
        reserve(s.size());
        put(s);
    }
    void append(char c) {
        reserve(1);
        put(c);
    }
    char* tail() noexcept { return data_ + len_; }
    const char* head() const noexcept { return data_; }
    void advance(std::size_t n) noexcept { len_ += n; }

    // The text written so far as a `bytes` object (null with the error set);
    // the output is unusable afterwards.
    //
    // A small object is cut to size in place. A large one (from 128 kB, where
    // glibc's malloc may serve blocks with mmap) is not cut when at most a
    // third of it is unused: cutting would hand the allocator back a block
    // smaller than the one the next call of the same size grows to, and
    // glibc then serves each such call with fresh pages, whose page faults
    // cost more than the encoding. Freeing the whole block instead raises
    // glibc's threshold to the size actually used. A large object with more
    // unused room is copied to one of the exact size.
    Ref take() {
        PyObject* bytes = bytes_;
        bytes_ = nullptr;
        if (cap_ < KEEP_FROM) {
            // Writes the terminating NUL.
            if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(len_)) < 0) return {};
            return Ref::steal(bytes);
        }
        Ref whole = Ref::steal(bytes);
        if (cap_ - len_ > len_ / 2) {
            return Ref::steal(PyBytes_FromStringAndSize(data_, static_cast<Py_ssize_t>(len_)));
        }
        Py_SET_SIZE(whole.get(), static_cast<Py_ssize_t>(len_));
        data_[len_] = '\0';  // the object's own terminator lies beyond the capacity
        return whole;
    }

private:
    [[gnu::cold, gnu::noinline]] void grow(std::size_t n) {
        constexpr auto max_size = static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2;
        if (n > max_size - len_) throw std::bad_alloc();
#ifdef NDEBUG
        std::size_t want = cap_;
        while (want < len_ + n) want = want < LARGE ? want * 2 : want + want / 2;
#else
        // Exact growth in debug builds, so that a write beyond a reservation
        // lands outside the allocation and the sanitizers see it.
        std::size_t want = len_ + n;
#endif
        if (want > max_size) want = max_size;
        // On failure the object is freed and `bytes_` set to null.
        if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(want)) < 0) {
            PyErr_Clear();
            throw std::bad_alloc();
        }
        data_ = PyBytes_AS_STRING(bytes_);
        cap_ = want;
    }

    PyObject* bytes_ = nullptr;  // owned; its size is the capacity
    char* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
};

// ---------------------------------------------------------------------------
// The encoder

// The key cache: slots (in pairs), and the most bytes a cached key's text may
// take.
constexpr std::size_t KEY_SLOTS = 128;
constexpr std::size_t KEY_TEXT_MAX = 32;
// The dict of a call from which keys are cached.
constexpr unsigned KEY_CACHE_FROM = 8;

class Encoder {
public:
    Encoder(bool ensure_ascii, bool compact, bool allow_nan, PyObject* default_fn)
        : out_(4096),
          default_(default_fn),
          ensure_ascii_(ensure_ascii),
          compact_(compact),
          allow_nan_(allow_nan),
          stack_floor_(NativeDepth::stack_floor()) {
        keys_[0].key = nullptr;
        keys_[1].key = nullptr;
    }
    ~Encoder() {
        if (keys_held_ == 0) return;
        for (KeySlot& slot : keys_) Py_XDECREF(slot.key);
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    [[nodiscard]] bool value(PyObject* obj, int depth);
    [[nodiscard, gnu::always_inline]] inline bool item(PyObject* obj, int depth);
    [[nodiscard, gnu::always_inline]] inline int plain(PyObject* obj);
    [[nodiscard]] bool composite(PyObject* obj, int depth);
    [[nodiscard]] bool composite_at(PyObject* obj, int depth);
    // The output as `bytes`; once, after a successful `value`.
    // The output as `bytes`; once, after a successful `value`.
    Ref bytes() { return out_.take(); }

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
    [[gnu::always_inline]] inline void text(const unsigned char* p, std::size_t n);
    template <Mode mode>
    [[gnu::noinline]] void text_portable(const unsigned char* p, std::size_t n);
#if defined(VC_JSON_AVX2)
    template <Mode mode>
    [[gnu::noinline, gnu::target("avx2")]] void text_avx2(const unsigned char* p, std::size_t n);
#endif
    template <class Block, Mode mode>
    [[gnu::always_inline]] inline void write_text(const unsigned char* p, std::size_t n);
    template <class Block, Mode mode, bool checked>
    [[gnu::always_inline]] inline void write_blocks(const unsigned char* p, std::size_t n);
    [[gnu::cold, gnu::noinline]] char* regrow(char* w, std::size_t rest, char*& limit);
    template <class Ch>
    [[nodiscard]] bool utf8_escaped(const Ch* p, std::size_t n);
    template <class Ch>
    [[nodiscard]] bool ascii_escaped(const Ch* p, std::size_t n);
    // A lone surrogate at `i` of UTF-8 output: JsonFallback, or once Python
    // code ran, the UnicodeEncodeError that encoding the json module's text
    // raises.
    template <class Ch>
    [[nodiscard, gnu::cold]] bool surrogate(const Ch* p, std::size_t n, std::size_t i);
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

    // Python code that rendering calls (`default`, a subclass's own
    // iteration or items(), a zone's utcoffset) may change the dicts being
    // written, and may have effects that running it again would not repeat.
    // Python 3.11's json module writes each exact dict from a copy of its
    // items taken when the dict is reached; so there, before such code first
    // runs, every exact dict still being read in place has its remaining
    // entries copied, and is written from the copy afterwards. From 3.12 on
    // the json module walks the dict in place (PyDict_Next from the entry
    // after the one written), so changes made by the code show in the rest
    // of the output: the encoder reads its next entry again after such code
    // ran. Either way, once Python code ran the call never falls back to the
    // Python encoder, which would run that code again: see `fallback_or`.
#if PY_VERSION_HEX >= 0x030C0000
    static constexpr bool DICT_SNAPSHOT = false;
#else
    static constexpr bool DICT_SNAPSHOT = true;
#endif
    struct DictWalk {
        PyObject* dict;
        Py_ssize_t pos;       // PyDict_Next position after the entry read ahead
        PyObject* next_k;     // the entry read ahead (borrowed from the dict)
        PyObject* next_v;
        bool more;            // whether an entry was read ahead
        Ref snapshot;         // list of the remaining (key, value) pairs, once taken
        Py_ssize_t taken = 0; // pairs of the snapshot already written
        DictWalk* outer;
    };
    [[nodiscard, gnu::noinline]] bool before_python_code();
    // Past the deepest level or at a lone surrogate: JsonFallback while no
    // Python code has run, otherwise what the json module and DRF's render
    // give (a RecursionError from the interpreter's limit, the surrogate's
    // escape, or the UnicodeEncodeError of encoding the output).
    [[nodiscard, gnu::cold]] bool too_deep();
    DictWalk* walks_ = nullptr;  // innermost exact dict being written
    bool ran_python_ = false;

    // Encoded keys of exact dicts, kept for the call: the rows of a payload
    // mostly repeat the same few key objects. A slot holds a strong
    // reference to its key, so the address cannot be reused by another
    // object while the slot holds it, and an exact str never changes; the
    // bytes stored are the key's quoted text followed by the key separator,
    // which depend only on the key and on this call's settings.
    struct KeySlot {
        PyObject* key;  // owned; nullptr for an empty slot
        std::uint8_t size;
        char text[KEY_TEXT_MAX];
    };
    void count_dict();
    [[nodiscard]] bool key_with_separator(PyObject* key);
    [[nodiscard, gnu::noinline]] bool key_miss(PyObject* key, KeySlot& slot);

    // Until the cache is set up, only the first pair of slots is (empty, and
    // never filled) and every key maps to it.
    KeySlot keys_[KEY_SLOTS];
    std::size_t key_pair_mask_ = 0;
    std::size_t keys_held_ = 0;
    unsigned dicts_seen_ = 0;
    Output out_;
    PyObject* default_;  // borrowed from the call's arguments; nullptr for none
    bool ensure_ascii_;
    bool compact_;
    bool allow_nan_;
    // Below this frame address too little C stack is left for another
    // level (0: the thread's stack is not known).
    std::uintptr_t stack_floor_;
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
    if (depth > MAX_DEPTH && !ran_python_) return fallback("nesting too deep");
    int done = plain(obj);
    if (done >= 0) return done != 0;
    return composite(obj, depth);
}

// An item of a container that Python code run meanwhile could change: held
// while it is encoded, unless it is plain.
inline bool Encoder::item(PyObject* obj, int depth) {
    if (depth > MAX_DEPTH && !ran_python_) return fallback("nesting too deep");
    int done = plain(obj);
    if (done >= 0) return done != 0;
    Ref held = Ref::borrow(obj);
    return composite(obj, depth);
}

bool Encoder::composite(PyObject* obj, int depth) {
    // Near the end of a small thread stack the Python encoder takes over, as
    // it does past the deepest level.
    if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_floor_) {
        return ran_python_ ? too_deep() : fallback("nesting too deep");
    }
    if (depth > MAX_DEPTH) {
        // Only after Python code ran: the json module's own check of the
        // interpreter's recursion limit, held for the rest of this level.
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) return false;
        bool done = composite_at(obj, depth);
        Py_LeaveRecursiveCall();
        return done;
    }
    return composite_at(obj, depth);
}

bool Encoder::composite_at(PyObject* obj, int depth) {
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

// The UTF-8 copy the interpreter keeps on a non-ASCII string once something
// has asked for it (nullptr when nothing has): reading it is free, making it
// is not, so it is used only when it exists.
inline const char* cached_utf8(PyObject* str, std::size_t& size) noexcept {
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(str);
    size = static_cast<std::size_t>(compact->utf8_length);
    return compact->utf8;
}

// Strings are written from the storage they already have, with no copy made
// on the string: ASCII strings and cached UTF-8 copies as UTF-8 text, other
// one-byte strings as Latin-1, two- and four-byte strings one code point at
// a time. Lone surrogates exist only in the two- and four-byte storage.
inline bool Encoder::string(PyObject* str) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(str) < 0) return false;
#endif
    const void* data = PyUnicode_DATA(str);
    auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    if (PyUnicode_IS_ASCII(str)) {
        if (ensure_ascii_) {
            text<Mode::Ascii>(static_cast<const unsigned char*>(data), n);
        } else {
            text<Mode::Unicode>(static_cast<const unsigned char*>(data), n);
        }
        return true;
    }
    const auto kind = PyUnicode_KIND(str);
    if (!ensure_ascii_) {
        std::size_t size = 0;
        if (const char* utf8_text = cached_utf8(str, size)) {
            text<Mode::Unicode>(reinterpret_cast<const unsigned char*>(utf8_text), size);
            return true;
        }
        if (kind == PyUnicode_1BYTE_KIND) {
            text<Mode::Latin1>(static_cast<const unsigned char*>(data), n);
            return true;
        }
        if (kind == PyUnicode_2BYTE_KIND) return utf8_escaped(static_cast<const Py_UCS2*>(data), n);
        return utf8_escaped(static_cast<const Py_UCS4*>(data), n);
    }
    // ASCII output: escapes straight from the code points.
    if (kind == PyUnicode_1BYTE_KIND) return ascii_escaped(static_cast<const Py_UCS1*>(data), n);
    if (kind == PyUnicode_2BYTE_KIND) return ascii_escaped(static_cast<const Py_UCS2*>(data), n);
    return ascii_escaped(static_cast<const Py_UCS4*>(data), n);
}

// Most keys and many values are short and need no escape: those are copied
// right here, with a few moves and no call. The rest goes to the block loop.
template <Mode mode>
inline void Encoder::text(const unsigned char* p, std::size_t n) {
    // Up to 48 bytes, which takes in UUIDs (36) and datetimes with offset
    // and microseconds (32).
    if (n <= 48) {
        // copy_if_clean writes at most 32 bytes, or the n bytes when more.
        out_.reserve(n + 18);
        char* w = out_.tail();
        if (n == 0 || copy_if_clean<mode>(p, n, w + 1)) {
            w[0] = '"';
            w[n + 1] = '"';
            out_.advance(n + 2);
            return;
        }
    }
#if defined(VC_JSON_AVX2)
    if (HAS_AVX2) {
        text_avx2<mode>(p, n);
        return;
    }
#endif
    text_portable<mode>(p, n);
}

// Out of line, like text_avx2, so that the recursive walk that calls
// `string` keeps small stack frames.
template <Mode mode>
void Encoder::text_portable(const unsigned char* p, std::size_t n) {
    write_text<PortableBlock, mode>(p, n);
}

#if defined(VC_JSON_AVX2)
template <Mode mode>
[[gnu::target("avx2")]] void Encoder::text_avx2(const unsigned char* p, std::size_t n) {
    write_text<Avx2Block, mode>(p, n);
}
#endif

// Writes the n bytes at p between double quotes, escaped for `mode`.
//
// Each step copies a whole block to the output unchanged and classifies it;
// a block without hits is kept as is, otherwise the output keeps the bytes
// before the first hit, the hit is written by `put_hit`, and the next block
// starts right after it. So a clean run costs one step per block and a hit
// one step more, with no separate search and copy.
//
// Blocks are read from the text only while the block and the two bytes after
// it lie within it, so nothing past the end of the text is ever read. The
// last bytes are copied at once when `copy_if_clean` finds no hit among
// them; otherwise they are copied to a zeroed local block and taken in
// blocks from there, the zero byte after them being a hit (a control
// character) that marks the end.
//
// Room: a text of up to SMALL_TEXT bytes reserves its worst case up front
// (6 output bytes for each input byte: a control character's \u00XX, or
// U+2028's \u2028 for its three bytes), so its loop checks nothing. A longer
// text reserves an eighth more than its length; then at the start of every
// step there is room for the rest of the text unescaped, one block written
// past it and the closing quote, and each hit checks that it leaves this so
// (`SLACK` covers the eight bytes `put_hit` writes and a block) and reserves
// more when it would not.
constexpr std::size_t SMALL_TEXT = 256;

template <class Block, Mode mode>
[[gnu::always_inline]] inline void Encoder::write_text(const unsigned char* p, std::size_t n) {
    if (n <= SMALL_TEXT) {
        write_blocks<Block, mode, false>(p, n);
    } else {
        write_blocks<Block, mode, true>(p, n);
    }
}

template <class Block, Mode mode, bool checked>
[[gnu::always_inline]] inline void Encoder::write_blocks(const unsigned char* p, std::size_t n) {
    constexpr std::size_t W = Block::width;
    constexpr std::size_t SLACK = W + 16;
    std::size_t want = checked ? 1 + n + n / 8 + SLACK : 2 + 6 * n + SLACK;
    out_.reserve(want);
    char* w = out_.tail();
    char* limit = w + want;
    *w++ = '"';
    std::size_t i = 0;
    while (n - i >= W + 2) {
        Block::copy(w, p + i);
        unsigned mask = Block::template hits<mode>(p + i);
        if (mask == 0) {
            i += W;
            w += W;
            continue;
        }
        auto k = static_cast<std::size_t>(__builtin_ctz(mask));
        i += k;
        w += k;
        if (checked && static_cast<std::size_t>(limit - w) < n - i + SLACK) w = regrow(w, n - i + SLACK, limit);
        w = put_hit<mode>(p, i, w);
    }
    if (i < n && copy_if_clean<mode>(p + i, n - i, w)) {
        w += n - i;
    } else if (i < n) {
        const std::size_t m = n - i;  // below W + 2
        alignas(32) unsigned char last[2 * W + 4] = {};
        copy_short(last, p + i, m);
        std::size_t j = 0;
        for (;;) {
            Block::copy(w, last + j);
            unsigned mask = Block::template hits<mode>(last + j);
            if (mask == 0) {
                j += W;
                w += W;
                continue;
            }
            auto k = static_cast<std::size_t>(__builtin_ctz(mask));
            j += k;
            w += k;
            if (j >= m) break;  // the zero after the text
            if (checked && static_cast<std::size_t>(limit - w) < m - j + SLACK) {
                w = regrow(w, m - j + SLACK, limit);
            }
            w = put_hit<mode>(last, j, w);
        }
    }
    *w++ = '"';
    out_.advance(static_cast<std::size_t>(w - out_.tail()));
}

// Keeps what was written up to `w` and reserves room for `rest` bytes plus
// an eighth more; returns the new write position and sets `limit`.
char* Encoder::regrow(char* w, std::size_t rest, char*& limit) {
    out_.advance(static_cast<std::size_t>(w - out_.tail()));
    std::size_t want = rest + rest / 8;
    out_.reserve(want);
    limit = out_.tail() + want;
    return out_.tail();
}

#if defined(__SSE2__)
// 16 code units of two- or four-byte storage as 16 bytes: each unit below
// 0x100 as itself, each larger one as 0xFF (the packs saturate), so that
// `rough_hits<Mode::Latin1>` flags exactly the units that are not plain
// ASCII.
inline __m128i narrow16(const Py_UCS2* p) noexcept {
    const auto* q = reinterpret_cast<const __m128i*>(p);
    return _mm_packus_epi16(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));
}

inline __m128i narrow16(const Py_UCS4* p) noexcept {
    // Code points are below 0x110000, so the signed 32-to-16-bit pack never
    // sees a negative value and saturates the large ones to 0x7FFF.
    const auto* q = reinterpret_cast<const __m128i*>(p);
    __m128i low = _mm_packs_epi32(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));
    __m128i high = _mm_packs_epi32(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3));
    return _mm_packus_epi16(low, high);
}
#endif

// A two- or four-byte string for UTF-8 output, in chunks whose worst case
// (6 bytes per code unit, plus the 8 bytes an escape is written with and a
// block of 16) is reserved up front. ASCII is taken 16 code units at a time
// (narrowed to bytes, classified and stored like a block of UTF-8 text); a
// stretch of other characters is encoded one code point at a time. A lone
// surrogate cannot be written as UTF-8: the call falls back.
template <class Ch>
bool Encoder::utf8_escaped(const Ch* p, std::size_t n) {
    constexpr std::size_t chunk = 1024;
    out_.append('"');
    std::size_t i = 0;
    while (i < n) {
        std::size_t stop = n - i < chunk ? n : i + chunk;
        out_.reserve((stop - i) * 6 + 24);
        char* start = out_.tail();
        char* w = start;
        while (i < stop) {
#if defined(__SSE2__)
            if (stop - i >= 16) {
                __m128i bytes = narrow16(p + i);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w), bytes);
                auto mask = static_cast<unsigned>(_mm_movemask_epi8(rough_hits<Mode::Latin1>(bytes)));
                if (mask == 0) {
                    i += 16;
                    w += 16;
                    continue;
                }
                auto k = static_cast<std::size_t>(__builtin_ctz(mask));
                i += k;
                w += k;
            }
#endif
            Py_UCS4 c = p[i];
            if (c < 0x80) {
                if (ESCAPES.code[c] != 0) {
                    w = put_escape_text(w, c);
                } else {
                    *w++ = static_cast<char>(c);
                }
                ++i;
                continue;
            }
            do {
                if (c < 0x800) {
                    w[0] = static_cast<char>(0xC0 | (c >> 6));
                    w[1] = static_cast<char>(0x80 | (c & 0x3F));
                    w += 2;
                } else if (c < 0x10000) {
                    if (c >= 0xD800 && c <= 0xDFFF) return surrogate(p, n, i);
                    if (c == 0x2028 || c == 0x2029) {
                        w = put_u(w, c);
                    } else {
                        w[0] = static_cast<char>(0xE0 | (c >> 12));
                        w[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                        w[2] = static_cast<char>(0x80 | (c & 0x3F));
                        w += 3;
                    }
                } else {
                    w[0] = static_cast<char>(0xF0 | (c >> 18));
                    w[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                    w[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    w[3] = static_cast<char>(0x80 | (c & 0x3F));
                    w += 4;
                }
                ++i;
            } while (i < stop && (c = p[i]) >= 0x80);
        }
        out_.advance(static_cast<std::size_t>(w - start));
    }
    out_.append('"');
    return true;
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
        out_.reserve((stop - i) * 12 + 8);
        char* start = out_.tail();
        char* w = start;
        for (; i < stop; ++i) {
            Py_UCS4 c = p[i];
            if (c < 0x80) {
                if (ESCAPES.code[c] != 0 || c == 0x7F) {
                    w = put_escape_text(w, c);
                } else {
                    *w++ = static_cast<char>(c);
                }
            } else if (c < 0x10000) {
                if (c >= 0xD800 && c <= 0xDFFF && !ran_python_) {
                    return fallback("string with surrogates");
                }
                // Once Python code ran, written as the json module writes
                // it: a lone surrogate's own escape.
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

// List and tuple subclasses: the items their own iteration gives, taken
// before any is written (as the json module does), so that a `default` that
// changes the sequence does not change what is written. The copy is a new
// exact list no other code can reach. A list subclass that keeps list's own
// iteration (DRF's ReturnList) is copied as a slice, without iterating.
bool Encoder::iterable(PyObject* seq, int depth) {
    bool own_iteration = !(PyList_Check(seq) && Py_TYPE(seq)->tp_iter == PyList_Type.tp_iter);
    if (own_iteration && !before_python_code()) return false;
    Ref items = Ref::steal(own_iteration ? PySequence_List(seq)
                                         : PyList_GetSlice(seq, 0, PY_SSIZE_T_MAX));
    if (!items) return false;
    return list(items.get(), depth);
}

// Detects any change to a dict made by Python code run while one of its
// values is encoded: `arm()` before a value that may run Python code,
// `unchanged()` after it. Up to Python 3.13 the interpreter bumps a dict's
// version tag on every change of its contents, and the tag is compared.
// Python 3.14 has no version tag; there the dict is watched through the
// public dict-watcher interface while it is armed, and the watcher marks
// the armed watches of a dict that changes (see DictWatchers below).
#if PY_VERSION_HEX >= 0x030E0000
// The watches armed at this moment, in every thread, as slots of one table
// (a watch keeps its slot's index); guarded by the interpreter lock. One
// watcher is registered per process, on the first arm.
class DictWatchers {
public:
    // The slot watching `dict`; -1 with a Python error set when no watcher
    // can be registered or the dict cannot be watched.
    [[nodiscard]] static std::ptrdiff_t add(PyObject* dict);
    static void remove(std::ptrdiff_t slot) noexcept;
    static bool changed(std::ptrdiff_t slot) noexcept { return slots_[static_cast<std::size_t>(slot)].changed; }

private:
    struct Slot {
        PyObject* dict;  // borrowed: the encoder holds it while it is armed
        bool changed;
    };
    static int on_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept;
    static inline int id_ = -1;
    // Free slots have a null dict; trailing free slots are dropped.
    static inline std::vector<Slot> slots_;
};

std::ptrdiff_t DictWatchers::add(PyObject* dict) {
    if (id_ < 0) {
        int id = PyDict_AddWatcher(&DictWatchers::on_event);
        if (id < 0) return -1;
        id_ = id;
    }
    // Watching a dict that is watched already only sets the same bit again.
    if (PyDict_Watch(id_, dict) < 0) return -1;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].dict) {
            slots_[i] = Slot{dict, false};
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    slots_.push_back(Slot{dict, false});
    return static_cast<std::ptrdiff_t>(slots_.size() - 1);
}

// The dict stops being watched when its last armed watch goes. This may run
// while an error is set (a failing encode unwinding): that error is kept.
void DictWatchers::remove(std::ptrdiff_t slot) noexcept {
    PyObject* dict = slots_[static_cast<std::size_t>(slot)].dict;
    slots_[static_cast<std::size_t>(slot)].dict = nullptr;
    while (!slots_.empty() && !slots_.back().dict) slots_.pop_back();
    for (const Slot& other : slots_) {
        if (other.dict == dict) return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    if (PyDict_Unwatch(id_, dict) < 0) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

// Runs inside the change, before it is made: it only marks the watches of
// that dict and never fails.
int DictWatchers::on_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
    if (event == PyDict_EVENT_DEALLOCATED) return 0;
    for (Slot& slot : slots_) {
        if (slot.dict == dict) slot.changed = true;
    }
    return 0;
}
#endif

class DictWatch {
public:
    explicit DictWatch(PyObject* dict) : dict_(dict), size_(PyDict_GET_SIZE(dict)) {
#if PY_VERSION_HEX < 0x030E0000
        version_ = tag();
#endif
    }
    DictWatch(const DictWatch&) = delete;
    DictWatch& operator=(const DictWatch&) = delete;
#if PY_VERSION_HEX >= 0x030E0000
    ~DictWatch() {
        if (slot_ >= 0) DictWatchers::remove(slot_);
    }
#endif

    // Before a value whose encoding may run Python code; false with a Python
    // error set if the dict cannot be watched.
    [[nodiscard]] bool arm() {
#if PY_VERSION_HEX >= 0x030E0000
        if (slot_ < 0) {
            slot_ = DictWatchers::add(dict_);
            if (slot_ < 0) return false;
        }
#endif
        return true;
    }

    [[nodiscard]] bool unchanged() const {
        if (PyDict_GET_SIZE(dict_) != size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return false;
        }
#if PY_VERSION_HEX < 0x030E0000
        if (tag() != version_) {
#else
        if (slot_ >= 0 && DictWatchers::changed(slot_)) {
#endif
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return false;
        }
        return true;
    }

private:
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    std::uint64_t tag() const { return reinterpret_cast<PyDictObject*>(dict_)->ma_version_tag; }
#pragma GCC diagnostic pop
    std::uint64_t version_;
#else
    std::ptrdiff_t slot_ = -1;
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
    count_dict();
    DictWatch watch(dict);
    // One entry is read ahead so that its value's header can be fetched
    // while the current entry is written. The entry read ahead is used only
    // if the dict is unchanged after the current value, or from the copy.
    DictWalk walk{dict, 0, nullptr, nullptr, false, Ref(), 0, walks_};
    walks_ = &walk;
    struct Pop {
        DictWalk*& top;
        DictWalk* outer;
        ~Pop() { top = outer; }
    } pop{walks_, walk.outer};
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    bool have = PyDict_Next(dict, &walk.pos, &k, &v) != 0;
    bool first = true;
    while (have) {
        Py_ssize_t after_current = walk.pos;
        walk.more = PyDict_Next(dict, &walk.pos, &walk.next_k, &walk.next_v) != 0;
        if (walk.more) __builtin_prefetch(walk.next_v);
        if (!first) item_separator();
        first = false;
        // Writing a key runs no Python code.
        if (Py_TYPE(k) == &PyUnicode_Type) {
            if (!key_with_separator(k)) return false;
        } else {
            if (!key(k)) return false;
            key_separator();
        }
        // A plain value runs no Python code, so only another one can have
        // changed the dict.
        if (depth + 1 > MAX_DEPTH && !ran_python_) return fallback("nesting too deep");
        int done = plain(v);
        if (done == 0) return false;
        if (done < 0) {
            Ref held = Ref::borrow(v);
            if (!watch.arm()) return false;
            if (!composite(v, depth + 1)) return false;
            if (walk.snapshot) break;
            if (!DICT_SNAPSHOT && ran_python_) {
                // The dict may have changed: the next entry is read again
                // where the json module reads it.
                walk.pos = after_current;
                walk.more = PyDict_Next(dict, &walk.pos, &walk.next_k, &walk.next_v) != 0;
            } else if (!watch.unchanged()) {
                return false;
            }
        }
        k = walk.next_k;
        v = walk.next_v;
        have = walk.more;
    }
    if (walk.snapshot) {
        // Python code ran: the rest comes from the copy of the entries.
        PyObject* rest = walk.snapshot.get();
        for (; walk.taken < PyList_GET_SIZE(rest); ++walk.taken) {
            PyObject* pair = PyList_GET_ITEM(rest, walk.taken);
            item_separator();
            if (!key(PyTuple_GET_ITEM(pair, 0))) return false;
            key_separator();
            if (!value(PyTuple_GET_ITEM(pair, 1), depth + 1)) return false;
        }
    }
    out_.append('}');
    return true;
}

bool Encoder::before_python_code() {
    ran_python_ = true;
    if (!DICT_SNAPSHOT) return true;
    for (DictWalk* walk = walks_; walk && !walk->snapshot; walk = walk->outer) {
        Ref rest = Ref::steal(PyList_New(0));
        if (!rest) return false;
        PyObject* k = walk->next_k;
        PyObject* v = walk->next_v;
        bool more = walk->more;
        while (more) {
            Ref pair = Ref::steal(PyTuple_Pack(2, k, v));
            if (!pair || PyList_Append(rest.get(), pair.get()) < 0) return false;
            more = PyDict_Next(walk->dict, &walk->pos, &k, &v) != 0;
        }
        walk->more = false;
        walk->snapshot = std::move(rest);
    }
    return true;
}

bool Encoder::too_deep() {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while encoding a JSON object");
    return false;
}

template <class Ch>
bool Encoder::surrogate(const Ch* p, std::size_t n, std::size_t i) {
    if (!ran_python_) return fallback("string with surrogates");
    Ref text = Ref::steal(PyUnicode_FromKindAndData(sizeof(Ch) == 1   ? PyUnicode_1BYTE_KIND
                                                    : sizeof(Ch) == 2 ? PyUnicode_2BYTE_KIND
                                                                      : PyUnicode_4BYTE_KIND,
                                                    p, static_cast<Py_ssize_t>(n)));
    if (!text) return false;
    PyObject* error = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-8", text.get(),
                                            static_cast<Py_ssize_t>(i),
                                            static_cast<Py_ssize_t>(i + 1), "surrogates not allowed");
    if (!error) return false;
    PyErr_SetObject(PyExc_UnicodeEncodeError, error);
    Py_DECREF(error);
    return false;
}

// The key cache pays off on payloads of many dicts: it is set up at a call's
// KEY_CACHE_FROM-th dict, so that small payloads do not pay for it.
void Encoder::count_dict() {
    if (dicts_seen_ >= KEY_CACHE_FROM || ++dicts_seen_ < KEY_CACHE_FROM) return;
    for (KeySlot& slot : keys_) slot.key = nullptr;
    key_pair_mask_ = KEY_SLOTS - 2;
}

// An exact str key and the key separator, from the cache when the key object
// is there. A key may sit in either slot of the pair its address hashes to
// (a multiplicative hash: the addresses of a payload's keys share their low
// bits and often their high ones), so that two keys of the same rows that
// hash alike do not keep evicting each other.
inline bool Encoder::key_with_separator(PyObject* key) {
    constexpr unsigned BITS = std::countr_zero(KEY_SLOTS);
    const auto hash = reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ULL;
    KeySlot* pair = &keys_[static_cast<std::size_t>(hash >> (64 - BITS)) & key_pair_mask_];
    KeySlot* slot = pair[0].key == key ? &pair[0] : pair[1].key == key ? &pair[1] : nullptr;
    if (slot) {
        out_.reserve(KEY_TEXT_MAX);
        // The whole buffer is copied: a fixed-size copy is a few moves, and
        // the bytes beyond `size` are overwritten by what follows.
        std::memcpy(out_.tail(), slot->text, KEY_TEXT_MAX);
        out_.advance(slot->size);
        return true;
    }
    // A miss fills an empty slot of the pair, else replaces the second one
    // after moving the first there: the pair keeps the two latest keys.
    if (pair[0].key && pair[1].key == nullptr) return key_miss(key, pair[1]);
    if (pair[0].key) std::swap(pair[0], pair[1]);
    return key_miss(key, pair[0]);
}

// Writes the key the usual way and keeps the bytes written, if they fit, in
// the slot, replacing the key held there.
bool Encoder::key_miss(PyObject* key, KeySlot& slot) {
    const std::size_t start = static_cast<std::size_t>(out_.tail() - out_.head());
    if (!string(key)) return false;
    key_separator();
    const std::size_t size = static_cast<std::size_t>(out_.tail() - out_.head()) - start;
    if (size > KEY_TEXT_MAX || key_pair_mask_ == 0) return true;
    std::memcpy(slot.text, out_.head() + start, size);
    slot.size = static_cast<std::uint8_t>(size);
    Py_INCREF(key);
    if (!slot.key) ++keys_held_;
    // Releasing an exact str runs no Python code.
    Py_XSETREF(slot.key, key);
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
    if (!items_name || !before_python_code()) return false;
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
        // A zone of the user's own class answers utcoffset in Python.
        PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(obj);
        if (tzinfo != Py_None &&
            reinterpret_cast<PyObject*>(Py_TYPE(tzinfo)) != timezone_type() &&
            !before_python_code()) {
            return false;
        }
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
        out_.reserve(12);
        char* w = out_.tail();
        w[0] = '"';
        format::write_date(w + 1, static_cast<unsigned>(PyDateTime_GET_YEAR(obj)),
                           static_cast<unsigned>(PyDateTime_GET_MONTH(obj)),
                           static_cast<unsigned>(PyDateTime_GET_DAY(obj)));
        w[11] = '"';
        out_.advance(12);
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
        if (!before_python_code()) return false;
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
        // A call made from Python code that a native level ran, where that
        // level was already the deepest allowed.
        NativeDepth native;
        if (!native.entered()) {
            (void)fallback("nesting too deep");
            return nullptr;
        }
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
