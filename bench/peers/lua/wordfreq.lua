-- wordfreq: count the words of a generated text of about 5 MB in a table.
-- The text: 1250000 words, each followed by one space; a word is a skewed
-- choice k among about 32000, spelt in base 26 least significant letter
-- first. Plain arithmetic instead of bit operators, so that the same file
-- runs under LuaJIT.
local floor, char = math.floor, string.char
local x = 42

-- k < 26^4: at most four letters, made by one string.char.
local function word()
  x = (x * 69069 + 1) % 1073741824
  local r = floor(x / 4096)
  local k = floor(floor(r / 512) * (r % 512) / 8)
  local a = 97 + k % 26
  k = floor(k / 26)
  if k == 0 then return char(a) end
  local b = 97 + k % 26
  k = floor(k / 26)
  if k == 0 then return char(a, b) end
  local c = 97 + k % 26
  k = floor(k / 26)
  if k == 0 then return char(a, b, c) end
  return char(a, b, c, 97 + k % 26)
end

local parts = {}
for i = 1, 1250000 do parts[i] = word() end
local text = table.concat(parts, " ") .. " "

local counts = {}
for w in text:gmatch("%S+") do counts[w] = (counts[w] or 0) + 1 end

local words, distinct, once, best, best_count = 0, 0, 0, nil, 0
for w, c in pairs(counts) do
  words = words + c
  distinct = distinct + 1
  if c == 1 then once = once + 1 end
  if c > best_count or (c == best_count and w < best) then best, best_count = w, c end
end
io.write(string.format("words: %d\ndistinct: %d\nonce: %d\ntop: %s %d\n", words, distinct, once, best, best_count))
for _, p in ipairs({"a", "e", "zz", "qqq", "nope"}) do io.write(string.format("%s: %d\n", p, counts[p] or 0)) end
