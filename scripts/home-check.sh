# Sourced by scripts/test and scripts/bench: the fresh empty home a run is
# started with, and what the run left in it.
#
# Everything a test or a benchmark starts (daemons, helpers, the stand-ins
# and the jobs started through them) keeps its files inside a temporary home
# and data root of its own, so nothing of ours may be left in the home the
# run was started with. What Chromium and npm keep per user of their own
# accord is allowed: caches (.cache, .npm) and Chromium's certificate store
# and profile remnants (.pki, .config/chromium).

# Prints the path of a fresh empty directory to run with as HOME.
fresh_home() {
  mktemp -d "${TMPDIR:-/tmp}/kestrune-$1-home.XXXXXX"
}

# Prints what is left in the home $1 beyond the allowed caches, one path a
# line (relative to $1), nothing when the home is clean.
left_in_home() {
  (cd "$1" && find . -mindepth 1 \
    ! -path ./.cache ! -path './.cache/*' ! -path ./.npm ! -path './.npm/*' \
    ! -path ./.pki ! -path './.pki/*' ! -path ./.config ! -path ./.config/chromium ! -path './.config/chromium/*')
}
