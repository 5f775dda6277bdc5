# wordfreq: count the words of a generated text of about 5 MB in a dict.
# The text: 1250000 words, each followed by one space; a word is a skewed
# choice k among about 32000, spelt in base 26 least significant letter first.
x = 42


def word():
    global x
    x = (x * 69069 + 1) & 0x3FFFFFFF
    r = x >> 12
    k = ((r >> 9) * (r & 511)) >> 3
    letters = []
    while True:
        letters.append(chr(97 + k % 26))
        k //= 26
        if k == 0:
            return "".join(letters)


text = "".join(word() + " " for _ in range(1250000))

counts = {}
for w in text.split():
    counts[w] = counts.get(w, 0) + 1

best = min(counts.items(), key=lambda kv: (-kv[1], kv[0]))
print("words:", sum(counts.values()))
print("distinct:", len(counts))
print("once:", sum(1 for c in counts.values() if c == 1))
print("top:", best[0], best[1])
for p in ["a", "e", "zz", "qqq", "nope"]:
    print(f"{p}: {counts.get(p, 0)}")
