"""listmap: map and fold_left over a list of 100000 integers, 100 rounds.
A list is None or a cell (head, tail); map is the textbook non-tail-recursive
one, fold_left a loop (its tail recursion)."""
import sys

sys.setrecursionlimit(1_000_000)


def map_list(f, l):
    if l is None:
        return None
    x, rest = l
    r = f(x)
    return (r, map_list(f, rest))


def fold_left(f, acc, l):
    while l is not None:
        x, l = l
        acc = f(acc, x)
    return acc


def main():
    l = None
    for i in range(100000, 0, -1):
        l = (i, l)
    s = 0
    for _ in range(100):
        l2 = map_list(lambda x: x + 1, l)
        s = fold_left(lambda acc, x: (acc + x) % 1000000007, 0, l2)
    print(s)


main()
