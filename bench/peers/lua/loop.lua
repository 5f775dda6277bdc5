-- loop: a while loop over two locals, s = (s + i) land 0xFFFFFF.
-- Lua 5.4 has the & operator; LuaJIT has no bitwise operators and offers the
-- bit library instead, so each gets the form natural to it. The 5.4 form is
-- compiled with load() so that LuaJIT can still parse this file.
local N = 100000000

local loop
if jit then
  local band = bit.band
  loop = function(n)
    local s, i = 0, 0
    while i < n do
      s = band(s + i, 0xFFFFFF)
      i = i + 1
    end
    return s
  end
else
  loop = load([[
    local n = ...
    local s, i = 0, 0
    while i < n do
      s = (s + i) & 0xFFFFFF
      i = i + 1
    end
    return s
  ]])
end

print(loop(N))
