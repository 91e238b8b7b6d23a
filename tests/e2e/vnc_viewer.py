#!/usr/bin/python3
"""A VNC viewer that reaches its server through the gateway, as a browser
viewer does: an independent WebSocket client (python3-websockets) speaking
the remote-framebuffer protocol over binary frames.

usage: vnc_viewer.py MODE GATEWAY_PORT SERVER PORT KEY SUFFIX

The link's hash is computed here from KEY and SUFFIX, the way whoever hands
out links computes it, independently of the gateway's own code.

Modes:
  session  one viewer: handshake, ServerInit, one framebuffer update
  two      two viewers on the one target at once
  close    one viewer that closes its side after the update
  killed   one viewer; prints "session up", waits for a line on standard
           input (the test kills the VNC server meanwhile), then keeps
           sending until the relay ends
Each mode prints what it checked and exits 0; any failure exits non-zero.
"""

import asyncio
import hashlib
import struct
import sys

import websockets

PATIENCE = 30  # seconds; a safety net only


class Viewer:
    def __init__(self, ws):
        self.ws = ws
        self.buffered = b""
        self.frames = 0

    async def read_exactly(self, n):
        while len(self.buffered) < n:
            message = await asyncio.wait_for(self.ws.recv(), PATIENCE)
            if not isinstance(message, bytes):
                raise AssertionError("the relay sent a text frame: %r" % message)
            self.frames += 1
            self.buffered += message
        out, self.buffered = self.buffered[:n], self.buffered[n:]
        return out

    async def handshake(self):
        version = await self.read_exactly(12)
        if version != b"RFB 003.008\n":
            raise AssertionError("ProtocolVersion %r" % version)
        await self.ws.send(b"RFB 003.008\n")
        (count,) = struct.unpack("!B", await self.read_exactly(1))
        if count == 0:
            raise AssertionError("the server offers no security type")
        types = await self.read_exactly(count)
        if 1 not in types:
            raise AssertionError("security type None not offered: %r" % types)
        await self.ws.send(b"\x01")
        (result,) = struct.unpack("!I", await self.read_exactly(4))
        if result != 0:
            raise AssertionError("SecurityResult %d" % result)
        await self.ws.send(b"\x01")  # ClientInit, shared
        width, height = struct.unpack("!HH", await self.read_exactly(4))
        await self.read_exactly(16)  # pixel format
        (name_length,) = struct.unpack("!I", await self.read_exactly(4))
        name = await self.read_exactly(name_length)
        if (width, height) != (640, 480):
            raise AssertionError("ServerInit %dx%d" % (width, height))
        return name

    async def request_update(self):
        await self.ws.send(struct.pack("!BBHHHH", 3, 0, 0, 0, 640, 480))

    async def framebuffer_update(self):
        await self.request_update()
        (message_type,) = struct.unpack("!B", await self.read_exactly(1))
        if message_type != 0:
            raise AssertionError("expected a FramebufferUpdate, got type %d" % message_type)
        await self.read_exactly(1)  # padding
        (rectangles,) = struct.unpack("!H", await self.read_exactly(2))
        if rectangles == 0:
            raise AssertionError("a full update request got an empty update")


def link(gateway_port, server, port, key, suffix):
    digest = hashlib.md5((server + port + key + suffix).encode()).hexdigest()
    return "ws://127.0.0.1:%s/wendle/%s/%s/%s" % (gateway_port, server, port, digest)


def connect(url):
    # An unbounded queue: the rest of a framebuffer update that the viewer
    # does not read must not keep the client from seeing the close frame.
    return websockets.connect(url, origin="http://localhost", compression=None,
                              max_size=None, max_queue=None,
                              open_timeout=PATIENCE, close_timeout=PATIENCE)


async def session(url):
    async with connect(url) as ws:
        viewer = Viewer(ws)
        name = await viewer.handshake()
        await viewer.framebuffer_update()
        print("session: ServerInit 640x480 %r, FramebufferUpdate" % name.decode(errors="replace"))


async def two(url):
    async with connect(url) as first, connect(url) as second:
        viewers = [Viewer(first), Viewer(second)]
        await asyncio.gather(*(v.handshake() for v in viewers))
        await asyncio.gather(*(v.framebuffer_update() for v in viewers))
        print("two: both viewers got ServerInit and a FramebufferUpdate")


async def close(url):
    ws = await connect(url)
    viewer = Viewer(ws)
    await viewer.handshake()
    await viewer.framebuffer_update()
    await asyncio.wait_for(ws.close(), PATIENCE)
    print("close: closed with code %s" % ws.close_code)


async def killed(url):
    async with connect(url) as ws:
        viewer = Viewer(ws)
        await viewer.handshake()
        await viewer.framebuffer_update()
        print("session up", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        # The relay notices a gone VNC server only when a write towards it
        # fails, which may take a send or two after the server's end.
        loop = asyncio.get_running_loop()
        deadline = loop.time() + PATIENCE
        while loop.time() < deadline:
            try:
                await viewer.request_update()
                await asyncio.sleep(0.05)
                # Drain whatever is still in flight without waiting on it.
                while True:
                    await asyncio.wait_for(ws.recv(), 0.001)
            except asyncio.TimeoutError:
                continue
            except websockets.ConnectionClosed:
                print("killed: relay ended with code %s" % ws.close_code)
                return
        raise AssertionError("the relay did not end after the VNC server was killed")


def main():
    mode, gateway_port, server, port, key, suffix = sys.argv[1:7]
    url = link(gateway_port, server, port, key, suffix)
    modes = {"session": session, "two": two, "close": close, "killed": killed}
    asyncio.run(modes[mode](url))


if __name__ == "__main__":
    main()
