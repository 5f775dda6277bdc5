#!/usr/bin/env python3
"""An independent model of structural hashing, written from the algorithm's
description, that prints the golden values of hash_test.cpp. Values are
modelled as tuples; the runtime's code is not consulted.

Usage: hash_reference.py   (prints one line per case: name, hash in hex)"""
import struct

M = 0xFFFFFFFF


def rotl(x, r):
    return ((x << r) | (x >> (32 - r))) & M


def mix(h, d):
    d = (d * 0xCC9E2D51) & M
    d = rotl(d, 15)
    d = (d * 0x1B873593) & M
    h ^= d
    h = rotl(h, 13)
    return (h * 5 + 0xE6546B64) & M


def final(h):
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & M
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & M
    h ^= h >> 16
    return h


def mix_string(h, b):
    n = len(b)
    for i in range(0, n - n % 4, 4):
        h = mix(h, int.from_bytes(b[i:i + 4], "little"))
    if n % 4:
        h = mix(h, int.from_bytes(b[n - n % 4:], "little"))
    return h ^ n


def mix_double_bits(h, bits):
    lo, hi = bits & M, bits >> 32
    if hi & 0x7FF00000 == 0x7FF00000 and (hi & 0xFFFFF or lo):
        lo, hi = 1, 0x7FF00000
    elif hi == 0x80000000 and lo == 0:
        hi = 0
    return mix(mix(h, lo), hi)


def mix_float_bits(h, b):
    if b & 0x7F800000 == 0x7F800000 and b & 0x7FFFFF:
        b = 0x7F800001
    elif b == 0x80000000:
        b = 0
    return mix(h, b)


def dbits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


# Values: ("int", n), ("word", w) an odd raw word, ("block", tag, [fields]),
# ("str", bytes), ("dbl", bits), ("farr", [bits]), ("obj", id),
# ("custom", hash or None), ("abstract",), ("fwd", target),
# ("infix", closure_block, offset_words).
def hash_value(count, limit, seed, obj):
    num = count
    sz = limit if 0 <= limit <= 256 else 256
    h = seed & M
    if num > 0:
        queue, rd = [obj], 0
        while rd < len(queue) and num > 0:
            v = queue[rd]
            rd += 1
            while True:
                kind = v[0]
                if kind == "int":
                    h = mix(h, (2 * v[1] + 1) & M); num -= 1
                elif kind == "word":
                    h = mix(h, v[1]); num -= 1
                elif kind == "block":
                    tag, fields = v[1], v[2]
                    h = mix(h, (len(fields) << 10) | tag)
                    for f in fields:
                        if len(queue) >= sz:
                            break
                        queue.append(f)
                elif kind == "str":
                    h = mix_string(h, v[1]); num -= 1
                elif kind == "dbl":
                    h = mix_double_bits(h, v[1]); num -= 1
                elif kind == "farr":
                    for b in v[1]:
                        h = mix_double_bits(h, b); num -= 1
                        if num <= 0:
                            return final(h) & 0x3FFFFFFF
                elif kind == "obj":
                    h = mix(h, v[1] & M); num -= 1
                elif kind == "custom":
                    if v[1] is not None:
                        h = mix(h, v[1] & M); num -= 1
                elif kind == "abstract":
                    pass
                elif kind == "infix":
                    h = mix(h, 4 * v[2])
                    v = v[1]
                    continue
                elif kind == "fwd":
                    t, links = v, 0
                    while t[0] == "fwd" and links < 1000:
                        t, links = t[1], links + 1
                    if t[0] != "fwd":
                        v = t
                        continue
                break
    return final(h) & 0x3FFFFFFF


def I(n):
    return ("int", n)


def B(tag, *fields):
    return ("block", tag, list(fields))


def chain(n, target):
    for _ in range(n):
        target = ("fwd", target)
    return target


def lst(*xs):
    v = I(0)
    for x in reversed(xs):
        v = B(0, I(x), v)
    return v


closure = B(247, I(11), I(13), ("word", (3 << 10) | 249), I(17), I(19))
cases = [
    ("int 0", 10, 100, 0, I(0)),
    ("int -1", 10, 100, 0, I(-1)),
    ("int 42 seed 7", 10, 100, 7, I(42)),
    ("atom 0", 10, 100, 0, B(0)),
    ("count 0", 0, 100, 7, I(42)),
    ("count -3", -3, 100, 7, I(42)),
    ("seed -1", 10, 100, -1, I(5)),
    ('""', 10, 100, 0, ("str", b"")),
    ('"" seed 11', 10, 100, 11, ("str", b"")),
    ("count 0 seed 11", 0, 100, 11, I(1)),
    ('"a"', 10, 100, 0, ("str", b"a")),
    ('"abc"', 10, 100, 0, ("str", b"abc")),
    ('"abcd"', 10, 100, 0, ("str", b"abcd")),
    ('"abcde"', 10, 100, 0, ("str", b"abcde")),
    ('"\\xff\\x80\\x00\\x01\\xfe" seed 3', 10, 100, 3, ("str", b"\xff\x80\x00\x01\xfe")),
    ("1.5", 10, 100, 0, ("dbl", dbits(1.5))),
    ("0.0", 10, 100, 0, ("dbl", 0)),
    ("quiet NaN", 10, 100, 0, ("dbl", 0x7FF8000000000000)),
    ("infinity", 10, 100, 0, ("dbl", 0x7FF0000000000000)),
    ("float array 20 count 10", 10, 100, 0, ("farr", [dbits(i * 0.5) for i in range(20)])),
    ("float array 3", 10, 100, 0, ("farr", [dbits(1.0), dbits(-2.5), dbits(1e300)])),
    ("pair", 10, 10, 0, B(0, I(1), I(2))),
    ("breadth first", 10, 10, 0, B(0, B(0, I(1)), I(2))),
    ("list limit 1", 10, 1, 0, lst(1, 2, 3)),
    ("list limit 2", 10, 2, 0, lst(1, 2, 3)),
    ("list limit 256", 10, 256, 0, lst(1, 2, 3)),
    ("list limit 1000", 10, 1000, 0, lst(1, 2, 3)),
    ("list limit -1", 10, -1, 0, lst(1, 2, 3)),
    ("list limit 0", 10, 0, 0, lst(1, 2, 3)),
    ("tuple count 3", 3, 100, 0, B(0, I(1), I(2), I(3), I(4), I(5))),
    ("tag 7 block", 10, 100, 0, B(7, ("str", b"x"), ("dbl", dbits(2.0)))),
    ("object 7", 10, 100, 0, ("obj", 7)),
    ("object -5 in pair", 10, 100, 0, B(0, ("obj", -5), I(1))),
    ("custom 0x92345678", 10, 100, 0, ("custom", 0x92345678)),
    ("custom without hash in pair", 10, 100, 0, B(0, ("custom", None), I(3))),
    ("abstract in pair", 10, 100, 0, B(0, ("abstract",), I(5))),
    ("forward 1 to abc", 10, 100, 0, chain(1, ("str", b"abc"))),
    ("forward 1000 to abc", 10, 100, 0, chain(1000, ("str", b"abc"))),
    ("forward 1001 to abc", 10, 100, 11, chain(1001, ("str", b"abc"))),
    ("forward to int 9", 10, 100, 0, chain(3, I(9))),
    ("infix", 10, 100, 0, ("infix", closure, 3)),
    ("closure", 10, 100, 0, closure),
    ("lazy", 10, 100, 0, B(246, I(4))),
    ("wide block limit 1000", 1000, 1000, 0, B(0, *[I(i) for i in range(300)])),
    ("wide block limit 300", 1000, 300, 0, B(0, *[I(i) for i in range(300)])),
]



# Boxed integers are custom blocks whose hash operation gives: a 32-bit or
# native integer its own value, a 64-bit integer its low word xor its high
# word (prims_cross_test.cpp).
def int32(n):
    return ("custom", n & M)


def int64(n):
    u = n & 0xFFFFFFFFFFFFFFFF
    return ("custom", (u ^ (u >> 32)) & M)


cases += [
    ("int32 0", 10, 100, 0, int32(0)),
    ("int32 -1", 10, 100, 0, int32(-1)),
    ("int32 min", 10, 100, 0, int32(-(1 << 31))),
    ("int32 0x12345678 seed 5", 10, 100, 5, int32(0x12345678)),
    ("int64 0x100000001", 10, 100, 0, int64(0x100000001)),
    ("int64 -1", 10, 100, 0, int64(-1)),
    ("int64 1 << 32", 10, 100, 0, int64(1 << 32)),
    ("int64 0x0123456789abcdef", 10, 100, 0, int64(0x0123456789ABCDEF)),
    ("int64 min", 10, 100, 0, int64(-(1 << 63))),
    ("nativeint -7", 10, 100, 0, int32(-7)),
    ("int32 5, int64 5, nativeint 5", 10, 100, 0, B(0, int32(5), int64(5), int32(5))),
    ("int32 1, int32 2 count 1", 1, 100, 0, B(0, int32(1), int32(2))),
]

for name, count, limit, seed, v in cases:
    print(f"{name}: 0x{hash_value(count, limit, seed, v):08x}")


def variant(name):
    a = 0
    for c in name:
        a = (223 * a + c) & 0x7FFFFFFF
    return a - (1 << 31) if a & (1 << 30) else a


for name in [b"", b"a", b"Foo", b"Some_long_constructor_name", b"Delta", b"Constructor", b"\xff\xfe"]:
    print(f"variant {name!r}: {variant(name)}")
print(f"mix_uint32(0, 0): 0x{mix(0, 0):08x}")
print(f"mix_uint32(0x12345678, 0xdeadbeef): 0x{mix(0x12345678, 0xDEADBEEF):08x}")
print(f"mix_int64(1, 0x0123456789abcdef): 0x{mix(mix(1, 0x89ABCDEF), 0x01234567):08x}")
print(f"mix_double(1, 1.5): 0x{mix_double_bits(1, dbits(1.5)):08x}")
print(f"mix_double(1, NaN): 0x{mix_double_bits(1, 0x7FF8000000000000):08x}")
print(f"mix_float(1, 1.5f): 0x{mix_float_bits(1, 0x3FC00000):08x}")
print(f"mix_float(1, NaN): 0x{mix_float_bits(1, 0x7FC00000):08x}")
print(f"mix_string(9, hello): 0x{mix_string(9, b'hello'):08x}")
