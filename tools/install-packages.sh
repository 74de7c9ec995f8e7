#!/usr/bin/env bash
# Installs the Debian packages of .ci/packages that the stages named need
# and this machine lacks (every stage's when none is named): as root,
# through apt-get; as another user, names them, stage by stage, and fails.
#   tools/install-packages.sh [STAGE...]
set -euo pipefail
cd "$(dirname "$0")/.."
wanted=" ${*:-all} "
declare -A needed_by=()  # package -> the stages named that need it
section=""
while read -r line; do
  line="${line%%#*}"
  line="${line//[[:space:]]/}"
  [[ -z "$line" ]] && continue
  if [[ "$line" =~ ^\[(.+)\]$ ]]; then
    section="${BASH_REMATCH[1]}"
    continue
  fi
  if [[ -z "$section" ]]; then
    needed_by[$line]="${needed_by[$line]:-every stage}"
  elif [[ "$wanted" == " all " || "$wanted" == *" $section "* ]]; then
    [[ "${needed_by[$line]:-}" == "every stage" ]] && continue
    needed_by[$line]="${needed_by[$line]:+${needed_by[$line]}, }$section"
  fi
done < .ci/packages
# dpkg-query fails when it knows a package not at all; the others it lists.
installed=$( (dpkg-query -W -f='${Package} ${Status}\n' "${!needed_by[@]}" 2>/dev/null || true) |
  awk '$NF == "installed" { print $1 }')
missing=()
for package in "${!needed_by[@]}"; do
  grep -qxF "$package" <<<"$installed" || missing+=("$package")
done
((${#missing[@]})) || exit 0
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort)
if [[ $(id -u) -ne 0 ]]; then
  echo "Missing Debian packages:" >&2
  for package in "${missing[@]}"; do echo "  $package (for ${needed_by[$package]})" >&2; done
  echo "Install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
