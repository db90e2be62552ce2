#!/usr/bin/env bash
# Builds the static MinGW-w64 libraries of the Windows executable from Debian's
# source packages into one prefix, and prints that prefix's path as the last
# line on stdout (everything else goes to stderr):
#
#   prefix=$(bash scripts/build-windows-deps.sh)
#
# The prefix is kept outside the repository, at
#   ${DOCKHAND_WINDOWS_DEPS_CACHE:-/var/cache/dockhand/windows-deps}/<key>
# where <key> is a hash of the source package versions, the MinGW compiler,
# MinGW zlib and build tool versions and this script. A prefix is complete once
# its stamp file (.dockhand-complete) exists; it is then reused as it is. A
# prefix without its stamp is wiped and built again. The newest
# DOCKHAND_WINDOWS_DEPS_KEEP (default 3) prefixes are kept, older ones removed.
# The files in the prefix hold its absolute path: it cannot be moved.
#
# The prefix's source-versions.txt lists every library with the source version
# it was built from. A version the mirror cannot supply is passed over for an
# older one (see unavailable_days); the library's line then names the version
# asked for too, and the script's last lines on stderr say so, on every run
# that builds or reuses such a prefix.
#
#   DOCKHAND_WINDOWS_DEPS_CACHE=DIR  where the prefixes live
#   DOCKHAND_WINDOWS_DEPS_KEEP=N     prefixes kept (default 3)
#   DOCKHAND_WINDOWS_DEPS_JOBS=N     parallel compile jobs (default: nproc)
#   DOCKHAND_KEEP_WORK=1             keep the temporary work folder (sources, build logs)
#
# Runs scripts/install-deps.sh first. Adds the deb-src entries it needs in
# /etc/apt/sources.list.d/dockhand-src.sources (root, or sudo).
#
# Using the prefix (P) with cmake/mingw-w64.cmake: that toolchain file searches
# only the MinGW sysroot, so a consumer puts the prefix first among the search
# roots after project(): list(PREPEND CMAKE_FIND_ROOT_PATH P). P holds static
# archives only, with a copy of MinGW's static zlib (libz.a, zlib.h, zlib.pc),
# so that neither find_package(ZLIB) (which curl's CMake package calls) nor
# -L P/lib -lz can pick the sysroot's zlib import library. Link with -static.
# scripts/check-windows-deps.sh builds and runs a program against each library.
#
# library     found with                         link line, in this order                       consumers define
# MuPDF       pkg-config mupdf                   -lmupdf -lmupdf-third -lharfbuzz -lfreetype    -
#                                                -lopenjp2 -ljbig2dec -ljpeg -lz
# libcurl     find_package(CURL): CURL::libcurl  -lcurl -lnghttp2 -lz -lws2_32 -lwinmm          CURL_STATICLIB (the
#             or pkg-config libcurl              -lcrypt32 -lbcrypt -ladvapi32                  target carries it)
# libarchive  find_package(LibArchive) finds     -larchive -lz -lbcrypt -ladvapi32              LIBARCHIVE_STATIC
#             libarchive.a (add ZLIB::ZLIB bcrypt); or pkg-config libarchive
# OpenSSL     find_package(OpenSSL) with         -lssl -lcrypto -lws2_32 -lcrypt32 -lgdi32      -
#             OPENSSL_USE_STATIC_LIBS; or pkg-config --static openssl (-luser32 -ladvapi32)
# nghttp2     pkg-config libnghttp2              -lnghttp2                                      NGHTTP2_STATICLIB
# lz4         pkg-config liblz4                  -llz4                                          -
# openjpeg    (inside MuPDF)                     -lopenjp2                                      OPJ_STATIC
# The defines are in the pkg-config files' Cflags: without them the headers
# declare the functions as DLL imports and the static link fails.
#
# pkg-config files (PKG_CONFIG_LIBDIR=P/lib/pkgconfig) written or fixed here:
# - mupdf.pc: MuPDF's Makefile installs none; written with the full static link
#   line in Libs (pkg-config without --static, as CMake's pkg_check_modules reads it).
# - jbig2dec.pc, libarchive.pc, zlib.pc: the builds used here install none; written.
# - libcurl.pc: listed the compiler's runtime libraries and absolute paths; its
#   Libs are rewritten to the link line above.
# - libnghttp2.pc, libopenjp2.pc: NGHTTP2_STATICLIB, OPJ_STATIC added to Cflags.
#
# Without an HTML5 parser (gumbo has no source package here), MuPDF's HTML5
# entry point raises an error; XHTML and EPUB are read with its XML parser.
# MuPDF is built without ICC colour management, JavaScript and the CJK and Noto
# fallback fonts (the source package carries only the 14 standard PDF fonts).
set -euo pipefail

script=$(readlink -f "${BASH_SOURCE[0]}")
repo=$(cd "$(dirname "$script")/.." && pwd)
cache_root=${DOCKHAND_WINDOWS_DEPS_CACHE:-/var/cache/dockhand/windows-deps}
keep=${DOCKHAND_WINDOWS_DEPS_KEEP:-3}
jobs=${DOCKHAND_WINDOWS_DEPS_JOBS:-$(nproc)}

triple=x86_64-w64-mingw32
mingw=/usr/$triple
host_cc=$triple-gcc-posix
host_cxx=$triple-g++-posix
zlib_a=$mingw/lib/libz.a

# Debian source packages, each built by build_<name> below (dashes as underscores).
sources=(freetype harfbuzz openjpeg2 jbig2dec libjpeg-turbo mupdf nghttp2 curl libarchive openssl lz4)
# Debian packages whose versions change what is built.
tool_packages=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  binutils-mingw-w64-x86-64 libz-mingw-w64-dev cmake ninja-build nasm make perl)

src_list=/etc/apt/sources.list.d/dockhand-src.sources
stamp_name=.dockhand-complete
versions_name=source-versions.txt
# A source version that could not be fetched is passed over for this long
# before it is tried again (the mirror may lack a file for a while).
unavailable_days=7

say() { printf 'build-windows-deps: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# --- apt: deb-src entries and source versions ---

# Prints deb822 deb-src stanzas for the deb entries of debian.sources: same
# URIs, suites, components and Signed-By. Stanzas that are off, or that already
# serve sources, are left out.
deb_src_entries() {
  python3 - /etc/apt/sources.list.d/debian.sources <<'EOF'
import sys
stanzas = []
for block in open(sys.argv[1]).read().split('\n\n'):
    fields, key = {}, None
    for line in block.splitlines():
        if not line.strip() or line.startswith('#'):
            continue
        if line[0] in ' \t' and key:
            fields[key] += '\n' + line
            continue
        key, _, value = line.partition(':')
        key = key.strip().lower()
        fields[key] = value.strip()
    types = fields.get('types', '').split()
    if 'deb' not in types or 'deb-src' in types or fields.get('enabled', 'yes').lower() == 'no':
        continue
    out = ['Types: deb-src', 'URIs: ' + fields['uris'], 'Suites: ' + fields['suites']]
    if 'components' in fields:
        out.append('Components: ' + fields['components'])
    if 'signed-by' in fields:
        out.append('Signed-By: ' + fields['signed-by'])
    stanzas.append('\n'.join(out))
if not stanzas:
    sys.exit('no deb entries in ' + sys.argv[1])
print('# Written by scripts/build-windows-deps.sh: source packages of the debian.sources entries.')
print('\n\n'.join(stanzas))
EOF
}

# Succeeds when apt has the source index of every suite and component of
# $src_list (list files are named after the URI without its scheme, slashes
# turned into underscores).
have_source_indexes() {
  local uri suite component
  while read -r uri suite component; do
    uri=${uri#*://}
    uri=${uri%/}
    compgen -G "/var/lib/apt/lists/${uri//\//_}_dists_${suite}_${component}_source_Sources*" >/dev/null || return 1
  done < <(awk 'tolower($1) == "uris:" { split("", u); for (i = 2; i <= NF; i++) u[i] = $i }
                tolower($1) == "suites:" { split("", s); for (i = 2; i <= NF; i++) s[i] = $i }
                tolower($1) == "components:" { for (a in u) for (b in s) for (i = 2; i <= NF; i++) print u[a], s[b], $i }' "$src_list")
}

ensure_deb_src() {
  [ -f /etc/apt/sources.list.d/debian.sources ] || die "no /etc/apt/sources.list.d/debian.sources to take the deb-src entries from"
  local wanted changed=0
  wanted=$(deb_src_entries) || die "could not read /etc/apt/sources.list.d/debian.sources"
  if [ ! -f "$src_list" ] || [ "$(cat "$src_list")" != "$wanted" ]; then
    say "writing $src_list"
    printf '%s\n' "$wanted" | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
    changed=1
  fi
  if [ "$changed" = 1 ] || ! have_source_indexes; then
    say "apt-get update (source indexes)"
    "${sudo_cmd[@]}" apt-get update -qq -o Dir::Etc::sourcelist="$src_list" \
      -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 >&2 \
      || die "apt-get update of the source indexes failed"
  fi
}

unavailable_file() { echo "$cache_root/unavailable"; }

# Prints "name=version" for every entry of the unavailable list still in force.
unavailable_now() {
  local file now
  file=$(unavailable_file)
  [ -f "$file" ] || return 0
  now=$(date +%s)
  awk -v now="$now" -v max=$((unavailable_days * 86400)) 'now - $1 < max { print $2 }' "$file"
}

# The newest version of source package $1 in the "name=version" lines of $3
# that is not among the "name=version" lines of $2.
pick_version() {
  local name=$1 skip=$2 known=$3 best="" v
  while read -r v; do
    [ -n "$v" ] || continue
    grep -qxF "$name=$v" <<<"$skip" && continue
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(awk -F= -v name="$name" '$1 == name { print $2 }' <<<"$known")
  [ -n "$best" ] || die "no version of source package $name can be fetched (apt knows: $(awk -F= -v name="$name" '$1 == name { printf "%s ", $2 }' <<<"$known"); passed over: $(unavailable_file))"
  echo "$best"
}

# version: what is built; wanted: the newest version apt knows, which is
# what is asked for, and differs only when the mirror could not supply it.
declare -A version wanted
pick_versions() {
  local skip known name
  skip=$(unavailable_now)
  known=$(apt-cache showsrc --only-source "${sources[@]}" 2>/dev/null \
    | awk '/^Package: / { p = $2 } /^Version: / { print p "=" $2 }' | sort -u)
  [ -n "$known" ] || die "apt knows none of the source packages (are the deb-src entries in $src_list?)"
  for name in "${sources[@]}"; do
    version[$name]=$(pick_version "$name" "$skip" "$known")
    wanted[$name]=$(pick_version "$name" "" "$known")
  done
}

# The libraries built from another version than the one asked for, one
# "name version instead of wanted" a line.
fallbacks() {
  local name
  for name in "${sources[@]}"; do
    [ "${version[$name]}" = "${wanted[$name]}" ] || echo "$name ${version[$name]} instead of ${wanted[$name]}"
  done
}

# source-versions.txt of the prefix: every library and the source version it
# was built from.
write_source_versions() {
  local name
  {
    echo "# The libraries of this prefix and the Debian source versions they were built from."
    for name in "${sources[@]}"; do
      if [ "${version[$name]}" = "${wanted[$name]}" ]; then
        echo "$name ${version[$name]}"
      else
        echo "$name ${version[$name]} (asked for ${wanted[$name]}, which the mirror could not supply)"
      fi
    done
    echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev) (the binary package libz-mingw-w64-dev)"
  } >"$prefix/$versions_name"
}

# The last lines on stderr: whether any library is older than asked for.
report_versions() {
  local older line
  older=$(fallbacks)
  if [ -z "$older" ]; then
    say "every library is built from the source version asked for ($prefix/$versions_name)"
    return 0
  fi
  say "WARNING: these libraries are built from an older source version than asked for,"
  say "because the mirror could not supply the newer one:"
  while read -r line; do say "  $line"; done <<<"$older"
  say "every library's version is in $prefix/$versions_name"
}

# Everything the prefix depends on, one item a line; its hash is the key.
manifest() {
  local name
  echo "script $(sha256sum "$script" | cut -d' ' -f1)"
  for name in "${sources[@]}"; do echo "source $name ${version[$name]}"; done
  # A package that is not installed has no line.
  dpkg-query -W -f='package ${Package} ${Version}\n' "${tool_packages[@]}" 2>/dev/null || true
  echo "compiler $($host_cc --version | head -n1)"
  echo "compiler $($host_cxx --version | head -n1)"
}

# --- the cache ---

is_complete() { [ -f "$1/$stamp_name" ]; }

# Removes prefixes beyond the newest $keep complete ones, and incomplete ones,
# except the current one and any a running build holds (its lock is taken).
prune() {
  local current=$1 dir n=0
  local -a dirs
  mapfile -t dirs < <(find "$cache_root" -mindepth 1 -maxdepth 1 -type d -printf '%T@ %p\n' | sort -rn | cut -d' ' -f2-)
  for dir in "${dirs[@]}"; do
    [ "$dir" = "$current" ] && { n=$((n + 1)); continue; }
    if is_complete "$dir" && [ "$n" -lt "$keep" ]; then
      n=$((n + 1))
      continue
    fi
    (
      flock -n 8 || exit 0
      say "removing old prefix $dir"
      rm -rf "$dir"
    ) 8>"$dir.lock"
  done
}

# --- fetching and unpacking ---

# Downloads and unpacks every source package into $work/src/<name>. A version
# the mirror does not have (404) is listed as unavailable and refetch is set:
# the caller then picks the versions again.
refetch=0
fetch_sources() {
  local dl=$work/dl name
  refetch=0
  mkdir -p "$dl" "$work/src"
  for name in "${sources[@]}"; do
    local log=$work/logs/fetch-$name.log
    if ! (cd "$dl" && apt-get source --download-only -qq "$name=${version[$name]}") >"$log" 2>&1; then
      if grep -q '404 *Not Found' "$log"; then
        say "source $name ${version[$name]} cannot be fetched from the mirror; an older version is tried"
        echo "$(date +%s) $name=${version[$name]}" >>"$(unavailable_file)"
        refetch=1
      else
        cat "$log" >&2
        die "could not fetch source package $name ${version[$name]}"
      fi
    fi
  done
  [ "$refetch" = 0 ] || return 0
  local -a pids=()
  for name in "${sources[@]}"; do
    local dsc
    dsc=$(printf '%s/%s_%s.dsc' "$dl" "$name" "${version[$name]#*:}")
    [ -f "$dsc" ] || die "no $dsc after fetching $name"
    dpkg-source -x "$dsc" "$work/src/$name" >"$work/logs/unpack-$name.log" 2>&1 &
    pids+=($!)
  done
  local pid failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" = 0 ] || { tail -n 20 "$work"/logs/unpack-*.log >&2; die "dpkg-source could not unpack the sources"; }
}

# --- building ---

cmake_build() {
  local name=$1 dir=$2; shift 2
  cmake -S "$dir" -B "$work/build/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF \
    -DZLIB_LIBRARY="$zlib_a" -DZLIB_INCLUDE_DIR="$mingw/include" \
    "$@"
  cmake --build "$work/build/$name" --parallel "$jobs"
}

cmake_install() {
  cmake --install "$work/build/$1"
}

build_freetype() {
  # Its bundled zlib would clash with -lz in the final link: use MinGW's.
  cmake_build freetype "$work/src/freetype" \
    -DFT_REQUIRE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
  cmake_install freetype
}

build_harfbuzz() {
  # MuPDF includes hb-ft.h (it shapes with its own font callbacks).
  cmake_build harfbuzz "$work/src/harfbuzz" \
    -DHB_HAVE_FREETYPE=ON -DHB_HAVE_GLIB=OFF -DHB_HAVE_GOBJECT=OFF -DHB_HAVE_ICU=OFF \
    -DHB_HAVE_GRAPHITE2=OFF -DHB_HAVE_UNISCRIBE=OFF -DHB_HAVE_DIRECTWRITE=OFF -DHB_HAVE_GDI=OFF \
    -DHB_HAVE_INTROSPECTION=OFF -DHB_BUILD_UTILS=OFF -DHB_BUILD_SUBSET=OFF -DHB_BUILD_TESTS=OFF
  cmake_install harfbuzz
}

build_openjpeg2() {
  cmake_build openjpeg2 "$work/src/openjpeg2" \
    -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF -DBUILD_TESTING=OFF -DBUILD_DOC=OFF
  cmake_install openjpeg2
}

build_libjpeg_turbo() {
  local simd=ON
  command -v nasm >/dev/null || simd=OFF
  # Its install directories are taken against the current folder unless absolute.
  cmake_build libjpeg-turbo "$work/src/libjpeg-turbo" -DCMAKE_INSTALL_LIBDIR="$prefix/lib" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=$simd
  cmake_install libjpeg-turbo
}

build_jbig2dec() {
  # Its own build is autotools; the library is a handful of C files.
  local dir=$work/src/jbig2dec out=$work/build/jbig2dec f
  local -a files=(jbig2.c jbig2_arith.c jbig2_arith_int.c jbig2_arith_iaid.c jbig2_huffman.c
    jbig2_hufftab.c jbig2_segment.c jbig2_page.c jbig2_symbol_dict.c jbig2_text.c jbig2_generic.c
    jbig2_refinement.c jbig2_mmr.c jbig2_halftone.c jbig2_image.c jbig2_image_pbm.c)
  mkdir -p "$out"
  # config_win32.h turns inline into __inline for old compilers; with MinGW
  # that defines the CRT's inline functions twice.
  for f in "${files[@]}"; do
    echo "$host_cc -O2 -Dinline=inline -I$dir -c $dir/$f -o $out/${f%.c}.o"
  done | xargs -P "$jobs" -I{} sh -c '{}'
  rm -f "$out/libjbig2dec.a"
  $triple-ar rcs "$out/libjbig2dec.a" "$out"/*.o
  install -D -m 644 "$out/libjbig2dec.a" "$prefix/lib/libjbig2dec.a"
  install -D -m 644 "$dir/jbig2.h" "$prefix/include/jbig2.h"
  local v=${version[jbig2dec]#*:}
  write_pc jbig2dec <<EOF
Name: jbig2dec
Description: JBIG2 decoder library
Version: ${v%%-*}
Cflags: -I\${includedir}
Libs: -L\${libdir} -ljbig2dec
EOF
}

build_nghttp2() {
  # Without clock_gettime the library keeps time with GetTickCount64; with it
  # the cross build leaves time_now_sec undefined.
  cmake_build nghttp2 "$work/src/nghttp2" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DHAVE_CLOCK_GETTIME=OFF
  cmake_install nghttp2
}

build_lz4() {
  cmake_build lz4 "$work/src/lz4/build/cmake" \
    -DBUILD_STATIC_LIBS=ON -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF
  cmake_install lz4
}

build_openssl() {
  local dir=$work/src/openssl
  # Where the program looks at run time for openssl.cnf, engines and
  # providers. Following --prefix they would be this Linux path, on Windows a
  # folder on C: that any user may create: they get OpenSSL's own Windows
  # defaults instead, writable by administrators only. (Configure would put
  # --openssldir=C:/... under the prefix: it is not absolute on Linux.)
  local -a windows_dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
    MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  (
    cd "$dir"
    CC=$host_cc AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
      ./Configure mingw64 no-shared no-tests no-engine no-module \
      --prefix="$prefix" --libdir=lib
    make -j"$jobs" build_libs "${windows_dirs[@]}"
    make install_dev
  )
  if strings "$prefix/lib/libcrypto.a" | grep -F "OPENSSLDIR: \"$prefix" >/dev/null; then
    die "libcrypto still looks for its configuration under $prefix"
  fi
}

build_curl() {
  # Schannel: the certificates are Windows' own. No LDAP (it would need wldap32).
  cmake_build curl "$work/src/curl" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB
  cmake_install curl
}

build_libarchive() {
  # Only the static library is built and installed, as libarchive.a so that
  # FindLibArchive finds it. ZLIB_WINAPI is preset: its check runs a program.
  local dir=$work/src/libarchive out=$work/build/libarchive
  cmake -S "$dir" -B "$out" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DZLIB_LIBRARY="$zlib_a" -DZLIB_INCLUDE_DIR="$mingw/include" \
    -DZLIB_WINAPI=OFF -DZLIB_WINAPI_WITH_LIB="$zlib_a" \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=ON \
    -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_INSTALL=OFF
  cmake --build "$out" --parallel "$jobs" --target archive_static
  install -D -m 644 "$out/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
  install -D -m 644 "$dir/libarchive/archive.h" "$prefix/include/archive.h"
  install -D -m 644 "$dir/libarchive/archive_entry.h" "$prefix/include/archive_entry.h"
  local v=${version[libarchive]#*:}
  write_pc libarchive <<EOF
Name: libarchive
Description: library that can create and read several streaming archive formats
Version: ${v%%-*}
Cflags: -I\${includedir} -DLIBARCHIVE_STATIC
Libs: -L\${libdir} -larchive -lz -lbcrypt -ladvapi32
EOF
}

# Without an HTML5 parser, MuPDF's HTML5 entry point raises an error.
mupdf_without_html5() {
  python3 - "$1/source/fitz/xml.c" <<'EOF'
import re, sys
path = sys.argv[1]
text = open(path).read()
text, n1 = re.subn(r'#include <gumbo\.h>\n', '', text)
stub = ('fz_xml *\nfz_parse_xml_from_html5(fz_context *ctx, fz_buffer *buf)\n{\n'
        '\t(void)buf;\n'
        '\tfz_throw(ctx, FZ_ERROR_GENERIC, "HTML5 documents are not supported in this build");\n}\n')
text, n2 = re.subn(r'struct mem_gumbo \{.*?\nfz_parse_xml_from_html5\(fz_context \*ctx, fz_buffer \*buf\)\n\{.*?\n\treturn xml;\n\}\n',
                   lambda m: stub, text, flags=re.S)
if n1 != 1 or n2 != 1:
    sys.exit('MuPDF\'s xml.c no longer looks as expected: HTML5 parser not taken out')
open(path, 'w').write(text)
EOF
}

build_mupdf() {
  local dir=$work/src/mupdf inc=$prefix/include
  mupdf_without_html5 "$dir"
  # The +ds tarball carries the 14 standard PDF fonts as generated C files and
  # no other font, no lcms2 and no MuJS: no ICC colour management (as in
  # Debian's own build), no JavaScript, no CJK or Noto fallback fonts.
  local fonts
  fonts=$(cd "$dir/generated" && ls resources/fonts/urw/*.cff.c | sed 's/\.c$//' | tr '\n' ' ')
  [ -n "$fonts" ] || die "no generated fonts in MuPDF's source"
  make -C "$dir" -j"$jobs" OS=mingw64-cross build=release verbose=yes \
    CC="$host_cc" CXX="$host_cxx" LD="$host_cc" AR=$triple-ar WINDRES=$triple-windres \
    HAVE_OBJCOPY=no HAVE_X11=no HAVE_GLUT=no HAVE_CURL=no HAVE_PTHREAD=no \
    USE_SYSTEM_LIBS=yes USE_SYSTEM_LCMS2=yes USE_SYSTEM_MUJS=yes \
    SYS_FREETYPE_CFLAGS="-I$inc/freetype2" SYS_HARFBUZZ_CFLAGS="-I$inc/harfbuzz" \
    SYS_OPENJPEG_CFLAGS="-I$inc/openjpeg-2.5 -DOPJ_STATIC" SYS_LIBJPEG_CFLAGS="-I$inc" \
    SYS_JBIG2DEC_CFLAGS="-I$inc" SYS_ZLIB_CFLAGS="-I$inc" \
    SYS_LCMS2_CFLAGS= SYS_MUJS_CFLAGS= SYS_GUMBO_CFLAGS= \
    XCFLAGS="-DFZ_ENABLE_ICC=0 -DFZ_ENABLE_JS=0 -DTOFU -DTOFU_CJK" \
    FONT_BIN="$fonts" prefix="$prefix" \
    libs install-libs
  local v=${version[mupdf]#*:}
  v=${v%%+*}
  write_pc mupdf <<EOF
Name: mupdf
Description: MuPDF rendering library, static, with the libraries it is built on
Version: ${v%%-*}
Cflags: -I\${includedir}
Libs: -L\${libdir} -lmupdf -lmupdf-third -lharfbuzz -lfreetype -lopenjp2 -ljbig2dec -ljpeg -lz
EOF
}

# write_pc NAME: a pkg-config file for the prefix, body on stdin.
write_pc() {
  mkdir -p "$prefix/lib/pkgconfig"
  {
    printf 'prefix=%s\nexec_prefix=${prefix}\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\n' "$prefix"
    cat
  } >"$prefix/lib/pkgconfig/$1.pc"
}

# MinGW's static zlib, copied in so that -L<prefix>/lib -lz finds it before
# any import library.
install_zlib() {
  install -D -m 644 "$zlib_a" "$prefix/lib/libz.a"
  install -D -m 644 -t "$prefix/include" "$mingw/include/zlib.h" "$mingw/include/zconf.h"
  local v
  v=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
  v=${v%%+*}
  write_pc zlib <<EOF
Name: zlib
Description: zlib compression library (static, from libz-mingw-w64-dev)
Version: ${v#*:}
Cflags: -I\${includedir}
Libs: -L\${libdir} -lz
EOF
}

# The pkg-config files the builds install, made right for a static prefix.
fix_pc_files() {
  local pc=$prefix/lib/pkgconfig
  # Without these defines the headers declare the functions as DLL imports.
  grep -q OPJ_STATIC "$pc/libopenjp2.pc" \
    || sed -i 's/^Cflags: .*/& -DOPJ_STATIC/' "$pc/libopenjp2.pc"
  grep -q NGHTTP2_STATICLIB "$pc/libnghttp2.pc" \
    || sed -i 's/^Cflags: .*/& -DNGHTTP2_STATICLIB/' "$pc/libnghttp2.pc"
  # curl's own lists the compiler's runtime libraries and absolute paths.
  grep -q CURL_STATICLIB "$pc/libcurl.pc" \
    || sed -i 's/^Cflags: .*/& -DCURL_STATICLIB/' "$pc/libcurl.pc"
  sed -i -e 's|^Libs: .*|Libs: -L${libdir} -lcurl -lnghttp2 -lz -lws2_32 -lwinmm -lcrypt32 -lbcrypt -ladvapi32|' \
    -e 's|^Libs.private: .*|Libs.private:|' "$pc/libcurl.pc"
}

write_toolchain() {
  cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host_cc)
set(CMAKE_CXX_COMPILER $host_cxx)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_AR $(command -v $triple-ar) CACHE FILEPATH "")
set(CMAKE_RANLIB $(command -v $triple-ranlib) CACHE FILEPATH "")
set(CMAKE_ASM_NASM_COMPILER nasm)
set(CMAKE_FIND_ROOT_PATH $prefix $mingw)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# What each library is built against, within the prefix.
declare -A needs=(
  [harfbuzz]="freetype"
  [mupdf]="freetype harfbuzz openjpeg2 jbig2dec libjpeg-turbo"
  [curl]="nghttp2"
)

# Builds every library, each as soon as those it needs are in the prefix, with
# its log in $work/logs. After a failure nothing new is started; the end of
# each failed log is shown once the running builds have finished.
build_libraries() {
  local -a waiting=("${sources[@]}") failed=()
  local -A running=() built=()
  local name dep ready pid
  while :; do
    local -a still=()
    for name in "${waiting[@]}"; do
      ready=1
      for dep in ${needs[$name]:-}; do [ -n "${built[$dep]:-}" ] || ready=0; done
      if [ "$ready" = 1 ] && [ ${#failed[@]} -eq 0 ]; then
        (
          started=$SECONDS
          "build_${name//-/_}" >"$work/logs/$name.log" 2>&1
          say "built $name in $((SECONDS - started)) s"
        ) &
        running[$!]=$name
      else
        still+=("$name")
      fi
    done
    waiting=("${still[@]}")
    [ ${#running[@]} -gt 0 ] || break
    if wait -n -p pid "${!running[@]}"; then
      built[${running[$pid]}]=1
    else
      failed+=("${running[$pid]}")
    fi
    unset "running[$pid]"
  done
  [ ${#failed[@]} -eq 0 ] && return 0
  for name in "${failed[@]}"; do
    say "--- end of the build log of $name ---"
    tail -n 40 "$work/logs/$name.log" >&2
  done
  die "building ${failed[*]} failed (DOCKHAND_KEEP_WORK=1 keeps all logs)"
}

# Every file a consumer relies on; the stamp is only written when all are there.
check_prefix() {
  local f missing=()
  for f in lib/libmupdf.a lib/libmupdf-third.a lib/libharfbuzz.a lib/libfreetype.a lib/libopenjp2.a \
    lib/libjbig2dec.a lib/libjpeg.a lib/libz.a lib/libcurl.a lib/libnghttp2.a lib/libarchive.a \
    lib/libssl.a lib/libcrypto.a lib/liblz4.a \
    include/mupdf/fitz.h include/curl/curl.h include/archive.h include/openssl/ssl.h \
    include/nghttp2/nghttp2.h include/lz4.h include/zlib.h \
    lib/pkgconfig/mupdf.pc lib/pkgconfig/libcurl.pc lib/pkgconfig/libarchive.pc \
    lib/pkgconfig/openssl.pc lib/pkgconfig/libnghttp2.pc lib/pkgconfig/liblz4.pc \
    lib/pkgconfig/zlib.pc lib/cmake/CURL/CURLConfig.cmake; do
    [ -f "$prefix/$f" ] || missing+=("$f")
  done
  [ ${#missing[@]} -eq 0 ] || die "the prefix lacks ${missing[*]}"
  local pc
  for pc in mupdf libcurl libarchive openssl libnghttp2 liblz4; do
    PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --exists --print-errors "$pc" \
      || die "pkg-config cannot read $pc.pc in the prefix"
  done
}

build_all() {
  rm -rf "$prefix"
  mkdir -p "$prefix" "$work/build"
  write_toolchain
  install_zlib
  build_libraries
  fix_pc_files
  # Programs, manuals and documentation of the libraries are not needed.
  rm -rf "$prefix/bin" "$prefix/share/man" "$prefix/share/doc"
  check_prefix
}

main() {
  local started=$SECONDS
  bash "$repo/scripts/install-deps.sh" >&2
  ensure_deb_src
  mkdir -p "$cache_root" || die "cannot create $cache_root (set DOCKHAND_WINDOWS_DEPS_CACHE)"

  work=$(mktemp -d "${TMPDIR:-/tmp}/dockhand-windows-deps.XXXXXX")
  mkdir -p "$work/logs"
  cd "$work"
  trap 'if [ "${DOCKHAND_KEEP_WORK:-}" = 1 ]; then say "kept $work"; else rm -rf "$work"; fi' EXIT

  local key
  while :; do
    pick_versions
    manifest >"$work/manifest"
    key=$(sha256sum "$work/manifest" | cut -c1-16)
    prefix=$cache_root/$key
    exec 9>"$prefix.lock"
    flock 9
    if is_complete "$prefix"; then
      touch "$prefix"
      say "reusing $prefix ($((SECONDS - started)) s)"
      break
    fi
    fetch_sources
    if [ "$refetch" = 1 ]; then
      exec 9>&-
      continue
    fi
    say "building into $prefix with $jobs jobs"
    build_all
    write_source_versions
    cp "$work/manifest" "$prefix/$stamp_name"
    touch "$prefix"
    say "built $prefix in $((SECONDS - started)) s ($(du -sh "$prefix" | cut -f1))"
    break
  done
  prune "$prefix"
  report_versions
  echo "$prefix"
}

main "$@"
