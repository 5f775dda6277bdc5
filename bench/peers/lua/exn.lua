-- exn: an error raised and caught on every other iteration. The error value
-- is a table standing for the exception E k; other errors are re-raised.
local E = {}

local function body(i)
  if i % 2 == 0 then error({E, i}) end
  return i
end

local s = 0
for i = 0, 10000000 - 1 do
  local ok, v = pcall(body, i)
  local r
  if ok then
    r = v
  elseif type(v) == "table" and v[1] == E then
    r = v[2]
  else
    error(v, 0)
  end
  s = (s + r) % 1000000007
end
print(s)
