#!/usr/bin/python3
"""Writes update packages for the package guard's tests into a folder: a good package in the
installed layout (with its Info.plist in each of the three forms) and a corpus of malicious or
broken ones. Nothing here is kept in the repository; the tests generate it in a temporary folder.

usage: update_packages.py OUTDIR VERSION BUNDLE_ID [--small]
(--small leaves out the 200,001-entry package, which takes a few seconds to write)
"""
import gzip
import io
import os
import plistlib
import sys
import tarfile
import zipfile

OUT, VERSION, BUNDLE_ID = sys.argv[1], sys.argv[2], sys.argv[3]
SMALL = "--small" in sys.argv[4:]
APP = "Quorvel.app"


def info(version=VERSION, bundle_id=BUNDLE_ID):
    return {"CFBundleShortVersionString": version, "CFBundleIdentifier": bundle_id,
            "CFBundleExecutable": "quorvel", "CFBundleName": "Quorvel"}


def xml_plist(**kw):
    return plistlib.dumps(info(**kw), fmt=plistlib.FMT_XML)


def openstep_plist(version=VERSION, bundle_id=BUNDLE_ID):
    return ("// written by hand\n{\n  CFBundleShortVersionString = \"%s\";\n"
            "  CFBundleIdentifier = %s;\n  CFBundleExecutable = quorvel; /* the shell */\n"
            "  LSMinimumSystemVersion = \"13.0\";\n  CFBundleIcons = ( icon.icns, <0fbd77> );\n}\n"
            % (version, bundle_id)).encode()


def member(name, kind=tarfile.REGTYPE, data=b"", mode=0o644, link=""):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.mode = mode
    ti.mtime = 1700000000
    stored = kind in (tarfile.REGTYPE, tarfile.CONTTYPE)
    ti.size = len(data) if stored else 0
    ti.linkname = link
    return ti, (io.BytesIO(data) if stored else None)


def layout(plist=None, extra_before=(), extra_after=()):
    """The installed layout as tar members; plist None leaves Info.plist out."""
    d = tarfile.DIRTYPE
    ms = [member(APP + "/", d, mode=0o755), member(APP + "/Contents/", d, mode=0o755)]
    ms += list(extra_before)
    if plist is not None:
        ms.append(member(APP + "/Contents/Info.plist", data=plist))
    ms += [
        member(APP + "/Contents/MacOS/", d, mode=0o755),
        member(APP + "/Contents/MacOS/quorvel", data=b"#!/bin/sh\necho new\n", mode=0o755),
        member(APP + "/Contents/MacOS/node", data=b"#!/bin/sh\necho node\n", mode=0o755),
        member(APP + "/Contents/Resources/quorvel/apps/gateway/bin/qv.ts", data=b"console.log('gateway')\n"),
        member(APP + "/Contents/Frameworks/X.framework/Versions/A/", d, mode=0o755),
        member(APP + "/Contents/Frameworks/X.framework/Versions/Current", tarfile.SYMTYPE, link="A"),
        member(APP + "/Contents/MacOS/node-link", tarfile.LNKTYPE, link=APP + "/Contents/MacOS/node"),
    ]
    ms += list(extra_after)
    return ms


def tar_bytes(members, fmt=tarfile.PAX_FORMAT, pax_headers=None):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, pax_headers=pax_headers) as t:
        for ti, f in members:
            t.addfile(ti, f)
    return buf.getvalue()


def gz(data, level=6):
    return gzip.compress(data, compresslevel=level, mtime=0)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def octal(n, width):
    return ("%0*o" % (width - 1, n)).encode() + b"\0"


def gnu_header(name, typeflag, size, realsize=None, sparse=()):
    """A raw GNU tar header (for sparse entries, which tarfile cannot write)."""
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108] = octal(0o644, 8)
    h[108:116] = octal(0, 8)
    h[116:124] = octal(0, 8)
    h[124:136] = octal(size, 12)
    h[136:148] = octal(1700000000, 12)
    h[156:157] = typeflag
    h[257:265] = b"ustar  \0"
    for i, (off, num) in enumerate(sparse):
        base = 386 + 24 * i
        h[base:base + 12] = octal(off, 12)
        h[base + 12:base + 24] = octal(num, 12)
    if realsize is not None:
        h[483:495] = octal(realsize, 12)
    h[148:156] = b" " * 8
    h[148:156] = ("%06o" % sum(h)).encode() + b"\0 "
    return bytes(h)


def raw_tar(prefix_members, headers_and_data):
    """A tar made of tarfile members followed by raw header blocks (no end-of-archive blocks
    when the last header promises data that never comes)."""
    body = tar_bytes(prefix_members, tarfile.GNU_FORMAT)
    # Keep headers and data only: cut tarfile's end-of-archive blocks.
    end = 0
    off = 0
    while off + 512 <= len(body):
        blk = body[off:off + 512]
        if blk == b"\0" * 512:
            break
        size = int(blk[124:136].rstrip(b"\0 ") or b"0", 8)
        off += 512 + (size + 511) // 512 * 512
        end = off
    out = body[:end]
    for h, data in headers_and_data:
        out += h + data + b"\0" * ((-len(data)) % 512)
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    write("good-xml.tar.gz", gz(tar_bytes(layout(xml_plist()))))
    write("good-bplist.tar.gz", gz(tar_bytes(layout(plistlib.dumps(info(), fmt=plistlib.FMT_BINARY)))))
    write("good-openstep.tar.gz", gz(tar_bytes(layout(openstep_plist()))))
    write("good-gnu.tar.gz", gz(tar_bytes(layout(xml_plist()), tarfile.GNU_FORMAT)))

    # An Info.plist of exactly 1 MiB (padded inside the document), and one byte more.
    base = xml_plist()
    pad = 1048576 - len(base)
    exact = base.replace(b"</plist>", b" " * pad + b"</plist>")
    assert len(exact) == 1048576
    write("plist-1mib.tar.gz", gz(tar_bytes(layout(exact))))
    write("plist-1mib-plus-1.tar.gz", gz(tar_bytes(layout(exact.replace(b"</plist>", b" </plist>")))))

    bad = {
        "traversal.tar.gz": layout(xml_plist(), extra_after=[member(APP + "/../evil", data=b"x")]),
        "traversal-deep.tar.gz": layout(xml_plist(), extra_after=[member(APP + "/Contents/../../evil", data=b"x")]),
        "absolute.tar.gz": layout(xml_plist(), extra_after=[member("/" + APP + "/Contents/evil", data=b"x")]),
        "leading-dot.tar.gz": [member("./" + APP + "/Contents/Info.plist", data=xml_plist())],
        "readme-beside.tar.gz": layout(xml_plist(), extra_after=[member("README", data=b"read me\n")]),
        "symlink-absolute.tar.gz": layout(xml_plist(), extra_after=[
            member(APP + "/Contents/Frameworks/X.framework/Versions/Out", tarfile.SYMTYPE, link="/tmp")]),
        "symlink-dotdot.tar.gz": layout(xml_plist(), extra_after=[
            member(APP + "/Contents/Frameworks/X.framework/Versions/Out", tarfile.SYMTYPE, link="../../../../tmp")]),
        "hardlink-absolute.tar.gz": layout(xml_plist(), extra_after=[
            member(APP + "/Contents/passwd", tarfile.LNKTYPE, link="/etc/passwd")]),
        "hardlink-dotdot.tar.gz": layout(xml_plist(), extra_after=[
            member(APP + "/Contents/passwd", tarfile.LNKTYPE, link=APP + "/../../etc/passwd")]),
        "symlink-dir-then-through.tar.gz": layout(xml_plist(), extra_after=[
            member(APP + "/Contents/Res", tarfile.SYMTYPE, link="Resources"),
            member(APP + "/Contents/Res/planted", data=b"x")]),
        "symlink-out-then-through.tar.gz": layout(xml_plist(), extra_after=[
            member(APP + "/Contents/Out", tarfile.SYMTYPE, link="/tmp"),
            member(APP + "/Contents/Out/planted", data=b"x")]),
        "bundle-is-symlink.tar.gz": [member(APP, tarfile.SYMTYPE, link="elsewhere"),
                                     member(APP + "/Contents/Info.plist", data=xml_plist())],
        "chardev.tar.gz": layout(xml_plist(), extra_after=[member(APP + "/Contents/tty", tarfile.CHRTYPE)]),
        "blockdev.tar.gz": layout(xml_plist(), extra_after=[member(APP + "/Contents/sda", tarfile.BLKTYPE)]),
        "fifo.tar.gz": layout(xml_plist(), extra_after=[member(APP + "/Contents/pipe", tarfile.FIFOTYPE)]),
        "no-plist.tar.gz": [member(APP + "/", tarfile.DIRTYPE, mode=0o755)],
        "version-mismatch.tar.gz": layout(xml_plist(version="9.9.9")),
        "bundle-id-mismatch.tar.gz": layout(xml_plist(bundle_id="org.example.other")),
        "plist-not-dict.tar.gz": layout(plistlib.dumps(["a", "b"], fmt=plistlib.FMT_XML)),
        "plist-missing-keys.tar.gz": layout(plistlib.dumps({"CFBundleIdentifier": BUNDLE_ID}, fmt=plistlib.FMT_BINARY)),
        "plist-garbage.tar.gz": layout(b"<plist><dict><key>x</oops>"),
    }
    for name, ms in bad.items():
        write(name, gz(tar_bytes(ms)))

    # Declared sizes above 2 GiB without the bytes: a GNU sparse entry whose real size is 3 GiB
    # (stored: one 512-byte block), and a plain header promising 3 GiB that never come.
    head = [member(APP + "/", tarfile.DIRTYPE, mode=0o755)]
    three_gib = 3 * 1024 ** 3
    write("declared-sparse.tar.gz", gz(raw_tar(head, [
        (gnu_header(APP + "/Contents/big", b"S", 512, realsize=three_gib, sparse=[(three_gib - 512, 512)]),
         b"x" * 512)]) + b"\0" * 1024))
    write("declared-header.tar.gz", gz(raw_tar(head, [(gnu_header(APP + "/Contents/big", b"0", three_gib), b"")])))
    # A small sparse file: an entry type that has no place in a bundle.
    write("sparse-small.tar.gz", gz(raw_tar(layout(xml_plist()), [
        (gnu_header(APP + "/Contents/holes", b"S", 512, realsize=4096, sparse=[(3584, 512)]), b"y" * 512)]) + b"\0" * 1024))

    # Modes no installed file may keep: set-id, sticky, writable by group or others.
    write("modes.tar.gz", gz(tar_bytes(layout(xml_plist(), extra_after=[
        member(APP + "/Contents/MacOS/suid", data=b"#!/bin/sh\n", mode=0o4755),
        member(APP + "/Contents/MacOS/sgid", data=b"#!/bin/sh\n", mode=0o2775),
        member(APP + "/Contents/Shared/", tarfile.DIRTYPE, mode=0o1777),
        member(APP + "/Contents/Shared/open", data=b"x", mode=0o666),
        member(APP + "/Contents/ReadOnly/", tarfile.DIRTYPE, mode=0o555),
        member(APP + "/Contents/ReadOnly/inside", data=b"y", mode=0o444)]))))

    # Entry types that libarchive folds away: a contiguous file reads as a regular file, a pax
    # global header (first, or after the last entry) is applied without an entry of its own.
    write("contiguous.tar.gz", gz(tar_bytes(layout(xml_plist(), extra_after=[
        member(APP + "/Contents/MacOS/contig", tarfile.CONTTYPE, data=b"#!/bin/sh\n", mode=0o755)]))))
    write("pax-global-first.tar.gz", gz(tar_bytes(layout(xml_plist()), pax_headers={"comment": "global"})))
    record = b"16 comment=tail\n"
    write("pax-global-last.tar.gz", gz(raw_tar(layout(xml_plist()), [
        (gnu_header("pax_global_header", b"g", len(record)), record)]) + b"\0" * 1024))

    # Not a tar.gz.
    zbuf = io.BytesIO()
    with zipfile.ZipFile(zbuf, "w") as z:
        z.writestr(APP + "/Contents/Info.plist", xml_plist())
    write("zip.zip", zbuf.getvalue())
    write("plain.tar", tar_bytes(layout(xml_plist())))
    write("gzip-garbage.tar.gz", gz(b"this is not a tar archive at all\n" * 64))
    write("double-gzip.tar.gz", gz(gz(tar_bytes(layout(xml_plist())))))
    filler = member(APP + "/Contents/Resources/blob", data=os.urandom(256 * 1024))
    whole = gz(tar_bytes(layout(xml_plist(), extra_before=[filler])))
    write("truncated.tar.gz", whole[: len(whole) // 2])

    # More than 200,000 entries: 200,001 directories inside the bundle.
    if SMALL:
        return
    many = [member(APP + "/", tarfile.DIRTYPE, mode=0o755)]
    many += [member("%s/d%06d/" % (APP, i), tarfile.DIRTYPE, mode=0o755) for i in range(200000)]
    write("too-many-entries.tar.gz", gz(tar_bytes(many, tarfile.GNU_FORMAT), level=1))


main()
