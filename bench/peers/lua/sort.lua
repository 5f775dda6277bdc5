-- sort: 200000 pairs {int, string} sorted with table.sort and a comparator
-- (the key, then the string). Integer-valued arithmetic only, exact both in
-- Lua 5.4's integers and in LuaJIT's doubles, so the same file runs in both.
local function next_x(x) return (1029 * x + 12345) % 524288 end

local function make_string(y)
  return string.char(97 + math.floor(y / 16) % 16, 97 + math.floor(y / 512) % 16,
                     97 + math.floor(y / 16384) % 16)
end

local n = 200000
local pairs_ = {}
local x = 42
for i = 1, n do
  local x1 = next_x(x)
  local x2 = next_x(x1)
  pairs_[i] = {math.floor(x1 / 512), make_string(x2)}
  x = x2
end

table.sort(pairs_, function(p, q)
  if p[1] ~= q[1] then return p[1] < q[1] end
  return p[2] < q[2]
end)

local h = 0
for i = 1, n do
  local p = pairs_[i]
  h = (h * 31 + p[1]) % 1000003
  local s = p[2]
  for j = 1, 3 do h = (h * 31 + s:byte(j)) % 1000003 end
end
print(string.format("%d", h))
print(string.format("%d %s", pairs_[1][1], pairs_[1][2]))
