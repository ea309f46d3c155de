#!/usr/bin/env bash
# CPython 3.14 and 3.15 from Debian unstable (sid), for a machine whose own
# distribution has neither (Debian 12 has 3.11). Needs root and debootstrap; the
# packages come from the Debian mirror that apt already uses (DEBIAN_MIRROR
# overrides it).
#
#   bash scripts/debian-sid.sh make
#       makes build/sid, a sid system with python3.X-dev and -venv for 3.14 and
#       3.15, g++, make, and clang with its sanitizer runtime (about 4 minutes),
#       unless it is there already
#   bash scripts/debian-sid.sh run COMMAND...
#       runs COMMAND as root inside build/sid, in this checkout (mounted at the
#       same path), with /proc, /sys, /dev/pts and /dev/shm mounted, the
#       machine's CA bundle, pip configuration and DNS settings copied in, and
#       the environment kept (PATH aside); the mounts live in a mount namespace
#       of the command's own, so they go when it ends
#   bash scripts/debian-sid.sh host-python VERSION
#       prints the path of a copy of sid's CPython VERSION that runs outside the
#       chroot (build/sid-host), on sid's C library: for building wheels with
#       this machine's compiler, whose binaries need only this machine's glibc
#
# Several callers may ask at once (.ci/run makes the system in the background
# while the tests run): a lock lets one make it while the others wait.
set -euo pipefail
cd "$(dirname "$0")/.."

ROOT=$PWD
SID=$ROOT/build/sid
HOST=$ROOT/build/sid-host
PACKAGES=python3.14-dev,python3.14-venv,python3.15-dev,python3.15-venv,g++,make,clang,libclang-rt-dev,ca-certificates,util-linux,mount
MULTIARCH=x86_64-linux-gnu

log() { printf '==> %s\n' "$*" >&2; }

# The mirror apt uses for Debian itself, from its configured sources.
mirror() {
    if [ -n "${DEBIAN_MIRROR:-}" ]; then
        echo "$DEBIAN_MIRROR"
        return
    fi
    local uri
    uri=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' 2>/dev/null |
        grep -E '/debian/?$' | head -n1 || true)
    echo "${uri:-http://deb.debian.org/debian/}"
}

make_sid() {
    mkdir -p build
    exec 9>build/sid.lock
    flock 9
    # The stamp names the packages, so that a changed list makes it again.
    if [ -f "$SID/.complete" ] && [ "$(cat "$SID/.complete")" = "$PACKAGES" ]; then
        return
    fi
    [ "$(id -u)" -eq 0 ] || {
        echo "error: making $SID needs root (debootstrap, chroot)" >&2
        exit 1
    }
    command -v debootstrap >/dev/null || {
        echo "error: debootstrap is missing; run: apt-get install debootstrap" >&2
        exit 1
    }
    local started=$SECONDS where
    where=$(mirror)
    log "debootstrap sid into $SID from $where"
    rm -rf --one-file-system "$SID.partial"
    # debootstrap mounts /proc and /sys in the new system while it installs:
    # in a mount namespace of its own, those mounts cannot outlive it.
    unshare --mount --propagation private \
        debootstrap --variant=minbase --include="$PACKAGES" sid "$SID.partial" "$where" \
        >build/sid-debootstrap.log 2>&1 || {
        tail -n 30 build/sid-debootstrap.log >&2
        echo "error: debootstrap failed (build/sid-debootstrap.log)" >&2
        exit 1
    }
    # A devpts of the chroot's own serves its pseudo-terminals.
    ln -sf pts/ptmx "$SID.partial/dev/ptmx"
    echo "$PACKAGES" >"$SID.partial/.complete"
    rm -rf --one-file-system "$SID" "$HOST"
    mv "$SID.partial" "$SID"
    log "made $SID in $((SECONDS - started)) s"
}

run_in_sid() {
    make_sid
    exec 9>&-
    cp /etc/ssl/certs/ca-certificates.crt "$SID/etc/ssl/certs/ca-certificates.crt"
    cp /etc/resolv.conf "$SID/etc/resolv.conf"
    [ ! -f /etc/pip.conf ] || cp /etc/pip.conf "$SID/etc/pip.conf"
    mkdir -p "$SID$ROOT"
    local command
    command=$(printf '%q ' "$@")
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        unshare --mount --propagation private bash -euc "
            mount -t proc proc '$SID/proc'
            mount --rbind /sys '$SID/sys'
            mount -t devpts -o newinstance,ptmxmode=0666 devpts '$SID/dev/pts'
            mount -t tmpfs tmpfs '$SID/dev/shm'
            mount --bind '$ROOT' '$SID$ROOT'
            exec chroot '$SID' sh -c 'cd \"\$1\" && shift && exec \"\$@\"' sh '$ROOT' $command
        "
}

# A copy of sid's interpreter that runs here: its program asks for sid's dynamic
# loader and libraries by absolute path, and its standard library and headers
# are copied beside it, so that it finds them as its own (sys.prefix is
# build/sid-host). Debian spreads pyconfig.h over two directories; the copy
# has the real one in place.
host_python() {
    local version=$1 python
    python=$HOST/bin/python$version
    make_sid
    [ -x "$SID/usr/bin/python$version" ] || {
        echo "error: $SID has no python$version" >&2
        exit 1
    }
    if [ ! -f "$HOST/.complete-$version" ]; then
        command -v patchelf >/dev/null || {
            echo "error: patchelf is missing; run: apt-get install patchelf" >&2
            exit 1
        }
        log "a CPython $version that runs outside $SID: $python"
        mkdir -p "$HOST/bin" "$HOST/lib" "$HOST/include" "$HOST/share"
        rm -rf "$HOST/lib/python$version" "$HOST/include/python$version"
        cp -a "$SID/usr/lib/python$version" "$HOST/lib/"
        cp -a "$SID/usr/include/python$version" "$HOST/include/"
        cp "$SID/usr/include/$MULTIARCH/python$version/pyconfig.h" "$HOST/include/python$version/"
        rm -rf "$HOST/share/python-wheels"
        cp -a "$SID/usr/share/python-wheels" "$HOST/share/"
        # Debian's ensurepip takes pip from a directory named in the build's
        # configuration: sid's, not this machine's older one.
        sed -i "s|/usr/share/python-wheels/|$HOST/share/python-wheels/|" \
            "$HOST/lib/python$version"/_sysconfig*
        cp "$SID/usr/bin/python$version" "$python.partial"
        patchelf --set-interpreter "$SID/usr/lib/$MULTIARCH/ld-linux-x86-64.so.2" \
            --force-rpath --set-rpath "$SID/usr/lib/$MULTIARCH" "$python.partial"
        mv "$python.partial" "$python"
        "$python" -c 'import ssl, sys; assert sys.prefix == sys.argv[1], sys.prefix' "$HOST"
        touch "$HOST/.complete-$version"
    fi
    echo "$python"
}

case "${1:-}" in
make) make_sid ;;
run)
    shift
    [ $# -gt 0 ] || { echo "usage: $0 run COMMAND..." >&2; exit 2; }
    run_in_sid "$@"
    ;;
host-python)
    [ $# -eq 2 ] || { echo "usage: $0 host-python VERSION" >&2; exit 2; }
    host_python "$2"
    ;;
*)
    echo "usage: $0 make | run COMMAND... | host-python VERSION" >&2
    exit 2
    ;;
esac
