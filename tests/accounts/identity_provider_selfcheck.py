"""Checks the identity-provider stand-in on its own, so a failure of the
end-to-end suite can be blamed on the server rather than on the stand-in.

Makes a CA, a leaf for 127.0.0.1 and an Apple client key, starts
identity_provider.py in the Apple role, and talks to it as the server would:
key set, minted tokens, the client-secret checks of /auth/token and
/auth/revoke, one-time codes, and the event lines. Exits 0 when all hold.
"""
import base64
import datetime
import ipaddress
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
TEAM, KEY_ID, CLIENT_ID = "TEAM123456", "KEY7654321", "test.korvel.app"


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_certs(folder):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(name("test ca")).issuer_name(name("test ca"))
          .public_key(ca_key.public_key()).serial_number(1)
          .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder().subject_name(name("127.0.0.1")).issuer_name(ca.subject)
            .public_key(leaf_key.public_key()).serial_number(2)
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {}
    for label, data in (("ca", ca.public_bytes(serialization.Encoding.PEM)),
                        ("cert", leaf.public_bytes(serialization.Encoding.PEM)),
                        ("key", leaf_key.private_bytes(serialization.Encoding.PEM,
                                                       serialization.PrivateFormat.PKCS8,
                                                       serialization.NoEncryption()))):
        paths[label] = os.path.join(folder, label + ".pem")
        with open(paths[label], "wb") as f:
            f.write(data)
    return paths


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def client_secret(key, issuer, lifetime=300, kid=KEY_ID, key_order=None):
    header = {"alg": "ES256", "kid": kid, "typ": "JWT"}
    now = int(time.time())
    claims = {"aud": issuer, "exp": now + lifetime, "iat": now, "iss": TEAM, "sub": CLIENT_ID}
    if key_order:
        claims = {k: claims[k] for k in key_order}
    signing = b64(json.dumps(header, separators=(",", ":")).encode()) + "." + \
        b64(json.dumps(claims, separators=(",", ":")).encode())
    r, s = decode_dss_signature(key.sign(signing.encode(), ec.ECDSA(hashes.SHA256())))
    return signing + "." + b64(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


class Stand:
    def __init__(self, paths, apple_key_path):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "identity_provider.py"), "--cert", paths["cert"], "--key",
             paths["key"], "--apple-key-file", apple_key_path, "--apple-team-id", TEAM, "--apple-key-id", KEY_ID,
             "--apple-client-id", CLIENT_ID],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        words = self.proc.stdout.readline().decode().split()
        assert words[0] == "listening", words
        self.port = int(words[1])
        self.base = "https://127.0.0.1:%d" % self.port
        self.tls = ssl.create_default_context(cafile=paths["ca"])

    def request(self, path, body=None, form=None, ctype=None):
        data, headers = None, {}
        if body is not None:
            data, headers["Content-Type"] = json.dumps(body).encode(), "application/json"
        if form is not None:
            data = urllib.parse.urlencode(sorted(form.items())).encode()
            headers["Content-Type"] = ctype or "application/x-www-form-urlencoded"
        req = urllib.request.Request(self.base + path, data=data, headers=headers)
        try:
            with urllib.request.urlopen(req, context=self.tls) as r:
                raw = r.read()
                return r.status, (json.loads(raw) if raw else None)
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def events(self):
        return self.request("/test/events")[1]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def main():
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as folder:
        paths = make_certs(folder)
        apple_key = ec.generate_private_key(ec.SECP256R1())
        apple_key_path = os.path.join(folder, "apple.p8")
        with open(apple_key_path, "wb") as f:
            f.write(apple_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption()))
        s = Stand(paths, apple_key_path)
        try:
            issuer = s.base
            status, jwks = s.request("/auth/keys")
            check(status == 200 and sorted(k["kid"] for k in jwks["keys"]) == ["ec-1", "rsa-1"], "initial key set")
            key_set = jwt.PyJWKSet.from_dict(jwks)
            for kid, alg in (("rsa-1", "RS256"), ("ec-1", "ES256")):
                _, out = s.request("/test/mint", {"kid": kid, "alg": alg,
                                                  "claims": {"sub": "u1", "aud": "a", "iss": issuer, "nonce": "n"}})
                header = jwt.get_unverified_header(out["token"])
                check(header["kid"] == kid and header["alg"] == alg, "header of " + kid)
                claims = jwt.decode(out["token"], key_set[kid].key, algorithms=[alg], audience="a", issuer=issuer)
                check(claims["nonce"] == "n", "claims of " + kid)
            _, out = s.request("/test/mint", {"kid": "rsa-1", "alg": "none", "claims": {"sub": "x"}})
            check(out["token"].endswith(".") and jwt.get_unverified_header(out["token"])["alg"] == "none",
                  "alg none token")
            _, out = s.request("/test/mint", {"kid": "rsa-1", "alg": "HS256", "claims": {"sub": "x"}})
            check(jwt.get_unverified_header(out["token"])["alg"] == "HS256", "HS256 token")

            s.request("/test/keys", {"kid": "late", "kty": "EC", "publish": False})
            check("late" not in [k["kid"] for k in s.request("/auth/keys")[1]["keys"]], "held key is not published")
            s.request("/test/publish", {"kid": "late"})
            check("late" in [k["kid"] for k in s.request("/oauth2/v3/certs")[1]["keys"]], "published key")

            s.request("/test/codes", {"code": "c-1", "sub": "apple-sub", "refresh_token": "rt-1"})
            good = {"client_id": CLIENT_ID, "client_secret": client_secret(apple_key, issuer), "code": "c-1",
                    "grant_type": "authorization_code"}
            status, out = s.request("/auth/token", form=good)
            check(status == 200 and out["refresh_token"] == "rt-1", "exchange answers the grant")
            if status == 200:
                claims = jwt.decode(out["id_token"], options={"verify_signature": False})
                check(claims["sub"] == "apple-sub" and claims["aud"] == CLIENT_ID, "exchanged id_token claims")
            status, _ = s.request("/auth/token", form=good)
            check(status == 400, "a code is good once")

            other_key = ec.generate_private_key(ec.SECP256R1())
            bad = {
                "lifetime 3600": client_secret(apple_key, issuer, lifetime=3600),
                "wrong kid": client_secret(apple_key, issuer, kid="OTHER"),
                "wrong aud": client_secret(apple_key, "https://elsewhere.test"),
                "other key": client_secret(other_key, issuer),
                "claims out of order": client_secret(apple_key, issuer, key_order=["iss", "aud", "exp", "iat", "sub"]),
            }
            for why, secret in bad.items():
                s.request("/test/codes", {"code": "c-bad", "sub": "x", "refresh_token": "rt-x"})
                status, _ = s.request("/auth/token", form=dict(good, code="c-bad", client_secret=secret))
                check(status == 400, "refused: " + why)
            status, _ = s.request("/auth/token", form=good, ctype="text/plain")
            check(status == 400, "refused: content type")
            status, _ = s.request("/auth/token", form=dict(good, extra="1"))
            check(status == 400, "refused: extra field")

            revoke = {"client_id": CLIENT_ID, "client_secret": client_secret(apple_key, issuer), "token": "rt-1",
                      "token_type_hint": "refresh_token"}
            status, _ = s.request("/auth/revoke", form=revoke)
            check(status == 200, "revoke accepted")
            status, _ = s.request("/auth/revoke", form=dict(revoke, token_type_hint="access_token"))
            check(status == 400, "revoke hint checked")
            s.request("/test/revoke-status", {"status": 503})
            status, _ = s.request("/auth/revoke", form=dict(revoke, token="rt-2"))
            check(status == 503, "revocation failure on request")
            s.request("/test/revoke-status", {"status": 200})

            events = s.events()
            check("exchange ok c-1" in events, "exchange event")
            check("revoke ok rt-1" in events, "revoke event")
            check("revoke failed 503 rt-2" in events and "revoke ok rt-2" not in events, "failed revoke event")
            check(sum(e.startswith("exchange denied") for e in events) == 1 + len(bad) + 2, "denial events")
            check(any(e.startswith("exchange denied client_secret-lifetime 3600") for e in events),
                  "denial names the reason")
            check(events.count("jwks") == 3, "jwks fetches counted")
        finally:
            s.close()
    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else "%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
