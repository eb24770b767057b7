#!/usr/bin/env bash
# Removes what scripts/run.sh installed into ~/.local, as its list names it
# (~/.local/lib/selka/install-manifest): the files, then the folders and
# caches the install created once nothing else is in them. Files the user
# keeps (settings, the search index, the web data) are not touched. Safe to
# run again: without the list there is nothing to remove.
set -euo pipefail

if [[ -z "${HOME:-}" || "$HOME" != /* ]]; then
  echo "HOME is not an absolute path: there is no ~/.local to uninstall from." >&2
  exit 1
fi
prefix=$HOME/.local
manifest=$prefix/lib/selka/install-manifest
if [[ ! -f "$manifest" ]]; then
  echo "Selka is not installed in $prefix (no $manifest)." >&2
  exit 0
fi

files=() dirs=() caches=()
while IFS= read -r line; do
  path=${line#* }
  # Only what lies inside the prefix: a damaged list removes nothing else.
  [[ "$path" == "$prefix" || "$path" == "$prefix"/* ]] || continue
  case "$line" in
    file\ *) files+=("$path") ;;
    dir\ *) dirs+=("$path") ;;
    cache\ *) caches+=("$path") ;;
  esac
done <"$manifest"

for file in "${files[@]}"; do
  if [[ -f "$file" || -L "$file" ]]; then
    rm -f "$file"
    echo "removed $file" >&2
  fi
done

# The desktop's caches forget the program; one the install started goes
# once its folder holds nothing else.
applications=$prefix/share/applications
if [[ -d "$applications" ]] && command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$applications" || true
fi
hicolor=$prefix/share/icons/hicolor
if [[ -e "$hicolor/icon-theme.cache" ]] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
  gtk-update-icon-cache -q -f -t "$hicolor" || true
fi
for cache in "${caches[@]}"; do
  folder=$(dirname "$cache")
  if [[ -f "$cache" && -z "$(find "$folder" -mindepth 1 -maxdepth 1 ! -name "$(basename "$cache")" -print -quit)" ]]; then
    rm -f "$cache"
  fi
done

# Deepest folders first: a folder goes only when it is empty.
if ((${#dirs[@]} > 0)); then
  while IFS= read -r dir; do
    if [[ -d "$dir" ]]; then rmdir --ignore-fail-on-non-empty "$dir"; fi
  done < <(printf '%s\n' "${dirs[@]}" | LC_ALL=C sort -r)
fi
echo "Selka is uninstalled from $prefix." >&2
