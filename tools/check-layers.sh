#!/usr/bin/env bash
# Checks that the includes of main/ run one way, down the layers: a file includes its own folder and
# the folders of the layers below its own, nothing above and nothing beside. Prints every include
# that breaks the rule and fails; run by `make check-layers`.
set -euo pipefail

# Lowest first. The folders of one line are one layer: neither includes the other.
layers=(
  "platform"
  "music_service"
  "music_service/transport"
  "music_service/simulated music_service/library music_service/gstreamer music_service/search_key_table"
  "player"
  "commands"
  "music mpris"
  "library_program"
)

cd "$(dirname "$0")/../main"
declare -A rank
for i in "${!layers[@]}"; do
  for folder in ${layers[$i]}; do rank[$folder]=$i; done
done

broken=0
while IFS= read -r file; do
  folder=$(dirname "$file")
  if [[ -z ${rank[$folder]+set} ]]; then
    echo "main/$file: its folder $folder/ is in no layer (tools/check-layers.sh)"
    broken=1
    continue
  fi
  while IFS=: read -r line included; do
    [[ $included == */* ]] || continue # a file made by the build, found on the include path
    target=$(dirname "$included")
    [[ $target == "$folder" ]] && continue
    if [[ -z ${rank[$target]+set} ]]; then
      echo "main/$file:$line: includes $included, of a folder in no layer"
      broken=1
    elif ((rank[$target] >= rank[$folder])); then
      echo "main/$file:$line: $folder/ includes $included, of a layer not below its own"
      broken=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)

exit "$broken"
