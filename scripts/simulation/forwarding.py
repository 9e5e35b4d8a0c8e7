"""Ports of the board's network forwarded to free loopback ports of the
host's network, so a browser or a ground station on the host reaches the
board without entering its namespace. This process holds one socket in
either namespace and relays between them: TCP connections as they are (a
side that ends its sending has that passed on once what it sent is written,
and what the other side still sends goes on to it; a side whose socket
fails, reset by its peer or refused, has what it sent before passed on, and
then the other side is reset too), UDP datagrams one by one, each host
client with a socket of its own on the board's side (so its answers go back
to it).

One thread serves every forward, so nothing it does may wait on one client:
its sockets never block (a connection to the board is made in the
background), and what a host client can make it hold is bounded. Each
direction of a TCP connection holds at most BUFFER_LIMIT bytes not yet taken
by its reader; past that its sender is no longer read until the reader takes
some, so a client that reads slowly or not at all holds up its own
connection only. Each TCP port has at most TCP_CONNECTIONS open at once
(further ones wait in its listener's queue, those of the other ports do
not), a connection with no byte either way for TCP_IDLE_S is closed, and
the survivor of a failed one is reset after DRAIN_S whether or not it took
the rest (what a failed socket held, bounded by its kernel's receive
buffer, is taken past BUFFER_LIMIT). At most UDP_CLIENTS host addresses
have a socket on the board's side: one silent for UDP_IDLE_S is dropped,
and a new address beyond the cap takes the place of the one silent
longest."""
import collections
import ctypes
import errno
import fcntl
import os
import selectors
import socket
import struct
import termios
import threading
import time

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

BUFFER_LIMIT = 256 * 1024
TCP_CONNECTIONS = 64  # on each forwarded port
# Longer than any quiet spell of a connection in use: the relay's WebSocket
# server pings every 150 s, and a TURN session carries the viewer's consent
# checks every few seconds and refreshes within minutes.
TCP_IDLE_S = 300
CONNECT_S = 10  # a connection to the board not made by then is given up
# What the survivor of a failed connection has to take the rest: a host
# client that stops reading is reset after that all the same.
DRAIN_S = 10
UDP_CLIENTS = 64
UDP_IDLE_S = 60
# Datagrams or connections taken from one listener at a time, so that a
# flood on one port leaves the others their turn.
BATCH = 64


class _Failed(Exception):
    """An operation on `sock` of a connection failed."""

    def __init__(self, sock):
        super().__init__(sock)
        self.sock = sock


def _unacknowledged(sock):
    """Bytes sent on `sock` that its peer has not acknowledged yet."""
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
    except OSError:
        return 0


def enter_network(fd):
    """Moves the calling thread (only it) into the network namespace `fd`."""
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"setns: {os.strerror(error)}")


class _Connection:
    """A host client's TCP connection to the forward `name` and this
    process's own to the board: `to[sock]` is what the other side sent that
    `sock` has not taken yet. A side whose sending ended (`ended`) is no
    longer read; once what it sent is written, the other side's sending is
    shut down (`shut`), so each end of sending reaches the other side as such
    and the other direction goes on. Both close once both directions ended.

    A socket whose operation fails (`failed`: its peer reset it, the board
    refused it) is read dry, as the kernel keeps what came before a reset,
    and never used again; the other side, the survivor, is written the rest
    and then reset, not closed: a close would lose what it holds unread, and
    its peer must learn that the connection broke. The reset waits until the
    survivor's peer acknowledged every byte (a reset drops what the kernel
    has not sent), for DRAIN_S at most."""

    def __init__(self, name, host, board):
        self.name = name
        self.host = host
        self.board = board
        self.to = {host: bytearray(), board: bytearray()}
        self.connected = False
        self.ended = set()
        self.shut = set()
        self.opened = self.active = time.monotonic()  # active: the last byte either way
        self.events = {host: 0, board: 0}  # what each is registered for
        self.failed = None
        self.failed_at = None

    def other(self, sock):
        return self.board if sock is self.host else self.host

    def unwatched(self):
        """The sockets not read now because their reader's buffer is full:
        their failure is looked for apart from the selector's events."""
        if self.failed is not None or not self.connected:
            return ()
        return [sock for sock in (self.host, self.board)
                if sock not in self.ended and len(self.to[self.other(sock)]) >= BUFFER_LIMIT]

    def wanted(self, sock):
        """The events `sock` waits for now."""
        if sock is self.failed:
            return 0
        if sock is self.board and not self.connected:
            return selectors.EVENT_WRITE  # the connection made, or refused
        events = selectors.EVENT_WRITE if self.to[sock] else 0
        if self.failed is None and sock not in self.ended and len(self.to[self.other(sock)]) < BUFFER_LIMIT:
            events |= selectors.EVENT_READ
        return events

    def pass_on_ends(self):
        """Shuts down the sending of each side whose peer's sending ended and
        whose bytes are all written; true once both directions ended."""
        if self.connected:
            for sock in (self.host, self.board):
                if self.other(sock) in self.ended and not self.to[sock] and sock not in self.shut:
                    try:
                        sock.shutdown(socket.SHUT_WR)
                    except OSError as error:
                        raise _Failed(sock) from error
                    self.shut.add(sock)
        return len(self.shut) == 2


class HostForwards:
    """`ports` maps a name to ("tcp" or "udp", the board's port on its
    loopback); `host` names the host's network namespace (a file of
    /proc/.../ns/net or an open one). `port(name)` is the host's port.
    `idle_s`: a TCP connection with no byte either way for that long is
    closed."""

    def __init__(self, host, ports, idle_s=TCP_IDLE_S):
        self.targets = dict(ports)
        self.idle_s = idle_s
        self.listeners = {}
        self.datagrams = {name: 0 for name in ports}  # board to host
        # (name, host address) -> the board-side socket, the one silent
        # longest first.
        self.clients = collections.OrderedDict()
        self.last_heard = {}
        self.connections = set()
        self.draining = set()  # the failed connections whose survivor waits for its reset
        self.open = {name: 0 for name, (kind, _) in self.targets.items() if kind == "tcp"}  # connections of each
        self.paused = set()  # the TCP forwards at their cap, their listeners not watched
        self.failures_looked_for = 0.0  # when _look_for_failures last looked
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
                    sock.setblocking(False)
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
            # A draining survivor is not watched while the kernel sends: it
            # is looked at often instead.
            for key, events in self.selector.select(0.05 if self.draining else 0.5):
                handler, arg = key.data
                try:
                    handler(key.fileobj, arg, events)
                except Exception:  # noqa: BLE001 - one client's failure must not end the forwarding
                    pass
            for connection in list(self.draining):
                self._reset_when_drained(connection)
            self._look_for_failures()
            self._expire()
            self._pause_accepting()

    # TCP

    def _pause_accepting(self):
        """A forward at TCP_CONNECTIONS leaves new connections in its
        listener's queue; the other forwards go on taking theirs."""
        for name, count in self.open.items():
            full = count >= TCP_CONNECTIONS
            if full == (name in self.paused):
                continue
            if full:
                self.selector.unregister(self.listeners[name])
                self.paused.add(name)
            else:
                self.selector.register(self.listeners[name], selectors.EVENT_READ, (self._accept, name))
                self.paused.discard(name)

    def _look_for_failures(self):
        """A side not read while its reader takes nothing (a host client
        that stopped reading) would have its reset seen by nobody, and its
        survivor held until the idle limit: its error is looked for
        twice a second, which starts the drain as its read would have."""
        now = time.monotonic()
        if now - self.failures_looked_for < 0.5:
            return
        self.failures_looked_for = now
        for connection in list(self.connections):
            for sock in connection.unwatched():
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    self._fail(connection, sock)
                    if not self._reset_when_drained(connection):
                        self._update(connection)
                    break

    def _accept(self, listener, name, _events):
        for _ in range(BATCH):
            if self.open[name] >= TCP_CONNECTIONS:
                return
            try:
                client, _ = listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            client.setblocking(False)
            board = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            board.setblocking(False)
            code = board.connect_ex(("127.0.0.1", self.targets[name][1]))
            if code not in (0, errno.EINPROGRESS):
                client.close()
                board.close()
                continue
            connection = _Connection(name, client, board)
            self.connections.add(connection)
            self.open[name] += 1
            self._update(connection)

    def _update(self, connection):
        """Registers each socket of `connection` for what it waits for now."""
        for sock in (connection.host, connection.board):
            events = connection.wanted(sock)
            if events == connection.events[sock]:
                continue
            if not events:
                self.selector.unregister(sock)
            elif not connection.events[sock]:
                self.selector.register(sock, events, (self._on_connection, connection))
            else:
                self.selector.modify(sock, events, (self._on_connection, connection))
            connection.events[sock] = events

    def _on_connection(self, sock, connection, events):
        if connection not in self.connections:
            return  # closed by the other side's event of the same round
        if sock is connection.failed:
            return  # failed by an earlier event of the same round
        try:
            try:
                self._carry(sock, connection, events)
            except OSError as error:
                raise _Failed(sock) from error
            if connection.failed is None and connection.pass_on_ends():
                self._close(connection)
                return
        except _Failed as failure:
            if connection.failed is not None:
                self._close(connection)  # the survivor failed too: nothing more reaches it
                return
            self._fail(connection, failure.sock)
        if connection.failed is not None and self._reset_when_drained(connection):
            return
        self._update(connection)

    @staticmethod
    def _carry(sock, connection, events):
        """Makes the connection to the board, or writes to and reads from
        `sock` what `events` allow."""
        if sock is connection.board and not connection.connected:
            failed = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if failed:
                raise OSError(failed, os.strerror(failed))
            connection.connected = True
            return
        if events & selectors.EVENT_WRITE and connection.to[sock]:
            try:
                sent = sock.send(connection.to[sock])
                del connection.to[sock][:sent]
                connection.active = time.monotonic()
            except (BlockingIOError, InterruptedError):
                pass
        if events & selectors.EVENT_READ and sock not in connection.ended and connection.failed is None:
            try:
                data = sock.recv(65536)
                if data:
                    connection.to[connection.other(sock)] += data
                    connection.active = time.monotonic()
                else:
                    connection.ended.add(sock)
            except (BlockingIOError, InterruptedError):
                pass

    def _fail(self, connection, sock):
        """`sock` failed: what it still holds goes on to the other side (past
        BUFFER_LIMIT, as the kernel's receive buffer bounds it), what was for
        it is dropped, and it is not used again."""
        connection.failed = sock
        connection.failed_at = time.monotonic()
        other = connection.other(sock)
        while True:
            try:
                data = sock.recv(65536)
            except OSError:  # drained (EAGAIN), or the reset itself
                break
            if not data:
                break
            connection.to[other] += data
        connection.to[sock].clear()
        self.draining.add(connection)

    def _reset_when_drained(self, connection):
        """Closes a failed `connection` with a reset once its survivor's peer
        has every byte, fails too or DRAIN_S passed; true once closed."""
        survivor = connection.other(connection.failed)
        if time.monotonic() - connection.failed_at < DRAIN_S and (
                connection.to[survivor]
                or (_unacknowledged(survivor) and not survivor.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR))):
            return False
        self._close(connection)
        return True

    def _close(self, connection):
        # Both sides may have events of one select: the second finds the
        # connection closed already.
        if connection not in self.connections:
            return
        for sock in (connection.host, connection.board):
            if connection.events[sock]:
                self.selector.unregister(sock)
            if connection.failed is not None:
                # A reset, so the peer learns the connection broke instead
                # of seeing an end of sending.
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            sock.close()
        self.connections.discard(connection)
        self.draining.discard(connection)
        self.open[connection.name] -= 1

    # UDP

    def _from_host(self, listener, name, _events):
        for _ in range(BATCH):
            try:
                data, address = listener.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            client = (name, address)
            board = self.clients.get(client)
            if board is None:
                if len(self.clients) >= UDP_CLIENTS:
                    self._drop_client(next(iter(self.clients)))
                board = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                board.setblocking(False)
                board.connect(("127.0.0.1", self.targets[name][1]))
                self.clients[client] = board
                self.selector.register(board, selectors.EVENT_READ, (self._to_host, client))
            self.clients.move_to_end(client)
            self.last_heard[client] = time.monotonic()
            try:
                board.send(data)
            except OSError:
                pass  # a datagram lost, as UDP may

    def _to_host(self, board, client, _events):
        name, address = client
        for _ in range(BATCH):
            try:
                data = board.recv(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                continue  # the board's port refused an earlier datagram
            try:
                self.listeners[name].sendto(data, address)
                self.datagrams[name] += 1
            except OSError:
                pass

    def _drop_client(self, client):
        board = self.clients.pop(client)
        self.last_heard.pop(client, None)
        self.selector.unregister(board)
        board.close()

    def _expire(self):
        now = time.monotonic()
        while self.clients:
            oldest = next(iter(self.clients))
            if now - self.last_heard[oldest] < UDP_IDLE_S:
                break
            self._drop_client(oldest)
        for connection in [c for c in self.connections
                           if now - c.active > self.idle_s or not c.connected and now - c.opened > CONNECT_S]:
            self._close(connection)

    def stop(self):
        self.running = False
        self.thread.join(2)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        for connection in list(self.connections):
            for sock in (connection.host, connection.board):
                sock.close()
        for listener in self.listeners.values():
            listener.close()
