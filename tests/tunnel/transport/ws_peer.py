#!/usr/bin/python3
"""WebSocket peer for the transport tests; prints "port N" once it listens on 127.0.0.1.

echo        an independent server (python3-websockets). Each text message is answered:
            "headers"  -> JSON list of the request's [name, value] pairs, then the path
            "ping:X"   -> the server pings with payload X, waits for the pong, answers "pong:X"
            "close"    -> the server closes the connection (1000)
            otherwise  -> "text:" + message (binary messages: "binary:" + length)
            when the client ends the connection, prints "client closed <code>"
bad-status, bad-upgrade, bad-accept, extensions
            scripted handshake answers that a client must refuse
masked      a correct handshake, then a masked frame (forbidden from a server); prints
            "close <code>" for the close frame the client sends back
"""
import asyncio
import base64
import hashlib
import json
import sys

import websockets

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


async def echo(ws, path):
    try:
        if not await answer(ws, path):
            return
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    print("client closed %d" % ws.close_code, flush=True)


async def answer(ws, path):
    async for msg in ws:
        if isinstance(msg, bytes):
            await ws.send("binary:%d" % len(msg))
        elif msg == "headers":
            await ws.send(json.dumps([list(h) for h in ws.request_headers.raw_items()]))
            await ws.send(path)
        elif msg.startswith("ping:"):
            data = msg[5:].encode()
            pong = await ws.ping(data)
            await asyncio.wait_for(pong, 10)
            await ws.send("pong:" + msg[5:])
        elif msg == "close":
            await ws.close(1000, "bye")
            return False
        else:
            await ws.send("text:" + msg)
    return True


async def scripted(mode, reader, writer):
    head = await reader.readuntil(b"\r\n\r\n")
    key = ""
    for line in head.decode().split("\r\n"):
        if line.lower().startswith("sec-websocket-key:"):
            key = line.split(":", 1)[1].strip()
    good = accept(key)
    if mode == "bad-status":
        resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
    elif mode == "bad-upgrade":
        resp = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: %s\r\n\r\n" % good)
    elif mode == "bad-accept":
        resp = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: %s\r\n\r\n" % accept(key + "x"))
    elif mode == "extensions":
        resp = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n" % good)
    else:  # masked
        resp = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: %s\r\n\r\n" % good)
    writer.write(resp.encode())
    if mode == "masked":
        mask = b"\x01\x02\x03\x04"
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(b"hi"))
        writer.write(b"\x81\x82" + mask + payload)
        await writer.drain()
        try:
            hdr = await asyncio.wait_for(reader.readexactly(2), 10)
            n = hdr[1] & 0x7F
            key = await reader.readexactly(4) if hdr[1] & 0x80 else b"\0\0\0\0"
            body = bytes(b ^ key[i % 4] for i, b in enumerate(await reader.readexactly(n)))
            code = int.from_bytes(body[:2], "big") if len(body) >= 2 else 0
            print("close %d" % code if hdr[0] & 0x0F == 8 else "opcode %d" % (hdr[0] & 0x0F), flush=True)
        except Exception as e:  # noqa: BLE001 - reported to the test
            print("error %r" % e, flush=True)
    await writer.drain()
    writer.close()


async def main():
    mode = sys.argv[1]
    if mode == "echo":
        server = await websockets.serve(echo, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
    else:
        server = await asyncio.start_server(lambda r, w: scripted(mode, r, w), "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
    print("port %d" % port, flush=True)
    await asyncio.Future()


asyncio.run(main())
