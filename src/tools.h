// Shared ground of the native module: the owning reference type, the error
// convention, interned names, process-wide set-once caches, the argument
// binder and the helpers that read field specification dictionaries.
//
// Ownership rules
// ---------------
// * `Ref` is the one owning reference type. It is move-only and can only be
//   made by saying how: `Ref::steal(p)` takes over a new reference,
//   `Ref::borrow(p)` adds one. `get()` hands the pointer out while the Ref
//   keeps owning it; `release()` hands ownership out. A Ref never converts to
//   `PyObject*` implicitly, so an owner cannot be decref'd by accident.
// * A raw `PyObject*` is borrowed. A function that returns a new reference
//   returns `Ref`; one that returns a borrowed pointer says so in its comment.
//
// Error convention
// ----------------
// * An internal function that can fail returns a null `Ref` or `false`, with
//   the Python error indicator set. Both are `[[nodiscard]]`.
// * A native fast path that declines is not an error: declining is a value of
//   its result type (`Maybe` below, `Fetch` in getattr.h), never a Python
//   error that somebody has to clear, and never a null pointer. A null `Ref`
//   or `PyObject*` returned by an internal function always means "error set".
//   A probe that never raises answers with `std::optional` (nullopt: no
//   answer) or `Maybe` without its error state.
// * Probing calls whose errors are discarded clear the indicator right next to
//   the call.
// * No C++ exception crosses into the interpreter: every entry point runs its
//   body through `guard()`, which turns anything thrown into a Python error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <datetime.h>

// What the module reads of CPython's own structures (string storage, dict
// change detection, int digits) is written and tested for these versions of
// the default build only.
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x03100000
#error "vellorin_core supports CPython 3.11 to 3.15"
#endif
#ifdef Py_GIL_DISABLED
#error "vellorin_core does not support the free-threaded build of CPython"
#endif

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vc {

// 128-bit unsigned integers (UUID values); a GCC extension.
__extension__ typedef unsigned __int128 u128;

class Ref {
public:
    Ref() noexcept = default;
    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // A second owner of the same object.
    [[nodiscard]] Ref clone() const noexcept { return borrow(p_); }
    // Drops the reference; the pointer is cleared before the decref runs, so
    // code run by a destructor never sees a dangling member.
    void reset() noexcept {
        PyObject* old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// The result of a native step that can decline: a value (a new reference,
// never null), a decline (no native answer: the caller takes the Python path;
// no error is set), or an error (the Python error is set); exactly one.
class [[nodiscard]] Maybe {
public:
    // A null `v` is the error of the call that made it.
    static Maybe of(Ref v) noexcept {
        State s = v ? State::Value : State::Error;
        return Maybe(std::move(v), s);
    }
    static Maybe decline() noexcept { return Maybe(Ref(), State::Decline); }
    // The Python error is already set.
    static Maybe error() noexcept { return Maybe(Ref(), State::Error); }

    bool has_value() const noexcept { return state_ == State::Value; }
    bool declined() const noexcept { return state_ == State::Decline; }
    bool failed() const noexcept { return state_ == State::Error; }
    // The value (borrowed from this result); only when has_value().
    PyObject* get() const noexcept { return value_.get(); }
    // The value (a new reference); only when has_value().
    Ref take() noexcept { return std::move(value_); }

private:
    enum class State : unsigned char { Value, Decline, Error };
    Maybe(Ref v, State s) noexcept : value_(std::move(v)), state_(s) {}
    Ref value_;
    State state_;
};

// The same three outcomes for a step that makes no value (it writes output,
// for instance): done, declined (no error set), or failed (error set).
enum class [[nodiscard]] Outcome : unsigned char { Done, Decline, Error };

// ---------------------------------------------------------------------------
// Families of strategy kinds.
//
// A family (Get, Repr, Val) is one X-macro list of `X(Kind, "name")`. Its
// `Kind` enum, its table of names and the variant of its kinds' own structs
// (one struct per kind, named like the enumerator, holding that kind's data)
// are all made from the list, in its order, so that the variant's index is
// the kind:
//
//     enum class Kind { VC_FOO_KINDS(VC_KIND_ENUM) };
//     static constexpr const char* KIND_NAMES[] = {VC_FOO_KINDS(VC_KIND_TEXT)};
//     VariantOfRest<void VC_FOO_KINDS(VC_KIND_TYPE)> data;
#define VC_KIND_ENUM(kind, text) kind,
#define VC_KIND_TEXT(kind, text) text,
#define VC_KIND_TYPE(kind, text) , kind

// std::variant of the types after the first (which is ignored), so that an
// X-macro can write each alternative as ", T".
template <class Ignored, class... Ts>
using VariantOfRest = std::variant<Ts...>;

// Visits the Python objects held by whichever kind `data` holds: the kind's
// own `traverse`, for the kinds that hold any.
template <class Variant>
int traverse_kind(const Variant& data, visitproc visit, void* arg) {
    return std::visit(
        [&](const auto& k) -> int {
            if constexpr (requires { k.traverse(visit, arg); }) {
                return k.traverse(visit, arg);
            } else {
                return 0;
            }
        },
        data);
}

// Runs an entry point's body; a C++ exception becomes a Python exception.
template <class F>
PyObject* guard(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "internal error in _vellorin_core");
    }
    return nullptr;
}

// Holds one level of the interpreter's recursion limit while native code
// recurses (nested specifications, containers, nested serializers), so that
// deep nesting ends in RecursionError rather than in a native stack overflow.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) noexcept
        : entered_(Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    // False when the limit was hit; RecursionError is then set.
    bool entered() const noexcept { return entered_; }

private:
    bool entered_;
};

// The depth of the native recursions running on this thread: nested output,
// nested input, list and dict children, and calls back into the module from
// Python code that one of them ran. Each level holds a `NativeDepth`; a level
// that cannot be entered (too deep, or too little C stack left) is not an
// error: the caller hands the rest of the subtree to DRF's own Python code,
// which needs little C stack per level, so that deep nesting gives DRF's
// result, or DRF's own RecursionError, rather than a native stack overflow.
class NativeDepth {
public:
    // Most levels held at once on one thread (about 0.7 KB of C stack each
    // for nested serializers, measured: 140 KB in all). Nesting this deep
    // is rare enough that DRF's own code for the rest costs nothing that
    // matters.
    static constexpr int limit = 200;
    // C stack kept free below the deepest native level: room for the Python
    // call that takes over the subtree.
    static constexpr std::size_t stack_margin = 64 * 1024;

    NativeDepth() noexcept : entered_(enter()) {}
    ~NativeDepth() {
        if (entered_) --depth_;
    }
    NativeDepth(const NativeDepth&) = delete;
    NativeDepth& operator=(const NativeDepth&) = delete;
    // False when the level could not be entered; no error is set.
    bool entered() const noexcept { return entered_; }
    // Whether the C stack below the caller's frame leaves less than
    // `margin` bytes (false when the thread's stack is not known).
    static bool stack_low(std::size_t margin = stack_margin) noexcept;
    // The address below which the C stack of this thread leaves less than
    // `margin` bytes; 0 when the thread's stack is not known. For a walk
    // that compares its frame address itself on every level.
    static std::uintptr_t stack_floor(std::size_t margin = stack_margin) noexcept;

private:
    static bool enter() noexcept {
        if (depth_ >= limit || stack_low()) return false;
        ++depth_;
        return true;
    }
    static thread_local int depth_;
    bool entered_;
};

// The exception a CompiledSerializer call raises when it is made on a thread
// already as deep in native code as `NativeDepth` allows: the Python layer
// then runs DRF's own loop. Created on first use; borrowed.
PyObject* depth_fallback_class();
// Sets DepthFallback; returns nullptr for the caller to return.
PyObject* depth_fallback();

// ---------------------------------------------------------------------------
// Type-cast errors

// Raises TypeError "'{T}' object is not an instance of '{C}'" (or "'None' is
// not an instance of '{C}'"), prefixed with "argument '{arg}': " when `arg`
// is given. Always returns false / a null Ref through the callers.
void type_cast_error(PyObject* obj, const char* expected, const char* arg = nullptr);

// ValueError "expected tuple of length {want}, but got tuple of length {got}".
void tuple_length_error(Py_ssize_t want, Py_ssize_t got);

// ---------------------------------------------------------------------------
// Text

// The UTF-8 text of a str (cached on the object). False with the encoding
// error set for a string holding lone surrogates.
[[nodiscard]] bool utf8(PyObject* str, std::string_view& out);

// The text without the leading and trailing characters that `str.strip()`
// removes. No copy: the result views into `text`.
std::string_view py_strip(std::string_view text) noexcept;

// A new interned str built from the UTF-8 text of `str` (which must be a
// str). Fails with the encoding error for lone surrogates.
[[nodiscard]] Ref intern_copy(PyObject* str);

// ---------------------------------------------------------------------------
// Interned names, created once when the module is first executed and kept for
// the life of the process, so that looking one up cannot fail.

#define VC_NAMES(X)                                                  \
    X(to_representation, "to_representation")                        \
    X(isoformat, "isoformat")                                        \
    X(astimezone, "astimezone")                                      \
    X(fromutc, "fromutc")                                            \
    X(utcoffset, "utcoffset")                                        \
    X(items, "items")                                                \
    X(all, "all")                                                    \
    X(pk, "pk")                                                      \
    X(int_, "int")                                                   \
    X(get_attribute, "get_attribute")                                \
    X(update, "update")                                              \
    X(fromisoformat, "fromisoformat")                                \
    X(is_safe, "is_safe")                                            \
    X(dunder_dict, "__dict__")                                       \
    X(dunder_new, "__new__")                                         \
    X(state, "_state")                                               \
    X(fields_cache, "fields_cache")                                  \
    X(prefetched_objects_cache, "_prefetched_objects_cache")         \
    X(result_cache, "_result_cache")                                 \
    X(prefetch_related_lookups, "_prefetch_related_lookups")         \
    X(prefetch_done, "_prefetch_done")                               \
    X(fields, "fields")                                              \
    X(values, "values")                                              \
    X(child, "child")                                                \
    X(parent, "parent")                                              \
    X(field_name, "field_name")                                      \
    X(creation_counter, "_creation_counter")

enum class Name : int {
#define VC_NAME_ENUM(id, text) id,
    VC_NAMES(VC_NAME_ENUM)
#undef VC_NAME_ENUM
        count_
};

namespace detail {
extern PyObject* NAME_TABLE[static_cast<int>(Name::count_)];
}

// Creates every interned name; called by the module's execution step before
// anything else runs. Idempotent. False with the error set.
[[nodiscard]] bool init_names();

// The interned str for `n` (borrowed; never null once the module is loaded).
inline PyObject* name(Name n) noexcept { return detail::NAME_TABLE[static_cast<int>(n)]; }

// ---------------------------------------------------------------------------
// Set-once cells.
//
// A cell goes from empty to set exactly once. Filling it never waits: each
// thread that finds it empty computes a value (running Python code, with only
// the interpreter lock held), then offers it with one atomic compare-and-swap.
// The first offer is stored; a later one is dropped and the stored value is
// returned instead. No native lock is ever held while Python code runs, so a
// loading thread can never block another one that holds the interpreter lock.
template <class T, void (*Drop)(T*)>
class OnceCell {
public:
    T* get() const noexcept { return value_.load(std::memory_order_acquire); }
    // Offers `fresh` (ownership passes to the cell). Returns the stored value
    // and whether `fresh` was the one stored.
    std::pair<T*, bool> offer(T* fresh) noexcept {
        T* expected = nullptr;
        if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            return {fresh, true};
        }
        Drop(fresh);
        return {expected, false};
    }

private:
    std::atomic<T*> value_{nullptr};
};

inline void drop_object(PyObject* p) { Py_DECREF(p); }
using ObjectCell = OnceCell<PyObject, drop_object>;

// Cached process-wide objects. Each returns a borrowed pointer, loading it on
// first use; a failed load returns nullptr with the error set and leaves the
// cell empty, so the next use tries again.
PyObject* uuid_type();         // uuid.UUID
PyObject* decimal_type();      // decimal.Decimal
PyObject* mapping_type();      // collections.abc.Mapping
PyObject* timezone_type();     // datetime.timezone
PyObject* safe_uuid_unknown(); // uuid.SafeUUID.unknown

// The datetime C interface, imported on first use. Borrowed; nullptr with the
// error set when it cannot be imported.
const PyDateTime_CAPI* datetime_api();

// Classes known not to be mappings: at most `capacity` entries, the oldest
// evicted first. Touched only under its own lock, which is never held while
// Python code runs (the caller does the isinstance test between `contains`
// and `record`).
class NonMappingTypes {
public:
    static constexpr std::size_t capacity = 32;
    bool contains(PyTypeObject* type);
    void record(PyTypeObject* type);
    std::size_t size();

private:
    std::mutex lock_;
    std::vector<PyObject*> types_;  // strong references, oldest first
};
extern NonMappingTypes NON_MAPPING_TYPES;

// ---------------------------------------------------------------------------
// Specification helpers. `spec` is a dict or dict subclass (the caller has
// checked); lookups read the dictionary storage directly.

// The value of `key`, or a null Ref (with `found` false) when missing or None.
[[nodiscard]] bool opt_item(PyObject* spec, const char* key, Ref& out);
// The value of `key` (None included); KeyError "schema is missing '{key}'".
[[nodiscard]] Ref req_item(PyObject* spec, const char* key);
// The truth value of `key`; `fallback` when missing or None.
[[nodiscard]] bool opt_bool(PyObject* spec, const char* key, bool fallback, bool& out);
// A non-negative 64-bit count, or nullopt when missing or None.
[[nodiscard]] bool opt_usize(PyObject* spec, const char* key, std::optional<std::uint64_t>& out);
// A list of str turned into interned strs, in order.
[[nodiscard]] bool str_list(PyObject* value, std::vector<Ref>& out);
// The value of `key` as text (type-cast error naming str otherwise).
[[nodiscard]] bool req_text(PyObject* spec, const char* key, Ref& holder, std::string_view& text);
// The value of `key`, required to be a str, copied and interned.
[[nodiscard]] Ref req_interned(PyObject* spec, const char* key);

// ---------------------------------------------------------------------------
// Argument binding for the module's functions and methods.

// A METH_FASTCALL function as the PyCFunction a method table holds.
#define VC_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

struct Param {
    const char* name;
    bool keyword_only;
    bool required;
};

struct Signature {
    const char* function;  // "configure", "CompiledSerializer.to_representation" ...
    const Param* params;
    std::size_t count;
};

// Binds vectorcall arguments to `out` (borrowed pointers; nullptr for an
// optional parameter not given). False with the binding TypeError set.
[[nodiscard]] bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** out);
// The same for a tuple and an optional dict of keywords (tp_new).
[[nodiscard]] bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// ---------------------------------------------------------------------------
// Class snapshots

// `_class_snapshot(types, containers)`: for the classes of the tuple
// `types`, a tuple of every key and value of each class's dict (empty for
// static types, whose dicts cannot change), and the dicts' versions where the
// interpreter keeps them; with them, `containers` (a tuple of (container,
// copy) pairs) and the versions of the dicts among them:
// `(entries, versions, containers, container_versions)`.
PyObject* class_snapshot(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// `_class_unchanged(types, snapshot)`: whether the dicts of `types` still
// hold exactly the keys and values (by identity) of `snapshot`, DRF's field
// creation counter aside, and every container still equals its copy. Updates
// the versions kept in the snapshot.
PyObject* class_unchanged(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// ---------------------------------------------------------------------------
// Objects remade from a recipe

// `_remake(recipe)`: a new object graph made from `recipe`, a tree of tuples
// whose first item says what to make (see `vellorin_core/_field_copies.py`,
// which writes them): a shared object, a new dict, list or tuple of made
// items, a copy of a dict or list, a new plain object (made without running
// its class's `__new__` or `__init__`) with its attributes set in order, the
// next value of a class's creation counter, or an object already made in
// this call (kept in numbered slots, so that aliasing and cycles are made
// again), or one of the call's other arguments (`_remake(recipe, *args)`).
// A malformed recipe raises TypeError or ValueError.
PyObject* remake(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// The binding's boolean conversion: a bool (or numpy's boolean scalar).
[[nodiscard]] bool arg_bool(PyObject* value, const char* arg, bool& out);

}  // namespace vc
