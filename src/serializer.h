// `CompiledSerializer`: one live DRF serializer instance compiled into native
// field records, its output and input drivers, and its introspection.
#pragma once

#include "getattr.h"
#include "repr.h"
#include "validate.h"

namespace vc {

struct ReadField {
    Ref name;   // interned output key
    Ref field;  // the DRF field object the record was made from
    // Position of the field in its serializer's `fields`: where a bound call
    // finds the live field of the same name (-1: the record has no position).
    Py_ssize_t index = -1;
    // clone(serializer, field) -> a field object of the bound serializer's
    // own, made from `field` alone; clone(serializer, None) -> the bound
    // serializer's `fields`. Null when there is none.
    Ref clone;
    // Whether this field may be cloned alone instead of coming from the
    // serializer's `fields`.
    bool clone_alone = false;
    Get get;
    Repr repr;

    int traverse(visitproc visit, void* arg) const;
};

struct WriteField {
    Ref name;                       // interned key of the incoming data
    Ref field;                      // the DRF field object the record was made from
    Py_ssize_t index = -1;          // as ReadField::index
    Ref clone;                      // as ReadField::clone
    bool clone_alone = false;       // as ReadField::clone_alone
    std::vector<Ref> source_attrs;  // interned path of the validated value
    Ref validate_method;            // the serializer's validate_<name>, or null
    Ref validate_name;              // interned "validate_<name>" when validate_method is set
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
    // The `clone` of the records (one callable for all): called as
    // clone(serializer, None), it returns the serializer's `fields`, built as
    // DRF builds them. Null when no record has one: `fields` is read then.
    Ref builder;
};

struct CompiledSerializerObject {
    PyObject_HEAD
    // Owned; null only after the garbage collector cleared the object.
    Fields* fields;
};

// ---------------------------------------------------------------------------
// Binding: the live serializer a call runs for.
//
// A CompiledSerializer is made from one serializer instance, whose field
// objects its records hold. A call may instead be bound to another instance
// of the same class and field configuration: every field object, method and
// nested serializer that Python code receives is then that instance's own,
// found through its `fields` when first needed. A call whose fields all run
// natively never builds them.

class Scope;

// The live DRF field object of a record (or of a record's item field),
// resolved on first use.
class LiveField {
public:
    // The field at `index` of the scope's serializer; `own` is the record's
    // own field object, used when the scope is not bound. With `clone`
    // (borrowed, may be null), a bound scope whose `fields` are not built yet
    // gets the field from `clone(serializer, own)` instead of building them.
    LiveField(const Scope& scope, Py_ssize_t index, PyObject* own, PyObject* clone = nullptr) noexcept
        : scope_(&scope), index_(index), own_(own), clone_(clone) {}
    // The `child` of `parent` (the item field of a ListField or DictField);
    // `own` is the record's own item field.
    LiveField(const LiveField& parent, PyObject* own) noexcept : parent_(&parent), own_(own) {}
    LiveField(const LiveField&) = delete;
    LiveField& operator=(const LiveField&) = delete;

    bool bound() const noexcept;
    // The field object (borrowed, valid for the call), or nullptr with the
    // error set.
    PyObject* get() const;
    // The scope of a record's own field; nullptr for an item field.
    const Scope* scope() const noexcept { return scope_; }
    // Whether `get()` finds the field without resolving an owner first.
    bool resolved() const noexcept;
    // The live field whose object `get()` needs first (the owner of its
    // scope, or its parent), or nullptr.
    const LiveField* depends_on() const noexcept;

private:
    const Scope* scope_ = nullptr;
    const LiveField* parent_ = nullptr;
    Py_ssize_t index_ = -1;
    PyObject* own_;
    PyObject* clone_ = nullptr;
    mutable Ref child_;  // the resolved item field
};

class Scope {
public:
    // Not bound: the records' own field objects and methods are used.
    explicit Scope(PyObject* compiled) noexcept : compiled_(compiled) {}
    // Bound to `serializer` (borrowed; the caller holds it for the call).
    Scope(PyObject* compiled, PyObject* serializer) noexcept
        : compiled_(compiled), bound_(serializer != nullptr), serializer_(Ref::borrow(serializer)) {}
    // A nested serializer, bound when `owner` is: the live field `owner`
    // itself, or its `child` for many=True.
    Scope(PyObject* compiled, const LiveField& owner, bool child) noexcept
        : compiled_(compiled), bound_(owner.bound()), owner_(&owner), child_(child) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    PyObject* compiled() const noexcept { return compiled_; }
    bool bound() const noexcept { return bound_; }
    // The live serializer (borrowed), or nullptr with the error set. Bound
    // scopes only.
    PyObject* serializer() const;
    // The live field at `index` (borrowed), or nullptr with the error set.
    // The first call reads the serializer's `fields` (DRF builds them then)
    // and checks them against the records. Bound scopes only.
    PyObject* field(Py_ssize_t index) const;
    // The field at `index` made by `clone(serializer, own)` while the live
    // serializer's fields are not built (one per index and scope; top-level
    // scopes only), otherwise `field(index)`. Borrowed, or nullptr with the
    // error set.
    PyObject* clone_field(Py_ssize_t index, PyObject* clone, PyObject* own) const;

private:
    friend class LiveField;
    // Resolves the unresolved live fields above this scope, outermost first,
    // so that finding a deeply nested scope's serializer takes one level of
    // C stack rather than one per nesting level.
    [[nodiscard]] bool resolve_owners() const;

    PyObject* compiled_;
    bool bound_ = false;
    const LiveField* owner_ = nullptr;
    bool child_ = false;
    mutable Ref serializer_;
    mutable Ref fields_;  // tuple of the live field objects
    mutable std::vector<std::pair<Py_ssize_t, Ref>> clones_;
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
// `scope.compiled()` is the CompiledSerializer.
[[nodiscard]] Ref repr_one(const Scope& scope, const Context& ctx, PyObject* instance);

// A new list with the output mapping of every item of `iterable`.
[[nodiscard]] Ref repr_many(const Scope& scope, const Context& ctx, PyObject* iterable);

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
[[nodiscard]] bool validate_dict(const Scope& scope, PyObject* data, PyObject* current_tz,
                                 Validated& out, bool stop_at_error = false);

}  // namespace serializer

}  // namespace vc
