"""Runs the headless dravik-server with one FTP definition for the FTP tests.

The binary is copied into a fresh folder with a Servers folder beside it, as a
user would lay it out. When the tests run as root the program runs under a
throw-away unprivileged user id: that is how people run it, it proves active
transfers need no privileged port, and it gives each test its own
single-instance lock so tests can run side by side.
"""

import contextlib
import ftplib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

USER = "ann"
PASSWORD = "secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def drive_form(path):
    """/tmp/x -> C:\\tmp\\x, the form definitions store."""
    return "C:" + path.replace("/", "\\")


def ftp_dir(path):
    """/tmp/x -> /C:/tmp/x/, the form FTP clients see."""
    return "/C:" + path.rstrip("/") + "/"


class Server:
    def __init__(self, binary, multiple=True):
        self.root = tempfile.mkdtemp(prefix="dravik-ftp-")
        os.chmod(self.root, 0o755)
        self.share = os.path.join(self.root, "share")
        os.mkdir(self.share)
        os.mkdir(os.path.join(self.root, "Servers"))
        self.exe = os.path.join(self.root, "dravik-server")
        shutil.copy(binary, self.exe)
        self.port = free_port()
        self.definition = os.path.join(self.root, "Servers", "260101120000000.server")
        with open(self.definition, "w") as f:
            f.write(
                "[Info]\nName=FTP test\nBanner=\nType=0\nDirectories=1\nFiles=0\n"
                f"Username={USER}\nPassword={PASSWORD}\nPort={self.port}\nLimit=0\n"
                f"Active=1\nMultiple={1 if multiple else 0}\nTray=0\n"
                f"[Directory.0]\nPath={drive_form(self.share)}\nDescription=test\n"
                "AccessR=1\nAccessW=1\nRecursive=1\n"
            )
        self.uid = None
        cmd = [self.exe]
        if os.geteuid() == 0:
            self.uid = 20000 + os.getpid() % 30000
            for dirpath, dirnames, filenames in os.walk(self.root):
                for name in [dirpath] + [os.path.join(dirpath, n) for n in filenames]:
                    os.chown(name, self.uid, self.uid)
            cmd = ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups"] + cmd
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.log = open(os.path.join(tempfile.gettempdir(), f"dravik-ftp-{self.port}.log"), "w+")
        self.proc = subprocess.Popen(cmd, cwd=self.root, env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self._wait_listening()

    def _wait_listening(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("dravik-server exited early:\n" + self.output())
            with contextlib.suppress(OSError), socket.create_connection(
                    ("127.0.0.1", self.port), timeout=1) as s:
                s.recv(100)
                return
            time.sleep(0.1)
        raise RuntimeError("dravik-server did not listen:\n" + self.output())

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def give(self, path):
        """Hands a file the test made to the program's user."""
        if self.uid is not None:
            os.chown(path, self.uid, self.uid)

    def connect(self, passive=True):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=30)
        ftp.login(USER, PASSWORD)
        ftp.set_pasv(passive)
        ftp.cwd(ftp_dir(self.share))
        return ftp

    def url(self, name=""):
        # A URL path is relative to the login directory (RFC 1738); %2F makes it
        # start from the root.
        return f"ftp://{USER}:{PASSWORD}@127.0.0.1:{self.port}/%2F{ftp_dir(self.share)[1:]}{name}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is not None:
            sys.stderr.write("--- dravik-server output ---\n" + self.output())
        self.stop()


def run(tests, binary):
    """Runs each test function with a fresh server; exit code 1 on any failure."""
    failed = 0
    for test in tests:
        try:
            with Server(binary) as server:
                test(server)
            print(f"ok   {test.__name__}")
        except Exception as e:  # report every failure, then go on with the next
            failed += 1
            print(f"FAIL {test.__name__}: {type(e).__name__}: {e}")
    sys.exit(1 if failed else 0)
