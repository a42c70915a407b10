/*
 * Parses a datetime field's time-zone options from a spec, returning false with `out` left
 * unchanged when reading either option fails.
 */
#include "zone.h"

namespace vc {

bool DateTimeTz::parse(PyObject* spec, DateTimeTz& out) {
    Ref zone;
    if (!opt_item(spec, "timezone", zone)) return false;
    if (zone) {
        out.kind = Kind::Fixed;
        out.zone = std::move(zone);
        return true;
    }
    bool use_tz = false;
    if (!opt_bool(spec, "use_tz", false, use_tz)) return false;
    out.kind = use_tz ? Kind::Current : Kind::Naive;
    // Drops any zone left from an earlier Fixed parse into the same object.
    out.zone.reset();
    return true;
}

}  // namespace vc
