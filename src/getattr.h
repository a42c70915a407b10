// How a read field fetches its raw value from an instance: the `Get`
// strategies, the steps of a native attribute chain, and the fallback to the
// field's own `get_attribute`.
//
// The field's `get_attribute(instance)` is the reference behaviour. A native
// strategy either produces exactly its result or declines, and then the
// method is called; native strategies never raise on their own account.
#pragma once

#include "config.h"

namespace vc {

// Which Django cache answers a relation step.
struct Relation {
    enum class Kind { Forward, ReverseOne, Many };
    Kind kind = Kind::Forward;
    Ref cache_name;               // key in fields_cache / _prefetched_objects_cache
    bool null = false;            // Forward: a cached None is a valid answer
    std::vector<Ref> required;    // Many: attributes that must be set and not None

    int traverse(visitproc visit, void* arg) const;
};

// One hop of an attribute chain.
struct Step {
    enum class Kind { Attr, Related };
    Kind kind = Kind::Attr;
    Ref name;           // the attribute (or mapping key) read by plain access
    Relation relation;  // Related only
    Ref model;          // Related only: the exact class the cache shortcut is valid for

    int traverse(visitproc visit, void* arg) const;
};

// The kinds of Get, with their names (the `type` of a `get` specification).
#define VC_GET_KINDS(X)       \
    X(Attrs, "attrs")         \
    X(Many, "many")           \
    X(Star, "star")           \
    X(PkAttname, "pk_attname") \
    X(Python, "python")

struct Get {
    enum class Kind { VC_GET_KINDS(VC_KIND_ENUM) };
    static constexpr const char* KIND_NAMES[] = {VC_GET_KINDS(VC_KIND_TEXT)};

    // An attribute chain, walked natively.
    struct Attrs {
        std::vector<Step> steps;
        int traverse(visitproc visit, void* arg) const;
    };
    // An attribute chain whose value must be an exact list (a prefetched
    // to-many relation).
    struct Many {
        std::vector<Step> steps;
        int traverse(visitproc visit, void* arg) const;
    };
    // The instance itself (source="*").
    struct Star {};
    // A primary key read from its column attribute, from the instance's
    // __dict__ first when `from_dict`.
    struct PkAttname {
        Ref attname;
        bool from_dict = false;
        int traverse(visitproc visit, void* arg) const;
    };
    // Always the field's own get_attribute.
    struct Python {};

    VariantOfRest<void VC_GET_KINDS(VC_KIND_TYPE)> data{Python{}};

    Kind kind() const noexcept { return static_cast<Kind>(data.index()); }
    // The data of kind K; only when K is the kind held.
    template <class K>
    const K& as() const noexcept {
        return *std::get_if<K>(&data);
    }

    // Reads the optional `get` key of a read-field specification.
    [[nodiscard]] static bool parse(PyObject* field_spec, Get& out);
    const char* kind_name() const noexcept { return KIND_NAMES[data.index()]; }
    int traverse(visitproc visit, void* arg) const { return traverse_kind(data, visit, arg); }
};

// The outcome of a fetch: a value (a new reference, possibly None), skip (the
// field is left out), a decline (not answered natively: the caller runs the
// field's own `get_attribute` through `python_get`), or an error (the Python
// error is set). `from_field`
// tells that the value came from the field's own `get_attribute` (the Python
// strategy, or a native strategy that declined): such a value is what DRF's
// loop sees, and the driver treats it exactly as DRF does.
struct Fetch {
    enum class Kind { Value, Skip, Decline, Error };
    Kind kind;
    Ref value;
    bool from_field = false;

    static Fetch of(Ref v) { return {v ? Kind::Value : Kind::Error, std::move(v)}; }
    static Fetch of_field(Ref v) { return {v ? Kind::Value : Kind::Error, std::move(v), true}; }
    static Fetch skip() { return {Kind::Skip, {}}; }
    static Fetch decline() { return {Kind::Decline, {}}; }
    static Fetch error() { return {Kind::Error, {}}; }
};

namespace getattr {

// The classes found not to be mappings during one output call, held so that
// their addresses cannot pass to other classes meanwhile. The rows of a call
// and the nested objects in them are of a few classes: each is tested once
// per call, and then found here without taking the lock of the process-wide
// list. The oldest entry makes room for a new one.
class PlainTypes {
public:
    bool contains(PyTypeObject* type) const noexcept {
        for (const Ref& t : types_) {
            if (t.get() == reinterpret_cast<PyObject*>(type)) return true;
        }
        return false;
    }
    // Takes over `type`, a reference to a class already found not to be a
    // mapping. The entry it replaces is released last.
    void add(Ref type) noexcept {
        Ref old = std::move(types_[next_]);
        types_[next_] = std::move(type);
        next_ = (next_ + 1) % SLOTS;
    }

private:
    static constexpr std::size_t SLOTS = 4;
    Ref types_[SLOTS];
    std::size_t next_ = 0;
};

[[nodiscard]] bool parse_steps(PyObject* attrs, std::vector<Step>& out);

// Fetches the raw value of one read field from `instance` natively, or
// declines. `plain`, when given, is shared by every fetch of one output call.
Fetch fetch(const Config& cfg, const Get& get, PyObject* instance, PlainTypes* plain = nullptr);

// field.get_attribute(instance), with the configured skip_field turned into skip.
Fetch python_get(const Config& cfg, PyObject* field, PyObject* instance);

// Walks `steps` from `instance` (which the caller holds for the whole call)
// natively. A value (new reference; None when Django's object-does-not-exist
// ended the chain), or no answer when the chain was not answered natively.
// Never raises; leaves no error set.
std::optional<Ref> native_chain(PyObject* object_does_not_exist, PyObject* resolve_callable,
                                PyObject* instance, const std::vector<Step>& steps,
                                PlainTypes* plain = nullptr);

}  // namespace getattr

}  // namespace vc
