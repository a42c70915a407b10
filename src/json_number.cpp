#include "json_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vc::json {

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

}  // namespace vc::json
