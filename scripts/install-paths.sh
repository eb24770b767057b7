# Sourced by scripts/run.sh and scripts/uninstall.sh: which paths the
# install's lists may remove, and their removal. A list can be damaged, or
# changed since the install wrote it (an update rewrites the program
# folder's); whatever it says, nothing outside the folder it belongs to goes.

# True when the path is the folder itself or lies below it: no ".", ".." or
# empty component after the folder, and its parent folder, symbolic links
# followed, is the folder or lies inside it. The last component is not
# followed: removing a link removes the link, never what it points to.
declare -A resolved_folders=()
inside() {
  local folder=$1 path=$2 real_folder real_parent
  [[ "$path" == "$folder" ]] && return 0
  [[ "$path" == "$folder"/* ]] || return 1
  case "/${path#"$folder"/}/" in
    */./* | */../* | *//*) return 1 ;;
  esac
  real_folder=${resolved_folders[$folder]:-}
  if [[ -z "$real_folder" ]]; then
    real_folder=$(realpath -e -- "$folder" 2>/dev/null) || return 1
    resolved_folders[$folder]=$real_folder
  fi
  real_parent=$(realpath -e -- "${path%/*}" 2>/dev/null) || return 1
  [[ "$real_parent" == "$real_folder" || "$real_parent" == "$real_folder"/* ]]
}

# The entries that a program folder's list (.installed-files: paths relative
# to the folder, one a line) names, one path a line, those inside the folder
# only. Nothing when the folder or its list is a link (they would lead
# elsewhere) or there is no list.
listed_in() {
  local folder=$1 entry
  [[ -d "$folder" && ! -L "$folder" && -f "$folder/.installed-files" && ! -L "$folder/.installed-files" ]] || return 0
  while IFS= read -r entry || [[ -n "$entry" ]]; do
    [[ -n "$entry" && "$entry" != /* ]] || continue
    if inside "$folder" "$folder/$entry"; then printf '%s\n' "$folder/$entry"; fi
  done <"$folder/.installed-files"
}

# Removes the files and links among the paths, then those of the folders
# among them that are empty, deepest first.
remove_paths() {
  local path dirs=()
  for path in "$@"; do
    if [[ -L "$path" || -f "$path" ]]; then
      rm -f -- "$path"
      echo "removed $path" >&2
    elif [[ -d "$path" ]]; then
      dirs+=("$path")
    fi
  done
  if ((${#dirs[@]} > 0)); then
    while IFS= read -r path; do
      rmdir --ignore-fail-on-non-empty -- "$path"
    done < <(printf '%s\n' "${dirs[@]}" | LC_ALL=C sort -ru)
  fi
}
