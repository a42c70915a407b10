// The time-zone setting of a datetime field, shared by the datetime kinds of
// output (Repr) and input (Val).
#pragma once

#include "tools.h"

namespace vc {

// The time-zone setting of a datetime field.
struct DateTimeTz {
    enum class Kind { Fixed, Current, Naive };
    Kind kind = Kind::Naive;
    Ref zone;  // the zone object, for Fixed only

    // Reads `timezone` (any object; present gives Fixed) and otherwise
    // `use_tz` (true gives Current, false or absent gives Naive).
    [[nodiscard]] static bool parse(PyObject* spec, DateTimeTz& out);

    // The zone of one call (borrowed), or nullptr for none: Fixed gives its
    // zone, Current gives `current_tz` (nullptr when the call had none).
    PyObject* resolve(PyObject* current_tz) const noexcept {
        switch (kind) {
            case Kind::Fixed: return zone.get();
            case Kind::Current: return current_tz;
            case Kind::Naive: return nullptr;
        }
        return nullptr;
    }

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(zone.get());
        return 0;
    }
};

}  // namespace vc
