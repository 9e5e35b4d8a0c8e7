#!/usr/bin/python3
"""A TCP listener that tells who reached it.

Prints "listening" once bound, then "accepted ADDRESS" with the peer's
address for every connection, which it closes at once.

usage: tcp_listener.py ADDRESS PORT
"""
import socket
import sys


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(8)
    print("listening", flush=True)
    while True:
        connection, peer = server.accept()
        print("accepted", peer[0], flush=True)
        connection.close()


if __name__ == "__main__":
    main()
