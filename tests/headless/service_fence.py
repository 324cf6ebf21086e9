#!/usr/bin/python3
"""Runs a program with the parts of the relay's systemd fence that bubblewrap
has no option for, the way systemd sets them: UMask=0077,
MemoryDenyWriteExecute (PR_SET_MDWE, kept across exec),
SystemCallFilter=@system-service minus @privileged and @resources with
SystemCallErrorNumber=EPERM, SystemCallArchitectures=native and
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX (a seccomp filter through
libseccomp, the library systemd uses).

usage: service_fence.py <program> [arguments...]
"""
import ctypes
import errno
import os
import subprocess
import sys

ALLOWED = "@system-service"
DENIED = ("@privileged", "@resources")
FAMILIES = (1, 2, 10)  # AF_UNIX, AF_INET, AF_INET6

PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1
SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_CMP_EQ = 4


def SCMP_ACT_ERRNO(e):
    return 0x00050000 | (e & 0xFFFF)


class ArgCmp(ctypes.Structure):
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int), ("datum_a", ctypes.c_uint64),
                ("datum_b", ctypes.c_uint64)]


def members(group, seen=None):
    """The system calls of a systemd group, nested groups expanded."""
    seen = set() if seen is None else seen
    if group in seen:
        return set()
    seen.add(group)
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", group], check=True,
                         capture_output=True, text=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        name = line.strip()
        if not name or name.startswith("#"):
            continue
        calls |= members(name, seen) if name.startswith("@") else {name}
    return calls


def fail(what):
    sys.exit("service_fence: " + what)


def main():
    if len(sys.argv) < 2:
        fail("usage: service_fence.py <program> [arguments...]")
    allowed = members(ALLOWED) - set().union(*(members(g) for g in DENIED))

    os.umask(0o077)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
        fail("cannot deny writable executable memory: " + os.strerror(ctypes.get_errno()))

    seccomp = ctypes.CDLL("libseccomp.so.2")
    seccomp.seccomp_init.restype = ctypes.c_void_p
    seccomp.seccomp_init.argtypes = [ctypes.c_uint32]
    seccomp.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    seccomp.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint,
                                               ctypes.POINTER(ArgCmp)]
    seccomp.seccomp_load.argtypes = [ctypes.c_void_p]
    ctx = seccomp.seccomp_init(SCMP_ACT_ERRNO(errno.EPERM))
    if not ctx:
        fail("seccomp_init failed")
    for name in sorted(allowed):
        nr = seccomp.seccomp_syscall_resolve_name(name.encode())
        if nr < 0:
            continue  # not a system call of this architecture
        if name == "socket":
            for family in FAMILIES:
                cmp = ArgCmp(0, SCMP_CMP_EQ, family, 0)
                if seccomp.seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, nr, 1, ctypes.byref(cmp)) != 0:
                    fail("cannot allow socket family %d" % family)
            continue
        if seccomp.seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, nr, 0, None) != 0:
            fail("cannot allow " + name)
    if seccomp.seccomp_load(ctx) != 0:
        fail("cannot load the system call filter")
    os.execv(sys.argv[1], sys.argv[1:])


main()
