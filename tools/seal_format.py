"""The seal the test signer writes and the codesign stand-in verifies, in one
place: a lone file carries its seal as a trailer (the seal's JSON text, its
length as 8 big-endian bytes, then MAGIC); a bundle carries it in
Contents/_CodeSignature/CodeResources over the SHA-256 of every file below
it."""
import hashlib
import json
import os
import struct

MAGIC = b"KSEAL001"
SEAL_IN_BUNDLE = "Contents/_CodeSignature/CodeResources"
# The first bytes of a program the system would run: ELF, thin Mach-O, universal.
NATIVE_MAGICS = (b"\x7fELF", b"\xcf\xfa\xed\xfe", b"\xce\xfa\xed\xfe", b"\xca\xfe\xba\xbe")


def sha256_file(path, limit=None):
    """SHA-256 of the file's first `limit` bytes (all of them without a limit)."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        remaining = limit
        while True:
            chunk = f.read(1 << 20 if remaining is None else min(1 << 20, remaining))
            if not chunk:
                break
            digest.update(chunk)
            if remaining is not None:
                remaining -= len(chunk)
    return digest.hexdigest()


def read_trailer(path):
    """(seal text, length of the sealed content) of a lone file, or None."""
    size = os.path.getsize(path)
    if size < 16:
        return None
    with open(path, "rb") as f:
        f.seek(size - 16)
        tail = f.read(16)
        if tail[8:] != MAGIC:
            return None
        (length,) = struct.unpack(">Q", tail[:8])
        if length > size - 16:
            return None
        f.seek(size - 16 - length)
        return f.read(length), size - 16 - length


def content_length(path):
    """Length of the file without its seal trailer (the whole file when unsealed)."""
    found = read_trailer(path)
    return os.path.getsize(path) if found is None else found[1]


def trailer(text):
    """The bytes appended to a lone file to seal it with `text`."""
    return text + struct.pack(">Q", len(text)) + MAGIC


def bundle_files(bundle):
    """Relative path -> SHA-256 (or "symlink:<target>") of everything the seal covers."""
    files = {}
    for directory, dirs, names in os.walk(bundle):
        dirs.sort()
        for name in sorted(names + [d for d in dirs if os.path.islink(os.path.join(directory, d))]):
            full = os.path.join(directory, name)
            rel = os.path.relpath(full, bundle)
            if rel == SEAL_IN_BUNDLE:
                continue
            if os.path.islink(full):
                files[rel] = "symlink:" + os.readlink(full)
            elif os.path.isfile(full):
                files[rel] = sha256_file(full)
    return files


def payload_of(seal):
    """The canonical bytes the seal's signature covers."""
    body = {k: seal[k] for k in ("identifier", "team", "adhoc", "chain", "files")}
    return json.dumps(body, sort_keys=True, separators=(",", ":")).encode()


def is_native(path):
    """Whether the file starts like a program the system would run."""
    try:
        with open(path, "rb") as f:
            return f.read(4) in NATIVE_MAGICS
    except OSError:
        return False
