#!/usr/bin/env python3
"""Stand-in for codesign. Command lines the Service runs:

  codesign --verify --deep --strict PATH
  codesign --verify --strict -R REQUIREMENT PATH
  codesign -dv --verbose=4 PATH

A signature is the seal tools/test_signer.py writes: for a bundle
Contents/_CodeSignature/CodeResources, for a lone file a trailer. Verifying
checks the seal's signature by the leaf key, the chain up to the one trusted
root ($KESTRUNE_STANDIN_DIR/root.pem; an ad-hoc seal has no chain), and the
SHA-256 of every sealed file: a changed, added or removed file fails. With
--deep every native executable inside a bundle must carry a valid seal of its
own. -R evaluates the clauses the Service builds: identifier "X", anchor
apple generic, certificate 1[field.OID], certificate leaf[field.OID],
certificate leaf[subject.OU] = "T". -dv prints Identifier=, Signature=adhoc,
Authority= (leaf first) and TeamIdentifier= to standard error.

Failures print "PATH: <reason>" to standard error: exit 1 for an invalid or
missing signature, exit 3 when a requirement is not met.
"""
import base64
import json
import os
import re
import subprocess
import sys
import tempfile

# The seal format lives beside this script in the build tree, and one
# directory up in the source tree.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [_HERE, os.path.dirname(_HERE)]
from seal_format import SEAL_IN_BUNDLE, bundle_files, is_native, payload_of, read_trailer, sha256_file  # noqa: E402

STANDIN_DIR = os.environ.get("KESTRUNE_STANDIN_DIR") or os.path.join(os.environ.get("HOME", "/"),
                                                                       ".kestrune-standins")


class Refused(Exception):
    def __init__(self, reason, code=1):
        super().__init__(reason)
        self.code = code


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True)


def load_seal(path):
    try:
        if os.path.isdir(path):
            with open(os.path.join(path, SEAL_IN_BUNDLE), "rb") as f:
                text, content = f.read(), None
        else:
            found = read_trailer(path)
            if found is None:
                raise FileNotFoundError
            text, content = found
        return json.loads(text), content
    except (OSError, ValueError):
        raise Refused("code object is not signed at all")


def write_temp(directory, name, data):
    path = os.path.join(directory, name)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return path


# What the openssl command said about each chain, asked once per run: a
# bundle and the programs inside it are mostly sealed by one chain.
_TRUSTED = {}
_TEXTS = {}


def chain_trusted(seal, work):
    """True when the seal's chain leads to the one trusted root."""
    trusted = os.path.join(STANDIN_DIR, "root.pem")
    chain = seal.get("chain", [])
    if seal.get("adhoc") or len(chain) != 3 or not os.path.exists(trusted):
        return False
    key = tuple(chain)
    if key not in _TRUSTED:
        inter = write_temp(work, "inter.pem", chain[1])
        leaf = write_temp(work, "leaf.pem", chain[2])
        _TRUSTED[key] = openssl("verify", "-CAfile", trusted, "-untrusted", inter, leaf).returncode == 0
    return _TRUSTED[key]


def chain_texts(chain, work):
    """openssl's text of each certificate of a three-certificate chain, root first."""
    key = tuple(chain)
    if key not in _TEXTS:
        listed = openssl("storeutl", "-noout", "-text", write_temp(work, "chain.pem", "".join(chain))).stdout.decode()
        texts = re.split(r"^\d+: Certificate$", listed, flags=re.M)[1:]
        _TEXTS[key] = texts if len(texts) == 3 else None
    return _TEXTS[key]


def check_signature(seal, work):
    if seal.get("adhoc"):
        return
    try:
        leaf = write_temp(work, "leaf.pem", seal["chain"][2])
        data = write_temp(work, "payload", payload_of(seal))
        sig = write_temp(work, "sig", base64.b64decode(seal["signature"]))
    except (KeyError, IndexError, ValueError, TypeError):
        raise Refused("invalid signature (code or signature have been modified)")
    # The leaf's key checks the signature over the payload's SHA-256.
    if openssl("pkeyutl", "-verify", "-certin", "-inkey", leaf, "-rawin", "-digest", "sha256", "-in", data,
               "-sigfile", sig).returncode != 0:
        raise Refused("invalid signature (code or signature have been modified)")
    if not chain_trusted(seal, work):
        raise Refused("CSSMERR_TP_NOT_TRUSTED")


def check_contents(path, seal, content):
    if os.path.isdir(path):
        if bundle_files(path) != seal.get("files"):
            raise Refused("a sealed resource is missing or invalid")
    elif seal.get("files") != {"": sha256_file(path, content)}:
        raise Refused("invalid signature (code or signature have been modified)")


def verify(path, deep, work):
    seal, content = load_seal(path)
    check_signature(seal, work)
    check_contents(path, seal, content)
    if deep and os.path.isdir(path):
        for directory, _, names in os.walk(path):
            for name in sorted(names):
                full = os.path.join(directory, name)
                if os.path.isfile(full) and not os.path.islink(full) and is_native(full):
                    try:
                        verify(full, False, work)
                    except Refused as refused:
                        raise Refused(f"{refused}\nIn subcomponent: {full}")
    return seal


def subject_ou(text):
    """The organisational unit of a certificate's text."""
    subject = re.search(r"^\s*Subject: (.*)$", text, flags=re.M)
    for part in (subject.group(1).split(", ") if subject else []):
        if part.startswith("OU="):
            return part[3:]
    return None


def satisfies(requirement, seal, work):
    text = requirement[1:] if requirement.startswith("=") else requirement
    for clause in text.split(" and "):
        clause = clause.strip()
        m = re.fullmatch(r'identifier "([^"]*)"', clause)
        if m:
            if seal.get("identifier") != m.group(1):
                return False
            continue
        if clause == "anchor apple generic":
            if not chain_trusted(seal, work):
                return False
            continue
        m = re.fullmatch(r"certificate (1|leaf)\[field\.([0-9.]+)\]", clause)
        if m:
            texts = chain_texts(seal.get("chain", []), work) if len(seal.get("chain", [])) == 3 else None
            if texts is None or not re.search(r"^\s*" + re.escape(m.group(2)) + ":", texts[1 if m.group(1) == "1" else 2],
                                              flags=re.M):
                return False
            continue
        m = re.fullmatch(r'certificate leaf\[subject\.OU\] = "([^"]*)"', clause)
        if m:
            texts = chain_texts(seal.get("chain", []), work) if len(seal.get("chain", [])) == 3 else None
            if texts is None or subject_ou(texts[2]) != m.group(1):
                return False
            continue
        raise Refused("invalid requirement syntax", 1)
    return True


def display(path, work):
    seal, _ = load_seal(path)
    lines = [f"Executable={os.path.abspath(path)}", f"Identifier={seal.get('identifier')}",
             "Format=app bundle" if os.path.isdir(path) else "Format=generic"]
    if seal.get("adhoc"):
        lines.append("Signature=adhoc")
    else:
        for pem in reversed(seal.get("chain", [])):
            subject = openssl("x509", "-in", write_temp(work, "c.pem", pem), "-noout", "-subject", "-nameopt",
                              "multiline").stdout.decode()
            cn = re.search(r"commonName\s*=\s*(.*)", subject)
            lines.append("Authority=" + (cn.group(1).strip() if cn else "unknown"))
    lines.append("TeamIdentifier=" + (seal.get("team") or "not set"))
    sys.stderr.write("\n".join(lines) + "\n")


def main(argv):
    args = list(argv)
    verify_mode = "--verify" in args or "-v" in args
    show = "-dv" in args or "-d" in args
    deep = "--deep" in args
    requirement = None
    if "-R" in args:
        i = args.index("-R")
        requirement = args[i + 1]
        del args[i:i + 2]
    paths = [a for a in args if not a.startswith("-")]
    if len(paths) != 1 or not (verify_mode or show):
        sys.stderr.write("usage: codesign --verify [--deep] [--strict] [-R requirement] path | -dv --verbose=4 path\n")
        return 2
    path = paths[0]
    if not os.path.exists(path):
        sys.stderr.write(f"{path}: No such file or directory\n")
        return 1
    with tempfile.TemporaryDirectory() as work:
        try:
            if show:
                display(path, work)
                return 0
            seal = verify(path, deep, work)
            if requirement is not None and not satisfies(requirement, seal, work):
                raise Refused("test-requirement: code failed to satisfy specified code requirement(s)", 3)
        except Refused as refused:
            sys.stderr.write(f"{path}: {refused}\n")
            return refused.code
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
