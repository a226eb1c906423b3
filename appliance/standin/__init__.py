"""The appliance stand-in: a peer of the agent written from the wire forms
alone, for tests, benchmarks' set-up and the quick start.

frame: the frame codec on bytes; errors: the "error" member; certs:
certificates, challenges, the session key and encrypted texts; client: a
connection with requests in flight; commands: authentication, pairing,
reconnect sessions and command parameters; misbehave: faults on purpose.
"""
