#!/usr/bin/env python3
"""Records xterm's mouse reports for mouse_steps.txt into mouse.tsv.

Run it again whenever the steps change (it needs Xvfb, xdotool and xterm):

    python3 internal/ui/widgets/terminal/testdata/xterm/record_mouse.py

For every tracking mode (9, 1000, 1002, 1003) and encoding (xterm's bytes,
1005 UTF-8, 1006 SGR, 1015 urxvt) an xterm of 300x60 cells in a private
Xvfb (no window manager) runs a recorder that sets the modes and stores what
it reads; xdotool moves the pointer to the middle of each cell and presses
the buttons (real X pointer events through XTEST), and types a plain "x"
after each step to mark its end. Lines of mouse.tsv: the modes, the step
number (from 0, counting the steps of mouse_steps.txt) and the bytes the
step sent, as C escapes.
"""
import os, subprocess, sys, tempfile, time, shutil

HERE = os.path.dirname(os.path.abspath(__file__))
COLS, ROWS = 300, 60

RECORDER = r'''
import os, sys, tty
out, mode = sys.argv[1], sys.argv[2].encode("latin-1").decode("unicode_escape").encode("latin-1")
tty.setraw(0)
os.write(1, mode)
with open(out + ".tmp", "wb") as f:
    pass
os.rename(out + ".tmp", out)
with open(out, "ab", buffering=0) as f:
    while True:
        b = os.read(0, 4096)
        if not b:
            break
        f.write(b)
'''

def utf8_len(b):
    return 1 if b < 0x80 else 2 if b < 0xE0 else 3 if b < 0xF0 else 4

def split_marks(data, utf8):
    """The bytes between the marks (a plain x outside a report)."""
    parts, cur, i = [], b"", 0
    while i < len(data):
        if data[i:i + 3] == b"\x1b[M":
            j = i + 3
            for _ in range(3):
                j += utf8_len(data[j]) if utf8 and j < len(data) else 1
            cur += data[i:j]
            i = j
            continue
        if data[i:i + 1] == b"x":
            parts.append(cur)
            cur = b""
        else:
            cur += data[i:i + 1]
        i += 1
    return parts

def cescape(b):
    out = ""
    for c in b:
        if c == 0x5C:
            out += "\\\\"
        elif 0x20 < c < 0x7F:
            out += chr(c)
        else:
            out += "\\x%02x" % c
    return out

def main():
    steps = [l.strip() for l in open(os.path.join(HERE, "mouse_steps.txt")) if l.strip() and not l.startswith("#")]
    tmp = tempfile.mkdtemp(prefix="xterm-mouse-")
    disp = None
    for n in range(140, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            disp = ":%d" % n
            break
    env = dict(os.environ, DISPLAY=disp)
    procs = [subprocess.Popen(["Xvfb", disp, "-screen", "0", "2400x1200x24", "-nolisten", "tcp"])]
    def xdo(*args):
        subprocess.run(["xdotool", *args], env=env, check=True)
    try:
        while not os.path.exists("/tmp/.X11-unix/X%s" % disp[1:]):
            time.sleep(0.05)
        rows = []
        for tracking in (9, 1000, 1002, 1003):
            for enc in (0, 1005, 1006, 1015):
                seq = "\x1b[?%dh" % tracking + ("\x1b[?%dh" % enc if enc else "")
                name = "%d+%d" % (tracking, enc)
                rec = os.path.join(tmp, name + ".bin")
                script = os.path.join(tmp, "rec.py")
                open(script, "w").write(RECORDER)
                xt = subprocess.Popen(["xterm", "-geometry", "%dx%d+0+0" % (COLS, ROWS), "-e", "python3", script, rec,
                                       seq.encode("unicode_escape").decode()], env=env, stderr=subprocess.DEVNULL)
                while not os.path.exists(rec):
                    time.sleep(0.05)
                time.sleep(0.5)
                win = subprocess.run(["xdotool", "search", "--sync", "--pid", str(xt.pid)], env=env,
                                     capture_output=True, text=True).stdout.split()[0]
                xdo("windowfocus", "--sync", win)
                geo = subprocess.run(["xdotool", "getwindowgeometry", win], env=env, capture_output=True,
                                     text=True).stdout
                w, h = [int(v) for v in geo.split("Geometry:")[1].split()[0].split("x")]
                cw, ch = (w - 4) / COLS, (h - 4) / ROWS
                for i, step in enumerate(steps):
                    words = step.split()
                    mods = words[0].split("+")[:-1]
                    act = words[0].split("+")[-1]
                    for m in mods:
                        xdo("keydown", {"shift": "Shift_L", "alt": "Alt_L", "ctrl": "Control_L"}[m])
                    if act == "move":
                        col, row = int(words[1]), int(words[2])
                        xdo("mousemove", "--window", win, str(int(2 + (col - 0.5) * cw)), str(int(2 + (row - 0.5) * ch)))
                    elif act == "press":
                        xdo("mousedown", words[1])
                    elif act == "release":
                        xdo("mouseup", words[1])
                    elif act in ("click", "wheel"):
                        xdo("click", words[1])
                    for m in reversed(mods):
                        xdo("keyup", {"shift": "Shift_L", "alt": "Alt_L", "ctrl": "Control_L"}[m])
                    xdo("key", "x")
                    deadline = time.time() + 5
                    while len(split_marks(open(rec, "rb").read(), enc == 1005)) < i + 1:
                        if time.time() > deadline:
                            sys.exit("no mark after %s in %s" % (step, name))
                        time.sleep(0.01)
                got = split_marks(open(rec, "rb").read(), enc == 1005)
                for i, b in enumerate(got):
                    rows.append("%s\t%d\t%s" % (name, i, cescape(b)))
                xt.kill()
                xt.wait()
        with open(os.path.join(HERE, "mouse.tsv"), "w") as f:
            f.write("# Recorded from %s by record_mouse.py; do not edit.\n" %
                    subprocess.run(["xterm", "-version"], capture_output=True, text=True).stdout.strip())
            f.write("\n".join(rows) + "\n")
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)

if __name__ == "__main__":
    main()
