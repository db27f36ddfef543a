#!/usr/bin/env bash
# Makes the npm packages of ozt as .tgz files:
#   scripts/npm-pack.sh [--arch x64|arm64|all] [--out DIR]
# - @corvane/ozt-cli: the `ozt` command, a launcher (packaging/npm/launcher) that runs the
#   binary of the platform package matching process.platform and process.arch, each one an
#   optional dependency;
# - @corvane/ozt-cli-linux-x64 from ${OZT_BUILD_DIR:-build}/ozt and
#   @corvane/ozt-cli-linux-arm64 from ${OZT_ARM64_BUILD_DIR:-build-arm64}/ozt (made by
#   scripts/cross-arm64.sh): bin/ozt with every shared library it needs beyond the GNU C
#   library in lib/, found there through an $ORIGIN run path.
# Without --arch, the arm64 package is made when its build is there and skipped (saying so)
# when not; the launcher lists the platform packages made in the same run. The libraries
# are found by reading each file's NEEDED entries with readelf, so the same code serves the
# foreign arm64 binary, which ldd cannot load. Prints the oldest GNU C library each binary
# runs on: the highest GLIBC_ symbol version the binary and its bundled libraries ask for.
# Needs patchelf and npm. The .tgz files go to DIR (default build/npm).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { sed -n '2,3p' "$0" | sed 's/^# //'; }
arch=auto
out=$root/build/npm
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=${2:-}; shift 2 ;;
    --out) out=${2:-}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
case $arch in auto | all | x64 | arm64) ;; *) echo "npm-pack: --arch is x64, arm64 or all, not '$arch'" >&2; exit 2 ;; esac
for tool in readelf patchelf npm; do
  command -v "$tool" >/dev/null || { echo "npm-pack: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

x64_build=${OZT_BUILD_DIR:-build}
arm64_build=${OZT_ARM64_BUILD_DIR:-build-arm64}
scope=@corvane
launcher_name=$scope/ozt-cli

# The libraries of the GNU C library itself: the system's own copies must be used.
glibc_libs='^(ld-linux[-a-z0-9_]*\.so\.[0-9]+|libnsl\.so\.1|(libc|libm|libmvec|libpthread|libdl|librt|libresolv|libanl|libutil|libBrokenLocale|libthread_db|libnss_[a-z0-9]+)\.so\.[0-9.]+)$'

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }

# The version of ozt a build folder makes, as CMake configured it.
build_version() {
  sed -n 's/^OZT_VERSION:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null
}

# platform_package ARCH BUILD_DIR: stages and packs @corvane/ozt-cli-linux-ARCH.
platform_package() {
  local arch=$1 build=$2 machine strip search=()
  case $arch in
    x64)
      machine='Advanced Micro Devices X86-64' strip=strip
      search=(/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu /lib64 /usr/lib64 /lib /usr/lib) ;;
    arm64)
      machine=AArch64 strip=aarch64-linux-gnu-strip
      # Where scripts/cross-arm64.sh unpacked the arm64 libraries, then the cross
      # toolchain's own (libstdc++, libgcc_s).
      search=("$build/sysroot/usr/lib/aarch64-linux-gnu" "$build/sysroot/lib/aarch64-linux-gnu"
        /usr/aarch64-linux-gnu/lib) ;;
  esac
  local binary=$build/ozt
  if ! readelf -h "$binary" 2>/dev/null | grep -q "Machine: *$machine"; then
    echo "npm-pack: $binary is not a Linux $arch program" >&2
    return 1
  fi
  local name=$scope/ozt-cli-linux-$arch
  local stage=$work/ozt-cli-linux-$arch
  mkdir -p "$stage/bin" "$stage/lib"
  cp "$binary" "$stage/bin/ozt"
  if command -v "$strip" >/dev/null; then "$strip" "$stage/bin/ozt"; fi

  # Every library the binary needs, and the ones those need, once each.
  local queue=("$stage/bin/ozt") file lib dir found
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]} queue=("${queue[@]:1}")
    for lib in $(needed "$file"); do
      [[ $lib =~ $glibc_libs ]] && continue
      [ -e "$stage/lib/$lib" ] && continue
      found=
      for dir in "${search[@]}"; do
        if [ -e "$dir/$lib" ]; then found=$dir/$lib; break; fi
      done
      if [ -z "$found" ]; then
        echo "npm-pack: $lib, needed by $(basename "$file"), is not in ${search[*]}" >&2
        return 1
      fi
      # Under its NEEDED name: npm packs no symbolic links.
      cp -L "$found" "$stage/lib/$lib"
      chmod 644 "$stage/lib/$lib"
      queue+=("$stage/lib/$lib")
    done
  done
  patchelf --set-rpath '$ORIGIN/../lib' "$stage/bin/ozt"
  for lib in "$stage"/lib/*; do
    [ -e "$lib" ] && patchelf --set-rpath '$ORIGIN' "$lib"
  done

  local glibc
  glibc=$(readelf -V -W "$stage/bin/ozt" "$stage"/lib/* 2>/dev/null |
    grep -o 'Name: GLIBC_[0-9][0-9.]*' | sed 's/Name: GLIBC_//' | sort -uV | tail -1)
  echo "linux-$arch: runs on GNU C library $glibc or newer ($(ls "$stage/lib" | wc -l) bundled libraries)" >&2

  cat >"$stage/package.json" <<JSON
{
  "name": "$name",
  "version": "$version",
  "description": "The ozt binary for Linux on $arch (GNU C library $glibc or newer), run by the ozt command of $launcher_name",
  "license": "UNLICENSED",
  "os": ["linux"],
  "cpu": ["$arch"],
  "files": ["bin", "lib", "README.md"],
  "preferUnplugged": true,
  "ozt": { "glibc": "$glibc" }
}
JSON
  cat >"$stage/README.md" <<MD
# $name

The \`ozt\` binary for Linux on $arch, installed by npm as an optional dependency of
\`$launcher_name\`, whose \`ozt\` command runs it. It needs the GNU C library $glibc or newer;
every other library it uses is in \`lib/\`:

$(ls "$stage/lib" | sed 's/^/- /')
MD
  pack "$stage"
  made+=("$name")
}

# Packs a staged folder and prints the path of the .tgz.
pack() {
  local file
  file=$(cd "$1" && npm pack --silent --pack-destination "$out" | tail -1)
  echo "$out/$file"
}

version=
made=()
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ozt-npm-pack.XXXXXX")
trap 'rm -rf "$work"' EXIT

want_x64=false want_arm64=false
case $arch in
  x64) want_x64=true ;;
  arm64) want_arm64=true ;;
  all) want_x64=true want_arm64=true ;;
  auto)
    want_x64=true
    if [ -f "$arm64_build/ozt" ]; then
      want_arm64=true
    else
      echo "npm-pack: skipped linux-arm64: no $arm64_build/ozt (scripts/cross-arm64.sh --build makes it)" >&2
    fi ;;
esac
for a in x64 arm64; do
  want=want_$a
  ${!want} || continue
  dir=${a}_build
  dir=${!dir}
  if [ ! -f "$dir/ozt" ]; then
    echo "npm-pack: no $dir/ozt for linux-$a (build it first: $([ $a = x64 ] && echo 'scripts/build.sh ozt' || echo 'scripts/cross-arm64.sh --build'))" >&2
    exit 1
  fi
  v=$(build_version "$dir")
  if [ -z "$v" ]; then echo "npm-pack: $dir/CMakeCache.txt names no OZT_VERSION" >&2; exit 1; fi
  if [ -n "$version" ] && [ "$v" != "$version" ]; then
    echo "npm-pack: the builds differ in version ($version, $v): the launcher pins one" >&2
    exit 1
  fi
  version=$v
done

# (Called outside `&&` lists, so that `set -e` holds inside the function too.)
if $want_x64; then platform_package x64 "$x64_build"; fi
if $want_arm64; then platform_package arm64 "$arm64_build"; fi

stage=$work/ozt-cli
cp -r packaging/npm/launcher "$stage"
chmod 755 "$stage/bin/ozt.js"
optional=$(for name in "${made[@]}"; do printf '    "%s": "%s",\n' "$name" "$version"; done | sed '$ s/,$//')
cat >"$stage/package.json" <<JSON
{
  "name": "$launcher_name",
  "version": "$version",
  "description": "The ozt command-line tool of the Corvane OZT headless content platform",
  "license": "UNLICENSED",
  "bin": { "ozt": "bin/ozt.js" },
  "files": ["bin", "README.md"],
  "engines": { "node": ">=18" },
  "optionalDependencies": {
$optional
  }
}
JSON
pack "$stage"
[ ${#made[@]} -lt 2 ] &&
  echo "npm-pack: the launcher lists only ${made[*]}; make every platform package before publishing" >&2
