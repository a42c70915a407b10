// Number texts of the JSON encoder: the text `repr()` gives for a finite
// double. Plain C++, no Python objects.
#pragma once

#include <cstddef>

namespace vc::json {

// The text `repr(x)` gives for a finite double: the shortest digits that read
// back as x, in fixed notation for decimal exponents -4 to 15 and scientific
// notation otherwise, with ".0" added to integral fixed texts. Writes at most
// 32 bytes at `out` and returns the length.
std::size_t write_double(char* out, double x) noexcept;

}  // namespace vc::json
