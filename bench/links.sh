#!/bin/sh
# Link extraction speed: the HTML tokenizer, HTML link extraction and the CSS scanner over large
# generated documents, in MB/s, each also at twice its size to show linear growth.
#
#   bench/links.sh [RUNS] [SCALE]   RUNS: timed runs per row, median shown (default 3);
#                                   SCALE: multiplies every document size (default 1)
#   BUILD_DIR=dir                   the optimised build to use (default build, as `make` makes)
#
# Builds the driver bench/links_bench.cc in the optimised build (configuring it when needed) and
# runs it. Rows: a 50 MB page of links (tokenizer alone, then full link extraction), a page of
# 1,000,000 unclosed tags followed by 100,000 unmatched end tags, a 20 MB style sheet of url()
# values (scanner alone, then CSS link extraction). The last column is the time at twice the
# size over the time at the size: about 2.0 when the work is linear. Peak memory is about 1.5 GB
# (the link list of the 100 MB page).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target links_bench >/dev/null
exec "$build/links_bench" "$@"
