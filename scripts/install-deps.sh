#!/usr/bin/env bash
# Installs the Debian packages Quorvane builds and tests with; only what is missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  libssl-dev nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libpcap-dev libsnmp-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  tshark tcpdump linuxptp iproute2 openssl curl util-linux ieee-data wrk python3
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer once, without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
