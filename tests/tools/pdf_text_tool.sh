#!/bin/sh
# The PDF text tool's command line, served by poppler's pdftotext:
#   <tool> pdf --extract -i <source> -o <output>
# Used by tests and benchmarks in place of the managed PDF extractor.
if [ "$#" -ne 6 ] || [ "$1" != pdf ] || [ "$2" != --extract ] || [ "$3" != -i ] || [ "$5" != -o ]; then
  echo "usage: $0 pdf --extract -i <source> -o <output>" >&2
  exit 64
fi
exec pdftotext -q -enc UTF-8 "$4" "$6"
