-- marshal: a tree of 1 048 575 small tuples with strings and floats, written
-- to a string and read back, 10 times, by a serializer written in Lua: a
-- pre-order walk that appends type-tagged items to a table of pieces
-- (string.pack for numbers), joined at the end, and a reader that unpacks
-- them again with string.unpack.
local pack, unpack, concat = string.pack, string.unpack, table.concat

local function make(d)
  if d == 0 then return {0, string.rep("\0", 8), 0.0} end
  return {make(d - 1), make(d - 1), d + 0.0}
end

local function check(t)
  if t[1] == 0 then return 1 end
  return 1 + check(t[1]) + check(t[2])
end

-- Items: "t" n (a table of n items), "i" integer, "f" float, "s" string.
local function write(v)
  local out, n = {}, 0
  local function item(x)
    local k = math.type(x) or type(x)
    if k == "table" then
      n = n + 1; out[n] = pack("<c1I4", "t", #x)
      for i = 1, #x do item(x[i]) end
    elseif k == "integer" then
      n = n + 1; out[n] = pack("<c1i8", "i", x)
    elseif k == "float" then
      n = n + 1; out[n] = pack("<c1d", "f", x)
    else
      n = n + 1; out[n] = pack("<c1s4", "s", x)
    end
  end
  item(v)
  return concat(out)
end

local function read(s)
  local pos = 1
  local function item()
    local k = s:sub(pos, pos)
    if k == "t" then
      local len
      len, pos = unpack("<I4", s, pos + 1)
      local t = {}
      for i = 1, len do t[i] = item() end
      return t
    elseif k == "i" or k == "f" then
      local x
      x, pos = unpack(k == "i" and "<i8" or "<d", s, pos + 1)
      return x
    else
      local x
      x, pos = unpack("<s4", s, pos + 1)
      return x
    end
  end
  return item()
end

local tree = make(19)
local count = 0
for _ = 1, 10 do count = check(read(write(tree))) end
io.write(string.format("nodes: %d\n", count))
