#!/usr/bin/python3
"""The appliance stand-in's program.

  standin.py make-ca DIR
      "ca.crt", "ca.key", "appliance.crt" and "appliance.key" in DIR.
  standin.py pair [--host H] [--port N] [--plain] DIR
      TLS with the appliance certificate, one-way identify and verify,
      request and exchange; keeps "agent.crt", "qov.crt" and "qov.key" in DIR.
  standin.py call [--host H] [--port N] [--plain] DIR METHOD [PARAMS]
      TLS with the pairing certificate when DIR holds one (over plain TCP
      two-way identify and verify with it instead), else the appliance
      certificate and one-way identify and verify;
      "reconnect_session_new" with this process's pid unless METHOD is an
      authentication or reconnect command; then METHOD with the JSON text
      PARAMS.
  standin.py upgrade [--host H] [--port N] [--plain] [--chunk BYTES] DIR FILE
      Authenticates as "call" does and sends FILE as the agent's new
      installer: "agent_tool_upgrade_start", its chunks, then
      "agent_tool_upgrade_end" with their SHA-1.

Each reply is printed as one line of JSON; an error reply ends the
program with status 1.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin import certs, client, commands  # noqa: E402


def _print(reply):
    print(json.dumps(reply.as_json(), sort_keys=True), flush=True)


def _connect(args, identity):
    context = None
    if not args.plain:
        context = client.tls_context(identity.cert_path, identity.key_path, args.suite)
    return client.Connection(args.host, args.port, context)


def _appliance(directory):
    return certs.Identity.load(os.path.join(directory, "appliance.crt"),
                               os.path.join(directory, "appliance.key"))


def _one_way(conn, identity, two_way=False):
    method = "agent_auth_2way_identify" if two_way else "agent_auth_identify"
    reply = conn.call(method, {"certificate": identity.cert_pem.decode()})
    _print(reply)
    _print(commands.verify(conn, identity, reply.result["challenge"], two_way))


def make_ca(args):
    os.makedirs(args.dir, mode=0o700, exist_ok=True)
    certs.make_standin_set(args.dir)
    return 0


def pair(args):
    identity = _appliance(args.dir)
    with _connect(args, identity) as conn:
        _one_way(conn, identity)
        requested = conn.call("agent_auth_request_cert")
        _print(requested)
        agent_cert = requested.result["agent_cert"].encode("ascii")
        pairing = certs.make_pairing_certificate(certs.cert_uuid(agent_cert), args.dir)
        reply = commands.exchange_cert(conn, pairing)
        certs.write_public(os.path.join(args.dir, "agent.crt"), agent_cert)
        _print(reply)
    return 0


def _authenticated(args, conn_user):
    qov = os.path.join(args.dir, "qov.crt")
    paired = os.path.exists(qov)
    identity = (certs.Identity.load(qov, os.path.join(args.dir, "qov.key")) if paired
                else _appliance(args.dir))
    with _connect(args, identity) as conn:
        if not paired:
            _one_way(conn, identity)
        elif args.plain:
            _one_way(conn, identity, two_way=True)
        _print(commands.reconnect_new(conn))
        conn_user(conn)
    return 0


def upgrade(args):
    with open(args.file, "rb") as f:
        image = f.read()
    return _authenticated(
        args, lambda conn: _print(commands.upgrade_upload(conn, image, args.chunk)))


def call(args):
    params = json.loads(args.params) if args.params is not None else None
    qov = os.path.join(args.dir, "qov.crt")
    paired = os.path.exists(qov)
    identity = (certs.Identity.load(qov, os.path.join(args.dir, "qov.key")) if paired
                else _appliance(args.dir))
    with _connect(args, identity) as conn:
        if not paired:
            _one_way(conn, identity)
        elif args.plain:
            # Without TLS the pairing certificate proves itself by challenge.
            _one_way(conn, identity, two_way=True)
        if args.method not in commands.AUTH_METHODS | commands.RECONNECT_METHODS:
            _print(commands.reconnect_new(conn))
        _print(conn.call(args.method, params))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="standin.py", description="The appliance stand-in.")
    sub = parser.add_subparsers(dest="command", required=True)

    def peer_options(p):
        p.add_argument("--host", default="127.0.0.1")
        p.add_argument("--port", type=int, default=5120)
        p.add_argument("--plain", action="store_true", help="plain TCP instead of TLS")
        p.add_argument("--suite", default=client.DEFAULT_SUITE, help="the TLS 1.2 suite")

    p = sub.add_parser("make-ca")
    p.add_argument("dir")
    p.set_defaults(run=make_ca)
    p = sub.add_parser("pair")
    peer_options(p)
    p.add_argument("dir")
    p.set_defaults(run=pair)
    p = sub.add_parser("call")
    peer_options(p)
    p.add_argument("dir")
    p.add_argument("method")
    p.add_argument("params", nargs="?")
    p.set_defaults(run=call)
    p = sub.add_parser("upgrade")
    peer_options(p)
    p.add_argument("--chunk", type=int, default=1 << 20, help="bytes per data command")
    p.add_argument("dir")
    p.add_argument("file")
    p.set_defaults(run=upgrade)
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except client.RemoteCallError as e:
        print(json.dumps(e.reply.as_json(), sort_keys=True), flush=True)
        return 1
    except (OSError, ValueError, client.ConnectionClosed) as e:
        print("standin.py: %s" % (e,), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
