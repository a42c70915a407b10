#include "repr.h"

#include "format.h"
#include "serializer.h"

namespace vc {

namespace {

// A required item that must be a dict (a subclass counts).
Ref req_dict(PyObject* spec, const char* key) {
    Ref value = req_item(spec, key);
    if (value && !PyDict_Check(value.get())) {
        type_cast_error(value.get(), "dict");
        return {};
    }
    return value;
}

}  // namespace

bool Repr::parse(PyObject* spec, Repr& out) {
    Ref type_holder;
    std::string_view type;
    if (!req_text(spec, "type", type_holder, type)) return false;
    std::optional<Kind> kind;
    for (std::size_t i = 0; i < std::size(KIND_NAMES); ++i) {
        if (type == KIND_NAMES[i]) kind = static_cast<Kind>(i);
    }
    // "nested_many" names a kind but is not a specification type.
    if (!kind || *kind == Kind::NestedMany) {
        PyErr_Format(PyExc_ValueError, "unknown repr type '%U'", type_holder.get());
        return false;
    }
    Repr r;
    switch (*kind) {
        case Kind::List:
        case Kind::Dict: {
            Items items;
            Ref child_spec = req_dict(spec, "child");
            if (!child_spec) return false;
            auto child = std::make_unique<Repr>();
            RecursionGuard depth(" while reading a representation specification");
            if (!depth.entered() || !parse(child_spec.get(), *child)) return false;
            items.child = std::move(child);
            items.child_field = req_item(spec, "child_field");
            if (!items.child_field) return false;
            if (*kind == Kind::List) {
                r.data = List{std::move(items)};
            } else {
                r.data = Dict{std::move(items)};
            }
            break;
        }
        case Kind::Choice: {
            Choice k;
            k.map = req_dict(spec, "map");
            if (!k.map) return false;
            r.data = std::move(k);
            break;
        }
        case Kind::Nested:
        case Kind::NestedMany: {
            Serializer k;
            k.serializer = req_item(spec, "serializer");
            if (!k.serializer) return false;
            if (!serializer::check(k.serializer.get())) {
                type_cast_error(k.serializer.get(), "CompiledSerializer");
                return false;
            }
            bool many = false;
            if (!opt_bool(spec, "many", false, many)) return false;
            if (many) {
                r.data = NestedMany{std::move(k)};
            } else {
                r.data = Nested{std::move(k)};
            }
            break;
        }
        case Kind::Method: {
            Method k;
            k.method = req_item(spec, "method");
            if (!k.method) return false;
            // Optional: the name a bound call reads on its own serializer.
            Ref method_name;
            if (!opt_item(spec, "method_name", method_name)) return false;
            if (method_name) {
                k.method_name = req_interned(spec, "method_name");
                if (!k.method_name) return false;
            }
            r.data = std::move(k);
            break;
        }
        case Kind::Decimal: {
            Decimal k;
            if (!opt_usize(spec, "decimal_places", k.decimal_places) ||
                !opt_usize(spec, "max_digits", k.max_digits) ||
                !opt_bool(spec, "coerce_to_string", true, k.coerce_to_string)) {
                return false;
            }
            r.data = std::move(k);
            break;
        }
        case Kind::Datetime: {
            Datetime k;
            if (!DateTimeTz::parse(spec, k.tz)) return false;
            r.data = std::move(k);
            break;
        }
        case Kind::ModelAttr: {
            ModelAttr k;
            k.attname = req_interned(spec, "attname");
            if (!k.attname) return false;
            r.data = std::move(k);
            break;
        }
        case Kind::PkMany: {
            // Optional: for items of exactly `model`, `pk` is the column
            // `attname`, which is then read directly.
            PkMany k;
            Ref attname;
            if (!opt_item(spec, "attname", attname)) return false;
            if (attname) {
                k.attname = req_interned(spec, "attname");
                if (!k.attname) return false;
                k.model = req_item(spec, "model");
                if (!k.model) return false;
                if (!PyType_Check(k.model.get())) {
                    type_cast_error(k.model.get(), "type");
                    return false;
                }
            }
            r.data = std::move(k);
            break;
        }
        case Kind::Passthrough: r.data = Passthrough{}; break;
        case Kind::Str: r.data = Str{}; break;
        case Kind::Int: r.data = Int{}; break;
        case Kind::Float: r.data = Float{}; break;
        case Kind::Bool: r.data = Bool{}; break;
        case Kind::Date: r.data = Date{}; break;
        case Kind::Time: r.data = Time{}; break;
        case Kind::Uuid: r.data = Uuid{}; break;
        case Kind::Pk: r.data = Pk{}; break;
        case Kind::Python: r.data = Python{}; break;
    }
    out = std::move(r);
    return true;
}

std::string Repr::kind_name() const {
    std::string text = KIND_NAMES[data.index()];
    if (const Items* items = std::get_if<List>(&data)) return text + "[" + items->child->kind_name() + "]";
    if (const Items* items = std::get_if<Dict>(&data)) return text + "[" + items->child->kind_name() + "]";
    return text;
}

int Repr::Items::traverse(visitproc visit, void* arg) const {
    Py_VISIT(child_field.get());
    return child ? child->traverse(visit, arg) : 0;
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

// The Python fallback: field.to_representation(value), with the value as
// received.
Ref fallback(const LiveField& field, const Ref& value) {
    PyObject* live = field.get();
    if (!live) return {};
    return contract::to_representation(live, value.get());
}

Ref text(const format::Text& t) { return format::ascii_str(t.view()); }

// str(value) when it is already the text DRF writes for this field (plain
// notation, exactly `decimal_places` fraction digits, within `max_digits`).
// A decline when the field must render the value.
Maybe decimal_text(const Repr::Decimal& r, PyObject* value) {
    Ref str = Ref::steal(PyObject_Str(value));
    if (!str) return Maybe::error();
    std::string_view t;
    if (!utf8(str.get(), t)) return Maybe::error();
    if (!t.empty() && t.front() == '-') t.remove_prefix(1);
    std::string_view int_part = t;
    std::string_view frac_part;
    if (std::size_t dot = t.find('.'); dot != std::string_view::npos) {
        int_part = t.substr(0, dot);
        frac_part = t.substr(dot + 1);
    }
    // Exponent forms ("1E+3") and the special values ("NaN", "Infinity")
    // contain letters and are left to the field.
    if (int_part.empty() || !format::all_digits(int_part) || !format::all_digits(frac_part)) {
        return Maybe::decline();
    }
    if (r.decimal_places) {
        if (frac_part.size() != *r.decimal_places) return Maybe::decline();
        // Without max_digits the field quantizes in the thread's current
        // context, whose precision a value with more significant digits than
        // the default exceeds: such values are left to the field, which
        // raises what decimal raises.
        std::size_t digits = format::decimal_digits(int_part, frac_part, frac_part.size());
        std::uint64_t limit = r.max_digits ? *r.max_digits : format::DECIMAL_DEFAULT_PRECISION;
        if (digits > limit) return Maybe::decline();
    }
    return Maybe::of(std::move(str));
}

Ref choice_repr(const Repr::Choice& r, const LiveField& field, Ref value) {
    Ref key;
    if (Py_IS_TYPE(value.get(), &PyUnicode_Type)) {
        // The empty string is returned as it is; any other str is its own key.
        if (PyUnicode_GET_LENGTH(value.get()) == 0) return value;
        key = value.clone();
    } else if (Py_IS_TYPE(value.get(), &PyLong_Type)) {
        key = Ref::steal(PyObject_Str(value.get()));
        if (!key) return {};
    } else {
        return fallback(field, value);
    }
    PyObject* hit = PyDict_GetItemWithError(r.map.get(), key.get());
    if (hit) return Ref::borrow(hit);
    if (PyErr_Occurred()) return {};
    return value;
}

Ref model_attr_repr(const Repr::ModelAttr& r, const LiveField& field, Ref value) {
    Ref attr = Ref::steal(PyObject_GetAttr(value.get(), r.attname.get()));
    if (!attr) return {};
    if (attr.get() == Py_None || PyLong_Check(attr.get()) || PyFloat_Check(attr.get())) return attr;
    attr.reset();
    return fallback(field, value);
}

Ref list_repr(const Repr::Items& r, const Context& ctx, const LiveField& field, Ref value) {
    LiveField child(field, r.child_field.get());
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return {};
    Ref it = Ref::steal(PyObject_GetIter(value.get()));
    if (!it) return {};
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref rendered = item.get() == Py_None
                           ? std::move(item)
                           : r.child->to_repr(ctx, child, std::move(item));
        if (!rendered || PyList_Append(out.get(), rendered.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return out;
}

// Unpacks one element of items() into its key and value. Tuples must have
// two items; any other element is unpacked as `key, val = element` would,
// with the interpreter's messages.
bool unpack_pair(PyObject* element, Ref& key, Ref& val) {
    if (PyTuple_Check(element)) {
        Py_ssize_t n = PyTuple_GET_SIZE(element);
        if (n != 2) {
            tuple_length_error(2, n);
            return false;
        }
        key = Ref::borrow(PyTuple_GET_ITEM(element, 0));
        val = Ref::borrow(PyTuple_GET_ITEM(element, 1));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(element));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(element)->tp_iter &&
            !PySequence_Check(element)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(element)->tp_name);
        }
        return false;
    }
    Ref parts[2];
    for (int i = 0; i < 2; ++i) {
        parts[i] = Ref::steal(PyIter_Next(it.get()));
        if (!parts[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            }
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
#if PY_VERSION_HEX >= 0x030E0000
        // From Python 3.14 the message names the length of an exact list or
        // dict (tuples do not reach this loop).
        if (PyList_CheckExact(element) || PyDict_CheckExact(element)) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)",
                         PyList_CheckExact(element) ? PyList_GET_SIZE(element)
                                                    : PyDict_GET_SIZE(element));
            return false;
        }
#endif
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    if (PyErr_Occurred()) return false;
    key = std::move(parts[0]);
    val = std::move(parts[1]);
    return true;
}

Ref dict_repr(const Repr::Items& r, const Context& ctx, const LiveField& field, Ref value) {
    LiveField child(field, r.child_field.get());
    Ref out = Ref::steal(PyDict_New());
    if (!out) return {};
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(value.get(), name(Name::items)));
    if (!items) return {};
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return {};
    while (Ref element = Ref::steal(PyIter_Next(it.get()))) {
        Ref key;
        Ref val;
        if (!unpack_pair(element.get(), key, val)) return {};
        element.reset();
        Ref text_key = Ref::steal(PyObject_Str(key.get()));
        if (!text_key) return {};
        key.reset();
        Ref rendered = val.get() == Py_None
                           ? std::move(val)
                           : r.child->to_repr(ctx, child, std::move(val));
        if (!rendered || PyDict_SetItem(out.get(), text_key.get(), rendered.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return out;
}

Ref nested_many_repr(const Repr::NestedMany& r, const Context& ctx, const LiveField& field,
                     Ref value) {
    int manager = contract::is_manager(ctx.config, value.get());
    if (manager < 0) return {};
    if (manager) {
        value = Ref::steal(PyObject_CallMethodNoArgs(value.get(), name(Name::all)));
        if (!value) return {};
    }
    Scope scope(r.serializer.get(), field, true);
    return serializer::repr_many(scope, ctx, value.get());
}

Ref pk_many_repr(const Repr::PkMany& r, Ref value) {
    PyObject* pk = name(Name::pk);
    auto* model = reinterpret_cast<PyTypeObject*>(r.model.get());
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return {};
    Ref it = Ref::steal(PyObject_GetIter(value.get()));
    if (!it) return {};
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        PyObject* attr = model && Py_IS_TYPE(item.get(), model) ? r.attname.get() : pk;
        Ref key = Ref::steal(PyObject_GetAttr(item.get(), attr));
        if (!key || PyList_Append(out.get(), key.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return out;
}

// DRF's SerializerMethodField: getattr(field.parent, method_name)(value). A
// bound call reads the method on its own serializer, which is the parent of
// a record's field; an item field's parent is the live field that holds it.
Ref method_repr(const Repr::Method& r, const LiveField& field, const Ref& value) {
    if (!field.bound() || !r.method_name) {
        if (field.bound()) {
            PyErr_SetString(PyExc_RuntimeError, "a bound call needs the method's name");
            return {};
        }
        return Ref::steal(PyObject_CallOneArg(r.method.get(), value.get()));
    }
    Ref parent;
    if (const Scope* scope = field.scope()) {
        PyObject* serializer = scope->serializer();
        if (!serializer) return {};
        parent = Ref::borrow(serializer);
    } else {
        PyObject* live = field.get();
        if (!live) return {};
        parent = Ref::steal(PyObject_GetAttr(live, name(Name::parent)));
        if (!parent) return {};
    }
    Ref method = Ref::steal(PyObject_GetAttr(parent.get(), r.method_name.get()));
    if (!method) return {};
    return Ref::steal(PyObject_CallOneArg(method.get(), value.get()));
}

}  // namespace

namespace repr {

namespace {

// The UTC offset, in microseconds, of an exact datetime.timezone: what its
// utcoffset() and its fromutc() use. The UTC zone is not asked.
bool fixed_offset(const PyDateTime_CAPI* api, PyObject* zone, std::int64_t& out) {
    if (zone == api->TimeZone_UTC) {
        out = 0;
        return true;
    }
    Ref offset = Ref::steal(PyObject_CallMethodOneArg(zone, name(Name::utcoffset), Py_None));
    if (!offset) return false;
    if (!PyObject_TypeCheck(offset.get(), api->DeltaType)) {
        type_cast_error(offset.get(), "timedelta");
        return false;
    }
    out = format::delta_us(offset.get());
    return true;
}

bool is_zoneinfo(PyObject* zone) noexcept {
    return format::is_zoneinfo_type(Py_TYPE(zone));
}

}  // namespace

Ref datetime_repr(const DateTimeTz& tz, const Context& ctx, const LiveField& field, Ref value) {
    const PyDateTime_CAPI* api = datetime_api();
    if (!api) return {};
    if (!Py_IS_TYPE(value.get(), api->DateTimeType)) return fallback(field, value);
    PyObject* fixed = timezone_type();
    if (!fixed) return {};
    auto* fixed_type = reinterpret_cast<PyTypeObject*>(fixed);
    PyObject* target = nullptr;
    if (tz.kind == DateTimeTz::Kind::Current) {
        if (!ctx.current_tz(target)) return {};
    } else {
        target = tz.resolve(nullptr);
    }
    // A datetime is immutable: its tzinfo stays the same object, held by it.
    PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(value.get());
    // The value's UTC offset. The standard library's zones answer it the
    // same way every time they are asked, so for them the one answer read
    // here serves the whole conversion.
    std::int64_t offset_us = 0;
    bool known_zone = false;
    if (tzinfo != Py_None) {
        if (Py_IS_TYPE(tzinfo, fixed_type)) {
            if (!fixed_offset(api, tzinfo, offset_us)) return {};
            known_zone = true;
        } else {
            Ref offset;
            if (!format::utcoffset(value.get(), offset)) return {};
            if (offset) {
                offset_us = format::delta_us(offset.get());
                known_zone = is_zoneinfo(tzinfo);
            } else {
                tzinfo = Py_None;  // a naive datetime
            }
        }
    }
    if (tzinfo == Py_None) {
        if (target) return fallback(field, value);
        return text(format::datetime_iso(value.get(), nullptr));
    }
    if (!target) return fallback(field, value);
    Ref converted;
    if (target == tzinfo) {
        // astimezone() to the value's own zone returns the value itself.
        if (known_zone) {
            return text(format::datetime_text(format::datetime_fields(value.get()), offset_us));
        }
        converted = value.clone();
    } else if (known_zone && (Py_IS_TYPE(target, fixed_type) || is_zoneinfo(target))) {
        // What astimezone() does: the value minus its offset, with the target
        // zone set, handed to the target's fromutc(). A fixed target's
        // fromutc() adds its offset, which is also the result's utcoffset():
        // done natively. A zoneinfo target's fromutc() is called directly.
        format::DateTimeFields utc = format::datetime_fields(value.get());
        // Beyond year 1 or 9999 the field raises its own error.
        if (!format::shift_datetime(utc, -offset_us)) return fallback(field, value);
        if (Py_IS_TYPE(target, fixed_type)) {
            std::int64_t shift = 0;
            if (!fixed_offset(api, target, shift)) return {};
            if (!format::shift_datetime(utc, shift)) return fallback(field, value);
            return text(format::datetime_text(utc, shift));
        }
        Ref at_utc = Ref::steal(api->DateTime_FromDateAndTime(utc.year, utc.month, utc.day, utc.hour,
                                                              utc.minute, utc.second,
                                                              utc.microsecond, target,
                                                              api->DateTimeType));
        if (!at_utc) return {};
        converted =
            Ref::steal(PyObject_CallMethodOneArg(target, name(Name::fromutc), at_utc.get()));
    } else {
        converted =
            Ref::steal(PyObject_CallMethodOneArg(value.get(), name(Name::astimezone), target));
    }
    if (!converted) {
        // A conversion beyond year 1 or 9999: the field turns the
        // OverflowError into its own validation error.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return {};
        PyErr_Clear();
        return fallback(field, value);
    }
    if (!Py_IS_TYPE(converted.get(), api->DateTimeType)) return fallback(field, value);
    Ref offset;
    if (!format::utcoffset(converted.get(), offset)) return {};
    if (!offset) return fallback(field, value);
    return text(format::datetime_iso(converted.get(), offset.get()));
}

}  // namespace repr

Ref Repr::to_repr(const Context& ctx, const LiveField& field, Ref value) const {
    if (renders_as_is(value.get())) return value;
    switch (kind()) {
        case Kind::Passthrough:
        case Kind::Pk:
            return value;
        // Values of any other type than the kind's own.
        case Kind::Str:
        case Kind::Int:
        case Kind::Float:
        case Kind::Bool:
            return fallback(field, value);
        case Kind::Decimal: {
            PyObject* decimal = decimal_type();
            if (!decimal) return {};
            if (!Py_IS_TYPE(value.get(), reinterpret_cast<PyTypeObject*>(decimal))) {
                return fallback(field, value);
            }
            const Decimal& k = as<Decimal>();
            Maybe str = decimal_text(k, value.get());
            if (str.declined()) return fallback(field, value);
            if (str.failed()) return {};
            return k.coerce_to_string ? str.take() : std::move(value);
        }
        case Kind::Date: {
            const PyDateTime_CAPI* api = datetime_api();
            if (!api) return {};
            if (!Py_IS_TYPE(value.get(), api->DateType)) return fallback(field, value);
            return text(format::date_iso(value.get()));
        }
        case Kind::Datetime:
            return repr::datetime_repr(as<Datetime>().tz, ctx, field, std::move(value));
        case Kind::Time: {
            const PyDateTime_CAPI* api = datetime_api();
            if (!api) return {};
            if (!Py_IS_TYPE(value.get(), api->TimeType)) return fallback(field, value);
            return Ref::steal(PyObject_CallMethodNoArgs(value.get(), name(Name::isoformat)));
        }
        case Kind::Uuid: {
            PyObject* uuid = uuid_type();
            if (!uuid) return {};
            if (!Py_IS_TYPE(value.get(), reinterpret_cast<PyTypeObject*>(uuid))) {
                return fallback(field, value);
            }
            Ref text = format::uuid_str(value.get());
            if (text) return text;
            // A UUID whose `int` is not an integer in 0..2**128-1 (set past
            // the constructor's checks) has no canonical text: str() of it,
            // which the field calls, makes of it what it does.
            PyErr_Clear();
            return fallback(field, value);
        }
        case Kind::Choice:
            return choice_repr(as<Choice>(), field, std::move(value));
        case Kind::List: {
            NativeDepth native;
            if (!native.entered()) return fallback(field, value);
            RecursionGuard depth(" while rendering a list");
            if (!depth.entered()) return {};
            return list_repr(as<List>(), ctx, field, std::move(value));
        }
        case Kind::Dict: {
            NativeDepth native;
            if (!native.entered()) return fallback(field, value);
            RecursionGuard depth(" while rendering a dict");
            if (!depth.entered()) return {};
            return dict_repr(as<Dict>(), ctx, field, std::move(value));
        }
        case Kind::Nested: {
            NativeDepth native;
            if (!native.entered()) return fallback(field, value);
            RecursionGuard depth(" while rendering a nested serializer");
            if (!depth.entered()) return {};
            Scope scope(as<Nested>().serializer.get(), field, false);
            return serializer::repr_one(scope, ctx, value.get());
        }
        case Kind::NestedMany: {
            NativeDepth native;
            if (!native.entered()) return fallback(field, value);
            RecursionGuard depth(" while rendering a nested serializer");
            if (!depth.entered()) return {};
            return nested_many_repr(as<NestedMany>(), ctx, field, std::move(value));
        }
        case Kind::PkMany:
            return pk_many_repr(as<PkMany>(), std::move(value));
        case Kind::Method:
            return method_repr(as<Method>(), field, value);
        case Kind::ModelAttr:
            return model_attr_repr(as<ModelAttr>(), field, std::move(value));
        case Kind::Python:
            return fallback(field, value);
    }
    return fallback(field, value);
}

}  // namespace vc
