"""Which functions count as DRF's own serializer loops.

A serializer's loop runs natively only where its class resolves
`to_representation` or `to_internal_value` to one of DRF's own loops (the
field loop of `Serializer`, the list loop of `ListSerializer`). The functions
that `enable()` installs in their place give DRF's result and count as DRF's
too; the methods of `AcceleratedSerializerMixin` and
`AcceleratedListSerializer` defer to the next class in the MRO and are looked
through.

The hook module (`vellorin_core.serializers`) registers its functions here
when it is imported. Until then none of them can be in use, and DRF's own
functions are the only ones.
"""

from rest_framework.serializers import ListSerializer, Serializer

# DRF's own loops, read when the package first imports this module (before
# `enable()` can replace them).
ORIGINAL_TO_REPRESENTATION = Serializer.__dict__["to_representation"]
ORIGINAL_LIST_TO_REPRESENTATION = ListSerializer.__dict__["to_representation"]
ORIGINAL_TO_INTERNAL_VALUE = Serializer.__dict__["to_internal_value"]
ORIGINAL_LIST_TO_INTERNAL_VALUE = ListSerializer.__dict__["to_internal_value"]
ORIGINAL_RUN_VALIDATORS = Serializer.__dict__["run_validators"]

# One pair per loop: (functions that are DRF's own loop, functions that defer
# to the next class in the MRO). A pair is replaced whole, so that a reader
# never sees half of one.
SERIALIZER_OUTPUT = ((ORIGINAL_TO_REPRESENTATION,), ())
LIST_OUTPUT = ((ORIGINAL_LIST_TO_REPRESENTATION,), ())
SERIALIZER_INPUT = ((ORIGINAL_TO_INTERNAL_VALUE,), ())
LIST_INPUT = ((ORIGINAL_LIST_TO_INTERNAL_VALUE,), ())
# The same for `Serializer.run_validators`, which the hooks replace too.
RUN_VALIDATORS = ((ORIGINAL_RUN_VALIDATORS,), ())


def register(serializer_output, list_output, serializer_input, list_input, run_validators):
    """Sets the (own, deferring) pair of each loop: `Serializer` and
    `ListSerializer`, `to_representation` and `to_internal_value`, and of
    `Serializer.run_validators`."""
    global SERIALIZER_OUTPUT, LIST_OUTPUT, SERIALIZER_INPUT, LIST_INPUT, RUN_VALIDATORS
    SERIALIZER_OUTPUT = serializer_output
    LIST_OUTPUT = list_output
    SERIALIZER_INPUT = serializer_input
    LIST_INPUT = list_input
    RUN_VALIDATORS = run_validators
