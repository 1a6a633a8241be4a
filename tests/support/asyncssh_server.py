#!/usr/bin/python3
"""An SSH server on asyncssh for the peer tests.

Logins: password, public key (an OpenSSH authorized_keys file) and a
keyboard-interactive round of two prompts ("Password: " hidden, then
"Verification code: " shown) answered with the password and --code. Shells
(with or without a PTY) and commands run as --user; SFTP serves the files as
this process sees them; local and remote forwards are allowed on loopback.

Usage: asyncssh_server.py --port N --host-key FILE --authorized-keys FILE
       --user NAME --password PW --code CODE
"""

import argparse
import asyncio
import fcntl
import os
import pwd
import struct
import sys
import termios
import warnings

warnings.simplefilter("ignore")
import asyncssh  # noqa: E402


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host-key", required=True)
    p.add_argument("--authorized-keys", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--code", required=True)
    a = p.parse_args()
    a.host_key = os.path.abspath(a.host_key)
    a.authorized_keys = os.path.abspath(a.authorized_keys)
    return a


ARGS = parse()
ACCOUNT = pwd.getpwnam(ARGS.user)


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return username == ARGS.user and password == ARGS.password

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        if username != ARGS.user:
            return False
        keys = asyncssh.read_authorized_keys(ARGS.authorized_keys)
        return keys.validate(key, "127.0.0.1", "127.0.0.1") is not None

    def kbdint_auth_supported(self):
        return True

    def get_kbdint_challenge(self, username, lang, submethods):
        return "", "", "", [("Password: ", False), ("Verification code: ", True)]

    def validate_kbdint_response(self, username, responses):
        return username == ARGS.user and list(responses) == [ARGS.password, ARGS.code]

    def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
        return True

    def server_requested(self, listen_host, listen_port):
        return listen_host in ("127.0.0.1", "localhost", "")


def account_env(term=None):
    env = {
        "HOME": ACCOUNT.pw_dir,
        "USER": ACCOUNT.pw_name,
        "LOGNAME": ACCOUNT.pw_name,
        "SHELL": ACCOUNT.pw_shell or "/bin/sh",
        "PATH": "/usr/local/bin:/usr/bin:/bin",
    }
    if term:
        env["TERM"] = term
    return env


def set_size(fd, size):
    cols, rows = size[0], size[1]
    if cols > 0 and rows > 0:
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


async def run_with_pty(process):
    master, slave = os.openpty()
    set_size(slave, process.get_terminal_size())
    argv = [ACCOUNT.pw_shell or "/bin/sh"]
    if process.command is not None:
        argv += ["-c", process.command]

    def child_setup():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    child = await asyncio.create_subprocess_exec(
        *argv, stdin=slave, stdout=slave, stderr=slave, cwd=ACCOUNT.pw_dir,
        env=account_env(process.get_terminal_type()), preexec_fn=child_setup,
        user=ACCOUNT.pw_uid, group=ACCOUNT.pw_gid, extra_groups=[])
    os.close(slave)
    loop = asyncio.get_running_loop()
    out_done = loop.create_future()

    def readable():
        try:
            data = os.read(master, 65536)
        except OSError:
            data = b""
        if not data:
            loop.remove_reader(master)
            if not out_done.done():
                out_done.set_result(None)
            return
        process.stdout.write(data)

    loop.add_reader(master, readable)

    async def pump_in():
        while True:
            try:
                data = await process.stdin.read(65536)
            except asyncssh.TerminalSizeChanged as change:
                set_size(master, (change.width, change.height))
                continue
            except (asyncssh.BreakReceived, asyncssh.SignalReceived):
                continue
            if not data:
                return
            os.write(master, data)

    feeder = asyncio.ensure_future(pump_in())
    status = await child.wait()
    await asyncio.wait_for(out_done, 2) if not out_done.done() else None
    feeder.cancel()
    loop.remove_reader(master)
    os.close(master)
    process.exit(status if status >= 0 else 255)


async def run_without_pty(process):
    argv = [ACCOUNT.pw_shell or "/bin/sh"]
    if process.command is not None:
        argv += ["-c", process.command]
    child = await asyncio.create_subprocess_exec(
        *argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        cwd=ACCOUNT.pw_dir, env=account_env(), user=ACCOUNT.pw_uid, group=ACCOUNT.pw_gid, extra_groups=[])

    async def feed():
        while True:
            data = await process.stdin.read(65536)
            if not data:
                break
            child.stdin.write(data)
            await child.stdin.drain()
        child.stdin.close()

    async def copy(src, dst):
        while True:
            data = await src.read(65536)
            if not data:
                return
            dst.write(data)

    feeder = asyncio.ensure_future(feed())
    # Everything the command wrote is sent before its exit status.
    await asyncio.gather(copy(child.stdout, process.stdout), copy(child.stderr, process.stderr))
    status = await child.wait()
    feeder.cancel()
    process.exit(status if status >= 0 else 255)


async def handle(process):
    try:
        if process.get_terminal_type() is not None:
            await run_with_pty(process)
        else:
            await run_without_pty(process)
    except Exception as e:  # the session ends; the server goes on
        print("session failed:", e, file=sys.stderr, flush=True)
        process.exit(255)


async def main():
    os.chdir(ACCOUNT.pw_dir)
    await asyncssh.create_server(
        Server, "127.0.0.1", ARGS.port, server_host_keys=[ARGS.host_key], process_factory=handle,
        encoding=None, sftp_factory=True, allow_scp=False, agent_forwarding=False, x11_forwarding=False)
    print("listening on", ARGS.port, flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
