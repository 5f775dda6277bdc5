#!/usr/bin/env python3
"""Drives lorvrun's debugger connection as a debugger would, over a Unix
socket in a private directory, and checks the replies: breakpoints and
events, frames, values, checkpoints, the exit, and every request with an
argument that names nothing (a fragment that does not exist, an offset past
the code or off a word, a frame outside the stack, a field past a block's
size, a wild pointer), which must get the protocol's negative answer and
leave the program running to its normal end. Also the end of input: a
message cut short, at a breakpoint inside a handler and at the exit.

Usage: protocol_test.py LORVRUN DEBUGGEE.byte UNCAUGHT.byte SIGNALS.byte
The debuggee is tests/debugger/debuggee.s; its header gives the offsets.
UNCAUGHT is a program whose Division_by_zero escapes; SIGNALS is
tests/debugger/signals.s.
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

LORVRUN, DEBUGGEE, UNCAUGHT, SIGNALS = sys.argv[1:5]
F_ENTRY, F_LOAD, F_FIELD, F_ADD, F_LEAVE, RUN_RETURN = 8, 16, 20, 24, 32, 88
PAIR_GLOBAL = 24  # 12 exception constructors, 12 globals of the standard library
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


class Session:
    """One debugged run: the listening socket, the program, the connection."""

    def __init__(self, env_extra=None, program=None):
        self.dir = tempfile.mkdtemp(prefix="lorvdbg-test-")
        os.chmod(self.dir, 0o700)
        self.path = os.path.join(self.dir, "socket")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.listener.settimeout(20)
        env = dict(os.environ, VESK_DEBUG_SOCKET=self.path)
        env.update(env_extra or {})
        self.proc = subprocess.Popen([LORVRUN, program or DEBUGGEE], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.conn = self.accept()
        first, pid = self.word(), self.word()
        check(first == -1, "a first connection starts with the word -1 (got %d)" % first)
        check(pid == self.proc.pid, "then the process id (got %d, want %d)" % (pid, self.proc.pid))

    def accept(self):
        conn, _ = self.listener.accept()
        conn.settimeout(20)
        return conn

    def recv(self, n, conn=None):
        conn = conn or self.conn
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def word(self, conn=None):
        return struct.unpack(">i", self.recv(4, conn))[0]

    def raw(self, conn=None):
        return struct.unpack("<I", self.recv(4, conn))[0]

    def send(self, code, *args, conn=None):
        """args: ints are words; ("raw", v) are raw values."""
        data = code.encode()
        for a in args:
            data += struct.pack("<I", a[1]) if isinstance(a, tuple) else struct.pack(">i", a)
        (conn or self.conn).sendall(data)

    def event(self, conn=None):
        code = self.recv(1, conn).decode()
        count = self.word(conn)
        return code, count, self.word(conn), self.word(conn), self.word(conn)

    def frame(self, code="f"):
        self.send(code)
        return self.word(), self.word(), self.word()

    def finish(self):
        out, err = self.proc.communicate(timeout=20)
        self.conn.close()
        self.listener.close()
        os.unlink(self.path)
        os.rmdir(self.dir)
        return self.proc.returncode, out.decode(), err.decode()


def expect_normal_end(s, what, want_out="42\n"):
    code, _, _, frag, _ = s.event()
    check(code == "x" and frag == -1, what + ": the exit notification 'x' with 0 -1 0")
    s.send("g", 0)
    rc, out, err = s.finish()
    check((rc, out) == (0, want_out), what + ": program ends normally (rc %d, out %r, err %r)" % (rc, out, err))


def test_breakpoint_frames_values():
    s = Session()
    # Requests that name no code are ignored: no reply, no change.
    for frag, ofs in [(99, F_LOAD), (-1, F_LOAD), (0, 1 << 24), (0, -4), (0, F_LOAD + 2)]:
        s.send("B", frag, ofs)
        s.send("e", frag, ofs)
        s.send("i", frag, ofs)
    s.send("i", 0, F_ADD)  # never set: the code stays as it is
    s.send("B", 0, F_LOAD)
    s.send("g", 1000)
    code, count, dist, frag, ofs = s.event()
    check((code, frag, ofs) == ("b", 0, F_LOAD), "a breakpoint reports its own address (%r)" % ((code, frag, ofs),))
    check(count == 1000, "the event count is sent unchanged by a breakpoint (%d)" % count)
    check(s.frame("0") == (dist, 0, F_LOAD), "the initial frame is the stopped one")

    pair = (s.send("L", 0), s.raw())[1]
    floats = (s.send("L", 1), s.raw())[1]
    check((s.send("G", PAIR_GLOBAL), s.raw())[1] == pair, "local 0 is the global pair")
    s.send("H", ("raw", pair))
    hd = s.word()
    check(hd >> 10 == 2 and hd & 0xFF == 0, "the pair's header: 2 fields, tag 0 (%#x)" % hd)
    cases = [  # (value, index, flag byte, payload)
        (pair, 0, 0, struct.pack("<I", 41 * 2 + 1)),
        (pair, 2, 0, bytes(4)),             # past the block's size
        (pair, -1, 0, bytes(4)),
        (floats, 1, 1, struct.pack("<d", -2.25)),
        (floats, 0, 1, struct.pack("<d", 1.5)),
        (floats, 2, 0, bytes(4)),           # past the float array
        (0x12345678, 0, 0, bytes(4)),       # wild pointer
        (83, 0, 0, bytes(4)),               # an integer
    ]
    for v, i, flag, payload in cases:
        s.send("F", ("raw", v), i)
        got_flag = s.recv(1)[0]
        got = s.recv(9 - 1 if got_flag == 1 else 4)
        check((got_flag, got) == (flag, payload), "F %#x %d: got %r %r" % (v, i, got_flag, got))
    for v in [0x12345678, 0x10, pair + 2]:
        s.send("H", ("raw", v))
        check(s.word() == 0, "H of a wild pointer %#x answers 0" % v)
        s.send("M", ("raw", v))
        check(s.recv(4) == bytes(4), "M of a wild pointer %#x answers four zero bytes" % v)
    s.send("M", ("raw", pair))
    header = s.recv(20)
    magic, data_len = struct.unpack(">II", header[:8])
    data = s.recv(data_len)
    # Small block of tag 0 and size 2, small int 41, small string "x".
    check(magic == 0x8495A6BE and data == bytes([0x80 | 2 << 4, 0x40 | 41, 0x21]) + b"x",
          "M of the pair: %#x %r" % (magic, data))
    env = (s.send("E", 0), s.raw())[1]
    s.send("C", ("raw", (s.send("L", 0), s.raw())[1]))  # not a closure
    check((s.word(), s.word()) == (-1, 0), "C of a block that is no closure answers -1 0")
    s.send("E", 99)
    check(s.raw() == 0, "E past the environment's size answers 0")
    s.send("G", 1 << 20)
    check(s.raw() == 0, "G past the global data answers 0")
    s.send("L", 1 << 20)
    check(s.raw() == 0, "L past the stack answers 0")
    check(env != 0, "E 0 is the closure's code pointer")

    # Frames: f's two arguments, then main's frame; nothing above main's.
    s.send("U", 2)
    up = s.word()
    main_frag, main_ofs = s.word(), s.word()
    check((main_frag, main_ofs) == (0, RUN_RETURN) and up < dist, "U goes to main's frame (%d %d %d)" % (up, main_frag, main_ofs))
    s.send("U", 1 << 20)
    check(s.word() == -1, "U past the stack answers -1")
    check(s.frame() == (up, 0, main_ofs), "a refused U leaves the current frame")
    for d in [-5, 1 << 20, dist + 100000]:
        s.send("S", d)
        s.send("b", d)
    check(s.frame() == (up, 0, main_ofs), "S outside the stack is ignored")
    s.send("S", dist)
    check(s.frame() == (dist, 0, F_LOAD), "S back to the stopped frame")
    s.send("?")  # an unknown request byte is skipped
    s.send("A")
    s.raw()
    # Stepping: events planted twice save the instruction once.
    s.send("i", 0, F_LOAD)
    s.send("e", 0, F_FIELD)
    s.send("e", 0, F_FIELD)
    s.send("e", 0, F_ADD)
    s.send("g", 1)
    code, count, _, frag, ofs = s.event()
    check((code, count, frag, ofs) == ("e", 0, 0, F_FIELD), "g 1 stops at the next event (%r)" % ((code, count, frag, ofs),))
    s.send("A")
    check(s.raw() == pair, "the accumulator holds local 0 after LOAD_SLOT0")
    s.send("i", 0, F_FIELD)
    s.send("g", 1)
    code, _, _, frag, ofs = s.event()
    check((code, frag, ofs) == ("e", 0, F_ADD), "then at the one after (%r)" % ((code, frag, ofs),))
    s.send("A")
    check(s.raw() == 41 * 2 + 1, "the accumulator holds field 0 before the add")
    s.send("i", 0, F_ADD)
    s.send("g", 1000)
    expect_normal_end(s, "breakpoints and steps")


def test_program_start():
    # Nothing has run: no frame, no accumulator, nothing on the stack.
    s = Session()
    check(s.frame("0") == (-1, 0, 0), "before the first instruction the frame is just above the stack")
    for req in [("A",), ("L", 0), ("E", 0)]:
        s.send(*req)
        check(s.raw() == 0, "%s before the first instruction answers 0" % req[0])
    s.send("U", 0)
    check(s.word() == -1, "U before the first instruction answers -1")
    s.send("g", 10)
    expect_normal_end(s, "after the start")


def test_uncaught_exception():
    s = Session(program=UNCAUGHT)
    s.send("g", 10)
    code, *_ = s.event()
    if code == "s":  # the raise reached the trap barrier first
        s.send("g", 10)
        code, *_ = s.event()
    check(code == "u", "an escaping exception is reported with 'u' (%r)" % code)
    s.send("A")
    exn = s.raw()
    s.send("G", 5)  # Division_by_zero, the sixth builtin exception: a constant one is its constructor
    check(exn == s.raw(), "A holds the exception")
    # The current frame is the exception slot of the state record, not the stack.
    s.send("0")
    s.word(), s.word(), s.word()
    for i in range(4):
        s.send("L", i)
        check(s.raw() == 0, "L %d outside the stack answers 0" % i)
    s.send("U", 0)
    check(s.word() == -1, "U outside the stack answers -1")
    s.send("g", 10)
    rc, out, err = s.finish()
    check(rc == 2 and "Division_by_zero" in err, "then the usual report (%d %r)" % (rc, err))


def test_signal_while_stopped():
    s = Session(program=SIGNALS)
    s.send("B", 0, 32)
    s.send("g", 10)
    code, *_, ofs = s.event()
    check((code, ofs) == ("b", 32), "stopped before the signal")
    os.kill(s.proc.pid, signal.SIGUSR1)
    time.sleep(0.3)
    for _ in range(3):
        s.send("G", 24)
        check(s.raw() == 1, "the handler does not run while the program is stopped")
    s.send("i", 0, 32)
    s.send("g", 10)
    code, *_ = s.event()
    check(code == "x", "the program reaches its exit")
    s.send("g", 0)
    rc, out, err = s.finish()
    check((rc, out) == (0, "\n1\n"), "the handler ran once the program went on (%d %r %r)" % (rc, out, err))


def test_checkpoint():
    s = Session()
    s.send("B", 0, F_ADD)
    s.send("g", 10)
    code, _, dist, _, ofs = s.event()
    check((code, ofs) == ("b", F_ADD), "stopped before the checkpoint")
    s.send("c")
    child = s.word()
    check(child > 0, "a checkpoint replies the child's pid (%d)" % child)
    cconn = s.accept()
    check(s.word(cconn) == child, "the child's connection sends only its pid")
    # The child is stopped at the same place; it runs to its exit.
    s.send("0", conn=cconn)
    check((s.word(cconn), s.word(cconn), s.word(cconn)) == (dist, 0, F_ADD), "the child is at the checkpoint")
    s.send("i", 0, F_ADD, conn=cconn)
    s.send("g", 10, conn=cconn)
    code, *_ = s.event(cconn)
    check(code == "x", "the child reaches its exit")
    s.send("g", 0, conn=cconn)
    check(cconn.recv(1) == b"", "the child closes its connection when it ends")
    cconn.close()
    s.send("w")
    s.send("i", 0, F_ADD)
    s.send("g", 10)
    # The child wrote its result to the same pipe before the parent went on.
    expect_normal_end(s, "parent after a checkpoint", "42\n42\n")


def test_end_of_input():
    # Cut short at a breakpoint: End_of_file in the program, which catches it.
    s = Session()
    s.send("B", 0, F_LOAD)
    s.send("g", 10)
    s.event()
    s.conn.sendall(b"L\x00\x00")
    s.conn.shutdown(socket.SHUT_WR)
    rc, out, err = s.finish()
    check((rc, out) == (3, "lost\n"), "a truncated request raises End_of_file at the breakpoint (%d %r %r)" % (rc, out, err))
    # Peer gone at the exit notification: End_of_file from the exit, which nothing catches.
    s = Session()
    s.send("g", 10)
    s.event()
    s.conn.close()
    rc, out, err = s.finish()
    check(rc == 2 and "End_of_file" in err, "the debugger lost at exit ends with code 2 (%d %r %r)" % (rc, out, err))


def test_connection_refused():
    # Nobody listens: a fatal error naming the address.
    d = tempfile.mkdtemp(prefix="lorvdbg-test-")
    path = os.path.join(d, "nobody")
    cases = [  # (address, extra environment, words in the message)
        (path, {}, ["cannot connect to debugger at " + path]),
        ("10.1.2.3:4000", {}, ["not a loopback address"]),
        ("localhost:4000", {}, ["numeric loopback"]),
        ("127.0.0.1:0", {}, ["bad port"]),
        ("/" + "x" * 120, {}, ["debug socket path length exceeds maximum permitted length"]),
    ]
    for address, extra, words in cases:
        env = dict(os.environ, VESK_DEBUG_SOCKET=address, **extra)
        r = subprocess.run([LORVRUN, DEBUGGEE], env=env, capture_output=True, timeout=20)
        err = r.stderr.decode()
        check(r.returncode == -6 and all(w in err for w in words), "%s: %d %r" % (address, r.returncode, err))
    os.rmdir(d)


def test_tcp_loopback():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    port = listener.getsockname()[1]
    env = dict(os.environ, VESK_DEBUG_SOCKET="127.0.0.1:%d" % port)
    proc = subprocess.Popen([LORVRUN, DEBUGGEE], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    conn, _ = listener.accept()
    head = conn.recv(8)
    check(struct.unpack(">ii", head) == (-1, proc.pid), "TCP: -1 and the pid")
    conn.sendall(b"g" + struct.pack(">i", 0))
    code = conn.recv(1)
    check(code == b"x", "TCP: the exit notification")
    conn.recv(16)
    conn.sendall(b"g" + struct.pack(">i", 0))
    out, _ = proc.communicate(timeout=20)
    check((proc.returncode, out) == (0, b"42\n"), "TCP: the program's own result")
    conn.close()
    listener.close()


for t in [test_breakpoint_frames_values, test_program_start, test_uncaught_exception, test_signal_while_stopped,
          test_checkpoint, test_end_of_input, test_connection_refused,
          test_tcp_loopback]:
    try:
        t()
    except Exception as e:  # a hang or a closed connection is a failure of that test
        check(False, "%s: %s: %s" % (t.__name__, type(e).__name__, e))
if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("debugger protocol: all checks passed")
