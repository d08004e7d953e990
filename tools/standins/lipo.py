#!/usr/bin/env python3
"""Stand-in for lipo. Command line the Service runs:

  lipo -archs FILE

prints the architectures of an ELF or Mach-O file (thin or universal), e.g.
"x86_64" or "x86_64 arm64"; anything else exits 1 with lipo's message.
"""
import struct
import sys

ELF_MACHINES = {62: "x86_64", 183: "arm64", 3: "i386", 40: "arm"}
MACHO_CPUS = {0x01000007: "x86_64", 0x0100000C: "arm64", 7: "i386", 12: "arm"}


def archs(data):
    if data[:4] == b"\x7fELF":
        order = "<" if data[5] == 1 else ">"
        (machine,) = struct.unpack(order + "H", data[18:20])
        return [ELF_MACHINES.get(machine, f"unknown{machine}")]
    if data[:4] in (b"\xcf\xfa\xed\xfe", b"\xce\xfa\xed\xfe"):
        (cpu,) = struct.unpack("<I", data[4:8])
        return [MACHO_CPUS.get(cpu, f"unknown{cpu}")]
    if data[:4] == b"\xca\xfe\xba\xbe":
        (count,) = struct.unpack(">I", data[4:8])
        found = []
        for i in range(count):
            (cpu,) = struct.unpack(">I", data[8 + 20 * i:12 + 20 * i])
            found.append(MACHO_CPUS.get(cpu, f"unknown{cpu}"))
        return found
    return None


def main(argv):
    if len(argv) != 2 or argv[0] != "-archs":
        sys.stderr.write("usage: lipo -archs FILE\n")
        return 1
    try:
        with open(argv[1], "rb") as f:
            data = f.read(4096)
    except OSError as error:
        sys.stderr.write(f"fatal error: lipo: can't open input file: {argv[1]} ({error.strerror})\n")
        return 1
    found = archs(data) if len(data) >= 20 else None
    if not found:
        sys.stderr.write(f"fatal error: lipo: can't figure out the architecture type of: {argv[1]}\n")
        return 1
    print(" ".join(found))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
