"""Control planes that never answer: one process listens on many ports (each
port a control plane of its own URL) and holds every call open until the
client lets go of it, at no cost in threads (one asyncio loop serves them all).

    planes = StalledPlanes(40)      # starts the process
    planes.urls                     # ["http://127.0.0.1:PORT", ...]
    planes.counts()                 # {"arrived": calls so far, "open": calls held now}
    planes.stop()

"""
import json
import subprocess

SERVER = r"""
import asyncio, json, sys
import grpc

async def main(n):
    counts = {"arrived": 0, "open": 0}

    async def stall(request_or_iterator, context):
        counts["arrived"] += 1
        counts["open"] += 1
        try:
            await asyncio.Event().wait()
        finally:  # the client cancelled the call, or went away
            counts["open"] -= 1

    class Handler(grpc.GenericRpcHandler):
        def service(self, details):
            return grpc.stream_unary_rpc_method_handler(stall)

    server = grpc.aio.server(options=[("grpc.so_reuseport", 0)])
    server.add_generic_rpc_handlers([Handler()])
    ports = [server.add_insecure_port("127.0.0.1:0") for _ in range(n)]
    await server.start()
    print(json.dumps(ports), flush=True)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.readline():
        print(json.dumps(counts), flush=True)

asyncio.run(main(int(sys.argv[1])))
"""


class StalledPlanes:
    def __init__(self, n):
        self._proc = subprocess.Popen(["/usr/bin/python3", "-c", SERVER, str(n)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = json.loads(self._proc.stdout.readline())
        self.urls = [f"http://127.0.0.1:{p}" for p in self.ports]

    def counts(self):
        self._proc.stdin.write("\n")
        self._proc.stdin.flush()
        return json.loads(self._proc.stdout.readline())

    def stop(self):
        self._proc.kill()
        self._proc.wait()

