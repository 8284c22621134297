#!/bin/sh
# Starts Quillory from its bundle folder beside this launcher (prefix/lib/quillory).
here=$(dirname "$(readlink -f "$0")")
exec "$here/../lib/quillory/bin/quillory" "$@"
