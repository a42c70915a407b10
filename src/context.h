// The state of one output call, handed to every fetch, rendering step and
// nested serializer of the call.
#pragma once

#include "config.h"
#include "getattr.h"

namespace vc {

// What one output call hands to every fetch, rendering step and nested
// serializer: the configuration, the call's current time zone, and the
// classes its fetches found not to be mappings.
struct Context {
    // `current_tz` (borrowed, may be null) is the call's current time zone,
    // or a callable that returns it: then it is called once, when a value
    // first needs the zone, so that a call that renders no datetime never
    // looks it up.
    Context(const Config& cfg, PyObject* current_tz) noexcept : config(cfg), tz_arg_(current_tz) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The current zone (borrowed in `out`, nullptr for none). False with the
    // error set when the callable raised.
    [[nodiscard]] bool current_tz(PyObject*& out) const;

    const Config& config;
    mutable getattr::PlainTypes plain_types{};

private:
    PyObject* tz_arg_;
    mutable Ref tz_resolved_;
    mutable bool tz_done_ = false;
};

}  // namespace vc
