#!/usr/bin/env python3
"""Test signer: builds a certificate chain with the openssl command and seals
an application bundle or a lone executable the way the codesign stand-in
(tools/standins/codesign.py) verifies.

  test_signer.py chain DIR [--team T] [--no-marker] [--name N] [--root ROOTDIR]
      Writes DIR/root.pem, DIR/intermediate.pem, DIR/leaf.pem and DIR/leaf.key;
      with --root the chain hangs from the root of the chain in ROOTDIR.
      The intermediate carries the Developer ID intermediate marker
      (1.2.840.113635.100.6.2.6) and the leaf the Developer ID Application
      marker (1.2.840.113635.100.6.1.13), unless --no-marker; the leaf's
      organisational unit is the team (default EXAMPLE000), also kept in
      DIR/team. Trusting the chain means copying root.pem into the stand-ins'
      directory.

  test_signer.py sign DIR IDENTIFIER PATH [IDENTIFIER PATH]...
  test_signer.py adhoc IDENTIFIER PATH [IDENTIFIER PATH]...
      Seals each PATH, in the order given, with the chain in DIR (or ad hoc,
      without any chain): nested code comes before the bundle that holds it.
      A directory is sealed as a bundle in Contents/_CodeSignature/CodeResources
      over the SHA-256 of every file below it; a file gets the seal appended
      as a trailer (an ELF program still runs). A file that already carries a
      seal is sealed afresh.

The seal is JSON: identifier, team, adhoc, chain (PEM texts, root first),
files (relative path -> SHA-256), and signature (base64 of the leaf key's
SHA-256 signature over the canonical JSON of the other members).
"""
import base64
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seal_format import SEAL_IN_BUNDLE, bundle_files, content_length, payload_of, sha256_file, trailer  # noqa: E402

INTERMEDIATE_MARKER = "1.2.840.113635.100.6.2.6"
APPLICATION_MARKER = "1.2.840.113635.100.6.1.13"


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def make_chain(directory, team, marker, name, root_dir):
    os.makedirs(directory, exist_ok=True)
    p = lambda n: os.path.join(directory, n)
    ext = p("ext.cnf")
    with open(ext, "w") as f:
        f.write("[ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n")
        if marker:
            f.write(f"{INTERMEDIATE_MARKER}=ASN1:NULL\n")
        f.write("[leaf]\nbasicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n")
        if marker:
            f.write(f"{APPLICATION_MARKER}=ASN1:NULL\n")
    for key in ("intermediate", "leaf") if root_dir else ("root", "intermediate", "leaf"):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", p(key + ".key"))
    if root_dir:
        for suffix in (".pem", ".key"):
            with open(os.path.join(root_dir, "root" + suffix)) as src, open(p("root" + suffix), "w") as dst:
                dst.write(src.read())
    else:
        openssl("req", "-x509", "-new", "-key", p("root.key"), "-out", p("root.pem"), "-days", "30",
                "-subj", f"/CN={name} Root CA/O={name}", "-addext", "basicConstraints=critical,CA:true",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for key, issuer, section, subject in (
            ("intermediate", "root", "ca", f"/CN=Developer ID Certification Authority/O={name}"),
            ("leaf", "intermediate", "leaf", f"/CN=Developer ID Application: {name} ({team})/OU={team}/O={name}")):
        openssl("req", "-new", "-key", p(key + ".key"), "-out", p(key + ".csr"), "-subj", subject)
        openssl("x509", "-req", "-in", p(key + ".csr"), "-CA", p(issuer + ".pem"), "-CAkey", p(issuer + ".key"),
                "-CAcreateserial", "-out", p(key + ".pem"), "-days", "30", "-extfile", ext, "-extensions", section)
    # Read back by every seal instead of asking openssl for the leaf's subject.
    with open(p("team"), "w") as f:
        f.write(team)


class Chain:
    """The chain of a directory, read once for all the seals of one run."""

    def __init__(self, directory):
        self.directory = directory
        self.pems = [open(os.path.join(directory, n + ".pem")).read() for n in ("root", "intermediate", "leaf")]
        self.team = self._team()

    def _team(self):
        try:
            with open(os.path.join(self.directory, "team")) as f:
                return f.read()
        except FileNotFoundError:
            pass
        # A chain made before its team was kept beside it.
        subject = openssl("x509", "-in", os.path.join(self.directory, "leaf.pem"), "-noout", "-subject",
                          "-nameopt", "RFC2253").decode()
        team = None
        for part in subject.split("=", 1)[1].strip().split(","):
            if part.startswith("OU="):
                team = part[3:]
        return team


def seal(path, identifier, chain):
    if os.path.isdir(path):
        files = bundle_files(path)
    else:
        files = {"": sha256_file(path, content_length(path))}
    record = {"identifier": identifier, "team": None, "adhoc": chain is None, "chain": [], "files": files}
    if chain is not None:
        record["chain"] = list(chain.pems)
        record["team"] = chain.team
        with tempfile.NamedTemporaryFile() as data:
            data.write(payload_of(record))
            data.flush()
            signature = openssl("dgst", "-sha256", "-sign", os.path.join(chain.directory, "leaf.key"), data.name)
        record["signature"] = base64.b64encode(signature).decode()
    text = json.dumps(record, sort_keys=True).encode()
    if os.path.isdir(path):
        os.makedirs(os.path.join(path, os.path.dirname(SEAL_IN_BUNDLE)), exist_ok=True)
        with open(os.path.join(path, SEAL_IN_BUNDLE), "wb") as f:
            f.write(text)
    else:
        keep = content_length(path)
        with open(path, "r+b") as f:
            f.truncate(keep)
            f.seek(keep)
            f.write(trailer(text))


def main(argv):
    if len(argv) >= 2 and argv[0] == "chain":
        team, marker, name, root_dir = "EXAMPLE000", True, "Kestrune Test Signing", None
        rest = argv[2:]
        while rest:
            if rest[0] == "--team":
                team, rest = rest[1], rest[2:]
            elif rest[0] == "--name":
                name, rest = rest[1], rest[2:]
            elif rest[0] == "--root":
                root_dir, rest = rest[1], rest[2:]
            elif rest[0] == "--no-marker":
                marker, rest = False, rest[1:]
            else:
                raise SystemExit(f"unknown option {rest[0]}")
        make_chain(argv[1], team, marker, name, root_dir)
    elif len(argv) >= 4 and len(argv) % 2 == 0 and argv[0] == "sign":
        chain = Chain(argv[1])
        for identifier, path in zip(argv[2::2], argv[3::2]):
            seal(path, identifier, chain)
    elif len(argv) >= 3 and len(argv) % 2 == 1 and argv[0] == "adhoc":
        for identifier, path in zip(argv[1::2], argv[2::2]):
            seal(path, identifier, None)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
