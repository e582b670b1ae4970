"""What the soak's origins and clients share: the byte pattern every
transfer is cut from (so both ends can checksum without sending digests
around), the plain-relay request line, and the ways a peer fails on
purpose."""

import hashlib
import random
import socket
import struct

# 4 MiB of fixed pseudo-random bytes; every transfer is a slice of it.
BLOCK = random.Random(20261217).randbytes(4 << 20)
MAX_TRANSFER = 3 << 20

# Server-side failures the client asks for (plain origin and flaky TLS
# origin): the client knows which transfers may not complete.
SERVER_MODES = ("none", "reset-early", "reset-mid", "close-mid")


def pattern(seed, size):
    off = (seed * 7919) % (len(BLOCK) - size)
    return memoryview(BLOCK)[off:off + size]


def digest(seed, size):
    return hashlib.sha256(pattern(seed, size)).digest()


def plain_request(up, down, seed, mode):
    """First line of a plain-relay flow: the client then sends `up` bytes of
    pattern(seed + 1) and expects the digest of what arrived, then `down`
    bytes of pattern(seed)."""
    return f"SOAK {up} {down} {seed} {mode}\n".encode()


def parse_plain_request(line):
    f = line.split()
    if len(f) != 5 or f[0] != b"SOAK":
        raise ValueError(f"bad request line {line!r}")
    up, down, seed = int(f[1]), int(f[2]), int(f[3])
    mode = f[4].decode()
    if mode not in SERVER_MODES or not (0 <= up <= MAX_TRANSFER and 0 <= down <= MAX_TRANSFER):
        raise ValueError(f"bad request line {line!r}")
    return up, down, seed, mode


def reset(sock):
    """Closes with a TCP reset instead of a FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def read_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(min(n - len(buf), 1 << 16))
        if not chunk:
            break
        buf += chunk
    return bytes(buf)
