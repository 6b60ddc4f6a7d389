"""A standards-conformant WebSocket client (python3-websockets) against the
bridge. Usage: ws_peer.py PORT SCENARIO. Prints "ok <scenario>" and exits with
0 when the bridge behaved, else prints what went wrong and exits with 1.

Scenarios:
  basic      handshake, one RMB (0, 0) and no second one, ACK for a 20-byte
             frame, no ACK for 19 bytes, Pong for a Ping, a Close frame
  quiet      keep-alive: a connection without a session gets the server's
             "lnk" ping after about 5 s and stays open; so does one whose
             session the receive loop removed after 3 s of silence, and its
             next frame is acknowledged again
  origin     a web origin is refused with 403
  reset      a phone whose cable is pulled: after an ACK the connection is
             reset (SO_LINGER {1, 0}, then closed), not closed in order
"""
import asyncio
import logging
import socket
import struct
import sys
import time

import websockets

PORT = int(sys.argv[1])
URI = f"ws://127.0.0.1:{PORT}/"


def frame(seq):
    return struct.pack("<QHBBBBBBI", seq, 0, 0, 0, 128, 128, 128, 128, 0)


def fail(text):
    print("FAIL", text, flush=True)
    sys.exit(1)


async def recv(ws, timeout):
    try:
        return await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        return None


async def wait_ack(ws, seq, missing):
    """Reads frames until the ACK for seq; fails with missing when a second
    passes without a frame."""
    while True:
        msg = await recv(ws, 1.0)
        if msg is None:
            fail(missing)
        if msg == b"ACK" + struct.pack("<Q", seq):
            return


async def basic():
    async with websockets.connect(URI, ping_interval=None) as ws:
        first = await recv(ws, 1.0)
        if first != b"RMB\x00\x00":
            fail(f"first frame {first!r}")
        await ws.send(frame(5)[:19])
        await ws.send(frame(7))
        ack = await recv(ws, 1.0)
        if ack != b"ACK" + struct.pack("<Q", 7):
            fail(f"ack {ack!r}")
        extra = await recv(ws, 0.3)
        if extra is not None:
            fail(f"unexpected frame {extra!r}")
        pong = await ws.ping(b"hello")
        await asyncio.wait_for(pong, 1.0)
        await ws.close()


class PingSeen(logging.Handler):
    """The server's "lnk" pings that one connection received, from the
    library's frame log. Each connection logs to a logger of its own: a
    shared one would let one connection's ping count for the other."""

    def __init__(self, name):
        super().__init__()
        self.times = []
        self.logger = logging.getLogger(f"ws_peer.{name}")
        self.logger.setLevel(logging.DEBUG)
        self.logger.propagate = False
        self.logger.addHandler(self)

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("< PING") and "lnk" in text:
            self.times.append(time.monotonic())


async def keepalive():
    seen = PingSeen("keepalive")
    async with websockets.connect(URI, ping_interval=None, logger=seen.logger) as ws:
        start = time.monotonic()
        while not seen.times and time.monotonic() - start < 8:
            await recv(ws, 0.2)
        if not seen.times:
            fail("no keep-alive ping")
        if seen.times[0] - start < 4.5:
            fail(f"keep-alive after {seen.times[0] - start:.1f} s")
        # Answered by the library's pong; the connection stays open.
        await ws.send(frame(1)[:10])
        await asyncio.sleep(0.5)
        if ws.closed:
            fail("closed after the keep-alive")


async def after_session():
    # The receive loop removes the session of a silent phone after 3 s while
    # the connection stays open; the bridge then keeps it alive with pings,
    # and the next frame makes a new session.
    seen = PingSeen("after_session")
    async with websockets.connect(URI, ping_interval=None, logger=seen.logger) as ws:
        await ws.send(frame(3))
        await wait_ack(ws, 3, "no ACK for the first frame")
        start = time.monotonic()
        while not seen.times and time.monotonic() - start < 9:
            await recv(ws, 0.2)
        if not seen.times or ws.closed:
            fail("no keep-alive after the session went")
        await ws.send(frame(4))
        await wait_ack(ws, 4, "no ACK after the keep-alive")


async def quiet():
    await asyncio.gather(keepalive(), after_session())


async def origin():
    try:
        async with websockets.connect(URI, origin="http://127.0.0.1:1", ping_interval=None):
            fail("a web origin was let in")
    except websockets.InvalidStatusCode as e:
        if e.status_code != 403:
            fail(f"status {e.status_code}")


async def reset():
    ws = await websockets.connect(URI, ping_interval=None)
    await ws.send(frame(11))
    await wait_ack(ws, 11, "no ACK before the reset")
    sock = ws.transport.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    ws.transport.abort()  # closes the socket at once: the peer gets a RST
    await asyncio.sleep(0.2)


SCENARIOS = {"basic": basic, "quiet": quiet, "origin": origin, "reset": reset}
asyncio.run(SCENARIOS[sys.argv[2]]())
print("ok", sys.argv[2], flush=True)
