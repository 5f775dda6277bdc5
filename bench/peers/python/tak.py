"""tak: the Takeuchi function, tak(18, 12, 6) computed 400 times."""


def tak(x, y, z):
    if y < x:
        return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
    return z


r = 0
for _ in range(400):
    r = tak(18, 12, 6)
print(r)
