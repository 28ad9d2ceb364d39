#!/usr/bin/env bash
# The widget-free libraries' tests load no Qt Widgets, Qt GUI or X; a window test does (the
# control that ldd answers at all). Usage: linked-libraries.sh WINDOW_TEST CORE_TEST...
set -euo pipefail
window=$1
shift
# Whole outputs first: grep -q would end the pipe early, and pipefail would count that.
libraries=$(ldd "$window")
grep -q 'libQt6Widgets' <<<"$libraries" ||
    { echo "linked-libraries: ldd shows no libQt6Widgets in the window test $window"; exit 1; }
status=0
for test in "$@"; do
    libraries=$(ldd "$test")
    if found=$(grep -E 'libQt6(Widgets|Gui)|libX11|libxcb\.' <<<"$libraries"); then
        echo "linked-libraries: $(basename "$test") loads: $found"
        status=1
    fi
done
((status == 0)) && echo "linked-libraries: $# widget-free test binaries, none loads Qt Widgets, Qt GUI or X"
exit $status
