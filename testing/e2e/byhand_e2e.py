#!/usr/bin/env python3
"""README.md's "A simulated card by hand", run as written on a terminal.

  byhand_e2e.py SOURCE_DIR BUILD_DIR [COMPILER FLAGS...]

Installs the build into a scratch root (TOLVANE_ROOT), then types the
section's first block (the rig's shell) and the blocks that follow in that
shell, line by line, on a pseudo-terminal, as a user would; before them the
lines of "An application" that build the example. Each line waits for the
shell's prompt and must succeed; a line started in the background waits for
its "ready". When pinentry-curses asks for the PIN on the terminal, the PIN
that README gives for the card being served is typed. Every ./tlsign must
sign, and one without a PIN must have been asked; then ./tlsign must name
the layer's code for an empty reader. The blocks run as written
but for: no sudo (the test runs as root), /usr/local/Tolvane being the
scratch root, /tmp/sim.ctl a FIFO in the scratch folder, and the compiler
of the command line for cc. Exit 77 where the rig cannot run.
"""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

PROMPT = re.compile(rb"@@byhand (\d+)@@ ")
READY = re.compile(rb"\bready\r?\n")
JOB = re.compile(rb"^\[\d+\] (\d+)", re.M)
PIN_PROMPT = re.compile(rb"PIN:")
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][0-9A-Za-z]|\x1b[=>]")


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def section(readme, title):
    start = readme.find("\n## " + title + "\n")
    if start < 0:
        fail("README has no section " + title)
    end = readme.find("\n## ", start + 1)
    return readme[start:end if end >= 0 else len(readme)]


def blocks(text):
    """The indented code blocks of a section, each a list of lines."""
    out, current = [], []
    for line in text.split("\n"):
        if line.startswith("    "):
            current.append(line[4:])
        elif current and line.strip() == "":
            continue
        elif current:
            out.append(current)
            current = []
    if current:
        out.append(current)
    return out


def model_pins(text):
    """PIN given after each `--model NAME` of the section."""
    pins = {}
    marks = list(re.finditer(r"`--model ([a-z0-9-]+)`", text))
    for i, mark in enumerate(marks):
        end = marks[i + 1].start() if i + 1 < len(marks) else len(text)
        found = re.search(r"PIN (?:is )?([0-9]+)", text[mark.end():end])
        if found:
            pins[mark.group(1)] = found.group(1)
    return pins


class Terminal:
    """A command on a new pseudo-terminal; everything it draws is kept."""

    def __init__(self, argv, env, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 200, 0, 0))
        self.seen = b""
        self.mark = 0  # what expect() has consumed

    def read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            raise EOFError
        self.seen += chunk
        sys.stdout.buffer.write(chunk)
        sys.stdout.flush()
        return True

    def type(self, text):
        os.write(self.fd, text.encode())

    def expect(self, patterns, timeout):
        """Index and match of the first pattern seen after the mark."""
        deadline = time.monotonic() + timeout
        while True:
            plain = ANSI.sub(b"", self.seen[self.mark:])
            for i, pattern in enumerate(patterns):
                m = pattern.search(plain)
                if m:
                    return i, m, plain
            left = deadline - time.monotonic()
            if left <= 0:
                return None, None, plain
            try:
                self.read(min(left, 0.5))
            except EOFError:
                return None, None, plain

    def consume(self):
        self.mark = len(self.seen)

    def close(self):
        if self.fd < 0:
            return None
        try:
            os.kill(self.pid, signal.SIGHUP)
        except ProcessLookupError:
            pass
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        self.fd = -1
        return os.waitstatus_to_exitcode(status)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    compiler = sys.argv[3:] or ["cc"]
    if os.geteuid() != 0:
        print("[byhand] needs root (the rig)", file=sys.stderr)
        return 77

    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    byhand = section(readme, "A simulated card by hand")
    application = section(readme, "An application")
    pins = model_pins(byhand)
    steps = blocks(byhand)
    app_lines = [line for b in blocks(application) for line in b if not line.startswith("./tlsign")]
    if not steps or not steps[0][0].startswith("sudo testing/e2e/pcscd-rig.sh"):
        fail("the section's first block does not start the rig")
    shell = steps[0][0]
    lines = app_lines + steps[0][1:]
    for b in steps[1:]:
        if b[0].startswith("sudo "):
            break  # another run of the rig: not in this shell
        lines += b

    work = tempfile.mkdtemp(prefix="tlbyhand.", dir="/tmp")
    term = None
    background = []  # pids of the jobs started with &
    try:
        root = os.path.join(work, "root")
        done = subprocess.run(["cmake", "--install", build, "--prefix", root, "--component", "Unspecified"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            sys.stdout.buffer.write(done.stdout)
            fail("cmake --install")
        # The checkout as the README's relative paths expect it.
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        os.symlink(build, os.path.join(tree, "build"))
        os.symlink(os.path.join(source, "testing"), os.path.join(tree, "testing"))
        for d in ("user", "etc"):
            os.mkdir(os.path.join(work, d), 0o700)

        def as_here(line):
            line = line.replace("/usr/local/Tolvane", root).replace("/tmp/sim.ctl", os.path.join(work, "sim.ctl"))
            if line.startswith("cc "):
                line = " ".join(compiler) + line[2:]
            return line[len("sudo "):] if line.startswith("sudo ") else line

        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
        env.update(TERM="xterm", TOLVANE_ROOT=root, TOLVANE_USER_DIR=os.path.join(work, "user"),
                   TOLVANE_ETC_DIR=os.path.join(work, "etc"), PS1="$ ", HISTFILE="/dev/null")
        env.pop("LD_LIBRARY_PATH", None)
        print("[byhand] " + as_here(shell), flush=True)
        term = Terminal(["bash", "-c", as_here(shell)], env, tree)
        # The prompt marker, its echo split so that only the prompt matches.
        term.type("PS1='@@''byhand $?@@ '\n")
        if term.expect([PROMPT], 60)[0] is None:
            if b"needs root" in term.seen or b"is missing" in term.seen or b"not allowed" in term.seen:
                term.close()
                return 77
            fail("the rig's shell did not start")
        term.consume()

        model, signed, prompted = None, 0, 0
        for raw in lines:
            line = as_here(raw)
            m = re.search(r"--model (\S+)", line)
            if m:
                model = m.group(1)
            term.type(line + "\n")
            if line.rstrip().endswith("&"):
                job = term.expect([JOB], 60)[1]
                if job:
                    background.append(int(job.group(1)))
                if term.expect([READY], 60)[0] is None:
                    fail("no ready from: " + line)
            i, m, plain = term.expect([PROMPT, PIN_PROMPT], 120)
            asked = i == 1
            if asked:  # typed once; the dialog may redraw its label
                if model not in pins:
                    fail("README gives no PIN for " + str(model))
                term.consume()
                term.type(pins[model] + "\r")
                i, m, plain = term.expect([PROMPT], 120)
            if i is None:
                fail("no prompt after: " + line)
            status = int(m.group(1))
            if status != 0:
                fail("exit status %d of: %s" % (status, line))
            if line.startswith("./tlsign"):
                if not re.search(rb"(^|\r)signed: \d+ bytes", plain, re.M):
                    fail("./tlsign did not sign on " + str(model))
                signed += 1
                if re.match(r"\./tlsign\s*(#.*)?$", line) and not asked:
                    fail("./tlsign without a PIN was not asked for it on " + str(model))
                prompted += asked
            term.consume()
        # Past the README: on the reader's empty second slot, the example
        # names the layer's code.
        term.type('./tlsign 271828 "$TL_RIG_READER 00 01"\n')
        i, m, plain = term.expect([PROMPT], 60)
        if i is None or m.group(1) != b"1" or \
                b"connect: -18053 DRXH_CARD_STATE_EMPTY (no card in the reader)" not in plain:
            fail("./tlsign on the empty reader did not name DRXH_CARD_STATE_EMPTY")
        term.consume()
        term.type("exit 0\n")
        try:
            while term.read(30):
                pass
        except EOFError:
            pass
        status = term.close()
        if status != 0:
            fail("the rig ended with %d" % status)
        expected = {"gscv2-realistic", "piv-realistic", "op-realistic"}
        if signed < len(expected) or not expected <= set(pins):
            fail("signed %d times; models with a PIN: %s" % (signed, sorted(pins)))
        print("\n[byhand] PASS: %d signatures, %d PIN prompts answered" % (signed, prompted))
        return 0
    finally:
        if term is not None:
            term.close()  # the rig ends with its shell
        for pid in background:  # a simulator left by a failed step
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
