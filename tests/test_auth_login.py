"""`tarn auth login` end to end: the printed login line, the loopback callback
answered over HTTP as the dashboard would, and the credentials cache it writes."""
import json
import os
import re
import socket
import stat
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from conftest import TARN

LINE = "To complete your login, open this address in your browser: "
PRODUCTION = "https://app.sorvane.cloud"


class Login:
    """A running `tarn auth login` whose printed callback port is known."""

    def __init__(self, env):
        self.proc = subprocess.Popen([str(TARN), "auth", "login"], env=env, text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.line = self.proc.stdout.readline()
        m = re.search(r"callback_port=(\d+)\n$", self.line)
        assert m, (self.line, self.proc.stderr.read() if self.proc.poll() is not None else "")
        self.port = int(m.group(1))

    def request(self, target, method="GET", headers=None):
        """(status, body, headers) of one request to the callback server."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{target}", method=method,
                                     headers=headers or {})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=10) as res:
                return res.status, res.read().decode(), res.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(), e.headers

    def finish(self):
        out, err = self.proc.communicate(timeout=30)
        return self.proc.returncode, out, err


def cache_file(env):
    return os.path.join(env["HOME"], ".tarn", "auth_token.json")


def test_login_stores_the_token_and_replaces_a_valid_cached_one(env):
    os.makedirs(os.path.join(env["HOME"], ".tarn"), mode=0o700)
    with open(cache_file(env), "w") as f:
        f.write('{"access_token":"old","expires_in_secs":null,"retrieved_at_timestamp":1}')

    login = Login(env)
    assert login.line.startswith(LINE + PRODUCTION + "/cli-login?callback_port=")
    exp = int(time.time()) + 3600
    status, body, _ = login.request(f"/?token=new%2Bt+k&exp={exp}")
    assert (status, body) == (200, "")
    rc, out, err = login.finish()
    assert rc == 0, err
    assert out == "You are now logged in!\n"

    with open(cache_file(env), "rb") as f:
        text = f.read().decode()
    m = re.fullmatch(r'\{"access_token":"new\+t k","expires_in_secs":(\d+),'
                     r'"retrieved_at_timestamp":(\d+)\}', text)
    assert m, text
    assert int(m.group(1)) + int(m.group(2)) == exp
    assert abs(int(m.group(2)) - time.time()) < 60
    assert stat.S_IMODE(os.stat(cache_file(env)).st_mode) == 0o600


@pytest.mark.parametrize("config,dashboard", [
    ("service:\n  controlplane_url: http://localhost:50051\n  frontend_url: http://localhost:3000/\n"
     "default_organization:\n  name: me\n", "http://localhost:3000/"),
    ("service: [unclosed\n", PRODUCTION),
    ("service:\n  frontend_url: http://localhost:3000\n", PRODUCTION),  # no organization
])
def test_login_uses_the_configured_dashboard_or_the_production_one(env, config, dashboard):
    os.makedirs(os.path.join(env["HOME"], ".tarn"))
    with open(os.path.join(env["HOME"], ".tarn", "config.yaml"), "w") as f:
        f.write(config)
    login = Login(env)
    assert login.line.startswith(LINE + dashboard + "/cli-login?callback_port=")
    assert login.request("/?token=t&exp=99999999999")[0] == 200
    rc, out, err = login.finish()
    assert rc == 0, err
    assert out == "You are now logged in!\n"
    assert err == ""


def test_login_creates_a_private_cache_folder(env):
    login = Login(env)
    assert login.request("/?exp=%2B5&token=")[0] == 200
    rc, _, err = login.finish()
    assert rc == 0, err
    folder = os.path.join(env["HOME"], ".tarn")
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert os.listdir(folder) == ["auth_token.json"]
    with open(cache_file(env)) as f:
        cached = json.load(f)
    assert cached["access_token"] == ""
    assert cached["retrieved_at_timestamp"] + cached["expires_in_secs"] == 5 + 2**64


def test_the_callback_server_answers_strays_and_keeps_waiting(env):
    login = Login(env)
    assert login.request("/favicon.ico")[:2] == (404, "")
    assert login.request("/?token=t&exp=5", method="POST")[:2] == (405, "HTTP method not allowed")
    assert login.request("/?token=t&exp=5", headers={"Origin": "https://evil.example"})[:2] == (
        403, "CORS request forbidden: origin not allowed")
    status, _, headers = login.request("/", method="OPTIONS", headers={
        "Origin": "http://localhost:3000", "Access-Control-Request-Method": "GET"})
    assert status == 200
    assert headers["Access-Control-Allow-Origin"] == "http://localhost:3000"
    for garbage in (b"\xff\x00 nonsense\r\n\r\n", b"GET /?token=t&exp=5 HTTP/1.1\r\nX: " + b"y" * 20000
                    + b"\r\n\r\n", b"GET"):
        with socket.create_connection(("127.0.0.1", login.port), timeout=10) as s:
            s.sendall(garbage)
            s.shutdown(socket.SHUT_WR)
            reply = s.recv(100)
            assert reply == b"" or reply.startswith(b"HTTP/1.1 4"), reply

    status, body, headers = login.request("/?token=t&exp=99999999999",
                                          headers={"Origin": PRODUCTION})
    assert (status, body) == (200, "")
    assert headers["Access-Control-Allow-Origin"] == PRODUCTION
    rc, out, err = login.finish()
    assert rc == 0, err
    assert out == "You are now logged in!\n"


@pytest.mark.parametrize("query", ["", "?token=t", "?exp=5", "?token=t&exp=-1",
                                   "?token=t&exp=1.5", "?token=t&exp=",
                                   "?token=t&exp=99999999999999999999"])
def test_a_callback_without_a_usable_token_ends_the_login(env, query):
    login = Login(env)
    assert login.request("/" + query)[:2] == (400, "")
    rc, out, err = login.finish()
    assert rc != 0
    assert out == ""
    assert ("RuntimeError: Credential provider encountered an error: error in callback server: "
            "no token provided in request") in err
    assert not os.path.exists(cache_file(env))


@pytest.mark.parametrize("query,token,exp", [
    ("token=a&token=b&exp=1&exp=99999999999", "b", 99999999999),
    ("token=%FF%C3%28&exp=99999999999", "\ufffd\ufffd(", 99999999999),
    ("token=%E2%82%AC%25%&exp=%2B99999999999", "\u20ac%%", 99999999999),
    ("token=" + "x" * 6000 + "&exp=99999999999", "x" * 6000, 99999999999),
])
def test_odd_callback_queries_are_read_safely(env, query, token, exp):
    login = Login(env)
    assert login.request("/?" + query)[0] == 200
    rc, _, err = login.finish()
    assert rc == 0, err
    with open(cache_file(env), encoding="utf-8") as f:
        cached = json.load(f)
    assert cached["access_token"] == token
    assert cached["retrieved_at_timestamp"] + cached["expires_in_secs"] == exp


def test_login_gives_up_after_the_time_out(env):
    env = dict(env, TARN_LOGIN_TIMEOUT_SECS="1")
    login = Login(env)
    rc, out, err = login.finish()
    assert rc != 0
    assert out == ""
    assert ("RuntimeError: Credential provider encountered an error: error in callback server: "
            "timeout waiting for token: deadline has elapsed") in err
    # The server is gone once the wait has ended.
    with pytest.raises(OSError):
        login.request("/?token=t&exp=5")
