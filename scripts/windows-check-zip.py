#!/usr/bin/env python3
"""What the portable Windows zip ships, checked without Windows: its size, the program and Qt's
translation as a file, no debug information and no compiled-in translation, the licence texts
of every third-party component, and text files that Notepad shows (UTF-8 byte-order mark,
CR LF line ends).
    windows-check-zip.py <velmora-…-win64.zip>
"""
import re
import sys
import zipfile

MAX_ZIP_BYTES = 12 * 1000 * 1000
QM_MAGIC = bytes.fromhex("3cb86418caef9c95cd211cbf60a1bddd")
BOM = b"\xef\xbb\xbf"
# What chains load into their monitoring, as the Debian package ships it.
MONITORING = ["prometheus.yml", "velmora-modules.yml", "velmora-alerts.yml", "alertmanager.yml",
              "zabbix-velmora-lm.yaml", "zabbix-velmora-lm-http.yaml", "zabbix-velmora-agent.conf",
              "icinga2-velmora-lm.conf", "nagios-velmora-lm.cfg"]

# Every shipped third-party file, the notices' words that name it, and its licence texts.
COMPONENTS = {
    "Qt6Core.dll": ("Qt6Core.dll", ["qt/LGPL-3.txt", "qt/GPL-3.txt", "qt/copyright.txt"]),
    "Qt6Gui.dll": ("Qt6Gui.dll", ["qt/LGPL-3.txt"]),
    "Qt6Widgets.dll": ("Qt6Widgets.dll", ["qt/LGPL-3.txt"]),
    "platforms/qwindows.dll": ("platforms\\qwindows.dll", ["qt/LGPL-3.txt"]),
    "translations/qtbase_ru.qm": ("translations\\qtbase_ru.qm", ["qt-translations/copyright.txt"]),
    "libmicrohttpd-12.dll": ("libmicrohttpd-12.dll", ["libmicrohttpd/LGPL-2.1.txt",
                                                      "libmicrohttpd/copyright.txt"]),
    "libwinpthread-1.dll": ("libwinpthread-1.dll", ["mingw-w64/copyright.txt"]),
    "libstdc++-6.dll": ("libstdc++-6.dll", ["gcc/copyright.txt", "gcc/GPL-3.txt"]),
    "libgcc_s_seh-1.dll": ("libgcc_s_seh-1.dll", ["gcc/copyright.txt"]),
}
# Compiled into velmora.exe.
BUILT_IN = {"curl": "curl/copyright.txt", "RapidJSON": "rapidjson/copyright.txt"}


def main(path):
    problems = []
    size = len(open(path, "rb").read())
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        top = names[0].split("/")[0]
        files = {n[len(top) + 1:]: n for n in names if not n.endswith("/")}

        def read(relative):
            return archive.read(files[relative])

        if "monitoring/web-config.yml" in files:
            problems.append("monitoring/web-config.yml is for Linux's TLS, which Windows lacks")
        if size > MAX_ZIP_BYTES:
            problems.append(f"the zip is {size} bytes, more than {MAX_ZIP_BYTES}")
        for required in ["velmora.exe", "velmora-cli.exe", "LICENSE.txt",
                         "THIRD-PARTY-NOTICES.txt", "README-windows.txt"] + \
                [f"monitoring/{name}" for name in MONITORING]:
            if required not in files:
                problems.append(f"{required} is missing")
        notices = read("THIRD-PARTY-NOTICES.txt").decode("utf-8-sig") if \
            "THIRD-PARTY-NOTICES.txt" in files else ""

        for shipped, (named, licences) in COMPONENTS.items():
            if shipped not in files:
                problems.append(f"{shipped} is missing")
            if named not in notices:
                problems.append(f"THIRD-PARTY-NOTICES.txt does not name {named}")
            for licence in licences:
                if f"licenses/{licence}" not in files:
                    problems.append(f"licenses/{licence} is missing ({shipped})")
        for name, licence in BUILT_IN.items():
            if name not in notices:
                problems.append(f"THIRD-PARTY-NOTICES.txt does not name {name}")
            if f"licenses/{licence}" not in files:
                problems.append(f"licenses/{licence} is missing ({name})")
        if "RapidJSON" in notices and "THL A29 Limited, a Tencent company, and Milo Yip" \
                not in notices:
            problems.append("RapidJSON's copyright line is not the one its headers give")
        if "@" in re.sub(r"<[^>]*@[^>]*>", "", notices):
            problems.append("THIRD-PARTY-NOTICES.txt has an unreplaced @VARIABLE@")

        if "translations/qtbase_ru.qm" in files and \
                not read("translations/qtbase_ru.qm").startswith(QM_MAGIC):
            problems.append("translations/qtbase_ru.qm is not a Qt translation")
        if "velmora.exe" in files:
            program = read("velmora.exe")
            if QM_MAGIC in program or b"qtbase_ru.qm" in program or \
                    "qtbase_ru.qm".encode("utf-16-be") in program:
                problems.append("velmora.exe has a translation compiled in")

        for relative in files:
            data = read(relative)
            if relative.lower().endswith((".exe", ".dll")) and b".debug_info" in data:
                problems.append(f"{relative} carries debug information")
            if relative.lower().endswith(".txt"):
                if not data.startswith(BOM):
                    problems.append(f"{relative} has no UTF-8 byte-order mark")
                if re.search(rb"(?<!\r)\n", data):
                    problems.append(f"{relative} has a line end without CR")
                try:
                    data.decode("utf-8")
                except UnicodeDecodeError:
                    problems.append(f"{relative} is not UTF-8")

    for problem in problems:
        print(f"[windows] FAILED: the zip: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"[windows] the zip: {size / 1e6:.1f} MB, {len(files)} files, every third-party "
          "component named with its licence, text files with BOM and CR LF, no debug information")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
