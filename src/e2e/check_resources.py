#!/usr/bin/env python3
"""Checks the resources and PE header of the built RoDizudizi.exe as Windows reads them: the
icon (the same images as the configured .ico), the application manifest, the version
information (the build's version text, product, company and description) and Windows 10 as the
minimum system. The publishing tool must carry the same manifest and minimum.

usage: check_resources.py OBJDUMP LAUNCHER.exe PUBLISH.exe ICON.ico BUILD_VALUES.h PRODUCT COMPANY DESCRIPTION
"""
import re
import struct
import subprocess
import sys

failures = []


def fail(text):
    failures.append(text)


def wrestool(*args):
    return subprocess.run(["wrestool", *args], check=True, capture_output=True).stdout


def listed(exe):
    """The (type, name) pairs `wrestool -l` lists."""
    text = wrestool("-l", exe).decode()
    return sorted(re.findall(r"--type=(\d+) --name=(\d+)", text))


def ico_images(path):
    """The image data of each entry of an .ico file, in order."""
    data = open(path, "rb").read()
    _, _, count = struct.unpack_from("<HHH", data, 0)
    images = []
    for i in range(count):
        size, offset = struct.unpack_from("<II", data, 6 + 16 * i + 8)
        images.append(data[offset:offset + size])
    return images


def version_strings(exe):
    """The StringFileInfo pairs of the version resource."""
    raw = wrestool("-x", "--raw", "-t", "16", exe)
    strings = subprocess.run(["strings", "-el"], input=raw, check=True,
                             capture_output=True).stdout.decode().splitlines()
    keys = ("CompanyName", "FileDescription", "FileVersion", "InternalName", "OriginalFilename",
            "ProductName", "ProductVersion")
    pairs = {}
    for i, s in enumerate(strings):
        if s in keys:
            # An empty value leaves no string: the next one is the next key.
            following = strings[i + 1] if i + 1 < len(strings) else ""
            pairs[s] = "" if following in keys or following == "VarFileInfo" else following
    return pairs


def check_manifest(exe):
    text = wrestool("-x", "--raw", "-t", "24", "-n", "1", exe).decode()
    wants = [
        r'<requestedExecutionLevel level="asInvoker" uiAccess="false"/>',
        r'<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"/>',
        r'<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>',
    ]
    for want in wants:
        if not re.search(want, text):
            fail(f"{exe}: the manifest lacks {want}")


def check_minimum(objdump, exe):
    text = subprocess.run([objdump, "-p", exe], check=True, capture_output=True).stdout.decode()
    for field in ("MajorOSystemVersion", "MajorSubsystemVersion"):
        m = re.search(rf"^{field}\s+(\d+)$", text, re.M)
        if not m or m.group(1) != "10":
            fail(f"{exe}: {field} is {m.group(1) if m else 'missing'}, want 10")


def main():
    objdump, launcher, publish, icon, header, product, company, description = sys.argv[1:9]

    want = sorted([("3", str(i + 1)) for i in range(len(ico_images(icon)))] +
                  [("14", "1"), ("16", "1"), ("24", "1")])
    if listed(launcher) != want:
        fail(f"{launcher}: resources {listed(launcher)}, want {want}")
    for i, image in enumerate(ico_images(icon)):
        got = wrestool("-x", "--raw", "-t", "3", "-n", str(i + 1), launcher)
        if got != image:
            fail(f"{launcher}: icon image {i + 1} differs from {icon}")

    version = re.search(r'#define RODIZUDIZI_VERSION "([^"]*)"', open(header).read()).group(1)
    want_strings = {
        "CompanyName": company,
        "FileDescription": description,
        "FileVersion": version,
        "InternalName": "RoDizudizi",
        "OriginalFilename": "RoDizudizi.exe",
        "ProductName": product,
        "ProductVersion": version,
    }
    got_strings = version_strings(launcher)
    if got_strings != want_strings:
        fail(f"{launcher}: version information {got_strings}, want {want_strings}")

    if listed(publish) != [("24", "1")]:
        fail(f"{publish}: resources {listed(publish)}, want the manifest alone")
    for exe in (launcher, publish):
        check_manifest(exe)
        check_minimum(objdump, exe)

    for f in failures:
        print(f, file=sys.stderr)
    if not failures:
        print(subprocess.run(["wrestool", "-l", launcher], capture_output=True,
                             text=True).stdout, end="")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
