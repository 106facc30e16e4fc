"""Serves a model zoo over TCP and HTTP/WebSocket from one process until Ctrl-C or SIGTERM.

Usage: python serve.py [--tcp-port 8778] [--http-port 8779] [--zoo FOLDER]
"""
import argparse
import os
import signal
import sys
import time

import Zentrik

POLL_S = 0.2


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Serve a model zoo over TCP and HTTP.")
    parser.add_argument("--tcp-port", type=int, default=8778)
    parser.add_argument("--http-port", type=int, default=8779)
    parser.add_argument("--zoo", default=os.path.join(here, "sample_zoo"))
    args = parser.parse_args()

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(signal.SIGTERM))
    signal.signal(signal.SIGINT, lambda *_: stop.append(signal.SIGINT))
    # The servers' threads inherit a blocked mask: the signals reach this thread only.
    signals = {signal.SIGINT, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    servers = []
    try:
        for port, protocol, what in ((args.tcp_port, "asio", "TCP"), (args.http_port, "http", "HTTP")):
            server = Zentrik.Server(port, args.zoo, protocol)
            server.start()
            servers.append(server)
            if not server.is_running():
                raise RuntimeError("%s server did not start on port %d" % (what, port))
            print("%s server listening on port %d (all interfaces), zoo %s" % (what, port, args.zoo), flush=True)
    except RuntimeError as e:
        print("serve: %s" % e, file=sys.stderr, flush=True)
        for server in servers:
            server.stop()
        return 1
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, signals)

    print("Press Ctrl-C to stop.", flush=True)
    # Server.wait() would block in C++, where the signals could not be handled: poll instead.
    while not stop and all(server.is_running() for server in servers):
        time.sleep(POLL_S)
    for server in servers:
        server.stop()
    print("Servers stopped.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
