"""exn: an exception raised and caught on every other iteration."""


class E(Exception):
    def __init__(self, k):
        self.k = k


def main(n):
    s = 0
    for i in range(n):
        try:
            if i & 1 == 0:
                raise E(i)
            r = i
        except E as e:
            r = e.k
        s = (s + r) % 1000000007
    return s


print(main(10000000))
