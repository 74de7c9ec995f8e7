#!/usr/bin/env bash
# The Linux build and every unit and whole-program test against it.
set -euo pipefail
cmake --workflow --preset default
