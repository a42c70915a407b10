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

}  // namespace serializer

}  // namespace vc
