#!/usr/bin/python3
"""An independent reader and writer of the vault file and the encrypted
profile export file, built on Debian's python3-argon2 and
python3-cryptography. The C++ tests use it both ways: files it writes must
open in our code, and files our code writes must open here.

  vault-write OUT PASSWORD NAME=VALUE...   write a vault with these entries
  vault-read  PATH PASSWORD NAME           print one entry's value
  export-write OUT PASSWORD BUNDLE.json    seal a bundle text as an export file
  export-read  PATH PASSWORD               print the bundle text of an export file
"""
import base64
import json
import os
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def derive(password: bytes, salt: bytes) -> bytes:
    return hash_secret_raw(password, salt, time_cost=3, memory_cost=131072, parallelism=4,
                           hash_len=32, type=Type.ID, version=19)


def vault_write(out, password, pairs):
    salt = os.urandom(32)
    key = derive(password.encode(), salt)
    secrets = {}
    for pair in pairs:
        name, value = pair.split("=", 1)
        nonce = os.urandom(12)
        secrets[name] = base64.b64encode(nonce + AESGCM(key).encrypt(nonce, value.encode(), None)).decode()
    doc = {"version": 1, "salt": base64.b64encode(salt).decode(), "secrets": dict(sorted(secrets.items()))}
    with open(out, "w") as f:
        f.write(json.dumps(doc, indent=2))


def vault_read(path, password, name):
    with open(path) as f:
        doc = json.load(f)
    key = derive(password.encode(), base64.b64decode(doc["salt"], validate=True))
    raw = base64.b64decode(doc["secrets"][name], validate=True)
    sys.stdout.write(AESGCM(key).decrypt(raw[:12], raw[12:], None).decode())


def export_write(out, password, bundle_path):
    with open(bundle_path, "rb") as f:
        plain = f.read()
    salt, nonce = os.urandom(32), os.urandom(12)
    key = derive(password.encode(), salt)
    with open(out, "wb") as f:
        f.write(b"\x01" + salt + nonce + AESGCM(key).encrypt(nonce, plain, None))


def export_read(path, password):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 62 or data[0] != 1:
        sys.exit("bad header")
    key = derive(password.encode(), data[1:33])
    sys.stdout.buffer.write(AESGCM(key).decrypt(data[33:45], data[45:], None))


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "vault-write":
        vault_write(args[0], args[1], args[2:])
    elif cmd == "vault-read":
        vault_read(*args)
    elif cmd == "export-write":
        export_write(*args)
    elif cmd == "export-read":
        export_read(*args)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
