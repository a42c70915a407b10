#include "json.h"

#include "format.h"
#include "json_escape.h"
#include "json_number.h"
#include "json_output.h"
#include "json_watch.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

namespace {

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
    [[gnu::always_inline]] inline Outcome plain(PyObject* obj);
    [[nodiscard]] bool composite(PyObject* obj, int depth);
    [[nodiscard]] bool composite_at(PyObject* obj, int depth);
    // The output as `bytes`; once, after a successful `value`. A null Ref
    // with the error set when a lone surrogate was met (see `surrogate`).
    Ref bytes() {
        if (unencodable_) {
            PyErr_SetObject(PyExc_UnicodeEncodeError, unencodable_.get());
            return {};
        }
        return out_.take();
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
    // raises. That encoding comes after the whole text is made, so an error
    // of making it (a float out of range, a `default` that raises) wins: the
    // first surrogate's error is kept in `unencodable_`, the walk goes on,
    // and `bytes()` raises it. The output is never used then, so the rest of
    // the string is not written.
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
    // of the output: the encoder reads its next entry again after every
    // value that is not plain. Either way, once Python code ran the call never falls back to the
    // Python encoder, which would run that code again: see `too_deep`.
#if PY_VERSION_HEX >= 0x030C0000
    static constexpr bool DICT_SNAPSHOT = false;
#else
    static constexpr bool DICT_SNAPSHOT = true;
#endif
    struct DictWalk {
        PyObject* dict;
        Py_ssize_t pos;       // next_entry's position after the entry read ahead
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
    Ref unencodable_;  // the UnicodeEncodeError of the first lone surrogate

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
// so a container walk need not hold a reference to them. Any other value is
// declined, for the caller to write.
inline Outcome Encoder::plain(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return string(obj) ? Outcome::Done : Outcome::Error;
    if (type == &PyLong_Type) return integer(obj) ? Outcome::Done : Outcome::Error;
    if (obj == Py_None) {
        out_.append(std::string_view("null", 4));
        return Outcome::Done;
    }
    if (type == &PyBool_Type) {
        if (obj == Py_True) {
            out_.append(std::string_view("true", 4));
        } else {
            out_.append(std::string_view("false", 5));
        }
        return Outcome::Done;
    }
    if (type == &PyFloat_Type) {
        return floating(PyFloat_AS_DOUBLE(obj)) ? Outcome::Done : Outcome::Error;
    }
    return Outcome::Decline;
}

bool Encoder::value(PyObject* obj, int depth) {
    if (depth > MAX_DEPTH && !ran_python_) return fallback("nesting too deep");
    Outcome done = plain(obj);
    if (done != Outcome::Decline) return done == Outcome::Done;
    return composite(obj, depth);
}

// An item of a container that Python code run meanwhile could change: held
// while it is encoded, unless it is plain.
inline bool Encoder::item(PyObject* obj, int depth) {
    if (depth > MAX_DEPTH && !ran_python_) return fallback("nesting too deep");
    Outcome done = plain(obj);
    if (done != Outcome::Decline) return done == Outcome::Done;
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

#if defined(__x86_64__)
// Byte shuffles for 8 code units held as 16 bytes, each unit's UTF-8 lead
// byte then its continuation byte: table[m] keeps every lead byte and the
// continuation bytes of the units whose bit is set in m (the units from
// U+0080 to U+07FF; an ASCII unit is its lead byte alone), in order.
// `size[m]` is the number of bytes kept.
struct PairShuffles {
    alignas(16) unsigned char table[256][16];
    unsigned char size[256];
    constexpr PairShuffles() : table{}, size{} {
        for (unsigned m = 0; m < 256; ++m) {
            unsigned at = 0;
            for (unsigned unit = 0; unit < 8; ++unit) {
                table[m][at++] = static_cast<unsigned char>(2 * unit);
                if (m >> unit & 1) table[m][at++] = static_cast<unsigned char>(2 * unit + 1);
            }
            size[m] = static_cast<unsigned char>(at);
            while (at < 16) table[m][at++] = 0x80;  // a zero byte
        }
    }
};
inline constexpr PairShuffles PAIR_SHUFFLES;

// 8 code units (as 16-bit lanes) as UTF-8 at w when each is below U+0800
// and none needs an escape (a control character, '"' or '\\'): Latin,
// Greek, Cyrillic, Hebrew and Arabic text with its spaces and punctuation.
// Returns the bytes written (8 to 16; 16 are stored), or 0 when the units
// do not qualify and nothing was written.
[[gnu::target("ssse3")]] inline std::size_t utf8_below_0800(__m128i v, char* w) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i large = _mm_subs_epu16(v, _mm_set1_epi16(0x7FF));  // nonzero above U+07FF
    const __m128i control = _mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(0x1F)), zero);
    const __m128i escaped = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('"')), _mm_cmpeq_epi16(v, _mm_set1_epi16('\\'))));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(large, zero)) != 0xFFFF || _mm_movemask_epi8(escaped) != 0) return 0;
    // Below U+0800 the signed comparison is exact.
    const __m128i two = _mm_cmpgt_epi16(v, _mm_set1_epi16(0x7F));
    const __m128i lead2 = _mm_or_si128(_mm_srli_epi16(v, 6), _mm_set1_epi16(0xC0));
    const __m128i lead = _mm_or_si128(_mm_and_si128(two, lead2), _mm_andnot_si128(two, v));
    const __m128i next = _mm_or_si128(_mm_and_si128(v, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    const __m128i pairs = _mm_or_si128(lead, _mm_slli_epi16(next, 8));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(two, zero))) & 0xFF;
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(PAIR_SHUFFLES.table[m]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(pairs, shuffle));
    return PAIR_SHUFFLES.size[m];
}

// Byte shuffles that interleave the lead, second and last bytes of 8
// three-byte UTF-8 sequences, held as [leads, seconds] and [lasts, lasts]:
// `first` gives output bytes 0-15, `rest` bytes 16-23 (and 8 zero bytes).
struct TripleShuffles {
    alignas(16) unsigned char first[2][16];  // from [leads, seconds], from [lasts]
    alignas(16) unsigned char rest[2][16];
    constexpr TripleShuffles() : first{}, rest{} {
        for (unsigned j = 0; j < 32; ++j) {
            unsigned unit = j / 3;
            unsigned which = j % 3;
            auto pair = static_cast<unsigned char>(j < 24 && which < 2 ? which * 8 + unit : 0x80);
            auto last = static_cast<unsigned char>(j < 24 && which == 2 ? unit : 0x80);
            (j < 16 ? first : rest)[0][j % 16] = pair;
            (j < 16 ? first : rest)[1][j % 16] = last;
        }
    }
};
inline constexpr TripleShuffles TRIPLE_SHUFFLES;

// 8 code units of two- or four-byte storage as 8 exact 16-bit lanes; false
// when a four-byte unit is above U+FFFF.
inline bool exact_units8(const Py_UCS2* p, __m128i& v) noexcept {
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return true;
}
inline bool exact_units8(const Py_UCS4* p, __m128i& v) noexcept {
    const auto* q = reinterpret_cast<const __m128i*>(p);
    const __m128i low = _mm_loadu_si128(q);
    const __m128i high = _mm_loadu_si128(q + 1);
    const __m128i above = _mm_or_si128(_mm_srli_epi32(low, 16), _mm_srli_epi32(high, 16));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(above, _mm_setzero_si128())) != 0xFFFF) return false;
    // Shifted into the signed range, so that the saturating pack is exact,
    // and back.
    const __m128i bias = _mm_set1_epi32(0x8000);
    v = _mm_add_epi16(_mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias)), _mm_set1_epi16(-0x8000));
    return true;
}

// 8 code units (as 16-bit lanes) as UTF-8 at w when each takes three bytes
// and needs no escape (from U+0800 to U+FFFF, not a surrogate, U+2028 or
// U+2029): Chinese, Japanese and Korean text without spaces. Returns 24 (32
// bytes are stored), or 0 when the units do not qualify and nothing was
// written.
[[gnu::target("ssse3")]] inline std::size_t utf8_three_bytes(__m128i v, char* w) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i small = _mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(0x7FF)), zero);
    const __m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xF800))),
                                              _mm_set1_epi16(static_cast<short>(0xD800)));
    const __m128i separator = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFFFE))),
                                              _mm_set1_epi16(0x2028));
    if (_mm_movemask_epi8(_mm_or_si128(small, _mm_or_si128(surrogate, separator))) != 0) return 0;
    const __m128i lead = _mm_or_si128(_mm_srli_epi16(v, 12), _mm_set1_epi16(0xE0));
    const __m128i second = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 6), _mm_set1_epi16(0x3F)),
                                        _mm_set1_epi16(0x80));
    const __m128i last = _mm_or_si128(_mm_and_si128(v, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80));
    const __m128i pairs = _mm_packus_epi16(lead, second);
    const __m128i lasts = _mm_packus_epi16(last, last);
    const auto* t = &TRIPLE_SHUFFLES;
    const auto shuffle = [](const unsigned char* mask) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                     _mm_or_si128(_mm_shuffle_epi8(pairs, shuffle(t->first[0])),
                                  _mm_shuffle_epi8(lasts, shuffle(t->first[1]))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16),
                     _mm_or_si128(_mm_shuffle_epi8(pairs, shuffle(t->rest[0])),
                                  _mm_shuffle_epi8(lasts, shuffle(t->rest[1]))));
    return 24;
}

// The 8 code units at p as UTF-8 at w, where they all take two bytes or
// fewer, or all three, with no escape: the bytes written, or 0.
template <class Ch>
[[gnu::target("ssse3")]] std::size_t utf8_block8(const Ch* p, char* w) noexcept {
    __m128i v;
    if (!exact_units8(p, v)) return 0;
    std::size_t written = utf8_below_0800(v, w);
    return written != 0 ? written : utf8_three_bytes(v, w);
}
#endif

// A two- or four-byte string for UTF-8 output, in chunks whose worst case
// (6 bytes per code unit, plus the 8 bytes an escape is written with and a
// block of 16) is reserved up front. ASCII is taken 16 code units at a time
// (narrowed to bytes, classified and stored like a block of UTF-8 text);
// runs below U+0800, and runs of three-byte characters, 8 code units at a
// time where the processor has SSSE3; the rest one code point at a time. A
// lone surrogate cannot be written as UTF-8: the call falls back.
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
                unsigned mask = rough_hits<Mode::Latin1>(bytes);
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
#if defined(__x86_64__)
            if (HAS_SSSE3 && stop - i >= 8) {
                if (std::size_t written = utf8_block8(p + i, w)) {
                    i += 8;
                    w += written;
                    continue;
                }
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

bool Encoder::dict(PyObject* dict, int depth) {
    if (PyDict_GET_SIZE(dict) == 0) {
        out_.append(std::string_view("{}", 2));
        return true;
    }
    out_.append('{');
    count_dict();
#if PY_VERSION_HEX < 0x030C0000
    DictWatch watch(dict);
#endif
    // One entry is read ahead so that its value's header can be fetched
    // while the current entry is written. After a value that is not plain,
    // the entry read ahead is used on 3.11 only if the dict is unchanged, or
    // from the copy; from 3.12 on the next entry is read again (see below).
    DictWalk walk{dict, 0, nullptr, nullptr, false, Ref(), 0, walks_};
    walks_ = &walk;
    struct Pop {
        DictWalk*& top;
        DictWalk* outer;
        ~Pop() { top = outer; }
    } pop{walks_, walk.outer};
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    bool have = next_entry(dict, walk.pos, k, v);
    bool first = true;
    while (have) {
        Py_ssize_t after_current = walk.pos;
        walk.more = next_entry(dict, walk.pos, walk.next_k, walk.next_v);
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
        Outcome done = plain(v);
        if (done == Outcome::Error) return false;
        if (done == Outcome::Decline) {
            Ref held = Ref::borrow(v);
            if (!composite(v, depth + 1)) return false;
#if PY_VERSION_HEX < 0x030C0000
            if (walk.snapshot) break;
            if (!watch.unchanged()) return false;
#else
            // Whether or not Python code ran, the next entry is read again
            // where the json module reads it, from the dict as it is now: an
            // unchanged dict gives the same entry, a changed one what the
            // json module's walk in place gives. This costs one more step of
            // the walk, where watching the dict for changes would cost
            // more (3.14 has no version tag, only dict watchers).
            walk.pos = after_current;
            walk.more = next_entry(dict, walk.pos, walk.next_k, walk.next_v);
#endif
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
            more = next_entry(walk->dict, walk->pos, k, v);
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
    if (unencodable_) return true;
    Ref text = Ref::steal(PyUnicode_FromKindAndData(sizeof(Ch) == 1   ? PyUnicode_1BYTE_KIND
                                                    : sizeof(Ch) == 2 ? PyUnicode_2BYTE_KIND
                                                                      : PyUnicode_4BYTE_KIND,
                                                    p, static_cast<Py_ssize_t>(n)));
    if (!text) return false;
    unencodable_ = Ref::steal(PyObject_CallFunction(
        PyExc_UnicodeEncodeError, "sOnns", "utf-8", text.get(), static_cast<Py_ssize_t>(i),
        static_cast<Py_ssize_t>(i + 1), "surrogates not allowed"));
    return static_cast<bool>(unencodable_);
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
    if (!before_python_code()) return false;
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(dict, name(Name::items)));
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
        u128 v = 0;
        if (!format::uuid_value(obj, v)) return false;
        out_.reserve(38);
        char* w = out_.tail();
        w[0] = '"';
        format::write_uuid(w + 1, v);
        w[37] = '"';
        out_.advance(38);
        return true;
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

}  // namespace vc::json
