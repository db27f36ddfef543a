#!/usr/bin/env bash
# Builds ozt for Linux on arm64 on an x86-64 Debian machine and runs the result under
# qemu-user:
#   scripts/cross-arm64.sh            # tools, arm64 libraries, build, then the runs below
#   scripts/cross-arm64.sh --build    # stop after the build
# 1. Installs the host tools it needs (Debian's cross g++ and qemu-user) when missing.
# 2. Unpacks the arm64 builds of the libraries ozt links (and their dependencies) into
#    build-arm64/sysroot. They are downloaded with `apt-get download` and unpacked with
#    dpkg-deb, never installed: an arm64 -dev package installed through multiarch would
#    replace or remove its amd64 twin.
# 3. Builds ozt and the test programs in build-arm64 through scripts/build.sh (one build at
#    a time on this machine) with cmake/toolchain-aarch64-linux-gnu.cmake.
# 4. Runs under qemu-aarch64: `ozt --version`, `ozt build` of the site of docs/first-site.md
#    (whose build digest must match the x86-64 build's, when build/ozt is there), and the
#    unit test programs of every folder (their servers on 127.0.0.1, git, node and
#    moto_server are the host's own programs). The integration and demo programs are left
#    out: they start the ozt binary, or a browser, from the test, and an arm64 program started
#    from inside qemu-user needs the kernel's binfmt_misc, which a container rarely has; the
#    few unit test suites that start one are left out for the same reason when it is missing.
#    Prints how many tests passed and how long each step took; each program's output is in
#    build-arm64/<program>.qemu.log. Last, makes the linux-arm64 npm package and starts its
#    binary with nothing but the C library from outside the package.
# OZT_BUILD_DIR picks another build folder (default build-arm64).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${OZT_BUILD_DIR:-build-arm64}
mkdir -p "$build"
build=$(cd "$build" && pwd)
sysroot=$build/sysroot
only_build=false
[ "${1:-}" = --build ] && only_build=true
started=$SECONDS
step() { echo "== $* ($((SECONDS - started))s)" >&2; }

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
# apt runs its signature check as the _apt user, which needs a temporary folder it may
# write to; the machine's TMPDIR may not be one.
apt_tmp=$(mktemp -d /var/tmp/ozt-apt.XXXXXX)
chmod 1777 "$apt_tmp"
trap 'rm -rf "$apt_tmp"' EXIT
apt() { TMPDIR=$apt_tmp DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "$@"; }

# Installs host packages, but only when apt would add packages and change none: an install
# that upgrades, replaces or removes an installed package stops here instead.
install_host_tools() {
  local missing=() p
  for p in g++-aarch64-linux-gnu qemu-user; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  step "installing ${missing[*]}"
  apt update -qq
  local plan
  plan=$(apt -s install --no-install-recommends "${missing[@]}")
  if grep -qE '^Remv |^Inst [^ ]+ \[' <<<"$plan"; then
    grep -E '^Remv |^Inst [^ ]+ \[' <<<"$plan" >&2
    echo "cross-arm64: installing ${missing[*]} would change the packages above; install them by hand" >&2
    exit 1
  fi
  apt install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The libraries of scripts/install-deps.sh that ozt and its tests link.
arm64_dev_packages=(
  libfmt-dev libyaml-cpp-dev libcurl4-openssl-dev libssl-dev libpugixml-dev libboost-dev
  libre2-dev libjpeg62-turbo-dev libpng-dev libgif-dev libwebp-dev libgtest-dev libgmock-dev
)
# The cross toolchain brings its own C library headers, libstdc++ and libgcc; their arm64
# -dev packages stay out of the sysroot so that one copy of each header is seen. The C
# library's and libstdc++'s shared objects stay in: qemu loads them from the sysroot.
toolchain_owned='^(libc6-dev|libc-dev-bin|linux-libc-dev|libstdc\+\+-12-dev|libgcc-12-dev|libcrypt-dev|libnsl-dev|libtirpc-dev|rpcsvc-proto|lib(asan|lsan|tsan|ubsan|hwasan)[0-9]+|libgomp1|libitm1|libatomic1)$'

prepare_sysroot() {
  dpkg --print-foreign-architectures | grep -qx arm64 || {
    step "adding the arm64 architecture to apt (lists only; nothing arm64 is installed)"
    "${sudo[@]}" dpkg --add-architecture arm64
    apt update -qq
  }
  apt-cache show libc6:arm64 >/dev/null 2>&1 || apt update -qq
  local names
  names=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
      --no-breaks --no-replaces --no-enhances "${arm64_dev_packages[@]/%/:arm64}" 2>/dev/null |
    sed -n 's/^\([a-z0-9][^ <]*\):arm64$/\1/p' | grep -vE "$toolchain_owned" | sort -u)
  local want
  # shellcheck disable=SC2086
  want=$(apt-cache show --no-all-versions $(sed 's/$/:arm64/' <<<"$names") |
    awk '/^Package: /{p=$2} /^Version: /{print p "=" $2}' | sort -u)
  if [ "$(cat "$sysroot/.packages" 2>/dev/null)" = "$want" ]; then
    return 0
  fi
  step "unpacking $(wc -l <<<"$want") arm64 packages into $sysroot"
  rm -rf "$sysroot"
  mkdir -p "$build/debs" "$sysroot"
  local fetch=() name version
  while IFS='=' read -r name version; do
    # apt writes the colon of a version's epoch as %3a in file names (1:2.3 -> 1%3a2.3).
    [ -f "$build/debs/${name}_${version/:/%3a}_arm64.deb" ] || fetch+=("$name:arm64=$version")
  done <<<"$want"
  if [ ${#fetch[@]} -gt 0 ]; then
    (cd "$build/debs" && TMPDIR=$apt_tmp apt-get download -qq "${fetch[@]}")
  fi
  local deb
  for deb in "$build"/debs/*_arm64.deb; do
    grep -qx "$(dpkg-deb -f "$deb" Package)=$(dpkg-deb -f "$deb" Version)" <<<"$want" &&
      dpkg-deb -x "$deb" "$sysroot"
  done
  # Absolute links (libfoo.so -> /lib/aarch64-linux-gnu/libfoo.so.1) must point into the
  # sysroot, not at the host's files.
  local link target
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    case $target in
      /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link" ;;
    esac
  done < <(find "$sysroot" -type l -print0)
  echo "$want" >"$sysroot/.packages"
}

install_host_tools
prepare_sysroot

step "building in $build"
cmake_args="-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchain-aarch64-linux-gnu.cmake -DOZT_ARM64_SYSROOT=$sysroot -DOZT_BUILD_BENCH=OFF"
# Configures (once), then builds ozt and the unit test programs.
OZT_BUILD_DIR=$build OZT_CMAKE_ARGS=$cmake_args scripts/build.sh build.ninja
mapfile -t unit_tests < <(ninja -C "$build" -t targets all |
  sed -n 's/^\(ozt_[a-z0-9_]*_tests\): .*/\1/p' | grep -vxE 'ozt_(integration|demo)_tests' | sort -u)
OZT_BUILD_DIR=$build OZT_CMAKE_ARGS=$cmake_args scripts/build.sh ozt "${unit_tests[@]}"
file "$build/ozt" | grep -q 'ARM aarch64' || { echo "cross-arm64: $build/ozt is not an arm64 program" >&2; exit 1; }
$only_build && { step "built"; exit 0; }

# The arm64 loader of the sysroot starts each program with the sysroot's libraries. (qemu's
# -L prefix would do the same, but it also sends every absolute path that exists in the
# prefix there, "/" included, which misleads a program that walks paths from the root.)
run() {
  qemu-aarch64 "$sysroot/lib/ld-linux-aarch64.so.1" \
    --library-path "$sysroot/lib/aarch64-linux-gnu:$sysroot/usr/lib/aarch64-linux-gnu" "$@"
}

step "ozt --version under qemu-aarch64"
run "$build/ozt" --version

step "the first-site guide's site, built by the arm64 ozt"
site=$(mktemp -d /tmp/ozt-arm64-site.XXXXXX)/first-site
trap 'rm -rf "$apt_tmp" "$(dirname "$site")"' EXIT
# The guide's files are its fenced blocks that name a path: ```LANG path=FILE.
python3 - "$root/docs/first-site.md" "$site" <<'PY'
import os, re, sys
text = open(sys.argv[1]).read()
for path, body in re.findall(r"^```\S* path=(\S+)\n(.*?)^```", text, re.S | re.M):
    dest = os.path.join(sys.argv[2], path)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    open(dest, "w").write(body)
PY
(cd "$site" && npm install --save --offline --no-audit --no-fund --loglevel=error \
  --no-update-notifier "$root/examples/corvane-ozt" >/dev/null)
# tsx runs the SDK's TypeScript scripts; the stand-in SDK's scripts are plain JavaScript,
# so node runs them (as the guide's own test does).
mkdir -p "$site/node_modules/.bin"
printf '#!/bin/sh\nexec node "$@"\n' >"$site/node_modules/.bin/tsx"
chmod 755 "$site/node_modules/.bin/tsx"
photo_key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["blob"]["key"])' \
  "$site/.content/dam/folders/harbour/versions/v1.json")
mkdir -p "$(dirname "$site/.content/$photo_key")"
cp examples/demo-site/.content/dam/blobs/dunes/r1.png "$site/.content/$photo_key"
run "$build/ozt" build --site-dir "$site" | tee "$build/first-site.out"
ls "$site/dist" >/dev/null
# The same content gives the same digest on every machine.
if [ -x build/ozt ]; then
  cp -r "$site" "$site-x64"
  build/ozt build --site-dir "$site-x64" >"$build/first-site-x64.out"
  if ! diff <(grep '^build digest' "$build/first-site.out") <(grep '^build digest' "$build/first-site-x64.out"); then
    echo "cross-arm64: the arm64 and the x86-64 ozt compiled the guide's site to different digests" >&2
    exit 1
  fi
  echo "the same build digest as build/ozt (x86-64) gives" >&2
fi

step "unit tests under qemu-aarch64"
export OZT_SOURCE_DIR=$root
# Test suites that start an arm64 program themselves (ozt, or their own program as a child
# to kill): without binfmt_misc the kernel cannot run it, so they stay out.
needs_exec='S3PullTest*:*/S3PullTest.*:S3PullCacheTest.*:S3PullHelp.*:FSStoreCrash.*'
filter=()
if ! grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-aarch64; then
  filter=("--gtest_filter=-$needs_exec")
  echo "left out (no binfmt_misc entry for arm64 programs): $needs_exec" >&2
fi
passed=0 failed=0 failed_programs=()
for t in "${unit_tests[@]}"; do
  program=$build/tests/${t#ozt_}
  program=${program%_tests}/$t
  log=$build/$t.qemu.log
  if (cd "$(dirname "$program")" && run "$program" --gtest_brief=1 "${filter[@]}" >"$log" 2>&1); then ok=1; else ok=0; fi
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -1)
  # --gtest_brief prints each failed test once, with its time, and no failure summary.
  f=$(grep -c '^\[  FAILED  \] .* ([0-9]* ms)$' "$log" || true)
  passed=$((passed + ${p:-0})) failed=$((failed + ${f:-0}))
  if [ $ok = 0 ]; then failed_programs+=("$t"); fi
  sed -n 's/^\[  FAILED  \] \(.*\) ([0-9]* ms)$/  failed: \1/p' "$log" >&2
  echo "$t: ${p:-0} passed, ${f:-0} failed" >&2
done
step "the npm package for linux-arm64"
OZT_ARM64_BUILD_DIR=$build scripts/npm-pack.sh --arch arm64 --out "$build/npm"
# Its binary starts with the C library and the compiler's runtime of the cross toolchain
# only: every other library must come from the package's own lib/ through $ORIGIN.
tar -xzf "$build"/npm/corvane-ozt-cli-linux-arm64-*.tgz -C "$(dirname "$site")"
qemu-aarch64 /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 --library-path /usr/aarch64-linux-gnu/lib \
  "$(dirname "$site")/package/bin/ozt" --version

step "done"
echo "arm64 under qemu: $passed tests passed, $failed failed${failed_programs:+ (in ${failed_programs[*]}; logs in $build/*.qemu.log)}; $((SECONDS - started))s in all"
[ ${#failed_programs[@]} -eq 0 ]
