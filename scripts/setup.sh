#!/usr/bin/env bash
# Installs everything both targets need on Debian 12 and prepares the sources
# that Debian ships only as source packages. Safe to run again: it only does
# what is missing. Run as root (or with sudo available).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
deps="$here/.deps"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64
  libgcrypt20-dev libgpg-error-dev
  libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  libqrencode-dev nlohmann-json3-dev libfmt-dev libstb-dev
  libgtest-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev llvm-16
  python3-websockets chromium adb
  libimgui-dev libglfw3-dev fonts-dejavu-core libfontconfig-dev fonts-wqy-microhei
  xvfb xdotool zbar-tools imagemagick x11-apps
  libcurl4-openssl-dev libcpp-httplib-dev openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A deb-src entry that mirrors the machine's own deb entries, so that
# `apt-get source` reaches the same mirror apt already uses.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/corvel-deb-src.sources
  [ -f "$list" ] && return 0
  local src=""
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    if grep -q '^URIs:.*debian' "$f"; then src="$f"; break; fi
  done
  if [ -n "$src" ]; then
    sed -e 's/^Types:.*/Types: deb-src/' "$src" | $SUDO tee "$list" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | grep debian | sed 's/^deb /deb-src /' \
      | $SUDO tee /etc/apt/sources.list.d/corvel-deb-src.list >/dev/null
    list=/etc/apt/sources.list.d/corvel-deb-src.list
  fi
  $SUDO apt-get update -q
}

# libqrencode for the Windows build, from Debian's source package.
if [ ! -f "$deps/qrencode/qrencode.h" ]; then
  ensure_deb_src
  mkdir -p "$deps/src"
  # The .debian.tar.xz part may answer 404; only the orig tarball is needed.
  ( cd "$deps/src" && apt-get source --download-only qrencode >/dev/null 2>&1 ) || true
  tarball=$(ls "$deps"/src/qrencode_*.orig.tar.* 2>/dev/null | head -n 1 || true)
  if [ -z "$tarball" ]; then
    echo "setup: could not fetch the qrencode source package" >&2
    exit 1
  fi
  rm -rf "$deps/qrencode.tmp" && mkdir -p "$deps/qrencode.tmp"
  tar -xf "$tarball" -C "$deps/qrencode.tmp" --strip-components=1
  rm -rf "$deps/qrencode" && mv "$deps/qrencode.tmp" "$deps/qrencode"
fi

# Dear ImGui for the Windows build, from Debian's source package of the same
# version as libimgui-dev (the Linux build uses the library itself).
if [ ! -f "$deps/imgui/imgui.h" ]; then
  ensure_deb_src
  mkdir -p "$deps/src"
  version=$(dpkg-query -W -f='${source:Version}' libimgui-dev)
  ( cd "$deps/src" && apt-get source --download-only "imgui=$version" >/dev/null 2>&1 ) || true
  tarball=$(ls "$deps"/src/imgui_"${version%%-*}".orig.tar.* 2>/dev/null | head -n 1 || true)
  if [ -z "$tarball" ]; then
    echo "setup: could not fetch the imgui source package" >&2
    exit 1
  fi
  rm -rf "$deps/imgui.tmp" && mkdir -p "$deps/imgui.tmp"
  tar -xf "$tarball" -C "$deps/imgui.tmp" --strip-components=1
  rm -rf "$deps/imgui" && mv "$deps/imgui.tmp" "$deps/imgui"
fi

# cpp-httplib's single-header form for the Windows tests' HTTP server, from
# Debian's source package of the installed version (Debian's binary package
# holds only the split form, a declarations header plus a Linux library).
if [ ! -f "$deps/httplib/httplib.h" ]; then
  ensure_deb_src
  mkdir -p "$deps/src"
  ( cd "$deps/src" && apt-get source --download-only cpp-httplib >/dev/null 2>&1 ) || true
  tarball=$(ls "$deps"/src/cpp-httplib_*.orig.tar.* 2>/dev/null | head -n 1 || true)
  if [ -z "$tarball" ]; then
    echo "setup: could not fetch the cpp-httplib source package" >&2
    exit 1
  fi
  rm -rf "$deps/httplib.tmp" && mkdir -p "$deps/httplib.tmp"
  tar -xf "$tarball" -C "$deps/httplib.tmp" --strip-components=1
  if [ ! -f "$deps/httplib.tmp/httplib.h" ]; then
    echo "setup: the cpp-httplib source package holds no httplib.h" >&2
    exit 1
  fi
  rm -rf "$deps/httplib" && mv "$deps/httplib.tmp" "$deps/httplib"
fi

echo "setup: ready"
