"""The fleet's own certificate authority, made with openssl: the broker's
server certificate (for 127.0.0.1) and one client certificate per board."""

import concurrent.futures
import os
import subprocess

EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
DAYS = "30"

# One openssl run makes a board's key and its certificate signed by the CA
# (req -x509 -CA); the extensions are those of a TLS client.
_BOARD_CONF = """[req]
distinguished_name = dn
x509_extensions = board
prompt = no
[dn]
[board]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
"""

_SERVER_CONF = _BOARD_CONF.replace("clientAuth", "serverAuth") + "subjectAltName = IP:127.0.0.1\n"


def _openssl(*args):
    r = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("openssl " + " ".join(args[:2]) + ": " + (r.stderr.strip().splitlines() or ["failed"])[-1])


class Pki:
    """Files in `directory`: ca.pem and ca.key, server.pem and server.key,
    boards/<name>.pem and .key. Made once; a second make() keeps them."""

    def __init__(self, directory):
        self.dir = os.path.abspath(directory)
        self.ca = os.path.join(self.dir, "ca.pem")
        self.ca_key = os.path.join(self.dir, "ca.key")
        self.server = os.path.join(self.dir, "server.pem")
        self.server_key = os.path.join(self.dir, "server.key")

    def make(self):
        os.makedirs(os.path.join(self.dir, "boards"), exist_ok=True)
        for name, text in (("board", _BOARD_CONF), ("server", _SERVER_CONF)):
            path = os.path.join(self.dir, name + ".cnf")
            if not os.path.exists(path):  # tasks of one job share the directory
                with open(path + f".{os.getpid()}", "w") as f:
                    f.write(text)
                os.replace(path + f".{os.getpid()}", path)
        if not os.path.exists(self.ca):
            _openssl("req", "-x509", *EC, "-keyout", self.ca_key, "-out", self.ca, "-days", DAYS,
                     "-subj", "/CN=fleet CA")
        if not os.path.exists(self.server):
            self._signed(self.server, self.server_key, "127.0.0.1", "server")
        return self

    def _signed(self, cert, key, cn, conf_name):
        conf = os.path.join(self.dir, conf_name + ".cnf")
        _openssl("req", "-config", conf, "-x509", *EC, "-keyout", key, "-out", cert, "-subj", "/CN=" + cn,
                 "-CA", self.ca, "-CAkey", self.ca_key, "-days", DAYS)

    def board(self, name):
        """(certificate, key) of a board, made if missing."""
        cert = os.path.join(self.dir, "boards", name + ".pem")
        key = os.path.join(self.dir, "boards", name + ".key")
        if not os.path.exists(cert):
            self._signed(cert, key, name, "board")
        return cert, key

    def boards(self, names, workers=None):
        """Certificates of many boards, made side by side."""
        workers = workers or min(16, os.cpu_count() or 2)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            return list(pool.map(self.board, names))
