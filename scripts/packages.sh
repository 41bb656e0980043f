# Debian 12 packages the project needs, shared by the setup, run and test scripts.
BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libfmt-dev libldns-dev libnghttp2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Real peers the integration tests talk to on loopback.
TEST_PACKAGES=(
  curl openssl procps iproute2 tcpdump
  shadowsocks-libev dante-server websockify nginx-light unbound dnsdist chromium python3-socks
)
# The clang toolchain and sanitizer runtimes of the sanitizer build, which
# also links the fuzz targets.
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev llvm-16)
# The mingw-w64 cross toolchain of the Windows build, wine to run what it makes,
# and what scripts/windows-deps needs to fetch and build the libraries that
# Debian ships no mingw build of.
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  dpkg-dev patch make perl cmake
)

# Installs those of the given packages that are missing.
install_missing_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  echo "installing ${missing[*]}" >&2
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  # Peers such as dante-server ship a service; the tests start their own instances.
  DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}
