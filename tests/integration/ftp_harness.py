"""Runs the headless dravik-server with one FTP definition for the FTP tests.

The definition shares folders made under the program's own folder; the first
one, where every login starts, is `share`. See harness.py for how the program
is laid out and run.
"""

import ftplib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Program, drive_form  # noqa: E402

USER = "ann"
PASSWORD = "secret"


def ftp_dir(path):
    """/tmp/x -> /C:/tmp/x/, the form FTP clients see."""
    return "/C:" + path.rstrip("/") + "/"


class Server(Program):
    """shares: (folder name, readable, writable, recursive) in definition order."""

    def __init__(self, binary, multiple=True, shares=(("share", True, True, True),),
                 extra_info=()):
        super().__init__(binary, "dravik-ftp-")
        self.shares = [os.path.join(self.root, name) for name, *_ in shares]
        self.share = self.shares[0]
        lines = ["[Info]", "Name=FTP test", "Banner=", "Type=0", f"Directories={len(shares)}",
                 "Files=0", f"Username={USER}", f"Password={PASSWORD}", f"Port={self.port}",
                 "Limit=0", "Active=1", f"Multiple={1 if multiple else 0}", "Tray=0",
                 *extra_info]
        for i, (path, (_, read, write, recursive)) in enumerate(zip(self.shares, shares)):
            os.makedirs(path, exist_ok=True)
            lines += [f"[Directory.{i}]", f"Path={drive_form(path)}", "Description=test",
                      f"AccessR={int(read)}", f"AccessW={int(write)}",
                      f"Recursive={int(recursive)}"]
        self.lines = lines

    def start(self):
        super().start(self.lines, "FTP Server Started on ")

    def connect(self, passive=True):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=30)
        ftp.login(USER, PASSWORD)
        ftp.set_pasv(passive)
        ftp.cwd(ftp_dir(self.share))
        return ftp

    def url(self, name=""):
        # Relative to the login directory, the first share (RFC 1738): a client
        # that walks a path from "/" would be refused every folder above it.
        return f"ftp://{USER}:{PASSWORD}@127.0.0.1:{self.port}/{name}"

    def __enter__(self):
        self.start()
        return self


def run(tests, binary, prepare=None, **server_args):
    """Runs each test function with a fresh server, after prepare(server) has made
    its files; exit code 1 on any failure."""
    failed = 0
    for test in tests:
        try:
            server = Server(binary, **server_args)
            if prepare:
                prepare(server)
            with server:
                test(server)
            print(f"ok   {test.__name__}")
        except (Exception, SystemExit) as e:  # report every failure, then go on
            failed += 1
            print(f"FAIL {test.__name__}: {type(e).__name__}: {e}")
    sys.exit(1 if failed else 0)
