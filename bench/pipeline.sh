#!/usr/bin/env bash
# The same sync as a user would script it per file, durability included:
# fetch the two plan documents, then for every media file download it to its
# staging path, check its SHA-512, copy it into the media directory, flush
# the copy to disk and remove the staging file.
#   pipeline.sh <api base URL> <CA file> <media directory> <list file>
# The list file has one line per media file: URL, staging path, file name in
# the media directory and expected SHA-512, separated by tabs.
set -euo pipefail
api=$1
ca=$2
files=$3
list=$4

mkdir -p "$files"
curl -sS --fail --cacert "$ca" -o /dev/null "$api/mediaplan"
curl -sS --fail --cacert "$ca" -o /dev/null "$api/adverts"
while IFS=$'\t' read -r url staging name hash; do
  curl -sS --fail --cacert "$ca" -o "$staging" "$url"
  sum=$(sha512sum "$staging")
  if [ "${sum%% *}" != "$hash" ]; then
    echo "hash mismatch: $url" >&2
    exit 1
  fi
  cp "$staging" "$files/$name"
  sync "$files/$name"
  rm "$staging"
done <"$list"
