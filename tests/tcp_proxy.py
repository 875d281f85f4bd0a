"""A TCP proxy on 127.0.0.1 in front of another local port: counts the
connections it accepts and can hold every chunk for a fixed delay in each
direction, to stand for a distant server on loopback.

    proxy = TcpProxy(upstream_port, delay=0.025).start()
    ... connect to proxy.port ...
    proxy.accepted   # connections accepted so far
    proxy.stop()

`on_accept`, when given, is called on the proxy's thread as each connection
is accepted, before it is forwarded. With `handshake`, nothing flows on a new
connection for one round trip (2 * delay): on loopback the kernel completes a
connect at once, while over a network the first request leaves a round trip
after the connect began.
"""
import collections
import socket
import threading
import time


class TcpProxy:
    def __init__(self, upstream_port, delay=0.0, on_accept=None, handshake=False):
        self.upstream_port = upstream_port
        self.delay = delay
        self.on_accept = on_accept
        self.handshake = handshake
        self.accepted = 0
        self._lock = threading.Lock()
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._sockets = []
        self._stopping = False

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def stop(self):
        with self._lock:
            self._stopping = True
            sockets, self._sockets = self._sockets + [self._listener], []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            if self.on_accept is not None:
                self.on_accept()
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                if self._stopping:
                    client.close()
                    upstream.close()
                    return
                self.accepted += 1
                self._sockets += [client, upstream]
            if self.handshake:
                threading.Timer(2 * self.delay, self._pipes, (client, upstream)).start()
            else:
                self._pipes(client, upstream)

    def _pipes(self, client, upstream):
        for src, dst in ((client, upstream), (upstream, client)):
            _Pipe(src, dst, self.delay).start()


class _Pipe:
    """One direction: a reader queues each chunk with the time it is due, a
    writer sends it then, so chunks keep their order and are only delayed."""

    def __init__(self, src, dst, delay):
        self.src, self.dst, self.delay = src, dst, delay
        self.queue = collections.deque()
        self.ready = threading.Condition()

    def start(self):
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._write, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self.src.recv(65536)
            except OSError:
                data = b""
            with self.ready:
                self.queue.append((time.monotonic() + self.delay, data))
                self.ready.notify()
            if not data:
                return

    def _write(self):
        while True:
            with self.ready:
                while not self.queue:
                    self.ready.wait()
                due, data = self.queue.popleft()
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            try:
                if not data:
                    self.dst.shutdown(socket.SHUT_WR)
                    return
                self.dst.sendall(data)
            except OSError:
                return
