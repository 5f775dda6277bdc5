"""bintree: binary trees after the Benchmarks Game program, min depth 4,
max depth 16. A node is a tuple (left, right); a leaf is (None, None)."""


def make(d):
    if d == 0:
        return (None, None)
    d -= 1
    return (make(d), make(d))


def check(t):
    left, right = t
    if left is None:
        return 1
    return 1 + check(left) + check(right)


def main():
    min_depth, max_depth = 4, 16
    stretch = max_depth + 1
    print(f"stretch tree of depth {stretch}\t check: {check(make(stretch))}")
    long_lived = make(max_depth)
    for d in range(min_depth, max_depth + 1, 2):
        niter = 1 << (max_depth - d + min_depth)
        c = 0
        for _ in range(niter):
            c += check(make(d))
        print(f"{niter}\t trees of depth {d}\t check: {c}")
    print(f"long lived tree of depth {max_depth}\t check: {check(long_lived)}")


main()
