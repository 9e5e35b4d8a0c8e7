"""Ports of the board's network forwarded to free loopback ports of the
host's network, so a browser or a ground station on the host reaches the
board without entering its namespace. This process holds one socket in
either namespace and relays between them: TCP connections as they are,
UDP datagrams one by one, each host client with a socket of its own on the
board's side (so its answers go back to it)."""
import ctypes
import os
import selectors
import socket
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def enter_network(fd):
    """Moves the calling thread (only it) into the network namespace `fd`."""
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"setns: {os.strerror(error)}")


class HostForwards:
    """`ports` maps a name to ("tcp" or "udp", the board's port on its
    loopback); `host` names the host's network namespace (a file of
    /proc/.../ns/net or an open one). `port(name)` is the host's port."""

    def __init__(self, host, ports):
        self.targets = dict(ports)
        self.listeners = {}
        self.datagrams = {name: 0 for name in ports}  # board to host
        self.clients = {}  # (name, host address) -> the board-side socket
        self.selector = selectors.DefaultSelector()
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        host_fd = os.open(host, os.O_RDONLY)
        try:
            enter_network(host_fd)
            try:
                for name, (kind, _) in self.targets.items():
                    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    sock.bind(("127.0.0.1", 0))
                    if kind == "tcp":
                        sock.listen(16)
                    self.listeners[name] = sock
            finally:
                enter_network(own)
        finally:
            os.close(host_fd)
            os.close(own)
        for name, sock in self.listeners.items():
            self.selector.register(sock, selectors.EVENT_READ, (self._accept if self.targets[name][0] == "tcp"
                                                                else self._from_host, name))
        self.running = True
        # Started from this thread, now back in the board's namespace: the
        # sockets it opens towards the board are there.
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def port(self, name):
        return self.listeners[name].getsockname()[1]

    def _serve(self):
        while self.running:
            for key, _ in self.selector.select(0.5):
                handler, arg = key.data
                try:
                    handler(key.fileobj, arg)
                except OSError:
                    pass

    def _accept(self, listener, name):
        client, _ = listener.accept()
        board = socket.create_connection(("127.0.0.1", self.targets[name][1]), timeout=5)
        board.settimeout(None)
        self.selector.register(client, selectors.EVENT_READ, (self._pipe, board))
        self.selector.register(board, selectors.EVENT_READ, (self._pipe, client))

    def _pipe(self, source, sink):
        try:
            data = source.recv(65536)
            if data:
                sink.sendall(data)
                return
        except OSError:
            pass
        for sock in (source, sink):
            try:
                self.selector.unregister(sock)
            except (KeyError, ValueError):
                pass
            sock.close()

    def _from_host(self, listener, name):
        data, address = listener.recvfrom(65536)
        board = self.clients.get((name, address))
        if board is None:
            board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            board.connect(("127.0.0.1", self.targets[name][1]))
            self.clients[(name, address)] = board
            self.selector.register(board, selectors.EVENT_READ, (self._to_host, (name, address)))
        board.send(data)

    def _to_host(self, board, client):
        name, address = client
        data = board.recv(65536)
        self.listeners[name].sendto(data, address)
        self.datagrams[name] += 1

    def stop(self):
        self.running = False
        self.thread.join(2)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
