# The trees of bench/compare-restic and bench/profile-engines; sourced, with $driver set to stow_compare.
#
# make_tree KIND DIR SIZE SMALL LOG [TINY]: writes the tree KIND (text, media, mixed, small, tiny, real: see
# compare-restic) into DIR and prints what it is, with its count of files and size; the generator's lines go to LOG.
# TINY is the count of files of the tiny tree (default 500,000).
make_tree() {
  local kind=$1 tree=$2 size=$3 small=$4 log=$5 tiny=${6:-500000} what
  case $kind in
    text) "$driver" text-tree "$tree" "$size" 2>"$log"; what="text-heavy, $size MiB" ;;
    media) "$driver" media-tree "$tree" "$size" 2>"$log"; what="media-heavy (incompressible), $size MiB" ;;
    mixed) "$driver" tree "$tree" "$size" 2>"$log"; what="mixed, $size MiB" ;;
    small) "$driver" small-files "$tree" "$small" 2>"$log"; what="$small small files" ;;
    tiny) "$driver" tiny-files "$tree" "$tiny" 2>"$log"; what="$tiny tiny files" ;;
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
