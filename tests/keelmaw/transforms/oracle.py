#!/usr/bin/python3
# Independent reference outputs for the transform tests: random inputs run
# through Python's own base64, binascii, urllib.parse, zlib and gzip.
import base64, binascii, gzip, json, random, sys, urllib.parse, zlib

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
cases = []
for i in range(300):
    n = rng.choice([0, 1, 2, 3, 4, 5, 17, 64, 255, 1000, 5000])
    if i % 3 == 0:
        data = bytes(rng.choice(b"ab c&=+%/?~-_.\n\t\xff\x00ZQ09") for _ in range(n))
    else:
        data = bytes(rng.getrandbits(8) for _ in range(n))
    raw = zlib.compressobj(rng.choice([0, 1, 6, 9]), zlib.DEFLATED, -15)
    raw_data = raw.compress(data) + raw.flush()
    cases.append({
        "in": data.hex(),
        "hex": binascii.hexlify(data).decode(),
        "b64std": base64.b64encode(data).decode(),
        "b64url": base64.urlsafe_b64encode(data).decode(),
        "b64rawstd": base64.b64encode(data).decode().rstrip("="),
        "b64rawurl": base64.urlsafe_b64encode(data).decode().rstrip("="),
        "b64mime": base64.encodebytes(data).decode(),
        "urlenc": urllib.parse.quote_plus(data, safe="~"),
        "zlib": zlib.compress(data, rng.choice([0, 1, 6, 9])).hex(),
        "gzip": gzip.compress(data, compresslevel=rng.choice([1, 6, 9]), mtime=0).hex(),
        "raw": raw_data.hex(),
    })
json.dump(cases, sys.stdout)
