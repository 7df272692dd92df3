#!/usr/bin/env bash
# Builds the agent's libraries for Windows (x86-64, MinGW-w64) from Debian 12's source packages:
# SQLite, Botan 2 (only the modules the content key, the envelopes and the pack tool use), libcurl
# (HTTP and HTTPS through Windows' own TLS, schannel), libzip and GoogleTest. Boost.URL is compiled
# from its headers (its header-only form); the other Boost libraries, nlohmann-json and fmt are
# used as headers from this machine.
#
#   scripts/build-windows-deps.sh [BUILD_DIR]        (default build-windows)
#
# Everything lands in BUILD_DIR/deps/: apt/ (a source list and apt state of its own: the machine's
# /etc/apt is never touched), src/ (the unpacked packages), work/ (their build folders) and prefix/
# (headers, static libraries, pkg-config and CMake files, read by cmake/mingw-w64.cmake). A package
# whose stamp in prefix/ names the same version and recipe is not built again.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
deps=$build/deps
apt_dir=$deps/apt
src=$deps/src
work=$deps/work
prefix=$deps/prefix
jobs=${JOBS:-4}
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
# Raise this when a recipe below changes, so that caches built by the old one are rebuilt.
recipe=3

for tool in $cc $cxx $host-ar $host-ranlib cmake ninja dpkg-source tclsh make python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
mkdir -p "$apt_dir"/{state/lists/partial,cache/archives/partial,parts,preferences} "$src" "$work" \
         "$prefix"/{include,lib/pkgconfig,lib/cmake}

say() { printf '[windows deps %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

# --- Debian's package tools with a source list of their own --------------------------------------
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::Etc::Preferences=$apt_dir/preferences/none"
  -o "Dir::Etc::PreferencesParts=$apt_dir/preferences"
  -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=/var/lib/dpkg/status"
)
# apt hands downloads to its unprivileged user, who cannot write into a root-owned build folder.
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o "APT::Sandbox::User=root")

packages=(sqlite3 botan curl libzip googletest)
fetched() { [ -s "$src/$1.version" ] && [ -d "$(cat "$src/$1.folder" 2>/dev/null)" ]; }
# The indexes are read again only when a package has not been fetched yet.
for pkg in "${packages[@]}"; do
  if ! fetched "$pkg"; then
    say "apt-get update (own source list)"
    apt-get "${apt_opts[@]}" -q update >"$apt_dir/update.log" 2>&1 ||
      { cat "$apt_dir/update.log" >&2; exit 1; }
    break
  fi
done

# source_version PKG: the version of PKG's source package that the own indexes name.
source_version() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null |
    awk '/^Version:/ {print $2}' | sort -V | tail -1
}

# fetch PKG: unpacks PKG's newest Debian 12 source (patches applied) below src/ and prints its
# folder. The version seen last time is kept in src/PKG.version, so a cached build needs no network.
fetch() {
  local pkg=$1 version folder
  if ! fetched "$pkg"; then
    version=$(source_version "$pkg")
    [ -n "$version" ] || { echo "no source package $pkg" >&2; exit 1; }
    say "apt-get source $pkg=$version"
    (cd "$src" && apt-get "${apt_opts[@]}" -q source "$pkg=$version" >"$src/$pkg.fetch.log" 2>&1) ||
      { cat "$src/$pkg.fetch.log" >&2; exit 1; }
    local upstream=${version#*:}
    upstream=${upstream%-*}
    folder=$(find "$src" -maxdepth 1 -type d -name "$pkg-${upstream}*" | head -1)
    [ -d "$folder" ] || { echo "apt-get source $pkg left no folder" >&2; exit 1; }
    echo "$version" >"$src/$pkg.version"
    echo "$folder" >"$src/$pkg.folder"
  fi
  cat "$src/$pkg.folder"
}

# built PKG: true when prefix/ holds PKG built from the fetched version by this recipe.
stamp() { echo "$(cat "$src/$1.version") recipe $recipe"; }
built() { [ -f "$prefix/.built-$1" ] && [ "$(cat "$prefix/.built-$1")" = "$(stamp "$1")" ]; }
mark() { stamp "$1" >"$prefix/.built-$1"; say "$1 $(cat "$src/$1.version") built"; }

cross_cmake=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows
  -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_RC_COMPILER=$host-windres
  -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$host" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_INSTALL_PREFIX="$prefix"
  -DBUILD_SHARED_LIBS=OFF -DZLIB_USE_STATIC_LIBS=ON
)
cmake_build() {  # cmake_build NAME SOURCE_DIR ARGS...: configures, builds and installs into prefix/
  local name=$1 dir=$2
  shift 2
  rm -rf "${work:?}/$name"
  cmake -S "$dir" -B "$work/$name" "${cross_cmake[@]}" "$@" >"$work/$name.log" 2>&1 &&
    nice -n 10 cmake --build "$work/$name" -j "$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/$name" >>"$work/$name.log" 2>&1 ||
    { tail -40 "$work/$name.log" >&2; echo "building $name failed: $work/$name.log" >&2; exit 1; }
}

# --- SQLite: the amalgamation, made by the source tree's own tools on this machine ----------------
# One file that one compiler builds: it runs beside the others.
sqlite=$(fetch sqlite3)
build_sqlite() {
  say "sqlite3: amalgamation"
  rm -rf "$work/sqlite3" && mkdir -p "$work/sqlite3"
  (cd "$work/sqlite3" && "$sqlite/configure" --disable-tcl >"$work/sqlite3.log" 2>&1 &&
    nice -n 10 make -j "$jobs" sqlite3.c >>"$work/sqlite3.log" 2>&1) ||
    { tail -40 "$work/sqlite3.log" >&2; exit 1; }
  say "sqlite3: compile"
  nice -n 10 $cc -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_MATH_FUNCTIONS \
    -DSQLITE_OMIT_LOAD_EXTENSION -c "$work/sqlite3/sqlite3.c" -o "$work/sqlite3/sqlite3.o"
  rm -f "$prefix/lib/libsqlite3.a"
  $host-ar rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3/sqlite3.o"
  cp "$work/sqlite3/sqlite3.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine
Version: $(cat "$sqlite/VERSION")
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
  mark sqlite3
}
sqlite_job=
if ! built sqlite3; then
  build_sqlite &
  sqlite_job=$!
fi

# --- Botan 2: the modules of the content key (RSA-OAEP with SHA-1, PEM keys), the envelopes
# (AES/EAX), the digests (SHA-256) and the pack tool (key generation, X.509 public keys) ----------
botan=$(fetch botan)
if ! built botan; then
  say "botan: configure"
  rm -rf "$work/botan" && mkdir -p "$work/botan"
  # X.509 public keys come with pubkey; the certificate module is not needed. File by file, not
  # the single-file form: 4 jobs build it in well under a minute, the single file takes minutes.
  modules=aes,aes_ni,eax,rsa,eme_oaep,eme_pkcs1,sha1,sha2_32,sha2_64,pubkey,pem
  modules+=,auto_rng,system_rng,hmac_drbg,hmac
  (cd "$botan" && python3 configure.py --os=mingw --cpu=x86_64 --cc=gcc --cc-bin="$cxx" \
    --ar-command="$host-ar" --minimized-build --enable-modules="$modules" \
    --disable-shared-library --without-documentation --prefix="$prefix" \
    --with-build-dir="$work/botan" >"$work/botan.log" 2>&1) || { tail -40 "$work/botan.log" >&2; exit 1; }
  say "botan: compile"
  (cd "$botan" && nice -n 10 make -f "$work/botan/Makefile" -j "$jobs" libs >>"$work/botan.log" 2>&1 &&
    make -f "$work/botan/Makefile" install >>"$work/botan.log" 2>&1) ||
    { tail -40 "$work/botan.log" >&2; exit 1; }
  mark botan
fi

# --- libcurl: HTTP and HTTPS only, TLS by schannel, zlib from the MinGW package -------------------
curl=$(fetch curl)
if ! built curl; then
  say "curl: build"
  cmake_build curl "$curl" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF -DCURL_STATICLIB=ON
  mark curl
fi

# --- libzip: reading and writing archives, zlib only ----------------------------------------------
libzip=$(fetch libzip)
if ! built libzip; then
  say "libzip: build"
  cmake_build libzip "$libzip" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF
  mark libzip
fi

# --- GoogleTest: for the unit tests --------------------------------------------------------------
googletest=$(fetch googletest)
if ! built googletest; then
  say "googletest: build"
  cmake_build googletest "$googletest" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
  mark googletest
fi

# --- Header-only parts from this machine, and Boost.URL compiled from its headers ------------------
# Only these folders are put on the cross compiler's path (never /usr/include itself, whose C
# library headers are Linux's).
mkdir -p "$prefix/host-include"
for dir in boost nlohmann fmt; do
  [ -d "/usr/include/$dir" ] || { echo "missing /usr/include/$dir: run scripts/install-deps.sh" >&2; exit 1; }
  ln -sfn "/usr/include/$dir" "$prefix/host-include/$dir"
done
boost_version=$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' /usr/include/boost/version.hpp)
boost_stamp="boost $boost_version recipe $recipe"
if [ "$(cat "$prefix/.built-boost_url" 2>/dev/null)" != "$boost_stamp" ]; then
  say "boost_url: compile (header-only form)"
  mkdir -p "$work/boost_url"
  echo '#include <boost/url/src.hpp>' >"$work/boost_url/url.cpp"
  nice -n 10 $cxx -std=c++20 -O2 -isystem "$prefix/host-include" -DBOOST_URL_STATIC_LINK \
    -c "$work/boost_url/url.cpp" -o "$work/boost_url/url.o"
  rm -f "$prefix/lib/libboost_url.a"
  $host-ar rcs "$prefix/lib/libboost_url.a" "$work/boost_url/url.o"
  echo "$boost_stamp" >"$prefix/.built-boost_url"
  say "boost_url built"
fi
if [ -n "$sqlite_job" ]; then
  wait "$sqlite_job" || { echo "building sqlite3 failed: $work/sqlite3.log" >&2; exit 1; }
fi
say "all dependencies in $prefix"
