#!/bin/sh
# Stand-in for sw_vers. Command line the Service runs:
#   sw_vers -productVersion
# prints the version in $KESTRUNE_STANDIN_DIR/sw_vers (trimmed), "14.0" when
# that file does not exist. Anything else exits 1 with a usage line.
dir="${KESTRUNE_STANDIN_DIR:-$HOME/.kestrune-standins}"
if [ "$#" -ne 1 ] || [ "$1" != "-productVersion" ]; then
  echo "usage: sw_vers -productVersion" >&2
  exit 1
fi
if [ -f "$dir/sw_vers" ]; then
  tr -d ' \t\r\n' < "$dir/sw_vers"
  echo
else
  echo "14.0"
fi
