#include "json_escape.h"

namespace vc::json {

#if defined(VC_JSON_AVX2)
// The processor model must be initialised before it is asked.
const bool HAS_AVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
#endif

#if defined(__x86_64__)
const bool HAS_SSSE3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3") != 0);
#endif

}  // namespace vc::json
