-- listmap: map and fold_left over a list of 100000 integers, 100 rounds.
-- A list is nil or a cell {head, tail}; map is the textbook non-tail-recursive
-- one, fold_left a loop (its tail recursion).
local function map(f, l)
  if l == nil then return nil end
  local r = f(l[1])
  return {r, map(f, l[2])}
end

local function fold_left(f, acc, l)
  while l ~= nil do
    acc = f(acc, l[1])
    l = l[2]
  end
  return acc
end

local l = nil
for i = 100000, 1, -1 do l = {i, l} end

local s = 0
for _ = 1, 100 do
  local l2 = map(function(x) return x + 1 end, l)
  s = fold_left(function(acc, x) return (acc + x) % 1000000007 end, 0, l2)
end
print(s)
