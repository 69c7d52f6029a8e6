#!/usr/bin/python3
"""A scripted NTLM proxy for the transport tests; prints "port N" once it listens.

It expects CONNECT with an NTLM negotiate message, answers 407 with a challenge (and a body,
which the client must skip), then expects CONNECT with an authenticate message whose NTLMv2
proof it checks independently (HMAC-MD5 from Python's standard library, keyed with the NT hash
of the password "Password" as published with the protocol). A good answer gets 200 and the
tunnel to the target; a bad one gets 407 again. Each verdict is printed on standard output.
"""
import asyncio
import base64
import hashlib
import hmac
import struct

NT_HASH = bytes.fromhex("a4f49c406510bdcab6824ee7c30fd852")  # MD4(UTF-16LE("Password"))
SERVER_CHALLENGE = bytes.fromhex("0123456789abcdef")
TARGET_INFO = (b"\x02\x00\x0c\x00" + "Domain".encode("utf-16-le") +
               b"\x01\x00\x0c\x00" + "Server".encode("utf-16-le") + b"\x00\x00\x00\x00")


def challenge():
    name = "Server".encode("utf-16-le")
    flags = 0x00000001 | 0x00000200 | 0x00080000 | 0x00800000 | 0x20000000 | 0x80000000
    fixed = 48
    msg = b"NTLMSSP\x00" + struct.pack("<I", 2)
    msg += struct.pack("<HHI", len(name), len(name), fixed)
    msg += struct.pack("<I", flags) + SERVER_CHALLENGE + b"\x00" * 8
    msg += struct.pack("<HHI", len(TARGET_INFO), len(TARGET_INFO), fixed + len(name))
    return msg + name + TARGET_INFO


def field(msg, at):
    length, _, offset = struct.unpack_from("<HHI", msg, at)
    return msg[offset:offset + length]


def verify(msg):
    if msg[:8] != b"NTLMSSP\x00" or struct.unpack_from("<I", msg, 8)[0] != 3:
        return "not an authenticate message"
    nt = field(msg, 20)
    domain = field(msg, 28).decode("utf-16-le")
    user = field(msg, 36).decode("utf-16-le")
    key = hmac.new(NT_HASH, (user.upper() + domain).encode("utf-16-le"), hashlib.md5).digest()
    proof, blob = nt[:16], nt[16:]
    if blob[:2] != b"\x01\x01" or TARGET_INFO not in blob:
        return "bad client blob"
    if hmac.new(key, SERVER_CHALLENGE + blob, hashlib.md5).digest() != proof:
        return "bad proof for user %s domain %s" % (user, domain)
    return "ok user=%s domain=%s" % (user, domain)


async def read_head(reader):
    head = (await reader.readuntil(b"\r\n\r\n")).decode()
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return lines[0], headers


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def handle(reader, writer):
    try:
        line, headers = await read_head(reader)
        auth = headers.get("proxy-authorization", "")
        if not auth.startswith("NTLM ") or base64.b64decode(auth[5:])[8:12] != b"\x01\x00\x00\x00":
            print("no negotiate", flush=True)
            writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
            return
        body = b"authentication required"
        writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                     base64.b64encode(challenge()) + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        await writer.drain()
        line, headers = await read_head(reader)
        auth = headers.get("proxy-authorization", "")
        verdict = verify(base64.b64decode(auth[5:])) if auth.startswith("NTLM ") else "no authenticate"
        print(verdict, flush=True)
        if not verdict.startswith("ok"):
            writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
            return
        host, port = line.split(" ")[1].rsplit(":", 1)
        up_reader, up_writer = await asyncio.open_connection(host.strip("[]"), int(port))
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


asyncio.run(main())
