#!/usr/bin/env bash
# Builds the Debian package tallowick_<version>_<arch>.deb from a built build
# folder: the files of `make install` with the prefix /usr, the run-time
# dependencies from the libraries the program links (dpkg-shlibdeps) and the
# programs it starts. The name, version and description come from the
# configuration compiled in (BUILD/package_info.txt, from config/app.json).
# Usage: tools/make-deb.sh BUILD [OUT_DIR]
set -euo pipefail
[ $# -ge 1 ] || { echo "Aufruf: $0 BUILD [OUT_DIR]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=$(mkdir -p "${2:-$1}" && cd "${2:-$1}" && pwd)
info=$build/package_info.txt
[ -f "$info" ] || { echo "❌ $info fehlt: erst konfigurieren (make build)" >&2; exit 1; }
field() { sed -n "s/^$1=//p" "$info" | head -n1; }
name=$(field name)
version=$(field version)
description=$(field description)
maintainer=$(field maintainer)
product=$(field product)
arch=$(dpkg --print-architecture)

work=$(mktemp -d "$build/.deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root "$here/install.sh" "$build" /usr "$work/state" >/dev/null

# The shared libraries' packages; the tray library is loaded when present.
mkdir -p "$work/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$root/usr/bin/tallowick" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "❌ dpkg-shlibdeps fand keine Bibliotheken" >&2; exit 1; }
# The programs it starts: the bridge on Node 20, speech input, the clipboard
# watcher, D-Bus calls, screenshots, the virtual display; the emoji font the page
# shows; the libraries it opens when first needed (tray, network, team knowledge,
# hashes and signatures).
programs="nodejs (>= 20), ffmpeg, xclip, dbus-bin, scrot, xvfb, fonts-noto-color-emoji, libayatana-appindicator3-1, libcurl4, libmariadb3, libssl3"

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $shlibs, $programs
Recommends: imagemagick
Section: devel
Priority: optional
Description: $description
 $product zeigt den Coding-Agenten in einem nativen GTK-Fenster: Chat je
 Projekt, Werkzeuge und Sub-Agenten, jede Dateiänderung zum Annehmen oder
 Zurückdrehen.
CONTROL
deb=$out/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zzstd --build "$root" "$deb" >/dev/null
echo "📦 $deb"
