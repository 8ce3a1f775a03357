"""An OpenID provider on a free loopback port, over HTTPS, for the account tests.

It plays Google (JWKS at /oauth2/v3/certs) or, with --apple-*, Apple (JWKS at
/auth/keys, plus the server-to-server endpoints /auth/token and /auth/revoke).
Both key-set paths answer in either role. Its issuer is
https://127.0.0.1:PORT unless --issuer says otherwise.

Standard output, one line per event, words separated by spaces:
  listening PORT
  jwks                           a key set was fetched
  exchange ok CODE               /auth/token answered a grant
  exchange denied REASON...      /auth/token refused (400 invalid_client/grant)
  revoke ok TOKEN                /auth/revoke recorded a revocation
  revoke denied REASON...
The process runs until its standard input is closed, so it never outlives the
test that started it.

Test-only routes (JSON in, JSON out), used by the test to steer it:
  POST /test/keys    {"kid", "kty": "RSA"|"EC", "publish": bool}  new key
  POST /test/publish {"kid"}                       add a held key to the set
  POST /test/mint    {"kid", "alg", "claims", "header"?}  -> {"token"}
       alg RS256/ES256 sign with the kid's key; "none" leaves the signature
       empty; HS256 uses the kid's public key PEM as the HMAC secret (the
       classic algorithm-confusion forgery).
  POST /test/revoke-status {"status"}  what /auth/revoke answers a well-formed
       request from now on (default 200); other than 200 it is logged as
       "revoke failed STATUS TOKEN" and nothing counts as revoked.
  POST /test/codes   {"code", "sub", "refresh_token", "id_token"?}
       the grant /auth/token returns for that code (once); id_token, when
       given, is answered verbatim instead of a signed token for sub.
  GET  /test/events  every event line so far, as a JSON list of strings.
  GET  /test/jwks-fetches  {"count", "times"}: the key-set fetches so far and
       when each came (Unix seconds), so a load tool can check how often the
       server reached for the keys without reading every event.
"""
import argparse
import base64
import hmac
import json
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    if "=" in text:
        raise ValueError("padded base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Keys:
    """Signing keys by kid; only published ones appear in the key set."""

    def __init__(self):
        self.lock = threading.Lock()
        self.private = {}
        self.published = []

    def add(self, kid, kty, publish):
        key = (rsa.generate_private_key(public_exponent=65537, key_size=2048) if kty == "RSA"
               else ec.generate_private_key(ec.SECP256R1()))
        with self.lock:
            self.private[kid] = key
            if publish:
                self.published.append(kid)

    def publish(self, kid):
        with self.lock:
            if kid not in self.private:
                raise KeyError(kid)
            if kid not in self.published:
                self.published.append(kid)

    def get(self, kid):
        with self.lock:
            return self.private[kid]

    def jwks(self):
        with self.lock:
            out = []
            for kid in self.published:
                key = self.private[kid]
                alg = jwt.algorithms.RSAAlgorithm if isinstance(key, rsa.RSAPrivateKey) else jwt.algorithms.ECAlgorithm
                jwk = json.loads(alg.to_jwk(key.public_key()))
                if not isinstance(key, rsa.RSAPrivateKey):
                    # P-256 coordinates are 32 bytes each (RFC 7518 6.2.1.2);
                    # this PyJWT drops leading zero bytes, about one key in
                    # a hundred, and then refuses its own output.
                    numbers = key.public_key().public_numbers()
                    jwk["x"] = b64(numbers.x.to_bytes(32, "big"))
                    jwk["y"] = b64(numbers.y.to_bytes(32, "big"))
                jwk.update({"kid": kid, "use": "sig",
                            "alg": "RS256" if isinstance(key, rsa.RSAPrivateKey) else "ES256"})
                out.append(jwk)
            return {"keys": out}

    def mint(self, kid, alg, claims, header=None):
        extra = {"kid": kid, **(header or {})}
        if alg == "none":
            head = {"alg": "none", "typ": "JWT", **extra}
            return b64(json.dumps(head).encode()) + "." + b64(json.dumps(claims).encode()) + "."
        if alg == "HS256":
            pub = self.get(kid).public_key().public_bytes(serialization.Encoding.PEM,
                                                           serialization.PublicFormat.SubjectPublicKeyInfo)
            head = {"alg": "HS256", "typ": "JWT", **extra}
            signing = b64(json.dumps(head).encode()) + "." + b64(json.dumps(claims).encode())
            mac = hmac.new(pub, signing.encode(), "sha256").digest()
            return signing + "." + b64(mac)
        return jwt.encode(claims, self.get(kid), algorithm=alg, headers=extra)


class Apple:
    """What the server-to-server endpoints check the caller against."""

    def __init__(self, args, issuer):
        with open(args.apple_key_file, "rb") as f:
            self.public = serialization.load_pem_private_key(f.read(), password=None).public_key()
        self.team, self.key_id, self.client_id = args.apple_team_id, args.apple_key_id, args.apple_client_id
        self.issuer = issuer
        self.lock = threading.Lock()
        self.grants = {}

    def check_secret(self, secret):
        """Why the client secret is wrong, or None."""
        parts = secret.split(".")
        if len(parts) != 3:
            return "client_secret-not-three-parts"
        try:
            header_raw, claims_raw, sig = unb64(parts[0]), unb64(parts[1]), unb64(parts[2])
            header = json.loads(header_raw, object_pairs_hook=list)
            claims = json.loads(claims_raw, object_pairs_hook=list)
        except ValueError as e:
            return "client_secret-undecodable " + str(e).replace(" ", "_")
        if [k for k, _ in header] != ["alg", "kid", "typ"]:
            return "client_secret-header-keys " + ",".join(k for k, _ in header)
        if dict(header) != {"alg": "ES256", "kid": self.key_id, "typ": "JWT"}:
            return "client_secret-header " + json.dumps(dict(header)).replace(" ", "")
        if [k for k, _ in claims] != ["aud", "exp", "iat", "iss", "sub"]:
            return "client_secret-claim-keys " + ",".join(k for k, _ in claims)
        c = dict(claims)
        if c["aud"] != self.issuer:
            return "client_secret-aud " + str(c["aud"])
        if c["iss"] != self.team:
            return "client_secret-iss " + str(c["iss"])
        if c["sub"] != self.client_id:
            return "client_secret-sub " + str(c["sub"])
        if not all(isinstance(c[k], int) and not isinstance(c[k], bool) for k in ("exp", "iat")):
            return "client_secret-times-not-integers"
        if c["exp"] - c["iat"] != 300:
            return "client_secret-lifetime " + str(c["exp"] - c["iat"])
        # A sanity bound on the issuing clock, not a latency budget.
        if abs(c["iat"] - time.time()) > 600:
            return "client_secret-iat-far-from-now " + str(c["iat"])
        if len(sig) != 64:
            return "client_secret-signature-length " + str(len(sig))
        der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
        try:
            self.public.verify(der, (parts[0] + "." + parts[1]).encode(), ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            return "client_secret-bad-signature"
        return None

    def check_form(self, handler, body, names):
        """(fields, reason): the form when it is the one expected."""
        ctype = handler.headers.get("Content-Type", "")
        if ctype != "application/x-www-form-urlencoded":
            return None, "content-type " + ctype.replace(" ", "_")
        pairs = urllib.parse.parse_qsl(body.decode(), keep_blank_values=True, strict_parsing=True)
        keys = [k for k, _ in pairs]
        if keys != sorted(names):
            return None, "fields " + ",".join(keys)
        fields = dict(pairs)
        if fields["client_id"] != self.client_id:
            return None, "client_id " + fields["client_id"]
        why = self.check_secret(fields["client_secret"])
        return (None, why) if why else (fields, None)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True, help="leaf certificate chain (PEM)")
    p.add_argument("--key", required=True)
    p.add_argument("--issuer", help="default https://127.0.0.1:PORT")
    p.add_argument("--audience", help="aud of the id_token answered by /auth/token (default: --apple-client-id)")
    p.add_argument("--apple-key-file", help="the Sign in with Apple private key (PKCS #8) the server signs with")
    p.add_argument("--apple-team-id")
    p.add_argument("--apple-key-id")
    p.add_argument("--apple-client-id")
    args = p.parse_args()

    keys = Keys()
    keys.add("rsa-1", "RSA", True)
    keys.add("ec-1", "EC", True)
    events = []
    events_lock = threading.Lock()

    def emit(*words):
        line = " ".join(words)
        with events_lock:
            events.append(line)
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    state = {"issuer": args.issuer, "apple": None, "revoke_status": 200}
    jwks_times = []  # under events_lock

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, status, obj=None, raw=None, ctype="application/json"):
            data = raw if raw is not None else (json.dumps(obj).encode() if obj is not None else b"")
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def body(self):
            n = int(self.headers.get("Content-Length", "0"))
            return self.rfile.read(n) if n else b""

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            if path in ("/oauth2/v3/certs", "/auth/keys"):
                with events_lock:
                    jwks_times.append(time.time())
                emit("jwks")
                return self.answer(200, keys.jwks())
            if path == "/.well-known/openid-configuration":
                return self.answer(200, {"issuer": state["issuer"],
                                         "jwks_uri": state["issuer"] + "/oauth2/v3/certs",
                                         "id_token_signing_alg_values_supported": ["RS256", "ES256"]})
            if path == "/test/events":
                with events_lock:
                    return self.answer(200, list(events))
            if path == "/test/jwks-fetches":
                with events_lock:
                    return self.answer(200, {"count": len(jwks_times), "times": list(jwks_times)})
            self.answer(404, {"error": "not_found"})

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path
            raw = self.body()
            try:
                if path == "/test/keys":
                    req = json.loads(raw)
                    keys.add(req["kid"], req.get("kty", "EC"), bool(req.get("publish", False)))
                    return self.answer(200, {"kid": req["kid"]})
                if path == "/test/publish":
                    keys.publish(json.loads(raw)["kid"])
                    return self.answer(200, {})
                if path == "/test/mint":
                    req = json.loads(raw)
                    token = keys.mint(req["kid"], req["alg"], req["claims"], req.get("header"))
                    return self.answer(200, {"token": token})
                if path == "/test/revoke-status":
                    state["revoke_status"] = int(json.loads(raw)["status"])
                    return self.answer(200, {})
                if path == "/test/codes":
                    req = json.loads(raw)
                    if state["apple"] is None:
                        return self.answer(404, {"error": "not_apple"})
                    with state["apple"].lock:
                        state["apple"].grants[req["code"]] = req
                    return self.answer(200, {})
            except (KeyError, ValueError, TypeError) as e:
                return self.answer(400, {"error": "bad test request: " + repr(e)})
            apple = state["apple"]
            if apple is not None and path == "/auth/token":
                return self.token(apple, raw)
            if apple is not None and path == "/auth/revoke":
                return self.revoke(apple, raw)
            self.answer(404, {"error": "not_found"})

        def token(self, apple, raw):
            fields, why = apple.check_form(self, raw, ["client_id", "client_secret", "code", "grant_type"])
            if why:
                emit("exchange denied", why)
                return self.answer(400, {"error": "invalid_client"})
            if fields["grant_type"] != "authorization_code":
                emit("exchange denied grant_type", fields["grant_type"])
                return self.answer(400, {"error": "unsupported_grant_type"})
            with apple.lock:
                grant = apple.grants.pop(fields["code"], None)
            if grant is None:
                emit("exchange denied unknown-code", fields["code"])
                return self.answer(400, {"error": "invalid_grant"})
            now = int(time.time())
            id_token = grant.get("id_token")
            if id_token is None:
                id_token = keys.mint("ec-1", "ES256", {
                    "iss": state["issuer"], "aud": args.audience or apple.client_id, "sub": grant["sub"],
                    "iat": now, "exp": now + 600, "email_verified": "true"})
            emit("exchange ok", fields["code"])
            self.answer(200, {"access_token": "at-" + secrets.token_hex(8), "token_type": "Bearer",
                              "expires_in": 3600, "refresh_token": grant["refresh_token"], "id_token": id_token})

        def revoke(self, apple, raw):
            fields, why = apple.check_form(self, raw, ["client_id", "client_secret", "token", "token_type_hint"])
            if why:
                emit("revoke denied", why)
                return self.answer(400, {"error": "invalid_client"})
            if fields["token_type_hint"] != "refresh_token":
                emit("revoke denied token_type_hint", fields["token_type_hint"])
                return self.answer(400, {"error": "invalid_request"})
            status = state["revoke_status"]
            if status != 200:
                emit("revoke failed", str(status), fields["token"])
                return self.answer(status, {"error": "server_error"})
            emit("revoke ok", fields["token"])
            self.answer(200, raw=b"")

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)
    # The handshake happens on the connection's own thread, so a client that
    # stalls it cannot hold up the others.
    server.socket = tls.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_address[1]
    state["issuer"] = state["issuer"] or "https://127.0.0.1:%d" % port
    if args.apple_key_file:
        state["apple"] = Apple(args, state["issuer"])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit("listening", str(port))
    sys.stdin.buffer.read()
    server.shutdown()


if __name__ == "__main__":
    main()
