-- bintree: binary trees after the Benchmarks Game program, min depth 4,
-- max depth 16. A node is a table {left, right}; a leaf has no children.
local function make(d)
  if d == 0 then return {} end
  d = d - 1
  return {make(d), make(d)}
end

local function check(t)
  local l = t[1]
  if not l then return 1 end
  return 1 + check(l) + check(t[2])
end

local min_depth, max_depth = 4, 16
local stretch = max_depth + 1
io.write(string.format("stretch tree of depth %d\t check: %d\n", stretch, check(make(stretch))))

local long_lived = make(max_depth)
for d = min_depth, max_depth, 2 do
  local niter = 2 ^ (max_depth - d + min_depth)
  local c = 0
  for _ = 1, niter do c = c + check(make(d)) end
  io.write(string.format("%d\t trees of depth %d\t check: %d\n", niter, d, c))
end
io.write(string.format("long lived tree of depth %d\t check: %d\n", max_depth, check(long_lived)))
