#!/bin/sh
# Extracts the translatable messages of the sources into po/pelmo.pot and merges the result
# into every catalogue po/*.po (new and changed messages arrive untranslated). Run it
# (`make pot`) whenever messages change.
# With an argument, writes the template to that file instead and touches nothing in po/.
set -eu
cd "$(dirname "$0")/.."
output=${1:-po/pelmo.pot}
version=$(sed -n 's/^project(pelmo VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
address=$(sed -n 's/^set(PELMO_BUG_ADDRESS "[^<]*<\([^>]*\)>.*/\1/p' CMakeLists.txt)
sources=$(find src -name '*.cc' -o -name '*.h' | LC_ALL=C sort)
# The default keywords (gettext and friends) stay on: the quotation marks are looked up with
# gettext itself.
xgettext --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ --add-comments=TRANSLATORS: \
  --add-location=file --copyright-holder="The pelmo developers" --package-name=pelmo --package-version="$version" \
  --msgid-bugs-address="$address" --output="$output.new" $sources
# Only the creation date changed: keep the file as it was.
if [ -f "$output" ] &&
  [ "$(grep -v '^"POT-Creation-Date:' "$output")" = "$(grep -v '^"POT-Creation-Date:' "$output.new")" ]; then
  rm "$output.new"
else
  mv "$output.new" "$output"
fi
[ $# -eq 0 ] || exit 0
for catalogue in po/*.po; do
  [ -f "$catalogue" ] || continue
  msgmerge --quiet --update --backup=none --no-wrap --no-fuzzy-matching "$catalogue" po/pelmo.pot
done
