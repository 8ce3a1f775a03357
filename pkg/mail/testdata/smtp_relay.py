"""An SMTP relay for the mail tests, on a free loopback port.

Prints one line per event on standard output, words separated by spaces:
  listening PORT
  auth MECHANISM LOGIN ok|denied tls|clear
  message tls|clear MAIL_FROM RCPT[,RCPT...] BASE64_OF_DATA
and runs until its standard input is closed. AUTH PLAIN succeeds only for
--user and --password; mail is accepted only after a successful AUTH.
"""
import argparse
import asyncio
import base64
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", help="certificate chain; STARTTLS is offered when given")
    p.add_argument("--key")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--auth-require-tls", action="store_true")
    args = p.parse_args()

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    def emit(*words):
        sys.stdout.write(" ".join(words) + "\n")
        sys.stdout.flush()

    def on_tls(session):
        return "tls" if session.ssl else "clear"

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = "-"
        ok = False
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode("utf-8", "replace")
            ok = (mechanism == "PLAIN" and auth_data.login == args.user.encode()
                  and auth_data.password == args.password.encode())
        emit("auth", mechanism, login, "ok" if ok else "denied", on_tls(session))
        # handled=False: aiosmtpd answers 535 itself on a refusal.
        return AuthResult(success=ok, handled=False)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            emit("message", on_tls(session), envelope.mail_from, ",".join(envelope.rcpt_tos),
                 base64.b64encode(envelope.original_content).decode())
            return "250 OK"

    async def run():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(
            lambda: SMTP(Handler(), hostname="relay.test", tls_context=tls, require_starttls=False,
                         auth_required=True, auth_require_tls=args.auth_require_tls,
                         authenticator=authenticator),
            host="127.0.0.1", port=0)
        emit("listening", str(server.sockets[0].getsockname()[1]))
        await loop.run_in_executor(None, sys.stdin.buffer.read)
        server.close()
        await server.wait_closed()

    asyncio.run(run())


if __name__ == "__main__":
    main()
