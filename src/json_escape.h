// String escaping for the JSON encoder: which bytes of a text stop a copied
// run (one classifier, for every block width), the escape texts, and the
// block and short-text helpers the encoder's string loops are built from.
// Plain C++ on bytes; no Python objects.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vc::json {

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
inline constexpr EscapeTable ESCAPES;

inline constexpr char HEX[] = "0123456789abcdef";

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
inline constexpr EscapeTexts ESCAPE_TEXTS;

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

// ---------------------------------------------------------------------------
// The byte classifier

// Byte vectors (GCC's vector extensions). The classifier is written once on
// them; the compiler turns it into SSE2 code for 16 bytes, into AVX2 code
// inside the functions built for AVX2, and into plain code elsewhere.
typedef unsigned char Bytes8 __attribute__((vector_size(8)));
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef unsigned char Bytes32 __attribute__((vector_size(32)));

// The vectors are passed by reference and results written to `out`: a
// 32-byte vector passed by value would change the calling convention of a
// function built without AVX. All of these are inlined.
template <class V>
[[gnu::always_inline]] inline void load_bytes(const unsigned char* q, V& out) noexcept {
    std::memcpy(&out, q, sizeof out);
}

// The hits among the bytes of `x`: a lane's top bit is set when its byte is
// a hit for `mode` (the other bits carry no meaning). `x1` and `x2` hold the
// bytes one and two places further on; Unicode mode reads them to recognise
// the rest of U+2028 and U+2029. With `rough`, they are not read and every
// E2 byte counts as a hit, for bytes whose successors are not at hand.
template <Mode mode, bool rough, class V>
[[gnu::always_inline]] inline void hit_lanes(const V& x, [[maybe_unused]] const V& x1,
                                             [[maybe_unused]] const V& x2, V& out) noexcept {
    // Comparisons give all-ones lanes of the signed type of the same width.
    const V hits = (V)((x <= 0x1F) | (x == '"') | (x == '\\'));
    if constexpr (mode == Mode::Ascii) {
        out = hits | (V)(x == 0x7F);
    } else if constexpr (mode == Mode::Latin1) {
        out = hits | x;  // the top bit of every byte from 0x80 up
    } else if constexpr (rough) {
        out = hits | (V)(x == 0xE2);
    } else {
        out = hits | (V)((x == 0xE2) & (x1 == 0x80) & ((x2 & 0xFE) == 0xA8));
    }
}

// The hits of the block of sizeof(V) bytes at q; in Unicode mode the two
// bytes after the block are read too.
template <Mode mode, class V>
[[gnu::always_inline]] inline void block_hit_lanes(const unsigned char* q, V& out) noexcept {
    V x;
    load_bytes(q, x);
    if constexpr (mode == Mode::Unicode) {
        V x1;
        V x2;
        load_bytes(q + 1, x1);
        load_bytes(q + 2, x2);
        hit_lanes<mode, false>(x, x1, x2, out);
    } else {
        hit_lanes<mode, false>(x, x, x, out);
    }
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
        Bytes16 lanes;
        block_hit_lanes<mode>(q, lanes);
        return static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(lanes)));
    }
};
using PortableBlock = Sse2Block;

// The hit lanes of 16 bytes already in a register, E2 counted rough (see
// `hit_lanes`).
template <Mode mode>
[[gnu::always_inline]] inline Bytes16 rough_lanes(__m128i x) noexcept {
    const Bytes16 bytes = std::bit_cast<Bytes16>(x);
    Bytes16 lanes;
    hit_lanes<mode, true>(bytes, bytes, bytes, lanes);
    return lanes;
}

// The same as a bit mask: bit k set when byte k is a hit.
template <Mode mode>
[[gnu::always_inline]] inline unsigned rough_hits(__m128i x) noexcept {
    return static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(rough_lanes<mode>(x))));
}
#else
// Without vector instructions: a block of 8 bytes, its mask gathered lane by
// lane.
struct ScalarBlock {
    static constexpr std::size_t width = 8;

    static void copy(char* w, const unsigned char* q) noexcept { std::memcpy(w, q, 8); }

    template <Mode mode>
    static unsigned hits(const unsigned char* q) noexcept {
        Bytes8 lanes;
        block_hit_lanes<mode>(q, lanes);
        unsigned mask = 0;
        for (unsigned k = 0; k < 8; ++k) mask |= static_cast<unsigned>(lanes[k] >> 7) << k;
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
        Bytes32 lanes;
        block_hit_lanes<mode>(q, lanes);
        // A vector cast: std::bit_cast would pass the vector by value.
        return static_cast<unsigned>(_mm256_movemask_epi8((__m256i)lanes));
    }
};

// Whether the processor has AVX2; read while the module loads.
extern const bool HAS_AVX2;
#endif

#if defined(__x86_64__)
// Whether the processor has SSSE3 (byte shuffles); read while the module
// loads.
extern const bool HAS_SSSE3;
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
        const Bytes16 lanes = rough_lanes<mode>(first) | rough_lanes<mode>(middle) | rough_lanes<mode>(last);
        if (_mm_movemask_epi8(std::bit_cast<__m128i>(lanes)) != 0) return false;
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
        if (rough_hits<mode>(x) != 0) return false;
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
    if (rough_hits<mode>(x) != 0) return false;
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

#if defined(__SSE2__)
// 16 code units of two- or four-byte storage as 16 bytes: each unit below
// 0x100 as itself, each larger one as 0xFF (the packs saturate), so that
// `rough_hits<Mode::Latin1>` flags exactly the units that are not plain
// ASCII.
inline __m128i narrow16(const std::uint16_t* p) noexcept {
    const auto* q = reinterpret_cast<const __m128i*>(p);
    return _mm_packus_epi16(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));
}

inline __m128i narrow16(const std::uint32_t* p) noexcept {
    // Code points are below 0x110000, so the signed 32-to-16-bit pack never
    // sees a negative value and saturates the large ones to 0x7FFF.
    const auto* q = reinterpret_cast<const __m128i*>(p);
    __m128i low = _mm_packs_epi32(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));
    __m128i high = _mm_packs_epi32(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3));
    return _mm_packus_epi16(low, high);
}
#endif

}  // namespace vc::json
