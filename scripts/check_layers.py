#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Layers, lowest first. A file may include headers of its own folder and of
any folder listed before it; the end-to-end tests, tools and programs sit
on top and may include anything (except that the relay program never links
the control plane). Keep this list in step with KORVEL_DIRS in
CMakeLists.txt and with the dependency picture in ARCHITECTURE.md.
"""
import os
import re
import sys

LAYERS = [
    "pkg/base", "pkg/version", "pkg/exec", "pkg/netaddr", "pkg/json", "pkg/flags", "pkg/ratelimit", "pkg/db", "pkg/crypto",
    "pkg/tlsid", "pkg/clienttrust", "pkg/httpclient", "pkg/mail", "pkg/oidc", "pkg/stun", "pkg/httpserver", "pkg/routes", "pkg/relay", "pkg/server/acl", "pkg/server/ipam",
    "pkg/server/notifier", "pkg/server/fanout", "pkg/server", "pkg/server/netmap", "pkg/server/grpc", "pkg/server/api", "cmd/korvel-server", "cmd/korvel-relay", "tests", "bench",
]
# Folders the relay side must never reach: korvel-relay links nothing of
# the control plane (the membership token is shared from pkg/relay).
RELAY_SIDE = ("pkg/relay", "cmd/korvel-relay")
CONTROL_PLANE = ("pkg/server",)

INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:pkg|cmd|tests|bench)/[^"]+)"')


def layer_of(path):
    best = None
    for i, layer in enumerate(LAYERS):
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(LAYERS[best]):
                best = i
    return best


def main(root):
    errors = []
    for top in ("pkg", "cmd", "tests", "bench"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if not f.endswith((".cc", ".h")):
                    continue
                full = os.path.join(dirpath, f)
                rel = os.path.relpath(full, root)
                own = layer_of(os.path.dirname(rel))
                if own is None:
                    errors.append(f"{rel}: folder is not in the layer list of scripts/check_layers.py")
                    continue
                is_test = f.endswith("_test.cc")
                with open(full, encoding="utf-8", errors="replace") as fh:
                    for n, line in enumerate(fh, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        inc = m.group(1)
                        target = layer_of(os.path.dirname(inc))
                        if target is None:
                            errors.append(f"{rel}:{n}: includes {inc}, whose folder has no layer")
                            continue
                        src_layer = LAYERS[own]
                        if src_layer.startswith(RELAY_SIDE) and LAYERS[target].startswith(CONTROL_PLANE):
                            errors.append(f"{rel}:{n}: the relay includes the control plane's {inc}")
                        elif target > own and not is_test:
                            # Unit tests are not part of their library and
                            # may set up records of the layers above.
                            errors.append(f"{rel}:{n}: {LAYERS[own]} includes {inc} from the higher layer "
                                          f"{LAYERS[target]}")
    for e in errors:
        print(e)
    print(f"{len(errors)} layering violation(s)" if errors else "layering: every include points down")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
