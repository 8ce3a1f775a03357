#!/usr/bin/env bash
# The packages of the libFuzzer build on top of the usual ones: Debian 12's
# clang 16 and its compiler runtime (libFuzzer and the sanitizers). Only
# fuzzing needs them; the product itself builds with g++. Clang 14, Debian's
# default, cannot compile libstdc++ 12's std::expected, which the code uses.
set -euo pipefail
exec "$(dirname "$0")/setup.sh" clang-16 libclang-rt-16-dev
