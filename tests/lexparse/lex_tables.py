#!/usr/bin/env python3
"""Compiles token definitions into a lexing-table record in assembly data.

Usage: lex_tables.py DEFINITIONS.lex NAME OUTPUT.s [INPUT...]

A definitions file has one rule a line, `NAME REGEX`, or `NAME eof` for the
end of input; `#` starts a comment line. Rule k is action k; where several
rules match, the longest match wins, then the first rule. REGEX is the part
of Python's syntax these tests need: characters, escapes (\\n \\t \\\\ \\. ...),
classes ([a-z] [^"]), `.`, groups ( (...) (?:...) ), `| * + ?`, and named
groups (?P<name>...), which become memory cells: the k-th named group of a
rule puts its start in cell 2k and its end in cell 2k + 1 (-1 when the group
did not take part in the match). A named group may not start a rule: its
start is then the token's start, which the library knows.

The automaton is a DFA with tags: each state holds, for each tag a path to
it has passed, the register (memory cell) with that tag's position; the
transitions carry the move programs that copy registers and record the
position, and accepting states the tag programs that copy the registers of
the winning rule into its cells. Transitions are packed into the
base/default/transition/check tables of the engine, both for states and for
memory actions.

The output defines `.global NAME = [0: 11 tables]`, `.global NAME_cells` (the
number of memory cells the buffer needs), `.global NAME_rules` (the rule
names), `.global NAME_rule_cells` (how many cells each rule sets), and `.global NAME_input_K` for each INPUT file (its bytes).
"""
import struct
import sys

EOF_CHAR = 256
NOW = "now"


# --- Regular expressions -------------------------------------------------

class Parser:
    def __init__(self, text):
        self.text, self.pos = text, 0
        self.groups = []  # named groups, in order

    def peek(self):
        return self.text[self.pos] if self.pos < len(self.text) else None

    def take(self):
        c = self.text[self.pos]
        self.pos += 1
        return c

    def parse(self):
        node = self.alternation()
        if self.peek() is not None:
            sys.exit("lex_tables: unexpected %r in %r" % (self.peek(), self.text))
        return node

    def alternation(self):
        branches = [self.sequence()]
        while self.peek() == "|":
            self.take()
            branches.append(self.sequence())
        return branches[0] if len(branches) == 1 else ("alt", branches)

    def sequence(self):
        items = []
        while self.peek() not in (None, "|", ")"):
            items.append(self.repeat())
        return ("seq", items)

    def repeat(self):
        node = self.atom()
        while self.peek() in ("*", "+", "?"):
            node = (self.take(), node)
        return node

    def escape(self):
        c = self.take()
        return {"n": "\n", "t": "\t", "r": "\r"}.get(c, c)

    def atom(self):
        c = self.take()
        if c == "(":
            name = None
            if self.text.startswith("?P<", self.pos):
                end = self.text.index(">", self.pos)
                name = self.text[self.pos + 3:end]
                self.pos = end + 1
            elif self.text.startswith("?:", self.pos):
                self.pos += 2
            inner = self.alternation()
            if self.take() != ")":
                sys.exit("lex_tables: unclosed group in %r" % self.text)
            if name is None:
                return inner
            self.groups.append(name)
            k = len(self.groups) - 1
            return ("seq", [("tag", 2 * k), inner, ("tag", 2 * k + 1)])
        if c == "[":
            negate = self.peek() == "^"
            if negate:
                self.take()
            chars = set()
            first = True
            while first or self.peek() != "]":
                first = False
                lo = self.escape() if self.peek() == "\\" and self.take() else self.take()
                if self.peek() == "-" and self.text[self.pos + 1] != "]":
                    self.take()
                    hi = self.escape() if self.peek() == "\\" and self.take() else self.take()
                    chars.update(range(ord(lo), ord(hi) + 1))
                else:
                    chars.add(ord(lo))
            self.take()
            return ("set", frozenset(set(range(256)) - chars if negate else chars))
        if c == ".":
            return ("set", frozenset(set(range(256)) - {ord("\n")}))
        if c == "\\":
            return ("set", frozenset([ord(self.escape())]))
        return ("set", frozenset([ord(c)]))


# --- Tagged NFA ----------------------------------------------------------

class Nfa:
    def __init__(self):
        self.edges = []  # per state: list of (label, target); label: set of chars, None (epsilon) or ("tag", t)
        self.accepts = {}  # state -> rule

    def new(self):
        self.edges.append([])
        return len(self.edges) - 1

    def build(self, node, start):
        """Adds node after state start; returns the end state."""
        kind = node[0]
        if kind == "set":
            end = self.new()
            self.edges[start].append((node[1], end))
            return end
        if kind == "tag":
            end = self.new()
            self.edges[start].append((("tag", node[1]), end))
            return end
        if kind == "seq":
            for item in node[1]:
                start = self.build(item, start)
            return start
        if kind == "alt":
            end = self.new()
            for branch in node[1]:
                s = self.new()
                self.edges[start].append((None, s))
                self.edges[self.build(branch, s)].append((None, end))
            return end
        inner = node[1]
        if kind == "?":
            end = self.build(inner, start)
            self.edges[start].append((None, end))
            return end
        # * and +: a loop state
        loop = self.new()
        self.edges[start].append((None, loop))
        body_end = self.build(inner, loop)
        end = self.new()
        self.edges[body_end].append((None, loop))
        self.edges[body_end].append((None, end))
        if kind == "*":
            self.edges[loop].append((None, end))
        return end


def closure(nfa, items):
    """items: list of (nfa state, tag map) in priority order; follows the
    epsilon and tag edges (a tag edge records the current position)."""
    result, seen = [], set()

    def visit(state, tags):
        if state in seen:
            return
        seen.add(state)
        result.append((state, tags))
        for label, target in nfa.edges[state]:
            if label is None:
                visit(target, tags)
            elif isinstance(label, tuple):
                t = dict(tags)
                t[label[1]] = NOW
                visit(target, tuple(sorted(t.items())))

    for state, tags in items:
        visit(state, tags)
    return result


# --- Tagged DFA ----------------------------------------------------------

def parallel_copy(moves, temp):
    """moves: dst -> src (a register or NOW). Orders them so that no register
    is overwritten before it is read; a cycle goes through `temp`."""
    pending = {d: s for d, s in moves.items() if d != s}
    program = []
    while pending:
        sources = {s for s in pending.values() if s != NOW}
        ready = [d for d in pending if d not in sources]
        if ready:
            for d in ready:
                program.append((d, pending.pop(d)))
            continue
        d = next(iter(pending))
        program.append((temp, d))
        for k, s in pending.items():
            if s == d:
                pending[k] = temp
    return program


def compile_rules(rules):
    nfa = Nfa()
    start = nfa.new()
    tag_counts = []
    for index, (name, regex) in enumerate(rules):
        branch = nfa.new()
        nfa.edges[start].append((None, branch))
        if regex == "eof":
            node, ngroups = ("set", frozenset([EOF_CHAR])), 0
        else:
            p = Parser(regex)
            node = p.parse()
            ngroups = len(p.groups)
        end = nfa.build(node, branch)
        nfa.accepts[end] = index
        tag_counts.append(2 * ngroups)
    cells = max(tag_counts + [0])  # cells 0..cells-1 hold the winning rule's tags
    first = closure(nfa, [(start, ())])
    if any(tags for _, tags in first):
        sys.exit("lex_tables: a named group starts a rule")

    states, index_of, todo = [], {}, []

    def intern(items):
        key = tuple(items)
        if key not in index_of:
            index_of[key] = len(states)
            states.append(key)
            todo.append(key)
        return index_of[key]

    transitions = {}  # (state, char) -> (target, move program)
    intern([(s, ()) for s, _ in first])
    max_register = cells
    while todo:
        key = todo.pop(0)
        here = index_of[key]
        for c in range(257):
            moved = []
            for state, tags in key:
                for label, target in nfa.edges[state]:
                    if isinstance(label, frozenset) and c in label:
                        moved.append((target, tags))
            if not moved:
                continue
            items = closure(nfa, moved)
            # Canonical registers: numbered from `cells` in order of first use.
            registers, moves, canon = {}, {}, []
            for state, tags in items:
                new_tags = []
                for tag, source in tags:
                    if source not in registers:
                        registers[source] = cells + len(registers)
                        moves[registers[source]] = source
                    new_tags.append((tag, registers[source]))
                canon.append((state, tuple(new_tags)))
            max_register = max(max_register, cells + len(registers))
            target = intern(canon)
            transitions[(here, c)] = (target, moves)

    temp = max_register
    if temp >= 255:
        sys.exit("lex_tables: %d memory cells, but a program names at most 255" % (temp + 1))
    programs = {}
    for (here, c), (target, moves) in transitions.items():
        programs[(here, c)] = parallel_copy(moves, temp)

    accepts = []
    for key in states:
        winners = [(nfa.accepts[s], dict(tags)) for s, tags in key if s in nfa.accepts]
        if winners:
            rule, tags = min(winners, key=lambda w: w[0])
            tag_program = [(t, tags.get(t)) for t in range(tag_counts[rule])]
            accepts.append((rule, tag_program))
        else:
            accepts.append(None)
    return states, transitions, programs, accepts, tag_counts, temp + 1


# --- Packing ---------------------------------------------------------------

def pack(rows, defaults, empty):
    """rows: per state, dict char -> value (entries that differ from the
    default). Returns (bases, values, checks)."""
    values, checks, bases = [], [], []
    for state, row in enumerate(rows):
        if row is None:
            bases.append(None)
            continue
        base = 0
        while any(base + c < len(checks) and checks[base + c] != -1 for c in row):
            base += 1
        need = base + 257
        while len(checks) < need:
            checks.append(-1)
            values.append(empty)
        for c, v in row.items():
            checks[base + c] = state
            values[base + c] = v
        bases.append(base)
    return bases, values, checks


def most_common(values, fallback):
    counts = {}
    for v in values:
        counts[v] = counts.get(v, 0) + 1
    return max(counts, key=lambda v: (counts[v], v == fallback)) if counts else fallback


def shorts(values):
    for v in values:
        if not -32768 <= v <= 32767:
            sys.exit("lex_tables: %d does not fit in a short" % v)
    return string_constant(b"".join(struct.pack("<h", v) for v in values))


def string_constant(data):
    return '"%s"' % "".join("\\x%02X" % b for b in data)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    definitions, name, output = sys.argv[1:4]
    inputs = sys.argv[4:]
    rules = []
    for line in open(definitions):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        rule, regex = line.split(None, 1)
        rules.append((rule, regex.strip()))
    states, transitions, programs, accepts, tag_counts, total_cells = compile_rules(rules)
    cells = max(tag_counts + [0])

    code = bytearray([255])  # offset 0: no program
    offsets = {}

    def program_offset(program, is_tag):
        encoded = bytearray()
        for dst, src in program:
            encoded += bytes([dst, 255 if src is None or src == NOW else src])
        encoded.append(255)
        key = bytes(encoded)
        if key not in offsets:
            offsets[key] = len(code)
            code.extend(key)
        return offsets[key]

    n = len(states)
    final = [accepts[s] is not None and not any((s, c) in transitions for c in range(257)) for s in range(n)]
    state_rows, state_defaults, memory_rows, memory_defaults = [], [], [], []
    for s in range(n):
        if final[s]:
            state_rows.append(None)
            memory_rows.append(None)
            state_defaults.append(-1)
            memory_defaults.append(0)
            continue
        nexts = {c: transitions[(s, c)][0] if (s, c) in transitions else -1 for c in range(257)}
        default = most_common(list(nexts.values()), -1)
        state_rows.append({c: v for c, v in nexts.items() if v != default})
        state_defaults.append(default)
        moves = {c: program_offset(programs[(s, c)], False) if (s, c) in programs and programs[(s, c)] else 0
                 for c in range(257) if (s, c) in transitions}
        mdefault = most_common(list(moves.values()), 0)
        memory_rows.append({c: v for c, v in moves.items() if v != mdefault})
        memory_defaults.append(mdefault)

    bases, trans, checks = pack(state_rows, state_defaults, -1)
    mbases, mtrans, mchecks = pack(memory_rows, memory_defaults, 0)
    state_base, state_backtrack, memory_base, memory_backtrack = [], [], [], []
    for s in range(n):
        accept = accepts[s]
        if final[s]:
            state_base.append(-(accept[0] + 1))
            state_backtrack.append(-1)
            memory_base.append(program_offset(accept[1], True))
            memory_backtrack.append(0)
        else:
            state_base.append(bases[s])
            state_backtrack.append(accept[0] if accept else -1)
            memory_base.append(mbases[s])
            memory_backtrack.append(program_offset(accept[1], True) if accept else 0)

    fields = [shorts(state_base), shorts(state_backtrack), shorts(state_defaults), shorts(trans), shorts(checks),
              shorts(memory_base), shorts(memory_backtrack), shorts(memory_defaults), shorts(mtrans),
              shorts(mchecks), string_constant(bytes(code))]
    with open(output, "w") as out:
        out.write("; Generated by lex_tables.py from %s; do not edit.\n" % definitions.split("/")[-1])
        out.write("; %d states, %d memory cells (%d for the tags of the winning rule).\n" % (n, total_cells, cells))
        for i, (rule, regex) in enumerate(rules):
            out.write(";   action %d  %s  %s\n" % (i, rule, regex))
        out.write(".global %s = [0:\n    %s]\n" % (name, ",\n    ".join(fields)))
        out.write(".global %s_cells = %d\n" % (name, total_cells))
        out.write(".global %s_rule_cells = [0: %s]\n" % (name, ", ".join(str(k) for k in tag_counts)))
        out.write(".global %s_rules = [0: %s]\n" % (name, ", ".join('"%s"' % r for r, _ in rules)))
        for k, path in enumerate(inputs):
            out.write(".global %s_input_%d = %s\n" % (name, k, string_constant(open(path, "rb").read())))


main()
