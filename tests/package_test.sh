#!/usr/bin/env bash
# The packages as users get them, after scripts/package: the .deb unpacked,
# its fields and files checked, lintian run, and its tamblix run on a
# fixture tree; the .zip unpacked and its Tamblix.exe run under Wine on the
# same tree. Output is compared byte for byte.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(Tamblix VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb="$root/build/packages/tamblix_${version}_amd64.deb"
zip="$root/build/packages/Tamblix-${version}-win64.zip"
scratch=$(mktemp -d /tmp/tamblix-pkg-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Three shots close together, two more later, and a hidden one.
fx="$scratch/fixture"
mkdir -p "$fx/shots"
for f in a:00 b:03 c:05 d:40 e:41 .h:02; do
  TZ=UTC0 touch -d "2024-06-01 12:00:${f#*:}" "$fx/shots/${f%%:*}.png"
done
expect() {  # the report for the fixture, paths as $1 makes them, line end $2
  local p
  for p in "00 a" "03 b" "05 c" "" "40 d" "41 e"; do
    if [ -z "$p" ]; then
      printf '%b' "$2"
    else
      printf '2024-06-01 12:00:%s - "%s"%b' "${p% *}" "$($1 "${p#* }")" "$2"
    fi
  done
}
linux_path() { echo "$fx/shots/$1.png"; }
windows_path() { echo "Z:$fx/shots/$1.png" | tr / '\\'; }

echo "-- $(basename "$deb")"
[ -f "$deb" ] || fail "no $deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tamblix ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
case "$(field Maintainer)" in *"<"*@*">") ;; *) fail "Maintainer: $(field Maintainer)" ;; esac
for d in libc6 libstdc++6 liburing2; do
  field Depends | grep -q "$d" || fail "Depends lacks $d: $(field Depends)"
done
[ "$(field Description | wc -l)" -gt 3 ] || fail "no long description"
dpkg-deb -x "$deb" "$scratch/deb"
for f in usr/bin/tamblix usr/share/man/man1/tamblix.1.gz usr/share/doc/tamblix/copyright \
  usr/share/doc/tamblix/changelog.gz; do
  [ -f "$scratch/deb/$f" ] || fail "the package lacks /$f"
done
warnings=$(zcat "$scratch/deb/usr/share/man/man1/tamblix.1.gz" | groff -man -ww -z 2>&1)
[ -z "$warnings" ] || fail "manual page: $warnings"
lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"
bin="$scratch/deb/usr/bin/tamblix"
got=$(cd "$fx" && TZ=UTC0 "$bin" /t5 'shots/*.png' | od -c)
want=$(expect linux_path '\n' | od -c)
[ "$got" = "$want" ] || fail "the installed tamblix printed $(cd "$fx" && TZ=UTC0 "$bin" /t5 'shots/*.png')"
"$bin" /? | grep -qxF '  Usage: > tamblix  [/?] | [/r] [/tSEC] [path]' || fail "help screen: $("$bin" /?)"
echo "fields, files, manual page, lintian and output: as expected"

echo "-- $(basename "$zip")"
[ -f "$zip" ] || fail "no $zip"
names=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[ "$names" = "LICENSE README.md Tamblix.exe " ] || fail "the zip holds: $names"
unzip -q "$zip" -d "$scratch/zip"
dlls=$(x86_64-w64-mingw32-objdump -p "$scratch/zip/Tamblix.exe" | sed -n 's/.*DLL Name: //p' | tr '\n' ' ')
case "$dlls" in *libstdc* | *libgcc* | *winpthread*) fail "Tamblix.exe needs $dlls" ;; esac
got=$(cd "$fx" && TZ=UTC0 wine "$scratch/zip/Tamblix.exe" /t5 'shots\*.png' | od -c)
want=$(expect windows_path '\r\n' | od -c)
[ "$got" = "$want" ] || fail "Tamblix.exe printed $(cd "$fx" && TZ=UTC0 wine "$scratch/zip/Tamblix.exe" /t5 'shots\*.png')"
echo "contents, system DLLs only ($dlls), and output: as expected"
