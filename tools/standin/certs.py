#!/usr/bin/env python3
"""Test certificates for the stand-in service, made with the `openssl` command.

One throw-away CA and one server certificate that names every host the stand-in plays.
The CA is what a test run appends to the CA bundle inside its private mount namespace.

    python3 certs.py OUT_DIR [HOST ...]      # prints the paths as JSON
"""

import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import hosts  # noqa: E402  (after the path tweak, so that this file also runs as a script)


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certs(out_dir, names=None, address=hosts.SERVICE_ADDRESS):
    """Writes ca.crt, ca.key, server.crt, server.key into out_dir; returns their paths."""
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    names = list(names or hosts.ALL_HOSTS)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "30",
             "-subj", "/CN=Cinevo stand-in test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=out)
    _openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=" + names[0], cwd=out)
    san = ",".join([f"DNS:{n}" for n in names] + [f"IP:{address}"])
    (out / "server.ext").write_text(
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n"
        f"subjectAltName={san}\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "30", "-extfile", "server.ext",
             "-out", "server.crt", cwd=out)
    for key in ("ca.key", "server.key"):
        os.chmod(out / key, 0o600)
    return {"ca_cert": str(out / "ca.crt"), "ca_key": str(out / "ca.key"),
            "cert": str(out / "server.crt"), "key": str(out / "server.key")}


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    print(json.dumps(make_certs(sys.argv[1], sys.argv[2:] or None)))
