#include "tools.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace vc {

// ---------------------------------------------------------------------------
// Native depth

thread_local int NativeDepth::depth_ = 0;

namespace {

// The lowest and highest address of this thread's stack, read once per
// thread; {0, 0} when the system does not tell.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

StackBounds read_stack_bounds() noexcept {
    StackBounds bounds;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        bounds.low = reinterpret_cast<std::uintptr_t>(addr);
        bounds.high = bounds.low + size;
    }
    pthread_attr_destroy(&attr);
    return bounds;
}

const StackBounds& stack_bounds() noexcept {
    thread_local StackBounds bounds = read_stack_bounds();
    return bounds;
}

}  // namespace

bool NativeDepth::stack_low(std::size_t margin) noexcept {
    const StackBounds& bounds = stack_bounds();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // A frame outside the known stack (a coroutine library's own stack) is
    // left to the level count.
    if (here < bounds.low || here >= bounds.high) return false;
    return here - bounds.low < margin;
}

std::uintptr_t NativeDepth::stack_floor(std::size_t margin) noexcept {
    const StackBounds& bounds = stack_bounds();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here < bounds.low || here >= bounds.high) return 0;
    return bounds.low + margin;
}

namespace {

ObjectCell DEPTH_FALLBACK;

}  // namespace

PyObject* depth_fallback_class() {
    if (PyObject* cls = DEPTH_FALLBACK.get()) return cls;
    PyObject* fresh = PyErr_NewExceptionWithDoc(
        "_vellorin_core.DepthFallback",
        "Raised by a CompiledSerializer call made where native code is already as deep as it may\n"
        "go on this thread; the caller runs DRF's own code instead.",
        nullptr, nullptr);
    if (!fresh) return nullptr;
    return DEPTH_FALLBACK.offer(fresh).first;
}

PyObject* depth_fallback() {
    PyObject* cls = depth_fallback_class();
    if (cls) PyErr_SetString(cls, "native depth limit reached");
    return nullptr;
}

// ---------------------------------------------------------------------------
// Errors

void type_cast_error(PyObject* obj, const char* expected, const char* arg) {
    if (obj == Py_None) {
        if (arg) {
            PyErr_Format(PyExc_TypeError, "argument '%s': 'None' is not an instance of '%s'", arg,
                         expected);
        } else {
            PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        }
        return;
    }
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!qualname) return;
    if (arg) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object is not an instance of '%s'", arg,
                     qualname.get(), expected);
    } else {
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(),
                     expected);
    }
}

void tuple_length_error(Py_ssize_t want, Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", want,
                 got);
}

// ---------------------------------------------------------------------------
// Text

bool utf8(PyObject* str, std::string_view& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (!data) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

namespace {

bool is_py_space(std::uint32_t c) noexcept {
    if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the character starting at text[i] (valid UTF-8); sets its length.
std::uint32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) noexcept {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + n > text.size()) {
        len = 1;
        return 0xFFFD;
    }
    std::uint32_t c = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    len = n;
    return c;
}

}  // namespace

std::string_view py_strip(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!is_py_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        if (!is_py_space(decode_at(text, start, len))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

Ref intern_copy(PyObject* str) {
    std::string_view text;
    if (!utf8(str, text)) return {};
    PyObject* fresh =
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!fresh) return {};
    PyUnicode_InternInPlace(&fresh);
    return Ref::steal(fresh);
}

// ---------------------------------------------------------------------------
// Interned names

namespace {

constexpr const char* NAME_TEXTS[] = {
#define VC_NAME_TEXT(id, text) text,
    VC_NAMES(VC_NAME_TEXT)
#undef VC_NAME_TEXT
};

}  // namespace

namespace detail {
PyObject* NAME_TABLE[static_cast<int>(Name::count_)] = {};
}

bool init_names() {
    // Runs under the interpreter lock, before any other code of the module;
    // a table left partly filled by a failure is completed on the next try.
    for (int i = 0; i < static_cast<int>(Name::count_); ++i) {
        if (detail::NAME_TABLE[i]) continue;
        PyObject* fresh = PyUnicode_InternFromString(NAME_TEXTS[i]);
        if (!fresh) return false;
        detail::NAME_TABLE[i] = fresh;  // kept for the life of the process
    }
    return true;
}

// ---------------------------------------------------------------------------
// Cached objects

namespace {

// Imports `module`, reads `attr` (and `attr2` from that, when given) and, for
// class caches, checks that the result is a class.
Ref load(const char* module, const char* attr, const char* attr2, bool must_be_class) {
    Ref mod = Ref::steal(PyImport_ImportModule(module));
    if (!mod) return {};
    Ref value = Ref::steal(PyObject_GetAttrString(mod.get(), attr));
    if (value && attr2) value = Ref::steal(PyObject_GetAttrString(value.get(), attr2));
    if (!value) return {};
    if (must_be_class && !PyType_Check(value.get())) {
        type_cast_error(value.get(), "type");
        return {};
    }
    return value;
}

PyObject* cached(ObjectCell& cell, const char* module, const char* attr, const char* attr2,
                 bool must_be_class) {
    if (PyObject* hit = cell.get()) return hit;
    Ref fresh = load(module, attr, attr2, must_be_class);
    if (!fresh) return nullptr;
    return cell.offer(fresh.release()).first;
}

ObjectCell UUID;
ObjectCell DECIMAL;
ObjectCell MAPPING;
ObjectCell TIMEZONE;
ObjectCell SAFE_UUID_UNKNOWN;

std::atomic<const PyDateTime_CAPI*> DATETIME_API{nullptr};

}  // namespace

PyObject* uuid_type() { return cached(UUID, "uuid", "UUID", nullptr, true); }
PyObject* decimal_type() { return cached(DECIMAL, "decimal", "Decimal", nullptr, true); }
PyObject* mapping_type() { return cached(MAPPING, "collections.abc", "Mapping", nullptr, true); }
PyObject* timezone_type() { return cached(TIMEZONE, "datetime", "timezone", nullptr, true); }
PyObject* safe_uuid_unknown() {
    return cached(SAFE_UUID_UNKNOWN, "uuid", "SafeUUID", "unknown", false);
}

const PyDateTime_CAPI* datetime_api() {
    const PyDateTime_CAPI* api = DATETIME_API.load(std::memory_order_acquire);
    if (api) return api;
    api = static_cast<const PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (!api) return nullptr;
    DATETIME_API.store(api, std::memory_order_release);
    return api;
}

NonMappingTypes NON_MAPPING_TYPES;

bool NonMappingTypes::contains(PyTypeObject* type) {
    std::lock_guard<std::mutex> hold(lock_);
    for (PyObject* known : types_) {
        if (known == reinterpret_cast<PyObject*>(type)) return true;
    }
    return false;
}

void NonMappingTypes::record(PyTypeObject* type) {
    PyObject* evicted = nullptr;
    Py_INCREF(type);
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (types_.size() >= capacity) {
            evicted = types_.front();
            types_.erase(types_.begin());
        }
        types_.push_back(reinterpret_cast<PyObject*>(type));
    }
    // Released outside the lock: a type's deallocation may run Python code.
    Py_XDECREF(evicted);
}

std::size_t NonMappingTypes::size() {
    std::lock_guard<std::mutex> hold(lock_);
    return types_.size();
}

// ---------------------------------------------------------------------------
// Specification helpers

namespace {

// Plain dictionary lookup of `key`. Borrowed result; nullptr when missing or
// on error (the error is set then).
PyObject* lookup(PyObject* spec, const char* key) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    if (!k) return nullptr;
    return PyDict_GetItemWithError(spec, k.get());
}

}  // namespace

bool opt_item(PyObject* spec, const char* key, Ref& out) {
    out.reset();
    PyObject* value = lookup(spec, key);
    if (!value) return !PyErr_Occurred();
    if (value != Py_None) out = Ref::borrow(value);
    return true;
}

Ref req_item(PyObject* spec, const char* key) {
    PyObject* value = lookup(spec, key);
    if (value) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
    Ref message = Ref::steal(PyUnicode_FromFormat("schema is missing '%s'", key));
    if (message) PyErr_SetObject(PyExc_KeyError, message.get());
    return {};
}

bool opt_bool(PyObject* spec, const char* key, bool fallback, bool& out) {
    Ref value;
    if (!opt_item(spec, key, value)) return false;
    if (!value) {
        out = fallback;
        return true;
    }
    int truth = PyObject_IsTrue(value.get());
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

bool opt_usize(PyObject* spec, const char* key, std::optional<std::uint64_t>& out) {
    out.reset();
    Ref value;
    if (!opt_item(spec, key, value)) return false;
    if (!value) return true;
    if (!PyLong_Check(value.get())) {
        value = Ref::steal(PyNumber_Index(value.get()));
        if (!value) return false;
    }
    unsigned long long n = PyLong_AsUnsignedLongLong(value.get());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = static_cast<std::uint64_t>(n);
    return true;
}

bool str_list(PyObject* value, std::vector<Ref>& out) {
    out.clear();
    if (!PyList_Check(value)) {
        type_cast_error(value, "list");
        return false;
    }
    // The list is re-measured at every step: Python code run by an earlier
    // step cannot make the walk read past its end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(value, i));
        if (!PyUnicode_Check(item.get())) {
            type_cast_error(item.get(), "str");
            out.clear();
            return false;
        }
        Ref interned = intern_copy(item.get());
        if (!interned) {
            out.clear();
            return false;
        }
        out.push_back(std::move(interned));
    }
    return true;
}

bool req_text(PyObject* spec, const char* key, Ref& holder, std::string_view& text) {
    holder = req_item(spec, key);
    if (!holder) return false;
    if (!PyUnicode_Check(holder.get())) {
        type_cast_error(holder.get(), "str");
        return false;
    }
    return utf8(holder.get(), text);
}

Ref req_interned(PyObject* spec, const char* key) {
    Ref value = req_item(spec, key);
    if (!value) return {};
    if (!PyUnicode_Check(value.get())) {
        type_cast_error(value.get(), "str");
        return {};
    }
    return intern_copy(value.get());
}

// ---------------------------------------------------------------------------
// Argument binding

namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
void join_names(std::string& out, const std::vector<const char*>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() > 2) out += ",";
            out += i + 1 == names.size() ? " and " : " ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
}

bool report_missing(const Signature& sig, PyObject** out) {
    for (int keyword_only = 0; keyword_only < 2; ++keyword_only) {
        std::vector<const char*> missing;
        for (std::size_t i = 0; i < sig.count; ++i) {
            const Param& p = sig.params[i];
            if (p.keyword_only == (keyword_only != 0) && p.required && !out[i]) {
                missing.push_back(p.name);
            }
        }
        if (missing.empty()) continue;
        std::string names;
        join_names(names, missing);
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s %s: %s", sig.function,
                     missing.size(), keyword_only ? "keyword" : "positional",
                     missing.size() == 1 ? "argument" : "arguments", names.c_str());
        return false;
    }
    return true;
}

// Binds positional arguments, then the keywords given by `keyword(i, name,
// value)` for i in [0, nkw).
template <class Keyword>
bool bind_with(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, Py_ssize_t nkw,
               Keyword keyword, PyObject** out) {
    std::size_t positional = 0;
    std::size_t required_positional = 0;
    for (std::size_t i = 0; i < sig.count; ++i) {
        out[i] = nullptr;
        if (!sig.params[i].keyword_only) {
            ++positional;
            if (sig.params[i].required) ++required_positional;
        }
    }
    if (static_cast<std::size_t>(nargs) > positional) {
        const char* verb = nargs == 1 ? "was" : "were";
        if (required_positional == positional) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given",
                         sig.function, positional, nargs, verb);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %zu to %zu positional arguments but %zd %s given",
                         sig.function, required_positional, positional, nargs, verb);
        }
        return false;
    }
    // Positional parameters come first in every signature.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        keyword(k, key, value);
        std::size_t match = sig.count;
        for (std::size_t i = 0; i < sig.count; ++i) {
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) {
                match = i;
                break;
            }
        }
        if (match == sig.count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         sig.function, key);
            return false;
        }
        if (out[match]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                         sig.params[match].name);
            return false;
        }
        out[match] = value;
    }
    return report_missing(sig, out);
}

}  // namespace

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out) {
    nargs = PyVectorcall_NARGS(nargs);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return bind_with(
        sig, args, nargs, nkw,
        [&](Py_ssize_t k, PyObject*& key, PyObject*& value) {
            key = PyTuple_GET_ITEM(kwnames, k);
            value = args[nargs + k];
        },
        out);
}

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    Py_ssize_t pos = 0;
    return bind_with(
        sig, reinterpret_cast<PyTupleObject*>(args)->ob_item, PyTuple_GET_SIZE(args), nkw,
        [&](Py_ssize_t, PyObject*& key, PyObject*& value) { PyDict_Next(kwargs, &pos, &key, &value); },
        out);
}

bool arg_bool(PyObject* value, const char* arg, bool& out) {
    if (PyBool_Check(value)) {
        out = value == Py_True;
        return true;
    }
    // numpy's boolean scalar converts like a bool.
    const char* type_name = Py_TYPE(value)->tp_name;
    if (std::strcmp(type_name, "numpy.bool_") == 0 || std::strcmp(type_name, "numpy.bool") == 0) {
        int truth = PyObject_IsTrue(value);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    type_cast_error(value, "bool", arg);
    return false;
}

}  // namespace vc

namespace vc {

namespace {

// The dict of a class whose attributes can change (nullptr for a static
// type, whose dict cannot), as a new reference.
Ref class_dict(PyTypeObject* type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return {};
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyType_GetDict(type));
#else
    return Ref::borrow(type->tp_dict);
#endif
}

// DRF's Field counts every field it creates in a class attribute: a value
// that changes with every serializer made, and that no plan reads.
bool is_counter(PyObject* key) { return key == name(Name::creation_counter); }

// The version of a dict: a number the interpreter changes whenever the dict
// changes (never reused), or 0 where it keeps none (3.14 and later).
std::uint64_t dict_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#else
    (void)dict;
    return 0;
#endif
}

// A new tuple of every key and value of `dict`, in order.
Ref dict_entries(PyObject* dict) {
    Ref out = Ref::steal(PyTuple_New(2 * PyDict_GET_SIZE(dict)));
    if (!out) return {};
    Py_ssize_t pos = 0;
    Py_ssize_t at = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (at + 1 >= PyTuple_GET_SIZE(out.get())) break;
        PyTuple_SET_ITEM(out.get(), at++, Py_NewRef(key));
        PyTuple_SET_ITEM(out.get(), at++, Py_NewRef(value));
    }
    return out;
}

// Whether `dict` holds exactly the keys and values of `entries` (by
// identity), DRF's field counter aside. The tuple holds every key and value
// it names, so an address met again is the same object, never a new one at
// a freed address.
bool same_entries(PyObject* dict, PyObject* entries) noexcept {
    Py_ssize_t size = PyTuple_GET_SIZE(entries);
    if (2 * PyDict_GET_SIZE(dict) != size) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t at = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (at + 1 >= size || PyTuple_GET_ITEM(entries, at) != key ||
            (PyTuple_GET_ITEM(entries, at + 1) != value && !is_counter(key))) {
            return false;
        }
        at += 2;
    }
    return at == size;
}

bool check_types(PyObject* types) {
    if (!PyTuple_CheckExact(types)) {
        type_cast_error(types, "tuple", "types");
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(types); ++i) {
        PyObject* item = PyTuple_GET_ITEM(types, i);
        if (!PyType_Check(item)) {
            type_cast_error(item, "type");
            return false;
        }
    }
    return true;
}

}  // namespace

// The version of each container of `pairs` (a tuple of (container, copy)
// pairs) that is a dict, 0 for the others, as 8 bytes each.
Ref container_versions(PyObject* pairs) {
    Py_ssize_t n = PyTuple_GET_SIZE(pairs);
    Ref out = Ref::steal(PyByteArray_FromStringAndSize(nullptr, n * 8));
    if (!out) return {};
    char* stored = PyByteArray_AS_STRING(out.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyTuple_GET_ITEM(pairs, i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
            PyErr_SetString(PyExc_TypeError, "containers must be (container, copy) pairs");
            return {};
        }
        PyObject* container = PyTuple_GET_ITEM(pair, 0);
        std::uint64_t version = PyDict_CheckExact(container) ? dict_version(container) : 0;
        std::memcpy(stored + 8 * i, &version, 8);
    }
    return out;
}

PyObject* class_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&]() -> PyObject* {
        if (nargs != 2) {
            PyErr_Format(PyExc_TypeError, "_class_snapshot expected 2 arguments, got %zd", nargs);
            return nullptr;
        }
        PyObject* types = args[0];
        PyObject* pairs = args[1];
        if (!check_types(types)) return nullptr;
        if (!PyTuple_CheckExact(pairs)) {
            type_cast_error(pairs, "tuple", "containers");
            return nullptr;
        }
        Py_ssize_t n = PyTuple_GET_SIZE(types);
        Ref entries = Ref::steal(PyTuple_New(n));
        Ref versions = Ref::steal(PyByteArray_FromStringAndSize(nullptr, n * 8));
        if (!entries || !versions) return nullptr;
        char* stored = PyByteArray_AS_STRING(versions.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref dict = class_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(types, i)));
            Ref these = dict ? dict_entries(dict.get()) : Ref::steal(PyTuple_New(0));
            if (!these) return nullptr;
            std::uint64_t version = dict ? dict_version(dict.get()) : 0;
            std::memcpy(stored + 8 * i, &version, 8);
            PyTuple_SET_ITEM(entries.get(), i, these.release());
        }
        Ref pair_versions = container_versions(pairs);
        if (!pair_versions) return nullptr;
        return PyTuple_Pack(4, entries.get(), versions.get(), pairs, pair_versions.get());
    });
}

PyObject* class_unchanged(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&]() -> PyObject* {
        if (nargs != 2) {
            PyErr_Format(PyExc_TypeError, "_class_unchanged expected 2 arguments, got %zd", nargs);
            return nullptr;
        }
        PyObject* types = args[0];
        PyObject* snapshot = args[1];
        if (!check_types(types)) return nullptr;
        if (!PyTuple_CheckExact(snapshot) || PyTuple_GET_SIZE(snapshot) != 4 ||
            !PyTuple_CheckExact(PyTuple_GET_ITEM(snapshot, 0)) ||
            !PyByteArray_CheckExact(PyTuple_GET_ITEM(snapshot, 1)) ||
            !PyTuple_CheckExact(PyTuple_GET_ITEM(snapshot, 2)) ||
            !PyByteArray_CheckExact(PyTuple_GET_ITEM(snapshot, 3))) {
            PyErr_SetString(PyExc_TypeError, "_class_unchanged expects types and a class snapshot");
            return nullptr;
        }
        // Held: comparing containers may run Python code.
        Ref held = Ref::borrow(snapshot);
        PyObject* entries = PyTuple_GET_ITEM(snapshot, 0);
        PyObject* versions = PyTuple_GET_ITEM(snapshot, 1);
        PyObject* pairs = PyTuple_GET_ITEM(snapshot, 2);
        PyObject* pair_versions = PyTuple_GET_ITEM(snapshot, 3);
        Py_ssize_t n = PyTuple_GET_SIZE(types);
        Py_ssize_t n_pairs = PyTuple_GET_SIZE(pairs);
        if (PyTuple_GET_SIZE(entries) != n || PyByteArray_GET_SIZE(versions) != n * 8 ||
            PyByteArray_GET_SIZE(pair_versions) != n_pairs * 8) {
            Py_RETURN_FALSE;
        }
        char* stored = PyByteArray_AS_STRING(versions);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(types, i);
            Ref dict = class_dict(reinterpret_cast<PyTypeObject*>(item));
            if (!dict) {
                if (PyErr_Occurred()) return nullptr;
                continue;
            }
            // The dict's version, when it keeps one, spares the walk: an
            // unchanged version is an unchanged dict. A dict whose version
            // moved is compared entry by entry, and its version kept when
            // only DRF's counter moved (the Field class's dict, on every
            // serializer and field made).
            std::uint64_t version = dict_version(dict.get());
            std::uint64_t known;
            std::memcpy(&known, stored + 8 * i, 8);
            if (version != 0 && version == known) continue;
            PyObject* these = PyTuple_GET_ITEM(entries, i);
            if (!PyTuple_CheckExact(these) || !same_entries(dict.get(), these)) Py_RETURN_FALSE;
            std::memcpy(stored + 8 * i, &version, 8);
        }
        // The containers the classes hold (lists and dicts DRF reads from
        // them), each equal to the copy made with the snapshot; a dict whose
        // version has not moved is not compared again.
        char* stored_pairs = PyByteArray_AS_STRING(pair_versions);
        for (Py_ssize_t i = 0; i < n_pairs; ++i) {
            PyObject* pair = PyTuple_GET_ITEM(pairs, i);
            PyObject* container = PyTuple_GET_ITEM(pair, 0);
            bool is_dict = PyDict_CheckExact(container);
            std::uint64_t version = is_dict ? dict_version(container) : 0;
            std::uint64_t known;
            std::memcpy(&known, stored_pairs + 8 * i, 8);
            if (version != 0 && version == known) continue;
            int equal = PyObject_RichCompareBool(container, PyTuple_GET_ITEM(pair, 1), Py_EQ);
            if (equal < 0) return nullptr;
            if (!equal) Py_RETURN_FALSE;
            std::memcpy(stored_pairs + 8 * i, &version, 8);
        }
        Py_RETURN_TRUE;
    });
}

// ---------------------------------------------------------------------------
// Objects remade from a recipe

namespace {

// The kinds of recipe node; the numbers are those `_field_copies` writes.
enum class Node : long { Share, Dict, List, Tuple, Object, Counter, Slot, DictCopy, ListCopy, Arg };

constexpr int REMAKE_DEPTH_MAX = 64;

class Remaker {
public:
    Remaker(PyObject* const* args, Py_ssize_t n_args) : args_(args), n_args_(n_args) {}

    // A new reference to what `node` describes, or null with the error set.
    Ref make(PyObject* node, int depth) {
        if (depth > REMAKE_DEPTH_MAX) return fail(PyExc_ValueError, "recipe nested too deeply");
        if (!PyTuple_CheckExact(node) || PyTuple_GET_SIZE(node) < 2 ||
            !PyLong_CheckExact(PyTuple_GET_ITEM(node, 0))) {
            return fail(PyExc_TypeError, "recipe node must be a tuple (kind, ...)");
        }
        Py_ssize_t size = PyTuple_GET_SIZE(node);
        long kind = PyLong_AsLong(PyTuple_GET_ITEM(node, 0));
        PyObject* a = PyTuple_GET_ITEM(node, 1);
        switch (static_cast<Node>(kind)) {
        case Node::Share:
            return Ref::borrow(a);
        case Node::Counter: {
            // DRF's Field.__init__: the instance takes the class's counter,
            // and the class's counter moves on. The class attribute is set
            // once, when the call ends (`finish`): setting an attribute of a
            // class invalidates the interpreter's attribute cache of all its
            // subclasses, which every attribute set after it would then miss.
            if (!counter_owner_) {
                Ref value = Ref::steal(PyObject_GetAttr(a, name(Name::creation_counter)));
                if (!value) return {};
                if (!PyLong_CheckExact(value.get())) {
                    return fail(PyExc_TypeError, "counter must be an int");
                }
                counter_ = PyLong_AsLongLong(value.get());
                if (counter_ == -1 && PyErr_Occurred()) return {};
                counter_owner_ = Ref::borrow(a);
            } else if (a != counter_owner_.get()) {
                return fail(PyExc_ValueError, "recipe counts on two classes");
            }
            return Ref::steal(PyLong_FromLongLong(counter_++));
        }
        case Node::Arg: {
            Py_ssize_t index = slot_of(a);
            if (index < 0 || index >= n_args_) {
                return fail(PyExc_ValueError, "recipe refers to an argument not given");
            }
            return Ref::borrow(args_[index]);
        }
        case Node::Slot: {
            Py_ssize_t slot = slot_of(a);
            if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size() || !slots_[slot]) {
                return fail(PyExc_ValueError, "recipe refers to a slot not made yet");
            }
            return Ref::borrow(slots_[slot].get());
        }
        case Node::DictCopy:
        case Node::ListCopy: {
            bool dict = static_cast<Node>(kind) == Node::DictCopy;
            if (size != 3 || (dict ? !PyDict_CheckExact(a) : !PyList_CheckExact(a))) {
                return fail(PyExc_TypeError, "malformed copy node");
            }
            Ref made = Ref::steal(dict ? PyDict_Copy(a) : PyList_GetSlice(a, 0, PY_SSIZE_T_MAX));
            if (!made || !keep(PyTuple_GET_ITEM(node, 2), made)) return {};
            return made;
        }
        case Node::List:
        case Node::Tuple: {
            bool list = static_cast<Node>(kind) == Node::List;
            if (size != 3 || !PyTuple_CheckExact(a)) return fail(PyExc_TypeError, "malformed node");
            Py_ssize_t n = PyTuple_GET_SIZE(a);
            Ref made = Ref::steal(list ? PyList_New(n) : PyTuple_New(n));
            if (!made) return {};
            // A list is kept before its items are made (they may refer to
            // it); a tuple only once it is whole.
            if (list && !keep(PyTuple_GET_ITEM(node, 2), made)) return {};
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref item = make(PyTuple_GET_ITEM(a, i), depth + 1);
                if (!item) return {};
                if (list) {
                    PyList_SET_ITEM(made.get(), i, item.release());
                } else {
                    PyTuple_SET_ITEM(made.get(), i, item.release());
                }
            }
            if (!list && !keep(PyTuple_GET_ITEM(node, 2), made)) return {};
            return made;
        }
        case Node::Dict: {
            if (size != 4 || !PyTuple_CheckExact(a) || !PyTuple_CheckExact(PyTuple_GET_ITEM(node, 2)) ||
                PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(PyTuple_GET_ITEM(node, 2))) {
                return fail(PyExc_TypeError, "malformed dict node");
            }
            Ref made = Ref::steal(PyDict_New());
            if (!made || !keep(PyTuple_GET_ITEM(node, 3), made)) return {};
            if (!fill(made.get(), a, PyTuple_GET_ITEM(node, 2), depth, Into::Items)) return {};
            return made;
        }
        case Node::Object: {
            if (size != 5 || !PyType_Check(a) || !PyTuple_CheckExact(PyTuple_GET_ITEM(node, 2)) ||
                !PyTuple_CheckExact(PyTuple_GET_ITEM(node, 3)) ||
                PyTuple_GET_SIZE(PyTuple_GET_ITEM(node, 2)) !=
                    PyTuple_GET_SIZE(PyTuple_GET_ITEM(node, 3))) {
                return fail(PyExc_TypeError, "malformed object node");
            }
            auto* type = reinterpret_cast<PyTypeObject*>(a);
            // Made as `object.__new__(type)` makes it (which refuses a class
            // with a built-in base of another layout), without the class's
            // own `__new__`, its attributes set by object's own __setattr__.
            if (type->tp_setattro != PyObject_GenericSetAttr) {
                return fail(PyExc_TypeError, "recipe object type must set attributes plainly");
            }
            if (!object_new_) {
                object_new_ = Ref::steal(PyObject_GetAttr(
                    reinterpret_cast<PyObject*>(&PyBaseObject_Type), name(Name::dunder_new)));
                if (!object_new_) return {};
            }
            Ref made = Ref::steal(PyObject_CallOneArg(object_new_.get(), a));
            if (!made || !keep(PyTuple_GET_ITEM(node, 4), made)) return {};
            // An object with a dict gets its attributes written there, in
            // order: the recipe holds only names that no descriptor of the
            // class takes, and setting them one by one would look each up on
            // the class. An object without one (slots) gets them set.
            Ref dict = Ref::steal(PyObject_GenericGetDict(made.get(), nullptr));
            if (!dict) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
                PyErr_Clear();
            } else if (!PyDict_CheckExact(dict.get()) || PyDict_GET_SIZE(dict.get()) != 0) {
                return fail(PyExc_TypeError, "recipe object type must start with an empty dict");
            }
            PyObject* target = dict ? dict.get() : made.get();
            if (!fill(target, PyTuple_GET_ITEM(node, 2), PyTuple_GET_ITEM(node, 3), depth,
                      dict ? Into::ObjectDict : Into::Attributes)) {
                return {};
            }
            return made;
        }
        }
        return fail(PyExc_ValueError, "unknown recipe node kind");
    }

    // Sets the counted class's counter past the values taken. False with
    // the error set.
    bool finish() {
        if (!counter_owner_) return true;
        Ref next = Ref::steal(PyLong_FromLongLong(counter_));
        return next &&
               PyObject_SetAttr(counter_owner_.get(), name(Name::creation_counter), next.get()) == 0;
    }

private:
    PyObject* const* args_;  // the call's arguments after the recipe (borrowed)
    Py_ssize_t n_args_;
    std::vector<Ref> slots_;
    Ref object_new_;  // object.__new__, looked up on the first object made
    Ref counter_owner_;
    long long counter_ = 0;

    static Ref fail(PyObject* type, const char* message) {
        if (!PyErr_Occurred()) PyErr_SetString(type, message);
        return {};
    }

    static Py_ssize_t slot_of(PyObject* index) {
        if (!PyLong_CheckExact(index)) return -2;
        Py_ssize_t slot = PyLong_AsSsize_t(index);
        if (slot == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // too large: a bad slot, said by the caller
            return -2;
        }
        return slot;
    }

    // Keeps `made` in slot `index` (-1: none).
    bool keep(PyObject* index, const Ref& made) {
        Py_ssize_t slot = slot_of(index);
        if (slot == -1) return true;
        if (slot < 0 || slot > 1 << 20) {
            fail(PyExc_ValueError, "bad recipe slot");
            return false;
        }
        if (static_cast<std::size_t>(slot) >= slots_.size()) slots_.resize(slot + 1);
        if (slots_[slot]) {
            fail(PyExc_ValueError, "recipe slot made twice");
            return false;
        }
        slots_[slot] = Ref::borrow(made.get());
        return true;
    }

    // Where `fill` puts what it makes: items of a new dict, the dict of a
    // new object (attribute names), or a new object's attributes (set).
    enum class Into { Items, ObjectDict, Attributes };

    // Sets each key of `keys` to what the node at the same place in `nodes`
    // describes. Keys are exact str (attribute names) or, for dict items,
    // also exact ints: their hash and comparison run no Python code.
    bool fill(PyObject* target, PyObject* keys, PyObject* nodes, int depth, Into into) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) {
            PyObject* key = PyTuple_GET_ITEM(keys, i);
            if (!PyUnicode_CheckExact(key) && (into != Into::Items || !PyLong_CheckExact(key))) {
                fail(PyExc_TypeError, "recipe keys must be str (or int for dict items)");
                return false;
            }
            Ref value = make(PyTuple_GET_ITEM(nodes, i), depth + 1);
            if (!value) return false;
            if (into == Into::Attributes) {
                if (PyObject_GenericSetAttr(target, key, value.get()) < 0) return false;
            } else if (PyDict_SetItem(target, key, value.get()) < 0) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace

PyObject* remake(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&]() -> PyObject* {
        if (nargs < 1) {
            PyErr_SetString(PyExc_TypeError, "_remake expected at least 1 argument, got 0");
            return nullptr;
        }
        // Held: making the objects may run Python code (a counter's class
        // attribute, a key's hash) that could drop the caller's recipe. The
        // other arguments are held by the caller's frame.
        Ref recipe = Ref::borrow(args[0]);
        Remaker remaker(args + 1, nargs - 1);
        Ref made = remaker.make(recipe.get(), 0);
        // A failed call leaves DRF's counter as it was: nothing it made
        // is handed out.
        if (!made || !remaker.finish()) return nullptr;
        return made.release();
    });
}

}  // namespace vc
