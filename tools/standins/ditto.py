#!/usr/bin/env python3
"""Stand-in for ditto. Command lines the Service and its tests run:

  ditto -x -k ZIP DEST              extract, keeping all twelve permission bits
                                    and symbolic links
  ditto -c -k --keepParent SRC ZIP  create, storing links and modes
  ditto SRC DST                     copy, keeping modes and symbolic links

Extraction refuses, with exit 1 and before anything is written outside DEST,
an absolute entry, an entry with a ".." component, and an entry that would
be written through a symbolic link it created; an entry that clashes with one
already extracted (a file where a directory is, or the reverse) fails too.
"""
import os
import shutil
import stat
import sys
import zipfile


def fail(message):
    sys.stderr.write(f"ditto: {message}\n")
    return 1


def mode_of(info):
    return (info.external_attr >> 16) & 0xFFFF


def extract(archive, dest):
    os.makedirs(dest, exist_ok=True)
    dest = os.path.realpath(dest)
    try:
        zf = zipfile.ZipFile(archive)
    except (OSError, zipfile.BadZipFile) as error:
        return fail(f"{archive}: {error}")
    with zf:
        infos = zf.infolist()
        for info in infos:
            name = info.filename
            if name.startswith("/") or name.startswith("\\") or (len(name) > 1 and name[1] == ":"):
                return fail(f"refusing absolute entry {name}")
            if ".." in name.replace("\\", "/").split("/"):
                return fail(f"refusing entry with a parent component {name}")
        links = set()
        for info in infos:
            # "." components vanish as the file system walks the path, so
            # "./link/x" passes through the link "link" as "link/x" does.
            parts = [p for p in info.filename.split("/") if p and p != "."]
            if not parts:
                continue
            for i in range(1, len(parts)):
                if "/".join(parts[:i]) in links:
                    return fail(f"refusing entry through a link {info.filename}")
            target = os.path.join(dest, *parts)
            mode = mode_of(info)
            kind = stat.S_IFMT(mode)
            try:
                if info.is_dir() or kind == stat.S_IFDIR:
                    if os.path.lexists(target) and not os.path.isdir(target):
                        return fail(f"{info.filename}: File exists")
                    os.makedirs(target, exist_ok=True)
                    if mode & 0o7777:
                        os.chmod(target, mode & 0o7777)
                    continue
                parent = os.path.dirname(target)
                if os.path.lexists(parent) and not os.path.isdir(parent):
                    return fail(f"{info.filename}: Not a directory")
                os.makedirs(parent, exist_ok=True)
                if os.path.lexists(target):
                    if os.path.isdir(target) and not os.path.islink(target):
                        return fail(f"{info.filename}: Is a directory")
                    os.unlink(target)
                if kind == stat.S_IFLNK:
                    os.symlink(zf.read(info).decode("utf-8", "replace"), target)
                    links.add("/".join(parts))
                    continue
                with zf.open(info) as source, open(target, "xb") as out:
                    shutil.copyfileobj(source, out, 1 << 20)
                os.chmod(target, (mode & 0o7777) if mode & 0o7777 else 0o644)
            except (OSError, zipfile.BadZipFile, EOFError) as error:
                return fail(f"{info.filename}: {error}")
    return 0


def create(src, archive):
    src = src.rstrip("/")
    base = os.path.dirname(src)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        def add(path):
            rel = os.path.relpath(path, base)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                info = zipfile.ZipInfo(rel)
                info.create_system = 3
                info.external_attr = (st.st_mode & 0xFFFF) << 16
                zf.writestr(info, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                info = zipfile.ZipInfo(rel + "/")
                info.create_system = 3
                info.external_attr = ((st.st_mode & 0xFFFF) << 16) | 0x10
                zf.writestr(info, b"")
                for name in sorted(os.listdir(path)):
                    add(os.path.join(path, name))
            else:
                zf.write(path, rel)
        add(src)
    return 0


def copy(src, dst):
    if os.path.isdir(src) and not os.path.islink(src):
        shutil.copytree(src, dst, symlinks=True, dirs_exist_ok=True)
    else:
        shutil.copy2(src, dst, follow_symlinks=False)
    return 0


def main(argv):
    if len(argv) == 4 and argv[:2] == ["-x", "-k"]:
        return extract(argv[2], argv[3])
    if len(argv) == 5 and argv[:3] == ["-c", "-k", "--keepParent"]:
        return create(argv[3], argv[4])
    if len(argv) == 2 and not argv[0].startswith("-"):
        return copy(argv[0], argv[1])
    return fail("usage: ditto -x -k ZIP DEST | ditto -c -k --keepParent SRC ZIP | ditto SRC DST")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
