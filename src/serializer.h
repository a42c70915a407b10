// `CompiledSerializer`: one live DRF serializer instance compiled into native
// field records, its output and input drivers, and its introspection.
#pragma once

#include "getattr.h"
#include "repr.h"
#include "validate.h"

namespace vc {

struct ReadField {
    Ref name;   // interned output key
    Ref field;  // the live DRF field object
    Get get;
    Repr repr;

    int traverse(visitproc visit, void* arg) const;
};

struct WriteField {
    Ref name;                       // interned key of the incoming data
    Ref field;                      // the live DRF field object
    std::vector<Ref> source_attrs;  // interned path of the validated value
    Ref validate_method;            // the serializer's validate_<name>, or null
    bool allow_null = false;
    bool python_validators = false;
    Val val;

    int traverse(visitproc visit, void* arg) const;
};

struct Fields {
    std::vector<ReadField> read;
    std::vector<WriteField> write;
    // The read-field names in order, each mapped to None: the dict every
    // plain-dict output mapping starts as a copy of. Null when two read
    // fields share a name, and for a handful of fields.
    Ref read_template;
};

struct CompiledSerializerObject {
    PyObject_HEAD
    // Owned; null only after the garbage collector cleared the object.
    Fields* fields;
};

namespace serializer {

// The CompiledSerializer class (borrowed), created once per process.
PyObject* type();

// True when `obj` is an instance of CompiledSerializer (a subclass counts).
bool check(PyObject* obj) noexcept;

// The records of a CompiledSerializer (empty after the collector cleared it).
const Fields& fields_of(PyObject* self) noexcept;

// The output mapping of one instance: `Serializer.to_representation(instance)`
// with the context of the current call. A new reference, or a null Ref with
// the error set.
[[nodiscard]] Ref repr_one(PyObject* self, const Context& ctx, PyObject* instance);

// A new list with the output mapping of every item of `iterable`.
[[nodiscard]] Ref repr_many(PyObject* self, const Context& ctx, PyObject* iterable);

// --- Input ------------------------------------------------------------------

// A field's outcome as answered by the configured run_field / finish_field:
// `(status, payload)` decoded.
struct Outcome {
    enum class Status { Ok, Skip, Error };
    Status status = Status::Skip;
    Ref payload;  // the value (Ok) or the error detail (Error)
};

// Decodes `(status, payload)`: a tuple of length 2 whose status converts to
// 0..255; 0 is a value, 2 an error, anything else a skip.
[[nodiscard]] bool outcome(PyObject* result, Outcome& out);

// The configured run_field(field, data, validate_method or None), decoded
// with `outcome`. `data` is the whole input dict of the loop.
[[nodiscard]] bool run_field(const Config& cfg, PyObject* field, PyObject* data,
                             PyObject* validate_method, Outcome& out);

// The result of one serializer's input loop: `errors` is null when every
// field validated.
struct Validated {
    Ref validated;
    Ref errors;
};

// The field loop of `Serializer.to_internal_value` over the dict `data` (which
// must be a dict). False with the error set when the loop raised. With
// `stop_at_error`, the loop ends at the first field error (`errors` then
// holds that one): for a caller that drops the whole result on any error.
[[nodiscard]] bool validate_dict(PyObject* self, PyObject* data, PyObject* current_tz,
                                 Validated& out, bool stop_at_error = false);

}  // namespace serializer

}  // namespace vc
