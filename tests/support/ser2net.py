"""ser2net in the foreground bridging a serial device to two ports on the
loopback, raw and with RFC 2217, from the tests' configuration template
(ser2net.yaml.in beside this file).

As a program, for the shell scripts of the tests::

    python3 ser2net.py DEVICE

starts it, prints the two ports ("RAW RFC2217") once both listen, and stops it
on SIGTERM or SIGINT. Exit status 1 when it does not start, 3 when ser2net is
not installed.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

TEMPLATE = Path(__file__).resolve().parent / "ser2net.yaml.in"


def program() -> Optional[str]:
    """ser2net on PATH or in the system's sbin directories."""
    return shutil.which("ser2net", path=os.environ.get("PATH", "") + ":/usr/sbin:/usr/local/sbin")


def _listening(port: int) -> bool:
    """Whether a socket listens on 127.0.0.1:port, from the kernel's table: a
    connection of our own would take the server's one client place."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(fields[1] == local and fields[3] == "0A" for fields in map(str.split, table))


class Ser2net:
    """ser2net bridging ``device`` (its links resolved) to two free ports."""

    def __init__(self, device: str) -> None:
        self._directory = tempfile.TemporaryDirectory(prefix="qm4170-ser2net-")
        sockets = [socket.socket() for _ in range(2)]
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        self.raw_port, self.rfc2217_port = (s.getsockname()[1] for s in sockets)
        for s in sockets:
            s.close()
        self._config = Path(self._directory.name) / "ser2net.yaml"
        self._config.write_text(TEMPLATE.read_text().replace("@DEVICE@", os.path.realpath(device))
                                .replace("@RAW_PORT@", str(self.raw_port))
                                .replace("@RFC2217_PORT@", str(self.rfc2217_port)))
        self._process: Optional[subprocess.Popen] = None

    def start(self) -> None:
        """Starts ser2net and waits up to five seconds until both ports listen."""
        self._process = subprocess.Popen([program(), "-n", "-d", "-c", str(self._config)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while not (_listening(self.raw_port) and _listening(self.rfc2217_port)):
            if self._process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("ser2net did not listen on its ports")
            time.sleep(0.005)

    def stop(self) -> None:
        """Stops ser2net (SIGKILL after five seconds) and removes its directory."""
        if self._process is not None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process = None
        self._directory.cleanup()


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: ser2net.py DEVICE", file=sys.stderr)
        return 2
    if program() is None:
        print("ser2net is not installed", file=sys.stderr)
        return 3
    for ending in (signal.SIGTERM, signal.SIGINT):
        signal.signal(ending, lambda *_: sys.exit(0))
    server = Ser2net(sys.argv[1])
    try:
        server.start()
        print(server.raw_port, server.rfc2217_port, flush=True)
        while True:
            signal.pause()
    except RuntimeError as error:
        print(error, file=sys.stderr)
        return 1
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
