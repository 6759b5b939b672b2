#!/usr/bin/env bash
# Builds and installs the module and the package, then runs the quickstart example. Needs only a
# C++20 compiler and CMake (installed with apt-get when missing); Eigen comes from PyPI.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v g++ >/dev/null || ! command -v cmake >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq g++ cmake
fi
python3 -m pip install -q .
python3 examples/quickstart.py
