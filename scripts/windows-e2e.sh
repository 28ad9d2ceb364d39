#!/usr/bin/env bash
# velmora.exe under Wine and Xvfb against the Linux simulator on 127.0.0.1:5995: the start-up
# probe's request must reach the simulator and the window "Велмора" must show (a screenshot is
# kept); then settings go through the real file dialogs: saved to a new file in the dialog's
# own folder, changed, loaded back, saved to a new file in Documents, and saved over both
# files again. Each file must hold the settings, open for its user (Wine shows a file whose
# access list it cannot map as Unix mode 000), and no copy may stay beside it. Esc ends the
# program with exit code 0; no QtProject key may then be in the registry (the program keeps
# no state between runs).
#   scripts/windows-e2e.sh <velmora.exe> <velmora-lm-sim> <screenshot.png>
# VELMORA_WINE: the Wine launcher (default: the cache's wine-run, which puts the cached Qt's
# DLLs on the search path; an installed program is run with plain wine64 instead).
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=lib/sim.sh
source "$here/lib/sim.sh"
cache=${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}
wine=${VELMORA_WINE:-$cache/bin/wine-run}
# Under Wine, Qt's GDI font engine draws no text in line edits (the host, the profile); Qt's
# own FreeType engine does, so the screenshot shows what the window holds. Real Windows keeps
# the default engine.
export WINEQT_QPA_PLATFORM=${WINEQT_QPA_PLATFORM:-windows:fontengine=freetype}
fail() {
    echo "[windows] FAILED: $*" >&2
    exit 1
}

if [[ "${1:-}" == "--inside-x" ]]; then
    exe=$2 work=$3 shot=$4
    # What an earlier run (or an earlier build) left in the prefix does not count.
    "$wine" reg delete 'HKCU\Software\QtProject' /f >/dev/null 2>&1 || true
    "$wine" "$exe" >"$work/velmora.log" 2>&1 &
    pid=$!
    await_line "$work/sim.log" ' GET /api/v2/status 200 ' 60 || {
        cat "$work/velmora.log" >&2
        fail "the start-up probe did not reach the simulator within 60 s"
    }
    wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^Велмора$' | head -1) || true
    [[ -n $wid ]] || fail "no window named Велмора"
    sleep 3 # lets the report be painted
    import -display "$DISPLAY" -window root "$shot"

    # The window's controls, in window coordinates (the group's offset 16,24 included).
    click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; }
    type_into() { # X Y TEXT: replaces the edit's text
        click "$1" "$2"
        xdotool key --clearmodifiers ctrl+a BackSpace
        [[ -z $3 ]] || xdotool type --delay 20 "$3"
    }
    edit_token() { type_into 212 165 "$1"; }
    edit_profile() { type_into 116 229 "$1"; }
    edit_password() { type_into 312 229 "$1"; }
    press_save() { click 316 288; }
    press_load() { click 120 288; }
    # The question before replacing a file has no title, like the program's own boxes.
    untitled_window() { xdotool search --onlyvisible --name '^$' 2>/dev/null | head -1 || true; }
    # file_dialog TITLE NAME [CONFIRM]: the dialog's file name field gets NAME, then Enter;
    # CONFIRM: the question about replacing the file that exists is answered yes.
    file_dialog() {
        local dialog question i
        dialog=$(timeout 30 xdotool search --sync --onlyvisible --name "^$1\$" | head -1) || true
        [[ -n $dialog ]] || fail "no dialog «$1»"
        sleep 1
        xdotool windowfocus --sync "$dialog"
        xdotool key --clearmodifiers Home shift+End BackSpace
        xdotool type --delay 20 "$2"
        sleep 0.5
        # Under Wine a Return can first take the name field's completion instead of choosing:
        # the dialog is then still open without a question, and another Return chooses.
        question=
        for ((round = 0; round < 3; round++)); do
            xdotool key --clearmodifiers Return
            for ((i = 0; i < 15; i++)); do
                sleep 0.2
                xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || break 2
                if [[ -n ${3:-} ]]; then
                    question=$(untitled_window)
                    [[ -n $question ]] && break 2
                fi
            done
        done
        if [[ -n ${3:-} ]]; then
            [[ -n $question ]] || fail "no question before replacing $2"
            # "Нет" is the default: Tab moves to "Да", Space presses it.
            xdotool windowfocus --sync "$question" key --clearmodifiers Tab space
        fi
        for ((i = 0; i < 50; i++)); do
            if ! xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; then
                # Under Wine the name field's completion list can outlive the dialog, as a
                # popup that takes the next click to close itself: a click on an empty spot
                # of the window (below the settings group) closes it.
                sleep 0.5
                click 100 400
                return 0
            fi
            sleep 0.2
        done
        fail "the dialog «$1» is still open after choosing $2"
    }
    # stamp FILE: what tells this version of FILE from the next. saved FILE STAMP: waits until
    # FILE is another version than STAMP, not empty, and unchanged for half a second (a file
    # that Save creates is there, empty, from the moment the name is chosen until it is
    # written in place).
    stamp() { stat -c '%i %.9Y %s' "$1" 2>/dev/null || echo none; }
    saved() {
        local i now
        for ((i = 0; i < 100; i++)); do
            now=$(stamp "$1")
            if [[ $now != "$2" && $now != none && $now != *' 0' ]]; then
                sleep 0.5
                [[ $(stamp "$1") == "$now" ]] && return 0
            fi
            sleep 0.2
        done
        fail "$1 was not written"
    }
    # check_file FILE PROFILE: four lines, the secrets protected, its user may open it, no copy.
    check_file() {
        local file=$1 mode
        [[ $(grep -c $'\r$' "$file") == 4 ]] || fail "$file does not hold four CR LF lines"
        grep -qa $'^edLMHost\xa4http://127.0.0.1:5995\r$' "$file" || fail "$file: no host line"
        grep -qa $'^edProfile\xa4'"$2"$'\r$' "$file" || fail "$file: profile is not $2"
        grep -qa $'^edToken\xa4[A-Za-z0-9+/=]\\+\r$' "$file" || fail "$file: no protected token"
        grep -qa $'^edPassword\xa4[A-Za-z0-9+/=]\\+\r$' "$file" || fail "$file: no protected password"
        ! grep -qa 'e2e-token\|e2e-pass' "$file" || fail "$file holds a secret in the clear"
        # Wine maps the user's access entry to mode 750: the group gets what the user has,
        # without write. Windows itself has the entry alone.
        mode=$(stat -c %a "$file")
        (((8#$mode & 8#600) == 8#600)) || fail "$file has Unix mode $mode: its user cannot use it"
        ((8#$mode & 8#007)) && fail "$file has Unix mode $mode: every user may read it"
        leftovers=$(find "$(dirname "$file")" -maxdepth 1 \( -name ".$(basename "$file")*" -o \
            -name '*.velmora-save' \) | head -5)
        [[ -z $leftovers ]] || fail "left beside $file: $leftovers"
    }

    # The dialog's own folder: a copy the user owns opens in its own folder; a program in
    # Program Files, in Documents (the first file then gets a name of its own there).
    here_folder=$(dirname "$exe") first_name=velmora-e2e-settings
    documents_win="C:\\users\\$(id -un)\\Documents"
    documents=$(realpath -m "$WINEPREFIX/drive_c/users/$(id -un)/Documents")
    mkdir -p "$documents"
    if [[ $here_folder == */"Program Files"/* ]]; then
        here_folder=$documents first_name=velmora-e2e-first
    fi
    first=$here_folder/$first_name.txt second=$documents/velmora-e2e-settings.txt
    rm -f "$first" "$second"

    edit_token e2e-token
    edit_profile e2e-first
    edit_password e2e-pass
    before=$(stamp "$first")
    press_save
    file_dialog "Сохранить настройки" "$first_name"
    saved "$first" "$before"
    check_file "$first" e2e-first

    edit_token ''
    edit_profile changed
    press_load
    file_dialog "Загрузить настройки" "$first_name.txt"
    sleep 1
    before=$(stamp "$second")
    press_save
    file_dialog "Сохранить настройки" "$documents_win\\velmora-e2e-settings.txt"
    saved "$second" "$before"
    check_file "$second" e2e-first # the token and the profile came back with Load

    edit_profile again
    for target in "$second" "$first"; do
        before=$(stamp "$target")
        press_save
        file_dialog "Сохранить настройки" "$("$wine" winepath -w "$target" 2>/dev/null)" confirm
        saved "$target" "$before"
    done
    check_file "$first" again
    check_file "$second" again
    echo "[windows] saved, loaded and saved again through the dialogs: $first, $second"
    rm -f "$first" "$second"

    xdotool windowfocus --sync "$wid" key --clearmodifiers Escape || true
    for _ in $(seq 60); do
        xdotool search --onlyvisible --name '^Велмора$' >/dev/null 2>&1 || break
        sleep 0.5
    done
    if xdotool search --onlyvisible --name '^Велмора$' >/dev/null 2>&1; then
        fail "the window is still there 30 s after Esc"
    fi
    # The process itself must end too, not linger without a window.
    code=0
    await_exit "$pid" 10 || code=$?
    kill -0 "$pid" 2>/dev/null && fail "velmora.exe still runs 10 s after its window closed"
    ((code == 0)) || fail "velmora.exe ended with exit code $code"
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    # The dialogs must not have remembered anything for the next run.
    if "$wine" reg query 'HKCU\Software\QtProject' >"$work/reg.txt" 2>&1; then
        cat "$work/reg.txt" >&2
        fail "the program left HKCU\\Software\\QtProject in the registry"
    fi
    exit 0
fi

exe=$1 sim=$2 shot=$3
work=$(mktemp -d)
trap 'sim_stop; rm -rf "$work"' EXIT
code=0
sim_start "$sim" "$work/sim.out" "$work/sim.log" --listen 127.0.0.1:5995 --profile e2e || code=$?
((code == 0)) || fail "the simulator did not start on 127.0.0.1:5995 ($code)"
velmora_xvfb bash "$0" --inside-x "$(realpath "$exe")" "$work" "$(realpath -m "$shot")"
echo "[windows] velmora.exe asked the simulator for its status, showed its window and kept its settings through the dialogs; screenshot: $shot"
