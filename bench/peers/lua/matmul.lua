-- matmul: the product of two 200x200 matrices of floats, 20 times, each a
-- flat table indexed i * n + j; the sum of the product's elements printed as
-- an integer.
local n = 200
local a, b, c = {}, {}, {}
for i = 0, n - 1 do
  for j = 0, n - 1 do
    a[i * n + j] = ((i * j) % 7) + 0.0
    b[i * n + j] = ((i + j) % 5) + 0.0
  end
end
for _ = 1, 20 do
  for i = 0, n - 1 do
    for j = 0, n - 1 do
      local s = 0.0
      for k = 0, n - 1 do
        s = s + a[i * n + k] * b[k * n + j]
      end
      c[i * n + j] = s
    end
  end
end
local s = 0.0
for k = 0, n * n - 1 do s = s + c[k] end
print(string.format("%d", math.floor(s)))
