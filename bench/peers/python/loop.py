"""loop: a while loop over two locals, s = (s + i) land 0xFFFFFF."""


def main(n):
    s = 0
    i = 0
    while i < n:
        s = (s + i) & 0xFFFFFF
        i += 1
    return s


print(main(100000000))
