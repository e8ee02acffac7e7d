#!/usr/bin/env bash
# The packages as users get them, after scripts/package: each .deb (amd64,
# and arm64 under qemu) unpacked, its fields and files checked, lintian run,
# and its tamblix run on a fixture tree; each static archive (x86_64, and
# aarch64 under qemu) unpacked, its contents checked, its executable shown
# to be static and for its machine, and run on the same tree; the .zip
# unpacked and its Tamblix.exe run under Wine. Output is compared byte for
# byte.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(Tamblix VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
zip="$root/build/packages/Tamblix-${version}-win64.zip"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tamblix-pkg-XXXXXX")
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

# A .deb for Debian architecture $1, whose tamblix runs with $2 (qemu for
# arm64, which finds the arm64 libraries of the multiarch install).
check_deb() {
  local arch=$1 run=${2:-} deb="$root/build/packages/tamblix_${version}_$1.deb" x="$scratch/deb-$1"
  echo "-- $(basename "$deb")"
  [ -f "$deb" ] || fail "no $deb"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = tamblix ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
  [ "$(field Section)" = utils ] || fail "Section: $(field Section)"
  case "$(field Maintainer)" in *"<"*@*">") ;; *) fail "Maintainer: $(field Maintainer)" ;; esac
  for d in libc6 libstdc++6 liburing2; do
    field Depends | grep -q "$d" || fail "Depends lacks $d: $(field Depends)"
  done
  [ "$(field Description | wc -l)" -gt 3 ] || fail "no long description"
  dpkg-deb -x "$deb" "$x"
  for f in usr/bin/tamblix usr/share/man/man1/tamblix.1.gz usr/share/doc/tamblix/copyright \
    usr/share/doc/tamblix/changelog.gz; do
    [ -f "$x/$f" ] || fail "the package lacks /$f"
  done
  warnings=$(zcat "$x/usr/share/man/man1/tamblix.1.gz" | groff -man -wall -z 2>&1)
  [ -z "$warnings" ] || fail "manual page: $warnings"
  # lintian's temporary files go into the scratch folder, which goes.
  TMPDIR="$scratch" lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"
  runs "$x/usr/bin/tamblix" "$run"
  echo "fields, files, manual page, lintian and output: as expected"
}

# The Linux tamblix at $1, run with $2, prints the fixture byte for byte and
# names itself in its help line.
runs() {
  local bin=$1 run=${2:-}
  got=$(cd "$fx" && TZ=UTC0 $run "$bin" /t5 'shots/*.png' | od -c)
  want=$(expect linux_path '\n' | od -c)
  [ "$got" = "$want" ] || fail "$bin printed $(cd "$fx" && TZ=UTC0 $run "$bin" /t5 'shots/*.png')"
  $run "$bin" /? | grep -qxF '  Usage: > tamblix  [/?] | [/r] [/tSEC] [path]' || fail "help screen: $($run "$bin" /?)"
}

# The static archive for machine $1, whose `file` description names $2, run
# with $3.
check_tar() {
  local machine=$1 elf=$2 run=${3:-} name="tamblix-$version-$1-linux"
  local tgz="$root/build/packages/$name.tar.gz"
  echo "-- $(basename "$tgz")"
  [ -f "$tgz" ] || fail "no $tgz"
  names=$(tar -tzf "$tgz" | sort | tr '\n' ' ')
  [ "$names" = "$name/ $name/LICENSE $name/README.md $name/tamblix $name/tamblix.1 " ] ||
    fail "the archive holds: $names"
  mkdir -p "$scratch/tar-$machine"
  tar -xzf "$tgz" -C "$scratch/tar-$machine"
  local bin="$scratch/tar-$machine/$name/tamblix" what
  what=$(file -b "$bin")
  case "$what" in *"statically linked"*) ;; *) fail "not static: $what" ;; esac
  case "$what" in *"$elf"*) ;; *) fail "not for $elf: $what" ;; esac
  # No interpreter and no library to load: nothing beside it is needed.
  ! readelf -l "$bin" | grep -q INTERP || fail "$bin asks for a program interpreter"
  ! readelf -d "$bin" 2>/dev/null | grep -q NEEDED || fail "$bin needs libraries"
  warnings=$(groff -man -wall -z "$scratch/tar-$machine/$name/tamblix.1" 2>&1)
  [ -z "$warnings" ] || fail "manual page: $warnings"
  runs "$bin" "$run"
  # A static executable starts without a descriptor of its own: the limits
  # are shown down to none to spare.
  if [ -z "$run" ]; then
    TAMBLIX_EXE=$bin "$root/build/release/tests/e2e_tests" --gtest_brief=1 --gtest_filter='limits.*' ||
      fail "$bin at the system's limits"
  fi
  echo "contents, a static $elf executable, and output: as expected"
}

check_deb amd64
check_deb arm64 qemu-aarch64-static
check_tar x86_64 x86-64
check_tar aarch64 "ARM aarch64" qemu-aarch64-static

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
# What it says of itself: the version resource's strings, read back as
# UTF-16, and the manifest (resource type 24).
exe="$scratch/zip/Tamblix.exe"
strings16=$(wrestool -x --raw --type=16 "$exe" | iconv -f UTF-16LE -t UTF-8 -c | tr -c '[:print:]' '\n')
field16() { printf '%s\n' "$strings16" | grep -v '^.\{0,1\}$' | grep -A1 -x "$1" | sed -n 2p; }
for kv in "FileVersion=$version" "ProductVersion=$version" "ProductName=Tamblix" "OriginalFilename=Tamblix.exe" \
  "CompanyName=The Tamblix developers"; do
  [ "$(field16 "${kv%%=*}")" = "${kv#*=}" ] || fail "version resource: ${kv%%=*} is '$(field16 "${kv%%=*}")'"
done
for k in FileDescription LegalCopyright; do
  [ -n "$(field16 "$k")" ] || fail "version resource: no $k"
done
manifest=$(wrestool -x --raw --type=24 --name=1 "$exe")
for m in 'level="asInvoker"' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' "version=\"$version.0\""; do
  grep -qF -- "$m" <<<"$manifest" || fail "the manifest lacks $m"
done
for m in longPathAware activeCodePage dpiAware; do
  ! grep -q "$m" <<<"$manifest" || fail "the manifest sets $m"
done
echo "contents, system DLLs only ($dlls), version resource ($version), manifest and output: as expected"

# The README's build from source, in its order: the quick start's build,
# then the install step, which takes the program and its manual page.
echo "-- scripts/build, then cmake --install build/release"
"$root/scripts/build" >/dev/null
DESTDIR="$scratch/inst" cmake --install "$root/build/release" >/dev/null
for f in usr/local/bin/tamblix usr/local/share/man/man1/tamblix.1.gz; do
  [ -f "$scratch/inst/$f" ] || fail "cmake --install after scripts/build left no /$f"
done
"$scratch/inst/usr/local/bin/tamblix" /? | grep -qxF '  Usage: > tamblix  [/?] | [/r] [/tSEC] [path]' ||
  fail "the installed tamblix: $("$scratch/inst/usr/local/bin/tamblix" /?)"
echo "installs the program and its manual page"
