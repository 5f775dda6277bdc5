-- marshal: a tree of 1 048 575 small tuples with strings and floats, written
-- to a string and read back, 10 times, by a serializer written in Lua: a
-- pre-order walk that appends items to a table of pieces, joined at the
-- end, and a reader that parses them back with string.find. Items: "t" n
-- ";" (a table of n items), "i" integer ";" or "f" float ";" (in "%.17g",
-- which reads back exactly), "s" length ":" bytes. Plain Lua 5.1 functions
-- only (math.type where there is one), so that LuaJIT runs it too.
-- Without integers (LuaJIT), every number is a float.
local number_kind = math.type or function() return "float" end
local concat, format, find, sub, byte = table.concat, string.format, string.find, string.sub, string.byte

local function make(d)
  if d == 0 then return {0, string.rep("\0", 8), 0.0} end
  return {make(d - 1), make(d - 1), d + 0.0}
end

local function check(t)
  if t[1] == 0 then return 1 end
  return 1 + check(t[1]) + check(t[2])
end

local function write(v)
  local out, n = {}, 0
  local function item(x)
    local k = type(x)
    if k == "table" then
      n = n + 1; out[n] = "t" .. #x .. ";"
      for i = 1, #x do item(x[i]) end
    elseif k == "number" then
      n = n + 1; out[n] = format(number_kind(x) == "integer" and "i%d;" or "f%.17g;", x)
    else
      n = n + 1; out[n] = "s" .. #x .. ":"
      n = n + 1; out[n] = x
    end
  end
  item(v)
  return concat(out)
end

local T, I, F = byte("t"), byte("i"), byte("f")

local function read(s)
  local pos = 1
  local function item()
    local k = byte(s, pos)
    if k == T then
      local e = find(s, ";", pos, true)
      local len = tonumber(sub(s, pos + 1, e - 1))
      pos = e + 1
      local t = {}
      for i = 1, len do t[i] = item() end
      return t
    elseif k == I or k == F then
      local e = find(s, ";", pos, true)
      local x = tonumber(sub(s, pos + 1, e - 1))
      pos = e + 1
      if k == F then x = x + 0.0 end
      return x
    else
      local e = find(s, ":", pos, true)
      local len = tonumber(sub(s, pos + 1, e - 1))
      local x = sub(s, e + 1, e + len)
      pos = e + len + 1
      return x
    end
  end
  return item()
end

local tree = make(19)
local count = 0
for _ = 1, 10 do count = check(read(write(tree))) end
io.write(string.format("nodes: %d\n", count))
