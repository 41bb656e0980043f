# Debian 12 packages the project needs, shared by the setup, run and test scripts.
BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libfmt-dev libldns-dev libnghttp2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Real peers the integration tests talk to on loopback.
TEST_PACKAGES=(
  curl openssl procps iproute2
  shadowsocks-libev dante-server websockify unbound chromium
)
