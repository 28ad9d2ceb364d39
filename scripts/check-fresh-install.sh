#!/usr/bin/env bash
# A shop admin's first hour on a fresh Debian 12: the velmora package goes into a new minimal
# Debian 12 root (debootstrap --variant=minbase) with apt-get, which takes its dependencies from
# Debian's archive; then the installed /usr/bin/velmora runs from that root on this machine's
# X server (Xvfb) against the simulator on 127.0.0.1:5995 (a chroot shares the network). Checks:
#   - the install succeeds without Recommends; qt6-translations-l10n and fonts-liberation stay
#     out, fonts-liberation2 comes in;
#   - the report fills at start and shows all its lines, the last (the INN) whole, with no
#     scroll bar: <build>/fresh-install-report.png;
#   - ИНИЦИАЛИЗАЦИЯ against a module that is ready asks a question with the buttons "Да" and
#     "Нет", read by OCR: <build>/fresh-install-question.png; Return answers "Нет".
# The report area, the edits and the button are found by their accessible names (AT-SPI): the
# program in the root reaches this machine's session and accessibility buses through their
# sockets, bound into the root like the X socket.
# Run by hand as root: it downloads from Debian's archive (the mirror this machine's apt uses),
# so it is no CTest test. The base root is cached for the day in
# ~/.cache/velmora-fresh-install; a second run that day skips debootstrap.
#   scripts/check-fresh-install.sh [BUILD]    BUILD defaults to build/; its .deb files are made
#                                             there when missing or older than the programs
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
# shellcheck source=lib/sim.sh
. scripts/lib/sim.sh

say() { echo "fresh-install: $*"; }
fail() {
    echo "fresh-install: FAILED: $*" >&2
    exit 1
}
report_lines=9 # the simulator's answer: four headings (one of two lines) and four values
# Nothing else is drawn in the area's right-hand strip where a vertical scroll bar would be.
scroll_bar_width=16

if [[ "${1:-}" == "--inside-x" ]]; then
    # Second stage, in the X session that xvfb-run opened: the program from the fresh root.
    root=$2 work=$3 build=$4
    pid=
    bound=()
    inside_cleanup() {
        if [[ -n "$pid" ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
        for point in "${bound[@]}"; do
            if mountpoint -q "$point"; then umount "$point"; fi
        done
    }
    trap inside_cleanup EXIT
    fail() {
        echo "fresh-install: FAILED: $*" >&2
        import -display "$DISPLAY" -window root "$build/fresh-install-failed.png" 2>/dev/null &&
            echo "fresh-install: the screen then: $build/fresh-install-failed.png" >&2
        [[ -s "$work/velmora.log" ]] && sed 's/^/  velmora: /' "$work/velmora.log" >&2
        exit 1
    }
    rm -f "$build/fresh-install-failed.png"
    # bind_into_root PATH: PATH (a folder or a socket) at the same place in the root,
    # read-only, so that nothing done in the root can remove it.
    bind_into_root() {
        if [[ -d "$1" ]]; then
            mkdir -p "$root$1"
        else
            mkdir -p "$(dirname "$root$1")"
            touch "$root$1"
        fi
        bound+=("$root$1")
        mount --bind "$1" "$root$1"
        mount -o remount,bind,ro "$root$1"
    }
    bind_into_root /tmp/.X11-unix
    install -m 600 "$XAUTHORITY" "$root/tmp/xauthority"
    # The accessibility bus, started now so that its socket can be bound; the program asks the
    # session bus for its address. An abstract socket needs no binding: a chroot shares them.
    a11y_bus=$(dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.a11y.Bus.GetAddress | sed -n 's/^ *string "\(.*\)"$/\1/p') || a11y_bus=
    [[ -n "$a11y_bus" ]] || fail "the accessibility bus did not start"
    for address in "$DBUS_SESSION_BUS_ADDRESS" "$a11y_bus"; do
        case $address in
            unix:path=*) socket=${address#unix:path=} && bind_into_root "${socket%%,*}" ;;
            unix:abstract=*) ;;
            *) fail "a D-Bus address the root cannot reach: $address" ;;
        esac
    done

    chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DISPLAY="$DISPLAY" XAUTHORITY=/tmp/xauthority \
        DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
        /usr/bin/velmora >"$work/velmora.log" 2>&1 &
    pid=$!
    wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Велмора$') ||
        fail "no window named Велмора within 30 s"
    wid=${wid%%$'\n'*}
    await_line "$work/sim.log" ' GET /api/v2/status 200 ' 20 ||
        fail "the start-up probe did not reach the simulator"
    sleep 1 # lets the report be painted
    import -display "$DISPLAY" -window "$wid" "$build/fresh-install-report.png" ||
        fail "no screenshot of the window"
    say "screenshot: $build/fresh-install-report.png"

    # The report area in grey: its text lines are runs of rows with dark pixels. Its place in
    # the window's screenshot: its place on the screen less the form's.
    places=$(velmora_controls --pid "$pid" --extents "Состояние ЛМ" Велмора) ||
        fail "the report area or the form is not found by name"
    { read -r x y w h && read -r fx fy _ _; } <<<"$places"
    x=$((x - fx)) y=$((y - fy))
    convert "$build/fresh-install-report.png" -crop "${w}x$h+$x+$y" +repage \
        -colorspace Gray -depth 8 -compress none pgm:"$work/report.pgm"
    analysis=$(awk -v strip="$scroll_bar_width" '
        FNR == 1 { next }
        FNR == 2 { w = $1; h = $2; next }
        FNR == 3 { next }
        { for (i = 1; i <= NF; i++) v[n++] = $i }
        END {
            for (i = 0; i < n; i++) count[v[i]]++
            for (value in count) if (count[value] > most) { most = count[value]; bg = value }
            lines = 0; inside = 0; last = -1; odd = 0
            for (y = 0; y < h; y++) {
                ink = 0
                for (x = 0; x < w; x++) {
                    p = v[y * w + x]
                    if (p < 160) ink = 1
                    if (x >= w - strip && (p - bg > 6 || bg - p > 6)) odd++
                }
                if (ink && !inside) lines++
                if (ink) last = y
                inside = ink
            }
            printf "%d %d %d %d\n", lines, last, h, odd
        }' "$work/report.pgm")
    read -r lines last height odd <<<"$analysis"
    say "report: $lines lines, the last ink on row $last of $height, $odd odd pixels in the right-hand ${scroll_bar_width}px"
    ((lines == report_lines)) ||
        fail "the report shows $lines lines, not $report_lines: a line is cut off or wrapped"
    ((last < height - 3)) || fail "the report's last line touches the area's bottom edge: cut off"
    ((odd == 0)) || fail "something is drawn where a vertical scroll bar would be"
    convert "$build/fresh-install-report.png" -crop "${w}x$h+$x+$y" +repage -scale 300% \
        "$work/report-ocr.png"
    report_text=$(tesseract "$work/report-ocr.png" - -l rus+eng --psm 6 2>/dev/null)
    say "report as OCR reads it: $(tr '\n' '|' <<<"$report_text")"
    grep -q 'ИНН' <<<"$report_text" || fail "OCR finds no ИНН line in the report"
    grep -q '1234567894' <<<"$report_text" || fail "OCR finds no INN value 1234567894 in the report"

    # The question: ИНИЦИАЛИЗАЦИЯ with a token, a profile and a password, the module ready.
    places=$(velmora_controls --pid "$pid" ТОКЕН ПРОФИЛЬ ПАРОЛЬ ИНИЦИАЛИЗАЦИЯ) ||
        fail "the edits or ИНИЦИАЛИЗАЦИЯ are not found by name"
    mapfile -t places <<<"$places"
    texts=(fresh-install-token fresh install)
    for i in "${!texts[@]}"; do
        read -r ex ey <<<"${places[i]}"
        xdotool mousemove "$ex" "$ey" click 1
        xdotool type --delay 10 "${texts[i]}"
    done
    read -r ex ey <<<"${places[3]}"
    xdotool mousemove "$ex" "$ey" click 1
    box=
    for _ in $(seq 100); do
        box=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | grep -vx "$wid" | head -1) &&
            [[ -n "$box" ]] && break
        sleep 0.2
    done
    [[ -n "$box" ]] || fail "ИНИЦИАЛИЗАЦИЯ showed no question box"
    sleep 0.5
    import -display "$DISPLAY" -window root "$build/fresh-install-question.png" ||
        fail "no screenshot of the question"
    say "screenshot: $build/fresh-install-question.png"
    import -display "$DISPLAY" -window "$box" "$work/box.png"
    convert "$work/box.png" -scale 300% "$work/box-ocr.png"
    box_text=$(tesseract "$work/box-ocr.png" - -l rus+eng --psm 11 2>/dev/null)
    say "question box as OCR reads it: $(tr '\n' ' ' <<<"$box_text" | tr -s ' ')"
    grep -q 'повторно' <<<"$box_text" || fail "OCR does not find the question's text in the box"
    # The buttons: the box's bottom 40 pixels, only what is near black kept (no icons, no
    # focus frame), read with the letters of both answers only, so the choice is one of them.
    read -r bw bh <<<"$(identify -format '%w %h' "$work/box.png")"
    convert "$work/box.png" -crop "${bw}x40+0+$((bh - 40))" +repage -fuzz 35% -fill white \
        +opaque black -colorspace Gray -resize 300% "$work/buttons-ocr.png"
    buttons=$(tesseract "$work/buttons-ocr.png" - -l rus+eng --psm 6 \
        -c tessedit_char_whitelist=ДаНетYesNo 2>/dev/null | tr '\n' ' ' | tr -s ' ')
    say "the question's buttons as OCR reads them: $buttons"
    if grep -Eqw 'Yes|No' <<<"$buttons"; then
        fail "the question's buttons are English (Yes/No): Qt's Russian translation is not used"
    fi
    grep -qw 'Да' <<<"$buttons" || fail "OCR finds no button Да in the question box"
    grep -qw 'Нет' <<<"$buttons" || fail "OCR finds no button Нет in the question box"

    # Return takes the default button, Нет: the box goes and nothing is initialised.
    xdotool windowfocus --sync "$box" key --clearmodifiers Return
    for _ in $(seq 50); do
        (($(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l) == 1)) && break
        sleep 0.2
    done
    (($(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l) == 1)) ||
        fail "Return did not close the question box"
    if grep -q ' POST /api/v2/init ' "$work/sim.log"; then fail "the answer Нет still initialised"; fi
    say "Return answered Нет: no initialisation was asked for"

    xdotool windowfocus --sync "$wid" key --clearmodifiers Escape
    code=0
    await_exit "$pid" 20 || code=$?
    kill -0 "$pid" 2>/dev/null && fail "the program still runs 20 s after Esc"
    pid=
    ((code == 0)) || fail "the program ended with exit code $code"
    say "Esc closed the program, exit code 0"
    exit 0
fi

build=$(realpath -m "${1:-build}")
[[ $(id -u) -eq 0 ]] || fail "run as root: debootstrap, chroot and mount need it"
cache=$HOME/.cache/velmora-fresh-install
started=$(date +%s)
elapsed() { echo "$(($(date +%s) - started)) s"; }

# This machine's tools, from Debian's archive when missing.
needed=()
for pair in debootstrap:debootstrap xvfb-run:xvfb xauth:xauth xdotool:xdotool \
    import:imagemagick tesseract:tesseract-ocr dbus-run-session:dbus-daemon dbus-send:dbus-bin; do
    command -v "${pair%%:*}" >/dev/null || needed+=("${pair#*:}")
done
[[ -f /usr/share/tesseract-ocr/5/tessdata/rus.traineddata ]] || needed+=(tesseract-ocr-rus)
# Finding the controls by name: the accessibility bus and its Python binding.
[[ -x /usr/libexec/at-spi-bus-launcher ]] || needed+=(at-spi2-core)
/usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
    needed+=(python3-gi gir1.2-atspi-2.0)
if ((${#needed[@]})); then
    say "installing on this machine: ${needed[*]}"
    log=$(mktemp)
    if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        --no-install-recommends "${needed[@]}"; } >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        fail "could not install ${needed[*]}"
    fi
    rm -f "$log"
fi

# The packages, made again when the programs are newer than them.
[[ -f "$build/CMakeCache.txt" ]] || fail "$build is not a configured build folder"
cmake --build "$build" -j 2 --target velmora velmora-lm-sim velmora_package_docs >/dev/null ||
    fail "the build in $build failed"
debs=("$build"/velmora_*.deb)
if [[ ! -f "${debs[0]}" || "$build/velmora" -nt "${debs[0]}" ||
    "$build/velmora-lm-sim" -nt "${debs[0]}" ]]; then
    scripts/check-package.sh --build "$build"
    debs=("$build"/velmora_*.deb)
fi
((${#debs[@]} == 1)) || fail "more than one velmora_*.deb in $build"
deb=${debs[0]}
say "package: $deb ($(du -h "$deb" | cut -f1))"

# The mirrors this machine's apt uses.
mirror_of() { apt-cache policy | awk -v suite="$1/main" '$3 == suite && $2 ~ /^https?:/ { print $2; exit }'; }
mirror=$(mirror_of bookworm)
security=$(mirror_of bookworm-security)
[[ -n "$mirror" ]] || fail "this machine's apt has no bookworm main: run apt-get update"
say "mirror: $mirror${security:+, security: $security}"

mkdir -p "$cache"
work=$(mktemp -d)
root=
sim_started=
# unmount_under DIR: unmounts everything mounted at or below DIR, deepest first.
unmount_under() {
    local point
    awk -v dir="$1" '$2 == dir || index($2, dir "/") == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r point; do
            umount "$point" || umount -l "$point" || true
        done
}
# remove_root DIR: removes a root folder, but only when nothing is mounted in it any more.
remove_root() {
    unmount_under "$1"
    if awk -v dir="$1" '$2 == dir || index($2, dir "/") == 1 { found = 1 } END { exit !found }' \
        /proc/mounts; then
        echo "fresh-install: $1 still has something mounted; left in place" >&2
        return 1
    fi
    rm -rf --one-file-system "$1"
}
cleanup() {
    if [[ -n "$sim_started" ]]; then sim_stop; fi
    if [[ -n "$root" && -d "$root" ]]; then remove_root "$root" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# The base root: debootstrap once a day, kept as a tarball.
base=$cache/bookworm-minbase-$(date +%F).tar.gz
phase=$(date +%s)
if [[ ! -f "$base" ]]; then
    say "debootstrap --variant=minbase bookworm from $mirror"
    root=$(mktemp -d "$cache/debootstrap.XXXXXX")
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$cache/debootstrap.log" 2>&1 || {
        tail -20 "$cache/debootstrap.log" >&2
        fail "debootstrap failed (log: $cache/debootstrap.log)"
    }
    unmount_under "$root"
    tar -C "$root" --numeric-owner -czf "$base.part" .
    mv "$base.part" "$base"
    remove_root "$root"
    root=
    find "$cache" -maxdepth 1 -name 'bookworm-minbase-*.tar.gz' ! -path "$base" -delete
    say "base root made and cached in $(($(date +%s) - phase)) s: $base ($(du -h "$base" | cut -f1))"
else
    say "base root from the cache: $base ($(du -h "$base" | cut -f1))"
fi

phase=$(date +%s)
root=$(mktemp -d "$cache/root.XXXXXX")
tar -C "$root" --numeric-owner -xzf "$base"
say "fresh root in $root ($(du -sh --one-file-system "$root" | cut -f1), $(($(date +%s) - phase)) s)"
for node in null:1:3 zero:1:5 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$node"
    [[ -c "$root/dev/$name" ]] || mknod -m 666 "$root/dev/$name" c "$major" "$minor"
done
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
{
    echo "deb $mirror bookworm main"
    echo "deb $mirror bookworm-updates main"
    [[ -n "$security" ]] && echo "deb $security bookworm-security main"
} >"$root/etc/apt/sources.list"
packages_before=$(chroot "$root" dpkg-query -W -f='${Package}\n' | wc -l)

phase=$(date +%s)
in_root() { chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }
in_root apt-get update -qq >"$build/fresh-install-apt.log" 2>&1 ||
    { cat "$build/fresh-install-apt.log" >&2; fail "apt-get update in the fresh root failed"; }
cp "$deb" "$root/tmp/"
if ! in_root sh -c "cd /tmp && apt-get install -y --no-install-recommends ./$(basename "$deb")" \
    >>"$build/fresh-install-apt.log" 2>&1; then
    tail -30 "$build/fresh-install-apt.log" >&2
    fail "apt-get install of $(basename "$deb") in a fresh Debian 12 failed (log: $build/fresh-install-apt.log)"
fi
packages_after=$(chroot "$root" dpkg-query -W -f='${Package}\n' | wc -l)
say "apt-get install: $(($(date +%s) - phase)) s (with apt-get update), $((packages_after - packages_before)) packages added to $packages_before;" \
    "$(grep -Eo 'Need to get [^ ]+ [^ ]+' "$build/fresh-install-apt.log" | tail -1)," \
    "$(grep -Eo 'After this operation, [^ ]+ [^ ]+' "$build/fresh-install-apt.log" | tail -1 | sed 's/After this operation, //') more on disk;" \
    "root now $(du -sh --one-file-system "$root" | cut -f1) (log: $build/fresh-install-apt.log)"

installed() { chroot "$root" dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
installed velmora || fail "velmora is not installed"
installed fonts-liberation2 || fail "fonts-liberation2 is not installed"
installed fonts-dejavu-core || fail "fonts-dejavu-core is not installed"
for absent in qt6-translations-l10n fonts-liberation; do
    if installed "$absent"; then fail "$absent came in, though nothing needs it"; fi
done
say "velmora $(chroot "$root" dpkg-query -W -f='${Version}' velmora) and fonts-liberation2 are installed; qt6-translations-l10n and fonts-liberation are not"
say "font packages: $(chroot "$root" dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 'fonts-*' |
    awk '$1 == "ii" { printf "%s ", $2 }')"
if chroot "$root" sh -c 'command -v fc-match' >/dev/null; then
    for family in "Times New Roman" "Segoe UI" sans-serif; do
        say "fontconfig: $family -> $(chroot "$root" fc-match "$family")"
    done
    chroot "$root" fc-match "Times New Roman" | grep -q '"Liberation Serif"' ||
        fail "Times New Roman, the window's font, is not Liberation Serif there"
    chroot "$root" fc-match sans-serif | grep -q '"DejaVu Sans"' ||
        fail "sans-serif, the message boxes' font, is not DejaVu Sans there"
fi
chroot "$root" /usr/bin/velmora --version

sim=$build/velmora-lm-sim
code=0
sim_start "$sim" "$work/sim.out" "$work/sim.log" --listen 127.0.0.1:5995 --state ready || code=$?
((code != 3)) || fail "127.0.0.1:5995 is taken: stop what listens there first"
((code == 0)) || fail "the simulator did not start: $(cat "$work/sim.log")"
sim_started=1
code=0
velmora_xvfb dbus-run-session -- bash "$self" --inside-x "$root" "$work" "$build" || code=$?
((code == 0)) || exit "$code"
say "passed in $(elapsed)"
