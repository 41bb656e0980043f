# Every build of the project compiles through ccache, with one cache outside
# the clone that all builds and clones on this machine share, so sources that
# were compiled before come from the cache. Paths are hashed relative to the
# clone and without the build directory, so another clone of the same sources
# hits as well; precompiled headers are hashed by content. The settings ride
# in the launcher, so a plain `cmake --build` uses them too.
# Usage: cmake ... "$(compiler_cache_launcher "$root")"
compiler_cache_launcher() {
  local settings=(
    "CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/corvane/ccache}"
    "CCACHE_BASEDIR=$1"
    CCACHE_NOHASHDIR=1
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    CCACHE_MAXSIZE=10G
  )
  local IFS=';'
  echo "-DCMAKE_CXX_COMPILER_LAUNCHER=env;${settings[*]};ccache"
}
