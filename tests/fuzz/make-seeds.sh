#!/bin/sh
# Builds seed corpora for the fuzz targets from the reader fixtures and, when
# present, the public workbooks beside the project.
#   tests/fuzz/make-seeds.sh <output folder>
set -eu
out=${1:?usage: make-seeds.sh <output folder>}
root=$(cd "$(dirname "$0")/../.." && pwd)
fixtures="$root/tests/data/spreadsheet/readers"
public="$root/../shared/workbooks-public"
mkdir -p "$out/xlsx-package" "$out/ods-package" "$out/xlsx-parts" "$out/ods-content"
for f in "$fixtures"/*.xlsx "$public"/*.xlsx "$public"/*.xlsm; do
    [ -f "$f" ] || continue
    cp "$f" "$out/xlsx-package/"
done
for f in "$fixtures"/*.ods "$public"/*.ods; do
    [ -f "$f" ] || continue
    cp "$f" "$out/ods-package/"
    unzip -p "$f" content.xml > "$out/ods-content/$(basename "$f").xml" 2>/dev/null || true
done
/usr/bin/python3 - "$out/xlsx-parts" "$fixtures" "$public" <<'PY'
import glob, os, sys, zipfile
out, folders = sys.argv[1], sys.argv[2:]
parts = ["xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/styles.xml", "xl/workbook.xml",
         "xl/_rels/workbook.xml.rels"]
for folder in folders:
    for path in glob.glob(os.path.join(folder, "*.xls[xm]")):
        try:
            with zipfile.ZipFile(path) as z:
                names = set(z.namelist())
                data = [z.read(p) if p in names else b"" for p in parts]
        except Exception:
            continue
        if any(b"\0" in d for d in data) or sum(map(len, data)) > 1 << 20:
            continue
        with open(os.path.join(out, os.path.basename(path) + ".parts"), "wb") as f:
            f.write(b"\0".join(data))
PY
