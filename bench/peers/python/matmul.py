"""matmul: the product of two 200x200 matrices of floats, 20 times, as lists
of rows; the sum of the product's elements printed as an integer. (numpy
does the same product in a library call; it is a reference, not a peer.)"""
N = 200


def main():
    a = [[float((i * j) % 7) for j in range(N)] for i in range(N)]
    b = [[float((i + j) % 5) for j in range(N)] for i in range(N)]
    c = [[0.0] * N for _ in range(N)]
    for _ in range(20):
        for i in range(N):
            ai = a[i]
            ci = c[i]
            for j in range(N):
                s = 0.0
                for k in range(N):
                    s += ai[k] * b[k][j]
                ci[j] = s
    print(int(sum(sum(row) for row in c)))


main()
