#!/bin/sh
# The layers point one way: the sources (directory/, spreadsheet/) know
# nothing of Qt SQL, and the run layer nothing of Qt Widgets or Gui.
#   check-layering.sh RUNS_DIR QTWIDGETS_INCLUDE_DIR LINKS_FILE
# LINKS_FILE holds "layer: target target ..." with every library a layer
# links, directly or not (written by tests/runs/CMakeLists.txt).
set -eu
runs_dir=$1 widgets_dir=$2 links=$3
status=0

# No header of the run layer may come from Qt Widgets.
for file in "$runs_dir"/*.h "$runs_dir"/*.cpp; do
  for header in $(sed -n 's/^#include <\([^>]*\)>.*/\1/p' "$file"); do
    if [ -e "$widgets_dir/$header" ]; then
      echo "$file includes <$header> of Qt Widgets"; status=1
    fi
  done
done

links_of() { sed -n "s/^$1: //p" "$links" | tr ';' '\n'; }
refuse() {  # layer target...
  layer=$1; shift
  for target in "$@"; do
    if links_of "$layer" | grep -qx "$target"; then
      echo "$layer links $target"; status=1
    fi
  done
}
refuse directory Qt6::Sql Qt6::Widgets Qt6::Gui userdb
refuse spreadsheet Qt6::Sql Qt6::Widgets Qt6::Gui userdb
refuse runs Qt6::Widgets Qt6::Gui
# The graph is read right only if it shows what the runs do need.
links_of runs | grep -qx Qt6::Sql || { echo "runs should link Qt6::Sql: the link graph was not read"; status=1; }
[ "$status" -eq 0 ] && echo "layering: sources without Qt SQL, runs without Qt Widgets or Gui"
exit "$status"
