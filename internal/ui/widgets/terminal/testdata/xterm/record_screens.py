#!/usr/bin/env python3
"""Records the output of vim, tmux, mc, less and vttest's menus and the
screens xterm shows for it, for the screen model's comparison with xterm
(TerminalScreen.ShowsWhatXtermShows in screen_test.cpp).

Run it again to re-record every program, or name some of them (it needs
Xvfb, xterm and the programs; scripts/setup installs them):

    python3 internal/ui/widgets/terminal/testdata/xterm/record_screens.py [vim tmux mc less vttest]

Each program runs in a pseudo-terminal of 80x24 (TERM=xterm-256color) inside
an xterm of that size in a private Xvfb: a relay between the two writes the
program's output to xterm and to NAME.bin, hands xterm's answers (device
reports, colour queries) back to the program, and types the keys of the
program's script. At each checkpoint it stops reading the program, asks xterm
for the cursor (CSI 6n) and for an XHTML dump of its screen (CSI 10 i), and
notes how many bytes xterm had been given. NAME.screens holds, for each
checkpoint, that offset, the cursor, the rows shown (xterm dumps only the
scroll region's) and each row as runs of text in one
style (colours as xterm's dump gives them, in per cent, and b, u, i, s for
bold, underline, italic and strike-out); concealed text is blanks there, and
so is a no-break space (the dump writes blanks as U+00A0).
"""
import html, json, os, pty, re, select, shutil, signal, struct, subprocess, sys, tempfile, termios, time, fcntl

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "screens")
COLS, ROWS = 80, 24

SAMPLE_C = r'''#include <stdio.h>

/* A small program to look at. */
static int square(int x) { return x * x; }

int main(int argc, char **argv) {
    for (int i = 0; i < argc; i++) {
        printf("%d: %s\n", square(i), argv[i]);
    }
    return 0;  // done
}
'''

def sample_text():
    lines = []
    for i in range(1, 121):
        if i % 10 == 0:
            lines.append("\x1b[1;32mline %d\x1b[0m has \x1b[4munderlined\x1b[24m and \x1b[31mred\x1b[39m words" % i)
        elif i % 7 == 0:
            lines.append("line %d 中文字符 and café (cafe\u0301) with a tab:\tafter it" % i)
        else:
            lines.append("line %d of the sample text for the pager, long enough to be wrapped once the width runs "
                         "out at eighty columns" % i if i % 5 == 0 else "line %d of the sample text" % i)
    return "\n".join(lines) + "\n"

# Each program: the command (run by sh in the fixture folder) and its steps:
# keys to type, then whether xterm's screen is recorded once the output has
# settled.
PROGRAMS = {
    "less": ("printf 'before the pager\\n'; less -R sample.txt; printf 'after the pager\\n'", [
        ("", True), (" ", True), ("/café\r", True), ("G", True), ("50%", True), ("q", True),
    ]),
    "vim": ("vim -u NONE -i NONE -N -c 'syntax on' -c 'set number hlsearch laststatus=2 ruler' sample.c", [
        ("", True), ("/square\r", True), (":split\r", True), ("Gdd", True), ("ggOadded 中文 line\x1b", True),
        (":vsplit\r", True), (":qa!\r", True),
    ]),
    "tmux": ("tmux -f tmux.conf -S tmux.sock new-session -s rec", [
        ("", True), ("printf '\\033[1;31mred\\033[0m \\033[7mrev\\033[0m\\n'; seq 1 30\r", True),
        ("\x02%", True), ("printf 'right pane\\n'; seq 1 5\r", True), ("\x02\"", True),
        ("printf '\\033(0lqqk\\033(B done\\n'\r", True), ("\x02z", True), ("\x02z", True), ("exit\r", True),
        ("exit\r", True), ("exit\r", True),
    ]),
    # The keys as xterm sends them in the modes mc sets (application cursor
    # keys: ESC O B for the down arrow).
    "mc": ("mc -u -d .", [
        ("", True), ("\x1bOB\x1bOB", True), ("\x1bOR", True), ("\x1bOB\x1bOB\x1bOB", True), ("\x1b[21~", True),
        ("\t", True), ("\x1b[21~", True),
    ]),
    "modes": ("sh modes.sh", [("", True)] + [("\r", True)] * 16),
    # The main menu, the cursor movement screens, the screen features, the
    # VT100 character sets (line drawing among them) and back out.
    "vttest": ("vttest 24x80", [("", True), ("1\r", True)] + [("\r", True)] * 6 + [("2\r", True)] +
               [("\r", True)] * 15 + [("3\r", True), ("8\r", True), ("\r", True), ("\r", True), ("0\r", True),
                                       ("0\r", True)]),
}

# Sequences of the screen's modes, a case at each Return: the alternate
# screen by modes 47, 1047, 1048 and 1049 (what each keeps, clears, saves
# and restores, and where the cursor is after it), and what restoring the
# cursor (DECRC) brings back of the rendition. (xterm keeps a saved cursor
# for each screen, libvterm one for both: a DECSC on one screen and a DECRC
# on the other are left out.) (xterm keeps a saved cursor
# for each screen, libvterm one for both: a DECSC on one screen and a DECRC
# on the other are left out.)
MODES_SH = r"""stty -echo
step() { printf "$1"; read x; }
step 'main 1\r\nmain 2 \033[1;31mred\033[m\033[3;7H'
step '\033[?47h'
step 'alt47\033[5;3Hfive'
step '\033[?47l'
step 'M\033[?47h'
step '\033[?1047l'
step '\033[?1047h'
step 'alt1047\033[?1047l'
step '\033[?1047h'
step '\033[?47l\033[4;4H\033[?1048h\033[9;9Hx\033[?1048l'
step 'y\033[?1049h'
step 'in 1049\033[2;2H\033[?1049l'
step 'z\033[6;6H\0337\033[?1049h\033[8;8H\033[?1049l\0338w'
step '\033[2J\033[H\033[2;8;31mfh\0337\033[mplain\0338hid\033[28mfaint\r\n'
step '\033[8m\0337\033[22;28m\0338c\033[?1048l\033[?1048hn\033[m\0338s\r\n'
step '\033[2;5;7m\033[?1048h\033[m\033[?1048lr\033[m\033[?1049h\033[2m\033[?1049l\0338q'
"""

TMUX_CONF = """set -g status on
set -g status-right 'velmora'
set -g status-left '[rec] '
set -g default-shell /bin/sh
set -g default-command /bin/sh
set -g escape-time 0
"""

RELAY = r'''
import json, os, pty, select, struct, sys, termios, fcntl, time, tty, signal
spec = json.load(open(sys.argv[1]))
out = sys.argv[2]
tty.setraw(0)
pid, fd = pty.fork()
if pid == 0:
    os.chdir(spec["cwd"])
    os.execvpe("/bin/sh", ["sh", "-c", spec["cmd"]], spec["env"])
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", spec["rows"], spec["cols"], 0, 0))
log = bytearray()
shots = []
pending = bytearray()  # xterm's bytes read while waiting for its answer

def pump(quiet, limit):
    """Relays until the program has been quiet for `quiet` seconds."""
    end = time.time() + limit
    last = time.time()
    while time.time() < end and time.time() - last < quiet:
        r, _, _ = select.select([0, fd], [], [], 0.05)
        if fd in r:
            try:
                b = os.read(fd, 65536)
            except OSError:
                b = b""
            if not b:
                return False
            # The widget keeps its columns (no DECCOLM): xterm is not let
            # allow it (vttest sets mode 40 first).
            b = b.replace(b"\x1b[?40h", b"")
            log.extend(b)
            os.write(1, b)
            last = time.time()
        if 0 in r:
            b = os.read(0, 4096)
            try:
                os.write(fd, b)
            except OSError:
                pass
    return True

def shot(n):
    # Origin mode (DECRQM 6) and the scroll region (DECRQSS r), then the
    # cursor (relative to the region in origin mode). The dump holds the
    # rows of the scroll region only.
    os.write(1, b"\x1b[?6$p\x1bP$qr\x1b\\\x1b[6n\x1b[5n")
    got = bytearray()
    while not got.endswith(b"\x1b[0n"):
        got.extend(os.read(0, 1))
    got = bytes(got[:-4])
    at = got.rfind(b"\x1b[")
    cpr = got[at + 2:-1].decode()
    at_mode = got.rfind(b"\x1b[?6;")
    origin = got[at_mode + 5:at_mode + 6] == b"1"
    at_region = got.rfind(b"\x1bP1$r")
    region = got[at_region + 5:got.index(b"r", at_region + 5)].decode().split(";")
    rest = got[:min(at_mode, at_region)]
    if rest:
        os.write(fd, rest)
    before = set(f for f in os.listdir(".") if f.endswith(".xhtml"))
    os.write(1, b"\x1b[10i")
    while True:
        new = [f for f in os.listdir(".") if f.endswith(".xhtml") and f not in before]
        if new and open(new[0], "rb").read().rstrip().endswith(b"</html>"):
            break
        time.sleep(0.05)
    os.rename(new[0], os.path.join(out, "%d.xhtml" % n))
    row, col = cpr.split(";")
    top, bottom = int(region[0]) - 1, int(region[1]) - 1
    shots.append({"offset": len(log), "row": (top if origin else 0) + int(row) - 1, "col": int(col) - 1,
                  "region": [top, bottom]})

def run():
    alive = pump(1.0, 20)
    for i, (keys, record) in enumerate(spec["steps"]):
        if i > 0 and alive:
            os.write(fd, keys.encode())
            alive = pump(0.7, 20)
        if record:
            shot(len(shots))

try:
    run()
except Exception:
    import traceback
    open(os.path.join(out, "error.txt"), "w").write(traceback.format_exc())
open(os.path.join(out, "log.bin"), "wb").write(bytes(log))
json.dump(shots, open(os.path.join(out, "shots.json"), "w"))
try:
    os.kill(pid, signal.SIGKILL)
except OSError:
    pass
'''

SPAN = re.compile(r"<span class='([^']*)' style='color: rgb\(([^)]*)\); background: rgb\(([^)]*)\)'>(.*?)</span>", re.S)

def colour(s):
    return "/".join(p.strip().rstrip("%") for p in s.split(","))

def rows_of(xhtml):
    body = xhtml.split("<pre>", 1)[1].split("</pre>", 1)[0]
    rows = []
    for line in body.split("\n"):
        if not line.strip():
            continue
        spans = []
        for cls, fg, bg, text in SPAN.findall(line):
            classes = cls.split()
            flags = ("b" if "bd" in classes else "") + ("u" if "ul" in classes or "lu" in classes else "") + \
                    ("i" if "it" in classes else "") + ("s" if "st" in classes or "lu" in classes else "")
            style = "%s,%s,%s" % (colour(fg), colour(bg), flags)
            # The dump writes every blank as a no-break space.
            text = html.unescape(text).replace("\u00a0", " ")
            if spans and spans[-1][0] == style:
                spans[-1][1] += text
            else:
                spans.append([style, text])
        # Trailing blanks in the default style are no content.
        while spans and spans[-1][0] == "0.00/0.00/0.00,100.00/100.00/100.00," and spans[-1][1].endswith(" "):
            spans[-1][1] = spans[-1][1].rstrip(" ")
            if not spans[-1][1]:
                spans.pop()
        rows.append(spans)
    return rows

def escape(t):
    return t.replace("\\", "\\\\").replace("\t", "\\t")

def record(name, disp, env, version):
    cmd, steps = PROGRAMS[name]
    work = tempfile.mkdtemp(prefix="xterm-screens-")
    try:
        data = os.path.join(work, "data")
        home = os.path.join(work, "home")
        shots = os.path.join(work, "shots")
        for d in (data, home, shots):
            os.makedirs(d)
        open(os.path.join(data, "sample.c"), "w").write(SAMPLE_C)
        open(os.path.join(data, "sample.txt"), "w").write(sample_text())
        open(os.path.join(data, "tmux.conf"), "w").write(TMUX_CONF)
        open(os.path.join(data, "modes.sh"), "w").write(MODES_SH)
        penv = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": home, "TERM": "xterm-256color", "LANG": "C.UTF-8",
                "PS1": "$ ", "SHELL": "/bin/sh", "LESSHISTFILE": "-", "COLUMNS": str(COLS), "LINES": str(ROWS)}
        spec = {"cmd": cmd, "steps": steps, "cwd": data, "env": penv, "rows": ROWS, "cols": COLS}
        json.dump(spec, open(os.path.join(work, "spec.json"), "w"))
        open(os.path.join(work, "relay.py"), "w").write(RELAY)
        xt = subprocess.run(["xterm", "-u8", "-fg", "black", "-bg", "white", "-geometry", "%dx%d+0+0" % (COLS, ROWS),
                             "-xrm", "*boldColors: false", "-xrm", "*saveLines: 0", "-xrm", "*c132: false",
                             "-e", "python3", os.path.join(work, "relay.py"), os.path.join(work, "spec.json"), shots],
                            env=dict(env, LANG="C.UTF-8"), cwd=work, stderr=subprocess.DEVNULL, timeout=600)
        if os.path.exists(os.path.join(shots, "error.txt")):
            sys.exit("%s: %s" % (name, open(os.path.join(shots, "error.txt")).read()))
        log = open(os.path.join(shots, "log.bin"), "rb").read()
        taken = json.load(open(os.path.join(shots, "shots.json")))
        open(os.path.join(OUT, name + ".bin"), "wb").write(log)
        with open(os.path.join(OUT, name + ".screens"), "w") as f:
            f.write("# What %s showed at %dx%d for %s.bin, recorded by ../record_screens.py; do not edit.\n" %
                    (version, COLS, ROWS, name))
            last = -1
            for n, s in enumerate(taken):
                if s["offset"] == last:
                    continue  # nothing new since the last one
                last = s["offset"]
                rows = rows_of(open(os.path.join(shots, "%d.xhtml" % n), encoding="utf-8").read())
                # xterm's dump holds only the rows of the scroll region:
                # the others are not known.
                top, bottom = s["region"]
                f.write("screen %d %d %d %d %d\n" % (s["offset"], s["row"], s["col"], top, bottom))
                for r, spans in enumerate(rows):
                    if spans:
                        f.write("%d\t%s\n" % (top + r, "\t".join(st + "\t" + escape(t) for st, t in spans)))
        print("%s: %d bytes, %d screens" % (name, len(log), len(taken)))
    finally:
        shutil.rmtree(work, ignore_errors=True)

def main():
    names = sys.argv[1:] or list(PROGRAMS)
    os.makedirs(OUT, exist_ok=True)
    disp = None
    for n in range(140, 240):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            disp = ":%d" % n
            break
    xvfb = subprocess.Popen(["Xvfb", disp, "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                            stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=disp)
    try:
        while not os.path.exists("/tmp/.X11-unix/X%s" % disp[1:]):
            time.sleep(0.05)
        version = subprocess.run(["xterm", "-version"], capture_output=True, text=True).stdout.strip()
        for name in names:
            record(name, disp, env, version)
    finally:
        xvfb.terminate()
        xvfb.wait()

if __name__ == "__main__":
    main()
