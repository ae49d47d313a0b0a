"""Encrypted connections with clients we did not write: FTP over explicit TLS with
lftp (default settings), curl and ftplib in both data modes, HTTPS on the web
server's own port with curl and Chromium; the certificate made once and kept; a
broken one leaving the server plain and refusing handshakes at once; RequireTls
turning clear logins away and sending plain web requests to the https address; a
data connection that does not resume the control connection's session refused."""

import ftplib
import http.client
import io
import os
import re
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp import CdpError, Chromium  # noqa: E402
from ftp_harness import PASSWORD, USER, Server, ftp_dir  # noqa: E402
from harness import expect  # noqa: E402
from web_harness import WebServer, web_path  # noqa: E402

FINGERPRINT = "TLS certificate SHA-256 fingerprint: "


def no_checks():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class ResumingFtp(ftplib.FTP_TLS):
    """ftplib opens each data connection with a fresh TLS session; a server that
    binds data connections to their control connection needs it resumed."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


def tls_login(server, kind=ResumingFtp):
    ftp = kind(context=no_checks())
    ftp.connect("127.0.0.1", server.port, timeout=30)
    ftp.auth()
    ftp.login(USER, PASSWORD)
    ftp.prot_p()
    ftp.cwd(ftp_dir(server.share))
    return ftp


def run(cmd, timeout=120):
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    expect(result.returncode == 0, f"{cmd[0]} exit {result.returncode}: {result.stderr[-600:]}")
    return result


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def check_ftp_clients(server, work):
    original = os.path.join(server.share, "f.bin")
    with open(original, "wb") as f:
        f.write(os.urandom(3_000_000 + 17))
    server.give(original)
    upload = os.path.join(work, "up.bin")
    with open(upload, "wb") as f:
        f.write(os.urandom(2_000_000 + 3))

    # lftp asks for TLS by itself when FEAT offers it, and protects the data too.
    for mode in ("on", "off"):
        got = os.path.join(work, f"lftp-{mode}.bin")
        result = run(["lftp", "-d", "-c",
                      f"set ssl:verify-certificate no; set ftp:passive-mode {mode}; "
                      f"set net:max-retries 1; set net:timeout 20; "
                      f"open -u {USER},{PASSWORD} -p {server.port} 127.0.0.1; "
                      f"get f.bin -o {got}; put {upload} -o lftp-{mode}.bin; ls"])
        expect("AUTH TLS" in result.stderr and "PROT P" in result.stderr,
               "lftp did not encrypt control and data")
        expect(same_bytes(got, original), f"lftp ({mode}) download differs")
        expect(same_bytes(os.path.join(server.share, f"lftp-{mode}.bin"), upload),
               f"lftp ({mode}) upload differs")

    # curl 7.88 never starts TLS on an active data connection, so passive only.
    base = f"ftp://{USER}:{PASSWORD}@127.0.0.1:{server.port}/"
    listing = run(["curl", "-sS", "--ssl-reqd", "-k", base]).stdout
    expect("f.bin" in listing, "curl's encrypted listing lacks f.bin")
    # Several files on one connection: each data connection resumes the ticket the one
    # before it gave, as a client may resume a TLS 1.3 ticket only once.
    got, again = os.path.join(work, "curl.bin"), os.path.join(work, "curl-again.bin")
    run(["curl", "-sS", "--ssl-reqd", "-k", base + "f.bin", "-o", got, base + "f.bin", "-o", again])
    expect(same_bytes(got, original) and same_bytes(again, original),
           "curl's encrypted downloads on one connection differ")
    run(["curl", "-sS", "--ssl-reqd", "-k", "-T", upload, base + "curl.bin"])
    expect(same_bytes(os.path.join(server.share, "curl.bin"), upload),
           "curl's encrypted upload differs")

    for passive in (True, False):
        ftp = tls_login(server)
        ftp.set_pasv(passive)
        data = os.urandom(1_000_000)
        ftp.storbinary("STOR ftplib.bin", io.BytesIO(data))
        back = io.BytesIO()
        ftp.retrbinary("RETR ftplib.bin", back.write)
        expect(back.getvalue() == data, f"ftplib (passive={passive}) round trip differs")
        ftp.quit()


def check_data_session_bound(server):
    # A fresh session on the data connection may be anyone who raced for the port.
    ftp = tls_login(server, ftplib.FTP_TLS)
    try:
        ftp.nlst()
        raise SystemExit("FAIL: a data connection without the control's session was served")
    except ftplib.error_perm as e:
        expect("does not resume" in str(e), f"unexpected refusal: {e}")
    ftp.quit()
    # A plain connection to the passive port of a PROT P session gets nothing either.
    ftp = tls_login(server)
    host, port = ftplib.parse227(ftp.sendcmd("PASV"))
    stranger = socket.create_connection(("127.0.0.1", port), timeout=10)
    ftp.putcmd("LIST")
    expect(ftp.getresp().startswith("150"), "LIST did not start")
    stranger.sendall(b"GET / HTTP/1.0\r\n\r\n")
    try:
        got = stranger.recv(4096)
    except ConnectionResetError:
        got = b""
    expect(got == b"", "the stranger got bytes from the data connection")
    try:
        ftp.getresp()
        raise SystemExit("FAIL: a LIST to a stranger was reported done")
    except (ftplib.error_perm, ftplib.error_temp) as e:
        expect("TLS" in str(e), f"unexpected refusal: {e}")
    stranger.close()
    ftp.close()
    server.wait_for_line("TLS on the data connection failed")
    server.wait_for_line("Deny: Data connection does not resume")

    # A stranger with a TLS session of its own takes the port before the upload is
    # asked for: the upload used to start on the refused connection, empty the file
    # and answer 226.
    precious = os.path.join(server.share, "precious.txt")
    with open(precious, "wb") as f:
        f.write(b"precious content\n")
    server.give(precious)
    other = tls_login(server)
    for _ in range(5):  # a race: the upload is asked for while the refusal is under way
        ftp = tls_login(server)
        host, port = ftplib.parse227(ftp.sendcmd("PASV"))
        stranger = other.context.wrap_socket(socket.create_connection(("127.0.0.1", port),
                                                                      timeout=10),
                                             session=other.sock.session)
        ftp.putcmd("STOR precious.txt")
        reply = ftp.getline()
        if reply.startswith("150"):
            reply = ftp.getline()
        expect(not reply.startswith("226"), f"an upload nobody sent was reported done: {reply}")
        with open(precious, "rb") as f:
            expect(f.read() == b"precious content\n", "the refused connection emptied the file")
        stranger.close()
        ftp.close()
    other.close()


def fingerprint(server):
    return server.wait_for_line(FINGERPRINT)[0].split(FINGERPRINT)[1]


def check_certificate_kept(binary):
    with Server(binary) as server:
        first = fingerprint(server)
        key = os.path.join(server.root, "Servers", "tls-key.pem")
        expect(stat.S_IMODE(os.stat(key).st_mode) == 0o600, "the key is readable by others")
        server.proc.send_signal(signal.SIGTERM)
        server.proc.wait(10)
        server.start()
        expect(fingerprint(server) == first, "a second start made a new certificate")


def check_broken_certificate(binary):
    server = Server(binary)
    for name in ("tls-cert.pem", "tls-key.pem"):
        path = os.path.join(server.root, "Servers", name)
        with open(path, "w") as f:
            f.write("not a certificate\n")
        server.give(path)
    with server:
        server.wait_for_line("could not be read")
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", server.port, timeout=30)
        expect("AUTH TLS" not in ftp.sendcmd("FEAT"), "FEAT offers TLS without a certificate")
        try:
            ftp.sendcmd("AUTH TLS")
            raise SystemExit("FAIL: AUTH TLS accepted without a certificate")
        except ftplib.error_temp as e:
            expect(str(e).startswith("431"), f"unexpected refusal: {e}")
        ftp.login(USER, PASSWORD)
        expect(ftp.nlst() is not None, "plain FTP stopped working")
        ftp.quit()
        with open(os.path.join(server.root, "Servers", "tls-cert.pem")) as f:
            expect(f.read() == "not a certificate\n", "the user's file was replaced")


def refusal(call, what):
    """The reply that refused call; the test fails when call went through."""
    try:
        call()
    except ftplib.error_perm as e:
        return str(e)
    raise SystemExit(f"FAIL: accepted: {what}")


def check_require_tls(binary):
    with Server(binary, extra_info=("RequireTls=1",)) as server:
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", server.port, timeout=30)
        reply = refusal(lambda: ftp.login(USER, PASSWORD), "a clear login under RequireTls")
        expect(reply == "530 This server requires TLS.", f"unexpected refusal: {reply}")
        # The address the start-up summary hands out is one that can log in.
        expect(f"ftpes://127.0.0.1:{server.port}/" in server.errors(),
               f"summary of a TLS-only server: {server.errors()!r}")
        ftp.close()
        ftp = tls_login(server)
        expect(ftp.nlst() is not None, "an encrypted listing was refused")
        # Nor do files travel in clear once logged in.
        reply = refusal(ftp.prot_c, "PROT C under RequireTls")
        expect(reply.startswith("534 "), f"unexpected refusal: {reply}")
        check_close_notify_cuts_download(server, ftp)
        check_upload_cut_without_close_notify(server, ftp)
        ftp.quit()
        ftp = ResumingFtp(context=no_checks())
        ftp.connect("127.0.0.1", server.port, timeout=30)
        ftp.login(USER, PASSWORD)  # logs in over TLS, and never asks for PROT P
        reply = refusal(ftp.nlst, "a listing in clear under RequireTls")
        expect(reply.startswith("521 "), f"unexpected refusal: {reply}")
        ftp.quit()
        # Each refusal is one activity line.
        for line in ("Deny: Login in clear; this server requires TLS",
                     "Deny: PROT C; this server requires encrypted data connections",
                     "Deny: NLST over a clear data connection; this server requires "
                     "encrypted data connections"):
            server.wait_for_line(line)


def check_close_notify_cuts_download(server, ftp):
    # A client that sent close_notify in mid-download was told "226 File sent ok".
    big = os.path.join(server.share, "cut.bin")
    with open(big, "wb") as f:
        f.truncate(256 << 20)
    server.give(big)
    conn = ftp.transfercmd("RETR cut.bin")
    conn.recv(1024)
    try:
        conn.unwrap()
    except ssl.SSLError:
        pass  # the server's data crossing the alert; what counts is its reply
    reply = ftp.getline()
    conn.close()
    expect(reply == "426 Connection closed; transfer aborted.",
           f"a download ended by close_notify was answered {reply!r}")


def check_upload_cut_without_close_notify(server, ftp):
    # A bare TCP end, which anyone on the path can forge, was taken for the end of an
    # encrypted upload: "226 File received ok" for a third of the file.
    conn = ftp.transfercmd("STOR cut-up.bin")
    conn.sendall(os.urandom(300_000))
    socket.socket.shutdown(conn, socket.SHUT_WR)  # TCP's end, no close_notify
    reply = ftp.getline()
    conn.close()
    expect(reply == "426 Connection closed; the data connection ended without TLS close_notify.",
           f"an upload cut without close_notify was answered {reply!r}")
    server.wait_for_line("Upload incomplete: ")


def check_stalled_handshake_closes(binary):
    # A client that asks for TLS and then says nothing holds nothing for long.
    with Server(binary, extra_info=("IdleTimeout=1",)) as server:
        peer = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        peer.recv(1000)
        peer.sendall(b"AUTH TLS\r\n")
        expect(peer.recv(1000).startswith(b"234"), "AUTH TLS not accepted")
        expect(peer.recv(1000) == b"", "a stalled handshake kept its connection")
        peer.close()
        # Nor a data connection that never starts its handshake.
        with open(os.path.join(server.share, "f.bin"), "wb") as f:
            f.write(b"x" * 1000)
        ftp = tls_login(server)
        port = ftplib.parse227(ftp.sendcmd("PASV"))[1]
        data = socket.create_connection(("127.0.0.1", port), timeout=10)
        ftp.putcmd("RETR f.bin")
        expect(ftp.getline().startswith("150"), "RETR did not start")
        expect(ftp.getline().startswith("426"), "a stalled data handshake was not given up")
        data.close()
        ftp.close()


def check_web(binary, work):
    files = [("a.bin", 3_000_000 + 5, "Big")]
    with WebServer(binary, files=files, username="u", password="p",
                   extra_info=("RequireTls=1",)) as server:
        original = server.paths[0]
        base = f"https://127.0.0.1:{server.port}"
        page = run(["curl", "-sSk", "-u", "u:p", base + "/"]).stdout
        expect("a.bin" in page, "the page over TLS lacks the file")
        url = base + web_path(original)
        got = os.path.join(work, "web.bin")
        run(["curl", "-sSk", "-u", "u:p", url, "-o", got])
        expect(same_bytes(got, original), "the download over TLS differs")
        part = run(["curl", "-sSk", "-u", "u:p", "-r", "100-199", "-D", "-", url,
                    "-o", os.path.join(work, "part.bin")])
        expect(" 206 " in part.stdout.splitlines()[0], "a range over TLS did not answer 206")
        with open(original, "rb") as f, open(os.path.join(work, "part.bin"), "rb") as p:
            expect(f.read()[100:200] == p.read(), "the range over TLS differs")
        plain = run(["curl", "-sS", "-D", "-", "-o", "/dev/null",
                     f"http://127.0.0.1:{server.port}/x?y=1"]).stdout
        expect(plain.startswith("HTTP/1.1 301 Moved Permanently") and
               f"Location: https://127.0.0.1:{server.port}/x?y=1\n" in plain,
               f"a plain request was not sent to https: {plain!r}")
        server.wait_for_line("(127.0.0.1) GET /x (redirected to https)")
        check_redirect_without_port(server)
        check_chromium(server)
        check_web_without_certificate(server)


def check_redirect_without_port(server):
    # A client leaves the port out of Host for port 80, and the redirect used to
    # leave it out too: https:// without a port is 443, where nothing listens. The
    # client reached port 80 (perhaps forwarded here), where TLS answers as well.
    def location_for(host):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        conn.putrequest("GET", "/", skip_host=True)
        conn.putheader("Host", host)
        conn.endheaders()
        answer = conn.getresponse()
        conn.close()
        expect(answer.status == 301, f"Host {host!r} answered {answer.status}")
        return answer.getheader("Location")

    location = location_for("127.0.0.1")
    expect(location == "https://127.0.0.1:80/", f"a Host without a port was sent to {location!r}")
    location = location_for(f"127.0.0.1:{server.port}")
    expect(location == f"https://127.0.0.1:{server.port}/", f"redirected to {location!r}")
    page = run(["curl", "-sSk", "-u", "u:p", location]).stdout
    expect("a.bin" in page, "the redirect's address does not serve the page")


def check_web_without_certificate(server):
    # Restarted with files that cannot be used, the server used to read the hello as
    # a request line and keep an https client waiting 30 seconds.
    server.proc.send_signal(signal.SIGTERM)
    server.proc.wait(10)
    for name in ("tls-cert.pem", "tls-key.pem"):
        with open(os.path.join(server.root, "Servers", name), "w") as f:
            f.write("not a certificate\n")
    with open(server.definition) as f:
        lines = f.read().splitlines()
    server.start(lines, "Web Server Started on ")
    server.wait_for_line("could not be read")
    began = time.monotonic()
    result = subprocess.run(["curl", "-sSk", "--max-time", "20",
                             f"https://127.0.0.1:{server.port}/"],
                            capture_output=True, text=True, timeout=60)
    took = time.monotonic() - began
    expect(result.returncode == 35 and took < 5,
           f"https without a certificate: curl exit {result.returncode} after {took:.1f} s: "
           f"{result.stderr[-300:]}")
    server.wait_for_line("(127.0.0.1) TLS refused: encryption is not available on this server")


def check_chromium(server):
    try:
        with Chromium("--ignore-certificate-errors") as browser:
            page = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = browser.call("Target.attachToTarget",
                                   {"targetId": page, "flatten": True})["sessionId"]
            browser.call("Page.enable", session=session)
            browser.call("Page.navigate",
                         {"url": f"https://u:p@127.0.0.1:{server.port}/"}, session)
            browser.wait_event("Page.loadEventFired")
            text = browser.call("Runtime.evaluate", {"expression": "document.body.innerText",
                                                     "returnByValue": True},
                                session)["result"].get("value", "")
    except CdpError as e:
        raise SystemExit(f"FAIL: {e}")
    expect("a.bin" in text, f"Chromium's page over TLS lacks the file: {text[:200]!r}")


def main(binary):
    with tempfile.TemporaryDirectory(prefix="dravik-tls-") as work:
        os.chmod(work, 0o755)
        with Server(binary) as server:
            check_ftp_clients(server, work)
            check_data_session_bound(server)
        check_certificate_kept(binary)
        check_broken_certificate(binary)
        check_require_tls(binary)
        check_stalled_handshake_closes(binary)
        check_web(binary, work)
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1])
