"""How a project uses the package, checked with `mypy --strict` by
tests/test_typing.py: every call below must type-check against the stubs of
the native module and the annotations of the Python modules."""

import datetime
from typing import Any

import vellorin_core
from vellorin_core import CompiledSerializer, JsonFallback, from_json, to_json
from vellorin_core.parsers import JSONParser
from vellorin_core.renderers import JSONRenderer


def encode(payload: dict[str, object]) -> bytes:
    try:
        return to_json(payload, ensure_ascii=False, compact=True, default=str)
    except JsonFallback:
        return b""


def decode(body: bytes | str) -> object:
    decoded: object = from_json(body, allow_nan=True)
    return decoded


def represent(compiled: CompiledSerializer, obj: object) -> dict[str, Any]:
    compiled.to_representation_many([obj], lambda: datetime.timezone.utc)
    return compiled.to_representation(obj, datetime.timezone.utc)


def validate(compiled: CompiledSerializer, data: dict[str, Any]) -> dict[str, Any]:
    validated, errors = compiled.to_internal_value(data)
    if errors is not None:
        raise ValueError(errors)
    return validated


def kinds(compiled: CompiledSerializer) -> list[str]:
    return [get for get, _ in compiled.describe()["read"].values()]


def switch() -> bool:
    vellorin_core.enable()
    vellorin_core.disable()
    return vellorin_core.is_enabled() and vellorin_core.is_configured()


def show(serializer: Any) -> str:
    compiled: CompiledSerializer = vellorin_core.compile_serializer(serializer)
    return vellorin_core.explain(serializer, side="both") + str(compiled.describe())


def render(data: object) -> bytes:
    return JSONRenderer().render(data, "application/json", {})


def parse(stream: Any) -> Any:
    return JSONParser().parse(stream, None, {"encoding": "utf-8"})


CompiledSerializer([], [])
versions: tuple[str, int, int, int] = (vellorin_core.__version__, vellorin_core.STATUS_OK,
                                       vellorin_core.STATUS_SKIP, vellorin_core.STATUS_ERROR)
