#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (missing packages only), builds the
# application, installs it into the user's own prefix (~/.local, no root)
# and starts the installed program (GTK and WebKitGTK). Calls, notifications,
# links and the desktop's search find the program through what the install
# writes; scripts/uninstall.sh removes exactly that.
#
# SELKA_BUILD_DIR: the build tree (default build/).
# SELKA_INSTALL_ONLY=1: install and stop there, without starting the program.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-paths.sh
bash scripts/install-deps.sh
build=${SELKA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target selka

if [[ -z "${HOME:-}" || "$HOME" != /* ]]; then
  echo "HOME is not an absolute path: there is no ~/.local to install into." >&2
  exit 1
fi
prefix=$HOME/.local
manifest=$prefix/lib/selka/install-manifest
program=$prefix/lib/selka/program

# The install goes to a staging folder first: what it holds tells which
# files the install writes and which folders it creates, so that the
# uninstall removes those and nothing else.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# CMake makes each folder it installs into with a backslash of its path taken
# for a slash, and then finds no folder where it looks: under a home whose
# path holds one, it is given its folders, as an install into a plain
# prefix shows them.
if [[ "$stage$prefix" == *\\* ]]; then
  plain=$(mktemp -d)
  DESTDIR=$plain cmake --install "$build" --prefix /prefix >/dev/null
  while IFS= read -r dir; do
    mkdir -p "$stage$prefix/$dir"
  done < <(cd "$plain/prefix" && find . -mindepth 1 -type d -printf '%P\n')
  rm -rf "$plain"
fi
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" --strip >/dev/null
staged=$stage$prefix

# The list names every file the install writes, the folders it creates and
# the caches it starts; it is written before any of them, so that even an
# install that stops half-way can be undone.
entries=()
declare -A brought=()
[[ -d "$prefix" ]] || entries+=("dir $prefix")
while IFS= read -r dir; do
  brought[$dir]=1
  [[ -d "$prefix/$dir" ]] || entries+=("dir $prefix/$dir")
done < <(cd "$staged" && find . -mindepth 1 -type d -printf '%P\n' | sort)
# Links are put in place after the files they lead to: bin/selka, over an
# older install's program file, never leads nowhere.
files=() links=()
while IFS= read -r file; do
  brought[$file]=1
  if [[ -L "$staged/$file" ]]; then links+=("$file"); else files+=("$file"); fi
  entries+=("file $prefix/$file")
done < <(cd "$staged" && find . \( -type f -o -type l \) -printf '%P\n' | sort)
files+=("${links[@]}")
applications=$prefix/share/applications
hicolor=$prefix/share/icons/hicolor
[[ -e "$applications/mimeinfo.cache" ]] || entries+=("cache $applications/mimeinfo.cache")
entries+=("file $manifest")
# An earlier install's list stays part of this one, first: its folders and
# caches were not there before the first install either.
mkdir -p "$(dirname "$manifest")"
{
  if [[ -f "$manifest" ]]; then cat "$manifest"; fi
  printf '%s\n' "${entries[@]}"
} | awk '!seen[$0]++' >"$manifest.new-$$"
mv -f "$manifest.new-$$" "$manifest"

# What the program folder's earlier list names and this install does not
# bring (an update may have put it there) goes once the install is in place:
# the folder then holds what its new list names and nothing else, as an
# update requires.
leftovers=()
while IFS= read -r path; do
  [[ -n "${brought[${path#"$prefix"/}]:-}" ]] || leftovers+=("$path")
done < <(if inside "$prefix" "$program"; then listed_in "$program"; fi)

# Each file is copied beside its place and renamed over it: a running
# program keeps its old executable, and no file is ever half written.
for file in "${files[@]}"; do
  target=$prefix/$file
  mkdir -p "$(dirname "$target")"
  cp -P --preserve=mode "$staged/$file" "$target.new-$$"
  mv -f -T "$target.new-$$" "$target"
done
if ((${#leftovers[@]} > 0)); then remove_paths "${leftovers[@]}"; fi

# The desktop's caches: mimeinfo.cache tells GIO which entries open which
# links; an icon cache, where the user has one, must learn the new icon (a
# theme folder newer than its cache makes GTK pass the cache over).
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$applications" || true
fi
if [[ -e "$hicolor/icon-theme.cache" ]] && command -v gtk-update-icon-cache >/dev/null 2>&1; then
  gtk-update-icon-cache -q -f -t "$hicolor" || true
else
  touch "$hicolor"
fi

echo "Installed Selka into $prefix (the list of its files: $manifest):" >&2
for file in "${files[@]}"; do echo "  $prefix/$file" >&2; done

if [[ "${SELKA_INSTALL_ONLY:-}" == 1 ]]; then
  exit 0
fi
trap - EXIT
rm -rf "$stage"
program=$prefix/bin/selka
# Without a display the window opens on a virtual X server instead.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: starting Selka under xvfb-run, on a virtual X server whose windows are not visible." >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$program" "$@"
fi
exec "$program" "$@"
