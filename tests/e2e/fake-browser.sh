#!/bin/sh
# Stands in for the system browser and file manager: notes every address it is asked to open.
for uri in "$@"; do printf '%s\n' "$uri" >>"$XDG_DATA_HOME/opened.txt"; done
