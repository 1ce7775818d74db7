"""Pytest fixtures: the plain reference of the closing-string rules and the
native module side by side, and each of the module's two functions. The
helpers that the fuzzer and the benchmark share with the tests are in
fixtures.py."""

import os
import shlex
import subprocess
import sysconfig
import types
from pathlib import Path

import hypothesis
import kerbrin
import pytest
from fixtures import FUNCTIONS, reference_closing_string, reference_complete_json

# Hypothesis measures wall time per example by default; on a loaded CI machine
# that turns slowness into failures, and speed is not what these tests judge.
hypothesis.settings.register_profile("kerbrin", deadline=None, max_examples=300)
hypothesis.settings.register_profile("ci", deadline=None, max_examples=600, print_blob=True)
# Under the aarch64 emulator an example costs five to seven times as much,
# most of it in the pure-Python reference the examples are checked against,
# and the three property tests alone took over half of an emulated run. That
# run shows that the build for that machine behaves, which the same tests show
# in fewer examples; the NEON kernels have a differential test of their own
# against the plain ones (scripts/check-neon.sh).
hypothesis.settings.register_profile("emulated", deadline=None, max_examples=100, print_blob=True)
hypothesis.settings.load_profile(
    os.environ.get("KERBRIN_HYPOTHESIS_PROFILE")
    or ("ci" if os.environ.get("CI") == "true" else "kerbrin")
)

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


@pytest.fixture(scope="session")
def fault_injector(tmp_path_factory):
    """A directory holding `kerbrin_faults`, the interpreter allocation fault
    injector, built for this interpreter (see faults/kerbrin_faults.c)."""
    source = Path(__file__).parent / "faults" / "kerbrin_faults.c"
    directory = tmp_path_factory.mktemp("faults")
    target = directory / ("kerbrin_faults" + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    environment = dict(os.environ)
    environment.pop("LD_PRELOAD", None)  # a sanitizer runtime is for the tests, not the compiler
    subprocess.run(
        [
            *compiler,
            "-shared",
            "-fPIC",
            "-O1",
            "-I",
            sysconfig.get_paths()["include"],
            str(source),
            "-o",
            str(target),
        ],
        check=True,
        env=environment,
    )
    return directory


@pytest.fixture(scope="session")
def malloc_fault_injector(tmp_path_factory):
    """The path of the C library allocation fault injector, built to be
    loaded with LD_PRELOAD into a child interpreter (see
    faults/malloc_faults.c). A sanitizer owns malloc itself, so under one
    there is nothing to load this beside."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's runtime is the process's malloc")
    source = Path(__file__).parent / "faults" / "malloc_faults.c"
    target = tmp_path_factory.mktemp("malloc_faults") / "malloc_faults.so"
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    subprocess.run(
        [*compiler, "-shared", "-fPIC", "-O1", str(source), "-o", str(target)], check=True
    )
    return target
