#!/usr/bin/env bash
# Removes what scripts/run.sh installed into ~/.local, as its list names it
# (~/.local/lib/selka/install-manifest), and the program's folder as that
# folder's own list (.installed-files) names it, since an update may have
# changed the folder after the install, with the staging folders that updates
# killed on the way left beside it; then the folders and caches the install
# created once nothing else is in them. Nothing outside ~/.local goes,
# whatever a list says. The user's mimeapps.list stops naming Selka as the
# handler of any link type, as its entry is gone; where that file cannot be
# rewritten, the uninstall says so, does the rest and keeps its list, so that
# a run once the file can be rewritten finishes the job (and ends with status
# 1 until then). Files the user keeps (settings, the search index, the web
# data) are not touched. Safe to run again: without the list there is nothing
# to remove.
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

# The program may have made itself the default handler of tel, callto and
# sip links. Its associations (and only those) go from the default and added
# associations; the file is rewritten beside itself and renamed over, and
# one that is a link keeps being one. This comes before anything is removed:
# where it fails, the install's list stays for the next run to do it.
forget_handlers() {
  local real
  real=$(realpath -e -- "$mimeapps" 2>/dev/null) || return 1
  edited=$(mktemp "$(dirname "$real")/.mimeapps.list.XXXXXX" 2>/dev/null) || return 1
  trap 'rm -f "$edited"' EXIT
  if ! awk -v entry=com.drennet.selka.desktop '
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
  ' "$real" >"$edited" 2>/dev/null; then
    return 1
  fi
  if cmp -s "$real" "$edited"; then
    rm -f "$edited"
  else
    chmod --reference="$real" "$edited" 2>/dev/null && mv -f -T "$edited" "$real" 2>/dev/null || return 1
    echo "$mimeapps no longer names Selka as a default handler." >&2
  fi
  trap - EXIT
}
config=${XDG_CONFIG_HOME:-}
[[ "$config" == /* ]] || config=$HOME/.config
mimeapps=$config/mimeapps.list
handlers_kept='' edited=''
if [[ -f "$mimeapps" ]] && ! forget_handlers; then
  rm -f "$edited"
  trap - EXIT
  handlers_kept=1
  echo "Could not rewrite $mimeapps, which may still name Selka as a default handler: run this again once it can be read and rewritten." >&2
fi

files=() dirs=() caches=()
while IFS= read -r line; do
  path=${line#* }
  inside "$prefix" "$path" || continue
  case "$line" in
    file\ *)
      [[ -z "$handlers_kept" || "$path" != "$manifest" ]] || continue
      if [[ -f "$path" || -L "$path" ]]; then files+=("$path"); fi
      ;;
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

# An update unpacks into a folder beside the program's (mkdtemp's
# .program.staging-XXXXXX) and swaps it in; one killed on the way left it
# there, with a whole program in it. A link of that name goes, not its
# target.
letter='[A-Za-z0-9]'
for leftover in "$(dirname "$program")/.$(basename "$program").staging-"$letter$letter$letter$letter$letter$letter; do
  if [[ -L "$leftover" || -d "$leftover" ]] && inside "$prefix" "$leftover" && rm -rf -- "$leftover"; then
    echo "removed $leftover" >&2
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
  if [[ -f "$cache" && ! -L "$cache" && -z "$(find "$folder" -mindepth 1 -maxdepth 1 ! -name "$(basename "$cache")" -print -quit)" ]]; then
    rm -f "$cache"
  fi
done

if ((${#dirs[@]} > 0)); then remove_paths "${dirs[@]}"; fi

if [[ -n "$handlers_kept" ]]; then
  echo "Selka is uninstalled from $prefix but for its default handlers; its list $manifest stays for the next run." >&2
  exit 1
fi
echo "Selka is uninstalled from $prefix." >&2
