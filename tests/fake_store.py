"""A fake object store: an HTTP/1.1 server on 127.0.0.1 that takes PUTs.

Each PUT is checked (Content-Length against the body, x-amz-checksum-sha256
against the body's SHA-256) and recorded with its headers in arrival order.
The store can be told to refuse:

    store.answer = (403, "<Error><Message>Access Denied</Message></Error>")
    store.answer = (500, "")
    store.answer = (307, "", {"Location": "http://elsewhere/"})   # with headers
    store.delay = 30          # hold each PUT this long before answering
    store.reply_size = 32 << 20   # the answer's body padded with "x" to this size
    store.reply_cut = 20      # the answer's body breaks off after 20 bytes (the
                              # Content-Length still announcing all of it)
    store.before_body = fn    # called with the request path once the head is in
    store.answer_early = True # answer (200 unless `answer` says otherwise) once the
                              # head is in, take none of the body and close

The store reads exactly the Content-Length announced; a body that breaks off
is recorded with complete=False and gets no answer.

`store.urls(fake_controlplane)` scripts GetArtifactUploadUrls to hand out a
presigned-looking URL of this store per hash (or none for the hashes in
`already`), with a secret query string that must never be shown.
"""
import base64
import dataclasses
import hashlib
import http.server
import threading
import time

from fake_controlplane import Reply, artifact_pb2

SECRET = "X-Amz-Signature=s3cr3t-signature"


@dataclasses.dataclass
class Put:
    path: str
    query: str
    headers: list   # [(name, value)] in the order received
    body: bytes
    checks_ok: bool
    complete: bool   # the whole announced body arrived


class FakeStore:
    def __init__(self):
        self.puts = []
        self.answer = None      # (status, body) instead of 200
        self.delay = 0.0
        self.reply_size = None
        self.reply_cut = None
        self.before_body = None
        self.answer_early = False
        self.in_flight = 0
        self.max_in_flight = 0
        self.connections = set()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        store = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_PUT(self):
                with store._lock:
                    store.in_flight += 1
                    store.max_in_flight = max(store.max_in_flight, store.in_flight)
                    store.connections.add(self.client_address)
                try:
                    store._put(self)
                finally:
                    with store._lock:
                        store.in_flight -= 1

        class Server(http.server.ThreadingHTTPServer):
            # Each submission has up to 16 uploads in flight and many may run at
            # once: Python's default backlog of 5 resets connections.
            request_queue_size = 1024

        self._server = Server(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._server.shutdown()
        self._server.server_close()

    def url_for(self, sha256_hash):
        return f"http://127.0.0.1:{self.port}/bucket/{sha256_hash}?{SECRET}"

    def urls(self, fake, already=(), before=None):
        """Scripts `fake` to answer each GetArtifactUploadUrls with a URL of this store,
        calling `before(hash)` first (the file is hashed by then, not yet uploaded)."""
        def answer(call):
            if before:
                for h in call.request.sha256_hashes:
                    before(h)
            entries = []
            for h in call.request.sha256_hashes:
                entry = artifact_pb2.UploadUrl(sha256_hash=h)
                if h not in already:
                    entry.s3_presigned_upload_url = self.url_for(h)
                entries.append(entry)
            return Reply(artifact_pb2.GetArtifactUploadUrlsResponse(upload_urls=entries))
        fake.on("GetArtifactUploadUrls", answer)

    def _put(self, handler):
        length = int(handler.headers.get("Content-Length", "-1"))
        if self.before_body:
            self.before_body(handler.path)
        if self.answer_early:
            # Closing with the body unread resets the connection: the client
            # can never have handed over more than the socket buffers hold.
            path, _, query = handler.path.partition("?")
            with self._lock:
                self.puts.append(Put(path, query, list(handler.headers.items()), b"", False, length == 0))
            status, text, *_ = self.answer if self.answer else (200, "")
            data = text.encode()
            handler.send_response(status)
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data)
            handler.wfile.flush()
            # Time for the client to read the answer before the reset ends its
            # connection (a busy machine may not run it at once): it then holds
            # a 2xx and a body it could not send.
            self._stop.wait(1.0)
            handler.close_connection = True
            return
        body = handler.rfile.read(length) if length > 0 else b""
        complete = len(body) == max(length, 0)
        checksum = base64.b64encode(hashlib.sha256(body).digest()).decode()
        ok = (complete and handler.headers.get("x-amz-checksum-sha256") == checksum
              and handler.headers.get("x-amz-sdk-checksum-algorithm") == "SHA256")
        path, _, query = handler.path.partition("?")
        with self._lock:
            self.puts.append(Put(path, query, list(handler.headers.items()), body, ok, complete))
        if not complete:  # the client gave up on its body: nobody waits for an answer
            handler.close_connection = True
            return
        if self.delay:
            self._stop.wait(self.delay)
        status, text, *extra = self.answer if self.answer else ((200, "") if ok else (400, "bad checksum"))
        data = text.encode() if isinstance(text, str) else text
        size = max(self.reply_size or 0, len(data))
        sent = size if self.reply_cut is None else min(self.reply_cut, size)
        handler.send_response(status)
        for name, value in (extra[0] if extra else {}).items():
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(size))
        handler.end_headers()
        try:
            handler.wfile.write(data[:sent])
            pad = b"x" * (1 << 20)
            for at in range(len(data), sent, len(pad)):
                handler.wfile.write(pad[:min(len(pad), sent - at)])
        except (BrokenPipeError, ConnectionResetError):  # the client stopped reading
            handler.close_connection = True
        if sent < size:
            handler.close_connection = True


def wait_for(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False
