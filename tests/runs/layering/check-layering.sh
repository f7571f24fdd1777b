#!/bin/sh
# The layers point one way: programs (shell/, cli/) -> runs/ -> sources
# (directory/, spreadsheet/) and userdb/ -> foundation/. The sources know
# nothing of Qt SQL, the run layer and the command nothing of Qt Widgets or
# Gui, and the programs reach the user database only through the run layer
# and foundation's DatabaseUri.
#   check-layering.sh PROJECT_DIR QTWIDGETS_INCLUDE_DIR LINKS_FILE
# LINKS_FILE holds "layer: target target ..." with every library a layer
# links, directly or not (written by tests/runs/CMakeLists.txt).
set -eu
project=$1 widgets_dir=$2 links=$3
runs_dir=$project/runs
status=0

# The layer a project header belongs to: 0 foundation, 1 the sources and
# userdb, 2 runs, 3 the programs; nothing for a header of no layer.
rank_of_header() {
  for dir in foundation:0 userdb:1 directory:1 spreadsheet:1 runs:2 shell/common:3 shell/ad:3 shell/excel:3 cli:3; do
    if [ -e "$project/${dir%:*}/$1" ]; then echo "${dir#*:} ${dir%:*}"; return; fi
  done
}
# No file includes a header of a layer above its own; no program includes
# a header of userdb/.
for entry in foundation:0 userdb:1 directory:1 spreadsheet:1 runs:2 shell:3 cli:3; do
  dir=${entry%:*} rank=${entry#*:}
  for file in $(find "$project/$dir" -name '*.h' -o -name '*.cpp'); do
    for header in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file"); do
      found=$(rank_of_header "$header")
      [ -n "$found" ] || continue
      if [ "${found%% *}" -gt "$rank" ]; then
        echo "${file#$project/} includes $header of ${found#* }/, a layer above it"; status=1
      elif [ "$rank" -eq 3 ] && [ "${found#* }" = userdb ]; then
        echo "${file#$project/} includes $header of userdb/: programs reach the database through runs/"; status=1
      fi
    done
  done
done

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
refuse runs Qt6::Widgets Qt6::Gui shell_common
refuse velmora-sync Qt6::Widgets Qt6::Gui shell_common
for layer in foundation userdb directory spreadsheet runs; do
  refuse "$layer" shell_common shell_ad_form shell_excel_form
done
# The graph is read right only if it shows what the runs do need.
links_of runs | grep -qx Qt6::Sql || { echo "runs should link Qt6::Sql: the link graph was not read"; status=1; }
links_of shell_common | grep -qx runs || { echo "shell_common should link runs: the link graph was not read"; status=1; }
[ "$status" -eq 0 ] && echo "layering: imports point down; sources without Qt SQL, runs and the command without Qt Widgets or Gui, programs without userdb/ headers"
exit "$status"
