#!/usr/bin/env python3
"""The folder-map check against small trees with one planted include each."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layering.py")
README = "```\nutil ← platform ← crypto ← server ← { vigem, netenv, usb, ui } ← app ← main\n```\n"
FOLDERS = ["util", "platform", "crypto", "server", "vigem", "netenv", "usb", "ui", "app"]


def run_on(files):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as f:
            f.write(README)
        for folder in FOLDERS:
            os.makedirs(os.path.join(root, "src", folder, "posix" if folder == "platform" else ""), exist_ok=True)
        for path, text in files.items():
            full = os.path.join(root, "src", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        r = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return r.returncode, r.stdout


class CheckLayering(unittest.TestCase):
    def test_includes_down_the_map_and_inside_a_folder_pass(self):
        code, out = run_on({
            "server/dispatch.cpp": '#include "server/dispatch.h"\n#include "crypto/aes_gcm.h"\n#include "util/utf.h"\n',
            "platform/posix/udp_socket.cpp": '#include "platform/udp_socket.h"\n#include "util/utf.h"\n',
            "app/startup.cpp": '#include "usb/ws_bridge.h"\n#include "ui/window.h"\n#include <nlohmann/json.hpp>\n',
            "main.cpp": '#include "app/startup.h"\n',
        })
        self.assertEqual(code, 0, out)

    def test_an_include_up_or_sideways_fails_with_its_place(self):
        cases = [
            ("server/dispatch.h", '#include "ui/main_panel.h"\n', "server/dispatch.h:1: 'server' includes 'ui/', which points up"),
            ("usb/ws_bridge.cpp", '// x\n#include "ui/widgets.h"\n', "usb/ws_bridge.cpp:2: 'usb' includes 'ui/', which points sideways"),
            ("util/utf.cpp", '#  include <platform/files.h>\n', "util/utf.cpp:1: 'util' includes 'platform/', which points up"),
            ("platform/posix/files.cpp", '#include "app/startup.h"\n', "'platform' includes 'app/', which points up"),
            ("app/startup.cpp", '#include "tools/x.h"\n', "a folder that the README's map does not name"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                # The folder named by the planted include must exist for it to count.
                code, out = run_on({path: text, "tools/x.h": ""} if "tools/" in text else {path: text})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_the_repository_itself_passes(self):
        r = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)


if __name__ == "__main__":
    unittest.main()
