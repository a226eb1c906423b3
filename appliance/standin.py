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

  standin.py backup [--host H] [--port N] [--streams N] [--client-id ID] DIR STORE TREE
      Pairs when DIR holds no pairing certificate yet, then backs TREE up
      into the store directory STORE over N streams (4), each on its own
      connection; prints what the backup counted as one line of JSON.
  standin.py restore [--host H] [--port N] [--streams N] DIR STORE BACKUP TARGET
      Restores backup number BACKUP of STORE ("last" for the newest) into the
      new directory TARGET; prints the group errors and counts.
  standin.py list [--host H] [--port N] [--limit N] DIR PATH
      Lists the directory PATH through a listing job, in pages of N (100):
      one line per child, its class id and its name.
  standin.py check SOURCE RESTORED
      The checker: every difference between a restored tree and its source;
      status 1 when there is one.

Each reply is printed as one line of JSON; an error reply ends the
program with status 1.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin import certs, check, client, commands, drivers, jobpath  # noqa: E402
from standin.store import Store  # noqa: E402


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


def _peer(args):
    return drivers.Peer(args.dir, args.host, args.port, args.suite)


def backup(args):
    peer = _peer(args)
    peer.pair()
    store = Store(args.store)
    try:
        result = drivers.Backup(peer, store, args.client_id, args.tree, streams=args.streams).run()
        counts = {}
        for status in result.statuses.values():
            counts[status] = counts.get(status, 0) + 1
        stats = result.stats or {}
        print(json.dumps({
            "backup": result.backup, "job_id": result.job_id,
            "session_time": result.session_time, "statuses": counts,
            "removed": len(result.removed), "errors": len(result.errors),
            "bytes_received": result.bytes_received, "pieces_skipped": result.pieces_skipped,
            "commits": result.commits, "rebuilt": result.rebuilt,
            "unchanged_files": stats.get("unchanged_files"),
            "total_size_sent": stats.get("total_size_sent")}, sort_keys=True), flush=True)
        return 1 if result.errors else 0
    finally:
        store.close()


def restore(args):
    store = Store(args.store)
    try:
        number = store.backups()[-1][0] if args.backup == "last" else int(args.backup)
        result = drivers.Restore(_peer(args), store, number, args.target,
                                 streams=args.streams).run()
        print(json.dumps({"backup": number, "groups": result.groups,
                          "bytes_sent": result.bytes_sent,
                          "group_errors": result.group_errors}, sort_keys=True), flush=True)
        return 1 if result.group_errors else 0
    finally:
        store.close()


def list_directory(args):
    for name, class_id in drivers.listing(_peer(args), os.fsencode(args.path), args.limit):
        print("%d %s" % (class_id, jobpath.name_text(name)), flush=True)
    return 0


def check_trees(args):
    problems = check.compare(args.source, args.restored)
    for line in problems:
        print(line)
    print(("differs in %d ways" % len(problems)) if problems else
          "the restored tree equals its source: %d entries" % check.count(args.restored))
    return 1 if problems else 0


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
    p = sub.add_parser("backup")
    peer_options(p)
    p.add_argument("--streams", type=int, default=4)
    p.add_argument("--client-id", default="stand-in")
    p.add_argument("dir")
    p.add_argument("store")
    p.add_argument("tree")
    p.set_defaults(run=backup)
    p = sub.add_parser("restore")
    peer_options(p)
    p.add_argument("--streams", type=int, default=4)
    p.add_argument("dir")
    p.add_argument("store")
    p.add_argument("backup")
    p.add_argument("target")
    p.set_defaults(run=restore)
    p = sub.add_parser("list")
    peer_options(p)
    p.add_argument("--limit", type=int, default=100)
    p.add_argument("dir")
    p.add_argument("path")
    p.set_defaults(run=list_directory)
    p = sub.add_parser("check")
    p.add_argument("source")
    p.add_argument("restored")
    p.set_defaults(run=check_trees)
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except client.RemoteCallError as e:
        print(json.dumps(e.reply.as_json(), sort_keys=True), flush=True)
        return 1
    except (OSError, ValueError, client.ConnectionClosed, drivers.StoreError) as e:
        print("standin.py: %s" % (e,), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
