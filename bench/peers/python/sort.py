# sort: 200000 pairs (int, string) sorted with sorted() and a key.
def next_x(x):
    return (1029 * x + 12345) % 524288


def make_string(y):
    return chr(97 + y // 16 % 16) + chr(97 + y // 512 % 16) + chr(97 + y // 16384 % 16)


def main():
    n = 200000
    pairs = []
    x = 42
    for _ in range(n):
        x1 = next_x(x)
        x2 = next_x(x1)
        pairs.append((x1 // 512, make_string(x2)))
        x = x2
    ordered = sorted(pairs, key=lambda p: (p[0], p[1]))
    h = 0
    for k, s in ordered:
        h = (h * 31 + k) % 1000003
        for c in s:
            h = (h * 31 + ord(c)) % 1000003
    print(h)
    print(ordered[0][0], ordered[0][1])


main()
