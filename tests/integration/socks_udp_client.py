"""A SOCKS5 UDP client made with PySocks (Debian's python3-socks), for the
proxy's UDP association tests.

  socks_udp_client.py echo PROXY_PORT HOST PORT COUNT
      sends COUNT datagrams of 1 to 1,400 bytes to HOST:PORT, an echo
      server, one at a time, and prints "intact N": how many came back
      byte for byte from HOST:PORT.
  socks_udp_client.py dns PROXY_PORT|direct HOST PORT NAME
      asks the DNS server at HOST:PORT for NAME's A records and prints
      "A x.x.x.x" for each, or "rcode N" when it refuses, or "no answer".
"""
import socket
import struct
import sys

import socks


def echo_datagram(index):
    # The same series as the C++ tests' EchoDatagram.
    size = 1 + index * 389 % 1400
    return bytes((index * 7 + i) % 256 for i in range(size))


def open_socket(proxy_port):
    if proxy_port == "direct":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    else:
        sock = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.set_proxy(socks.SOCKS5, "127.0.0.1", int(proxy_port))
    sock.settimeout(10)
    return sock


def echo(proxy_port, host, port, count):
    sock = open_socket(proxy_port)
    intact = 0
    for index in range(count):
        sent = echo_datagram(index)
        sock.sendto(sent, (host, port))
        received, source = sock.recvfrom(2048)
        if received == sent and source == (host, port):
            intact += 1
    print("intact", intact)


def dns(proxy_port, host, port, name):
    query = struct.pack(">HHHHHH", 0x2b2b, 0x0100, 1, 0, 0, 0)
    for label in name.strip(".").split("."):
        query += bytes([len(label)]) + label.encode()
    query += b"\0" + struct.pack(">HH", 1, 1)
    sock = open_socket(proxy_port)
    sock.sendto(query, (host, port))
    try:
        answer, _ = sock.recvfrom(4096)
    except socket.timeout:
        print("no answer")
        return
    ident, flags, questions, answers = struct.unpack(">HHHH", answer[:8])
    if ident != 0x2b2b or flags & 0xF:
        print("rcode", flags & 0xF)
        return
    offset = 12
    for _ in range(questions):
        while answer[offset] != 0:
            offset += 1 + answer[offset]
        offset += 1 + 4
    for _ in range(answers):
        # Names in answers are compressed to a pointer to the question.
        offset += 2 if answer[offset] & 0xC0 else len(name) + 2
        rtype, _, _, length = struct.unpack(">HHIH", answer[offset:offset + 10])
        offset += 10
        if rtype == 1:
            print("A", socket.inet_ntoa(answer[offset:offset + length]))
        offset += length


def main():
    mode, proxy_port, host, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    if mode == "echo":
        echo(proxy_port, host, port, int(sys.argv[5]))
    else:
        dns(proxy_port, host, port, sys.argv[5])


if __name__ == "__main__":
    main()
