#!/usr/bin/env python3
"""A DNS responder on 127.0.0.1:53 that holds every answer DELAY_MS.

For measuring dnsresolve against a server that is far away, inside a private
network namespace only (the caller makes it; see concurrency.sh). Every A
query for a name ending in .test gets one address derived from the name;
any other query gets an empty answer (NOERROR, no records).
With RCVBUF_BYTES, the socket asks for that receive buffer, so that a burst
of queries is held rather than dropped (the kernel caps it at rmem_max). On
SIGTERM it prints the number of queries it received and ends.
Usage: delay_responder.py DELAY_MS [RCVBUF_BYTES]
"""
import asyncio
import hashlib
import signal
import socket
import struct
import sys


class Responder(asyncio.DatagramProtocol):
    def __init__(self, delay):
        self.delay = delay
        self.queries = 0

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.queries += 1
        reply = self.answer(data)
        if reply is not None:
            asyncio.get_running_loop().call_later(self.delay, self.transport.sendto, reply, addr)

    @staticmethod
    def answer(data):
        if len(data) < 12:
            return None
        qid, _flags, qdcount = struct.unpack("!HHH", data[:6])
        if qdcount != 1:
            return None
        i, labels = 12, []
        while i < len(data) and data[i] != 0:
            n = data[i]
            labels.append(data[i + 1 : i + 1 + n].decode("ascii", "replace"))
            i += 1 + n
        question_end = i + 5
        qtype = struct.unpack("!H", data[i + 1 : i + 3])[0]
        name = ".".join(labels)
        question = data[12:question_end]
        if qtype == 1 and name.endswith(".test"):
            digest = hashlib.sha1(name.encode()).digest()
            rr = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + bytes([10]) + digest[:3]
            header = struct.pack("!HHHHHH", qid, 0x8180, 1, 1, 0, 0)
            return header + question + rr
        header = struct.pack("!HHHHHH", qid, 0x8180, 1, 0, 0, 0)
        return header + question


async def main():
    delay = int(sys.argv[1]) / 1000.0
    loop = asyncio.get_running_loop()
    transport, responder = await loop.create_datagram_endpoint(
        lambda: Responder(delay), local_addr=("127.0.0.1", 53))
    if len(sys.argv) > 2:
        sock = transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(sys.argv[2]))
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    print("ready", flush=True)
    await done.wait()
    print(f"queries {responder.queries}", flush=True)


asyncio.run(main())
