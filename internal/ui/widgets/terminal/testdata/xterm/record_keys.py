#!/usr/bin/env python3
"""Records what xterm sends for the keys of keys.txt, into keys.tsv.

Run it again whenever the list changes (it needs Xvfb, openbox, xdotool and
xterm; nothing else is touched):

    python3 internal/ui/widgets/terminal/testdata/xterm/record_keys.py

No window manager runs (its own key bindings would take Alt+Space, Alt+Tab,
Ctrl+Alt+arrows and the like); xdotool gives xterm the focus. xterm runs with its Debian defaults plus metaSendsEscape (Alt sends ESC before
the key's character, what readline and emacs expect) in a private Xvfb. Each
key is pressed with xdotool (a real X key press through XTEST) in each of the
modes, followed by a plain "x" that marks its end; a recorder inside xterm
stores the bytes it reads in raw mode. Lines of keys.tsv: the mode, the key
(xdotool's name, modifiers joined by "+", "numlock:" before it for a key
pressed with NumLock on) and the bytes as C escapes.
"""
import os, subprocess, sys, tempfile, time, shutil

HERE = os.path.dirname(os.path.abspath(__file__))

MODES = {
    "normal": b"",
    "appcursor": b"\x1b[?1h",     # DECCKM
    "appkeypad": b"\x1b=",        # DECKPAM
    "appboth": b"\x1b[?1h\x1b=",
}

RECORDER = r'''
import os, sys, termios, tty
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

def split_marks(data):
    """The bytes between the marks: a plain x not inside ESC O x."""
    parts, cur, i = [], b"", 0
    while i < len(data):
        if data[i:i + 2] == b"\x1bO" and i + 2 < len(data):
            cur += data[i:i + 3]
            i += 3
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

def xdo(env, *args):
    subprocess.run(["xdotool", *args], env=env, check=True)

def main():
    keys = [l.strip() for l in open(os.path.join(HERE, "keys.txt")) if l.strip() and not l.startswith("#")]
    tmp = tempfile.mkdtemp(prefix="xterm-keys-")
    disp = None
    for n in range(140, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            disp = ":%d" % n
            break
    env = dict(os.environ, DISPLAY=disp)
    procs = [subprocess.Popen(["Xvfb", disp, "-screen", "0", "1024x768x24", "-nolisten", "tcp"])]
    try:
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X%s" % disp[1:]):
                break
            time.sleep(0.05)
        rows = []
        for mode, seq in MODES.items():
            rec = os.path.join(tmp, mode + ".bin")
            script = os.path.join(tmp, "rec.py")
            open(script, "w").write(RECORDER)
            xt = subprocess.Popen(["xterm", "-xrm", "XTerm*metaSendsEscape: true", "-geometry", "80x24+0+0",
                                   "-e", "python3", script, rec, seq.decode("latin-1").encode("unicode_escape").decode()],
                                  env=env)
            while not os.path.exists(rec):
                time.sleep(0.05)
            time.sleep(0.5)
            win = subprocess.run(["xdotool", "search", "--sync", "--pid", str(xt.pid)], env=env,
                                 capture_output=True, text=True).stdout.split()[0]
            xdo(env, "windowfocus", "--sync", win)
            for i, key in enumerate(keys):
                numlock = key.startswith("numlock:")
                name = key[len("numlock:"):] if numlock else key
                if numlock:
                    xdo(env, "key", "Num_Lock")
                xdo(env, "key", "--clearmodifiers", name)
                if numlock:
                    xdo(env, "key", "Num_Lock")
                xdo(env, "key", "x")
                deadline = time.time() + 5
                while len(split_marks(open(rec, "rb").read())) < i + 1:
                    if time.time() > deadline:
                        sys.exit("no mark after " + key)
                    time.sleep(0.01)
            got = split_marks(open(rec, "rb").read())
            for key, b in zip(keys, got):
                rows.append("%s\t%s\t%s" % (mode, key, cescape(b)))
            xt.kill()
            xt.wait()
        with open(os.path.join(HERE, "keys.tsv"), "w") as f:
            f.write("# Recorded from %s by record_keys.py; do not edit.\n" %
                    subprocess.run(["xterm", "-version"], capture_output=True, text=True).stdout.strip())
            f.write("\n".join(rows) + "\n")
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)

if __name__ == "__main__":
    main()
