#!/usr/bin/env python3
"""Checks the include rules of docs/ARCHITECTURE.md from the sources.

Each folder may include its own headers and those of the folders listed for
it below, nothing else of the project. The program reaches the shared
libraries only through their API headers. Prints every include that breaks a
rule and exits 1 when there is one.

    tools/check_layers.py [source root]
    tools/check_layers.py --self-test
"""
import os
import re
import sys

# What the libraries show the program: their API headers, nothing else.
API_HEADERS = {
    "linklib/halcyra/halcyra.h",
    "player/vistrel/vistrel.h",
    "exportlib/cadrillo_api.h",
    "talkback/sonvari.h",
    "transport/trellan.h",
}

PLATFORM = ["platform"]
FORMATS = ["linkproto", "media", "textlib"]
LIBRARIES = ["linklib", "player", "exportlib", "talkback", "transport"]

# folder -> folders (prefixes) it may include besides itself. The longest
# matching folder of a file decides.
RULES = {
    "platform": [],
    "platform/win": ["platform/"],
    "platform/media": ["platform/", "platform/win/"],
    "platform/browser": ["platform/", "platform/win/"],
    "linkproto": [],
    "transport": [],
    "textlib": PLATFORM,
    "media": PLATFORM,
    "linklib": PLATFORM + ["linkproto", "media", "transport"],
    "player": PLATFORM + ["linkproto", "media", "transport"],
    "exportlib": PLATFORM + ["media"],
    "talkback": PLATFORM + ["linkproto", "transport"],
    "lang": PLATFORM,
    "ui": PLATFORM,
    "database": PLATFORM,
    "fleet": PLATFORM + ["database", "linkproto", "textlib"],
    "admin": PLATFORM + ["database"],
    # The program's core: settings, text helpers, export names and the main
    # window's message numbers. Below the event handlers and the windows.
    "appcore": PLATFORM + ["platform/win/", "textlib", "linkproto", "media", "ui/ui_messages.h",
                           "exportlib/extract_param.h"],
}

# The event handlers and the car list (app/events/) sit below the windows
# of app/: of app/ they include only their own folder.
EVENTS = "app/events"

# The controllers the main window owns know it only as the parts it hands
# them at construction: their folders never include the window's header.
MAIN_WINDOW_HEADER = "app/main_dlg.h"
CONTROLLER_FOLDERS = ["app/admin_dialogs", "app/geofence", "app/map", "app/netplay", "app/play"]

# The program may include every program area and the formats, and of the
# libraries only what API_HEADERS names (plus the export plan's parameter
# record and the raw index rows the find dialog shows, which are plain data
# types of those libraries' interfaces).
PROGRAM_LIBRARY_DATA = {
    "exportlib/extract_param.h",
    "player/rawdisk/raw_index.h",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_EXT = (".cpp", ".h", ".c", ".hpp")


def folder_rule(path):
    best = None
    for folder in RULES:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def allowed(src, inc):
    if "/" not in inc:
        return True  # a header beside the source
    top = src.split("/")[0]
    if top == "app":
        if inc.split("/")[0] in LIBRARIES:
            return inc in API_HEADERS or inc in PROGRAM_LIBRARY_DATA
        if src.startswith(EVENTS + "/") and inc.startswith("app/"):
            return inc.startswith(EVENTS + "/")
        if inc == MAIN_WINDOW_HEADER:
            return not any(src.startswith(folder + "/") for folder in CONTROLLER_FOLDERS)
        return True
    rule = folder_rule(src)
    if rule is None:
        return True  # tests, tools, bench, resources: not layered
    if inc.startswith(rule + "/") or inc.startswith(top + "/"):
        # Inside one library: platform/ must not reach its own upper parts.
        if top == "platform" and rule == "platform":
            return inc.count("/") == 1
        return True
    for prefix in RULES[rule]:
        p = prefix.rstrip("/")
        if p == "platform" and prefix == "platform/":
            if inc.count("/") == 1 and inc.startswith("platform/"):
                return True
            continue
        if inc == p or inc.startswith(p + "/"):
            return True
    return False


def self_test():
    """The checker itself: a tree with one upward include must fail."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        for rel, text in [("fleet/a.cpp", '#include "fleet/a.h"\n#include "database/db.h"\n'),
                          ("app/b.cpp", '#include "fleet/a.h"\n#include "linklib/halcyra/halcyra.h"\n')]:
            os.makedirs(os.path.join(tmp, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(tmp, rel), "w") as f:
                f.write(text)
        if check(tmp) != 0:
            print("self-test: a tree that follows the rules was refused")
            return 1
        # Each of these includes alone breaks a rule.
        upward = [("fleet/a.cpp", "app/main_dlg.h"),
                  ("fleet/a.cpp", "appcore/app_config.h"),
                  ("app/events/c.cpp", "app/main_dlg.h"),
                  ("app/events/c.cpp", "app/library_table.h"),
                  ("appcore/d.cpp", "app/events/car_list.h"),
                  ("appcore/d.cpp", "app/app_box.h"),
                  ("appcore/d.cpp", "fleet/a.h")]
        upward += [(folder + "/e.cpp", MAIN_WINDOW_HEADER) for folder in CONTROLLER_FOLDERS]
        allowed_too = [("app/events/c.cpp", "app/events/car_list.h"),
                       ("app/events/c.cpp", "appcore/app_config.h"),
                       ("app/b.cpp", "appcore/app_config.h"),
                       ("app/b.cpp", MAIN_WINDOW_HEADER),
                       ("app/find/g.cpp", MAIN_WINDOW_HEADER),
                       ("app/map/e.cpp", "app/play/playback_controller.h"),
                       ("appcore/d.cpp", "platform/win/wnd.h")]
        for rel, inc in upward + allowed_too:
            path = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(f'#include "{inc}"\n')
            want = 1 if (rel, inc) in upward else 0
            if check(tmp) != want:
                print(f"self-test: {rel} including {inc} was {'not caught' if want else 'refused'}")
                return 1
            os.remove(path)
    print("self-test passed")
    return 0


def main():
    if sys.argv[1:2] == ["--self-test"]:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    return check(os.path.abspath(root))


def check(root):
    bad = []
    scanned = 0
    for top in list(RULES) + ["app"]:
        base = os.path.join(root, top)
        if "/" in top or not os.path.isdir(base):
            continue
        for dirpath, _, names in os.walk(base):
            for name in names:
                if not name.endswith(SOURCE_EXT):
                    continue
                full = os.path.join(dirpath, name)
                src = os.path.relpath(full, root)
                scanned += 1
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and not allowed(src, m.group(1)):
                            bad.append(f"{src}:{number}: includes \"{m.group(1)}\"")
    if scanned == 0:
        print(f"no sources under {root}")
        return 1
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} include(s) against the layer rules (docs/ARCHITECTURE.md)")
        return 1
    print(f"{scanned} files follow the layer rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
