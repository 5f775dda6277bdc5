# marshal: a tree of 1 048 575 small tuples with strings and floats, written
# to bytes and read back, 10 times, with pickle protocol 5; with the
# argument "marshal", with the marshal module instead (both are in C).
import marshal
import pickle
import sys


def make(d):
    if d == 0:
        return (0, bytes(bytearray(8)), 0.0)
    return (make(d - 1), make(d - 1), float(d))


def check(t):
    if t[0] == 0:
        return 1
    return 1 + check(t[0]) + check(t[1])


def main():
    sys.setrecursionlimit(10000)
    if len(sys.argv) > 1 and sys.argv[1] == "marshal":
        dumps, loads = marshal.dumps, marshal.loads
    else:
        dumps, loads = (lambda v: pickle.dumps(v, protocol=5)), pickle.loads
    tree = make(19)
    count = 0
    for _ in range(10):
        count = check(loads(dumps(tree)))
    print("nodes: %d" % count)


main()
