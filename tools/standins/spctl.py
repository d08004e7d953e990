#!/usr/bin/env python3
"""Stand-in for /usr/sbin/spctl. Command line the Service runs:

  spctl --assess --type execute PATH

Gatekeeper runs downloaded software only in its notarised Developer ID form,
and the notary takes a bundle only when everything in it that runs is signed
with a Developer ID certificate. With no notary here, the assessment asks
that of the seals themselves: the bundle's seal verifies deeply and strictly,
and the bundle and every native executable inside it are signed through a
chain to the trusted root whose intermediate carries the Developer ID
intermediate marker and whose leaf the Developer ID Application marker. The
signing identifier and team are not the assessment's business.

Accepted: exit 0. Refused: "PATH: rejected" and the reason on standard
error, exit 3. A path that is no bundle is refused the same way.
"""
import contextlib
import importlib.machinery
import importlib.util
import io
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.dirname(_HERE)]
from seal_format import is_native  # noqa: E402


def _load_codesign():
    """The codesign stand-in beside this one, loaded once: every check of a
    bundle with many native files then shares one interpreter and its cache
    of what openssl said about the chain."""
    loader = importlib.machinery.SourceFileLoader("codesign_standin", os.path.join(_HERE, "codesign"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


_CODESIGN = _load_codesign()

DEVELOPER_ID = ("=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] "
                "and certificate leaf[field.1.2.840.113635.100.6.1.13]")


def codesign(*args):
    """The codesign stand-in's verdict: None when it verifies, else its reason."""
    said = io.StringIO()
    with contextlib.redirect_stderr(said):
        code = _CODESIGN.main(list(args))
    return None if code == 0 else said.getvalue().strip()


def nested_executables(bundle):
    for directory, dirs, names in os.walk(bundle):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(directory, name)
            if os.path.isfile(full) and not os.path.islink(full) and is_native(full):
                yield full


def assess(bundle):
    """None when Gatekeeper would run the bundle, else why not."""
    if not os.path.isdir(bundle):
        return "(the code is valid but does not seem to be an app)"
    reason = codesign("--verify", "--deep", "--strict", "-R", DEVELOPER_ID, bundle)
    if reason is not None:
        return reason
    for executable in nested_executables(bundle):
        reason = codesign("--verify", "--strict", "-R", DEVELOPER_ID, executable)
        if reason is not None:
            return f"{reason}\nIn subcomponent: {executable}"
    return None


def main(argv):
    if len(argv) != 4 or argv[:3] != ["--assess", "--type", "execute"]:
        sys.stderr.write("usage: spctl --assess --type execute PATH\n")
        return 2
    reason = assess(argv[3])
    if reason is None:
        return 0
    sys.stderr.write(f"{argv[3]}: rejected\n{reason}\n")
    return 3


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
