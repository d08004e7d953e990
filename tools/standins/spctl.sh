#!/bin/sh
# Stand-in for /usr/sbin/spctl. Command line the Service runs:
#   spctl --assess --type execute PATH
# accepts (exit 0) only a bundle whose seal verifies, deeply, with a chain to
# the trusted root that carries both Developer ID markers; otherwise prints
# "PATH: rejected" and the verifier's reason to standard error and exits 3.
if [ "$#" -ne 4 ] || [ "$1" != "--assess" ] || [ "$2" != "--type" ] || [ "$3" != "execute" ]; then
  echo "usage: spctl --assess --type execute PATH" >&2
  exit 2
fi
path=$4
if [ ! -d "$path" ]; then
  echo "$path: rejected (the code is valid but does not seem to be an app)" >&2
  exit 3
fi
here=$(dirname "$0")
requirement='=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13]'
if reason=$("$here/codesign" --verify --deep --strict -R "$requirement" "$path" 2>&1); then
  exit 0
fi
echo "$path: rejected" >&2
printf '%s\n' "$reason" >&2
exit 3
