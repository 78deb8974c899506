#!/usr/bin/env python3
"""A TCP relay that puts a fixed delay in front of every request, run by the latency benchmark.

    delay_proxy.py UPSTREAM_PORT DELAY_MS [RATE_MIB_S]

Listens on a free loopback port and prints it on one line, then relays each connection to
127.0.0.1:UPSTREAM_PORT. Everything the client sends reaches the server DELAY_MS later (in order),
and a new connection waits DELAY_MS before it is opened upstream: so each HTTP request, and each
connection set-up, costs one round trip of DELAY_MS, as it would to a far server. The answers flow
back at once, shared by all connections through one bucket of RATE_MIB_S MiB/s when given (the
line's capacity). The kernel here has no netem, hence this in user space.
"""
import asyncio
import sys
import time

READ = 256 * 1024


class Bucket:
    """A shared token bucket: take(n) waits until n bytes may pass."""

    def __init__(self, rate):
        self.rate = rate
        self.at = time.monotonic()

    async def take(self, n):
        # Each send books its slot on a virtual timeline; the sender sleeps until its slot.
        now = time.monotonic()
        self.at = max(self.at, now) + n / self.rate
        wait = self.at - now - 0.005  # a little burst keeps the sleeps coarse
        if wait > 0:
            await asyncio.sleep(wait)


async def delayed(reader, writer, delay):
    """Copies reader to writer, every piece DELAY later than it arrived."""
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.ensure_future(send())
    try:
        while True:
            data = await reader.read(READ)
            await queue.put((time.monotonic() + delay, data or None))
            if not data:
                break
        await sender
    finally:
        sender.cancel()


async def direct(reader, writer, bucket):
    while True:
        data = await reader.read(READ)
        if not data:
            break
        if bucket:
            await bucket.take(len(data))
        writer.write(data)
        await writer.drain()
    writer.close()


async def relay(client_r, client_w, upstream, delay, bucket):
    try:
        await asyncio.sleep(delay)
        server_r, server_w = await asyncio.open_connection("127.0.0.1", upstream)
    except OSError:
        client_w.close()
        return
    up = asyncio.ensure_future(delayed(client_r, server_w, delay))
    down = asyncio.ensure_future(direct(server_r, client_w, bucket))
    try:
        # The connection ends when the server closes it; a client that closed first has had
        # its end passed on, and the server's last answer still goes back.
        await asyncio.wait([down])
    except (ConnectionError, OSError):
        pass
    finally:
        for t in (up, down):
            t.cancel()
        for w in (client_w, server_w):
            w.close()


async def main():
    upstream = int(sys.argv[1])
    delay = float(sys.argv[2]) / 1000
    rate = float(sys.argv[3]) * 1048576 if len(sys.argv) > 3 else 0
    bucket = Bucket(rate) if rate > 0 else None
    # Resets and refused connections end a relay; they are the clients' business, not news.
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)

    async def accept(r, w):
        await relay(r, w, upstream, delay, bucket)

    server = await asyncio.start_server(accept, "127.0.0.1", 0, backlog=512)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
