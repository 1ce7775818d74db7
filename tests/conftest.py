"""Pytest fixtures: the plain reference of the closing-string rules and the
native module side by side, and each of the module's two functions. The
helpers that the fuzzer and the benchmark share with the tests are in
fixtures.py."""

import os
import types

import hypothesis
import pytest

import kerbrin
from fixtures import FUNCTIONS, reference_closing_string, reference_complete_json

# Hypothesis measures wall time per example by default; on a loaded CI machine
# that turns slowness into failures, and speed is not what these tests judge.
hypothesis.settings.register_profile("kerbrin", deadline=None, max_examples=300)
hypothesis.settings.register_profile("ci", deadline=None, max_examples=600, print_blob=True)
hypothesis.settings.load_profile("ci" if os.environ.get("CI") == "true" else "kerbrin")

reference = types.SimpleNamespace(
    __name__="reference",
    get_closing_string_for_partial_json=reference_closing_string,
    complete_json=reference_complete_json,
)


@pytest.fixture(params=[reference, kerbrin], ids=lambda implementation: implementation.__name__)
def implementation(request):
    """Either the plain reference or the native module, with the same two
    functions: a table test runs against both."""
    return request.param


@pytest.fixture(params=FUNCTIONS)
def kerbrin_function(request):
    """Each of the native module's two functions, for the behaviours they share."""
    return getattr(kerbrin, request.param)
