#!/bin/sh
# Stand-in for LaunchServices' lsregister on Linux.
#
# Command lines it implements: any (the product runs it to register or
# refresh an application bundle, e.g. "lsregister -f <bundle>"). There is
# no LaunchServices database here, so it only records the call and
# succeeds: one line per call, the arguments separated by tabs, in
# $KESTRUNE_STANDIN_DIR/lsregister.log (default $HOME/.kestrune-standins).
# Exit 0.
dir=${KESTRUNE_STANDIN_DIR:-${HOME:-/}/.kestrune-standins}
mkdir -p "$dir" || exit 0
line=""
sep=""
for arg in "$@"; do
  line="$line$sep$arg"
  sep="	"
done
printf '%s\n' "$line" >>"$dir/lsregister.log"
exit 0
