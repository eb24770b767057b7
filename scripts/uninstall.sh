#!/usr/bin/env bash
# Removes what scripts/run.sh installed into ~/.local, as its list names it
# (~/.local/lib/selka/install-manifest), and the program's folder as that
# folder's own list (.installed-files) names it, since an update may have
# changed the folder after the install; then the folders and caches the
# install created once nothing else is in them. Nothing outside ~/.local goes,
# whatever a list says. The user's mimeapps.list stops naming Selka as the
# handler of any link type, as its entry is gone. Files the user keeps
# (settings, the search index, the web data) are not touched. Safe to run
# again: without the list there is nothing to remove.
set -euo pipefail
source "$(dirname "$0")/install-paths.sh"

if [[ -z "${HOME:-}" || "$HOME" != /* ]]; then
  echo "HOME is not an absolute path: there is no ~/.local to uninstall from." >&2
  exit 1
fi
prefix=$HOME/.local
manifest=$prefix/lib/selka/install-manifest
program=$prefix/lib/selka/program
if [[ ! -f "$manifest" ]]; then
  echo "Selka is not installed in $prefix (no $manifest)." >&2
  exit 0
fi

files=() dirs=() caches=()
while IFS= read -r line; do
  path=${line#* }
  inside "$prefix" "$path" || continue
  case "$line" in
    file\ *) if [[ -f "$path" || -L "$path" ]]; then files+=("$path"); fi ;;
    dir\ *) if [[ -d "$path" && ! -L "$path" ]]; then dirs+=("$path"); fi ;;
    cache\ *) caches+=("$path") ;;
  esac
done <"$manifest"
if inside "$prefix" "$program"; then
  while IFS= read -r path; do
    if [[ -d "$path" && ! -L "$path" ]]; then dirs+=("$path"); else files+=("$path"); fi
  done < <(listed_in "$program")
fi

if ((${#files[@]} > 0)); then remove_paths "${files[@]}"; fi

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
  if [[ -f "$cache" && ! -L "$cache" && -z "$(find "$folder" -mindepth 1 -maxdepth 1 ! -name "$(basename "$cache")" -print -quit)" ]]; then
    rm -f "$cache"
  fi
done

if ((${#dirs[@]} > 0)); then remove_paths "${dirs[@]}"; fi

# The program may have made itself the default handler of tel, callto and
# sip links. Its associations (and only those) go from the default and added
# associations; the file is rewritten beside itself and renamed over, and
# one that is a link keeps being one.
config=${XDG_CONFIG_HOME:-}
[[ "$config" == /* ]] || config=$HOME/.config
mimeapps=$config/mimeapps.list
if [[ -f "$mimeapps" ]]; then
  real=$(realpath -e -- "$mimeapps")
  edited=$(mktemp "$(dirname "$real")/.mimeapps.list.XXXXXX")
  trap 'rm -f "$edited"' EXIT
  awk -v entry=com.drennet.selka.desktop '
    /^[ \t]*\[.*\][ \t]*$/ {
      section = $0
      gsub(/^[ \t]*\[|\][ \t]*$/, "", section)
      print
      next
    }
    (section == "Default Applications" || section == "Added Associations") && /^[^#]*=/ {
      eq = index($0, "=")
      n = split(substr($0, eq + 1), items, ";")
      kept = ""
      dropped = 0
      for (i = 1; i <= n; i++) {
        item = items[i]
        gsub(/^[ \t]+|[ \t]+$/, "", item)
        if (item == entry) dropped = 1
        else if (item != "") kept = kept item ";"
      }
      if (!dropped) print
      else if (kept != "") print substr($0, 1, eq) kept
      next
    }
    { print }
  ' "$real" >"$edited"
  if cmp -s "$real" "$edited"; then
    rm -f "$edited"
  else
    chmod --reference="$real" "$edited"
    mv -f -T "$edited" "$real"
    echo "$mimeapps no longer names Selka as a default handler." >&2
  fi
  trap - EXIT
fi
echo "Selka is uninstalled from $prefix." >&2
