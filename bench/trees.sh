# The trees of bench/compare-restic and bench/profile-engines; sourced, with $driver set to stow_compare.
#
# make_tree KIND DIR SIZE SMALL LOG: writes the tree KIND (text, media, mixed, small, real: see compare-restic) into
# DIR and prints what it is, with its count of files and size; the generator's lines go to LOG.
make_tree() {
  local kind=$1 tree=$2 size=$3 small=$4 log=$5 what
  case $kind in
    text) "$driver" text-tree "$tree" "$size" 2>"$log"; what="text-heavy, $size MiB" ;;
    media) "$driver" media-tree "$tree" "$size" 2>"$log"; what="media-heavy (incompressible), $size MiB" ;;
    mixed) "$driver" tree "$tree" "$size" 2>"$log"; what="mixed, $size MiB" ;;
    small) "$driver" small-files "$tree" "$small" 2>"$log"; what="$small small files" ;;
    real)
      mkdir -p "$tree"
      cp -a /usr/include "$tree/include"
      local stdlib
      stdlib=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])' 2>/dev/null || true)
      if [[ -n $stdlib && -d $stdlib ]]; then
        cp -a "$stdlib" "$tree/python"
      fi
      echo "real: $(find "$tree" -type f | wc -l) files, $(du -sm "$tree" | cut -f1) MiB" >"$log"
      what="/usr/include and Python's standard library"
      ;;
    *) echo "unknown tree $kind" >&2; return 2 ;;
  esac
  echo "$what ($(tail -n 1 "$log" | sed 's/^[a-z ]*: //'))"
}
