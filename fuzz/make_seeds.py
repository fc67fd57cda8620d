#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets that start from small made-up files.

Every file is built here from the formats' own layouts (or taken from another target's committed
seeds, which were made the same way); nothing comes from outside. Run from anywhere:
    python3 fuzz/make_seeds.py
The seeds are committed; running the script again rewrites the same bytes.
"""
import json
import pathlib
import struct

SEEDS = pathlib.Path(__file__).resolve().parent / "seeds"


def write(target, name, data):
    folder = SEEDS / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


def seed(target, name):
    return (SEEDS / target / name).read_bytes()


# --- TIFF ---------------------------------------------------------------------------------------

TYPES = {"B": (1, 1), "A": (2, 1), "S": (3, 2), "L": (4, 4), "R": (5, 8), "U": (7, 1)}


def tiff(ifds, big=False, sub=None):
    """A classic TIFF. `ifds` is a list of directories, each a list of (tag, kind, values);
    a value of kind "IFD" is a nested directory (written after its parent) pointed to by LONG.
    The directories are chained in order."""
    e = ">" if big else "<"
    out = bytearray(b"MM\x00\x2a" if big else b"II\x2a\x00")
    out += struct.pack(e + "I", 8)

    def pack_values(kind, values):
        if kind == "A":
            return values.encode() + b"\x00"
        if kind in ("B", "U"):
            return bytes(values)
        if kind == "S":
            return b"".join(struct.pack(e + "H", v) for v in values)
        if kind == "L":
            return b"".join(struct.pack(e + "I", v) for v in values)
        if kind == "R":
            return b"".join(struct.pack(e + "II", n, d) for n, d in values)
        raise ValueError(kind)

    def place(entries, at):
        """Writes one directory at `at` (its children after it); returns the end."""
        entries = sorted(entries, key=lambda x: x[0])
        size = 2 + 12 * len(entries) + 4
        data_at = at + size
        blobs = bytearray()
        children = []
        fields = []
        for tag, kind, values in entries:
            if kind == "IFD":
                fields.append((tag, 4, 1, None))
                children.append((len(fields) - 1, values))
                continue
            raw = pack_values(kind, values)
            type_id, unit = TYPES[kind]
            count = len(raw) // unit
            if len(raw) <= 4:
                fields.append((tag, type_id, count, raw.ljust(4, b"\x00")))
            else:
                if (data_at + len(blobs)) % 2:
                    blobs += b"\x00"
                fields.append((tag, type_id, count, struct.pack(e + "I", data_at + len(blobs))))
                blobs += raw
        end = data_at + len(blobs)
        child_at = []
        for index, child in children:
            if end % 2:
                end += 1
            child_at.append((index, end))
            end = place(child, end)
        for index, where in child_at:
            tag, type_id, count, _ = fields[index]
            fields[index] = (tag, type_id, count, struct.pack(e + "I", where))
        body = struct.pack(e + "H", len(fields))
        for tag, type_id, count, value in fields:
            body += struct.pack(e + "HHI", tag, type_id, count) + value
        body += struct.pack(e + "I", 0)
        put(at, body + blobs)
        return end

    def put(at, data):
        if len(out) < at + len(data):
            out.extend(b"\x00" * (at + len(data) - len(out)))
        out[at:at + len(data)] = data

    at = 8
    next_fields = []
    for entries in ifds:
        end = place(entries, at)
        next_fields.append(at)
        at = end + (end % 2)
    # Chain the directories: the next-offset of each points to the one after it.
    for i in range(len(next_fields) - 1):
        start = next_fields[i]
        count = struct.unpack(e + "H", bytes(out[start:start + 2]))[0]
        out[start + 2 + 12 * count:start + 6 + 12 * count] = struct.pack(e + "I", next_fields[i + 1])
    return bytes(out)


def thumbnail_jpeg():
    return seed("fuzz_decode", "small.jpg")


def exif_tiff(big=False, orientation=6, with_thumb=True, model="EOS R6"):
    exif_ifd = [
        (33434, "R", [(1, 250)]),
        (34855, "S", [3200]),
        (36867, "A", "2026:12:16 07:15:42"),
        (36868, "A", "2026:12:16 07:15:42"),
        (37521, "A", "345"),
        (37386, "R", [(700, 10)]),
        (40962, "L", [6000]),
        (40963, "L", [4000]),
        (42033, "A", "093021001234"),
    ]
    ifd0 = [
        (271, "A", "Canon"),
        (272, "A", model),
        (274, "S", [orientation]),
        (282, "R", [(300, 1)]),
        (283, "R", [(300, 1)]),
        (296, "S", [2]),
        (306, "A", "2026:12:16 07:15:42"),
        (34665, "IFD", exif_ifd),
    ]
    data = tiff([ifd0], big)
    if with_thumb:
        thumb = thumbnail_jpeg()
        e = ">" if big else "<"
        ifd1_at = len(data) + (len(data) % 2)
        data = data + b"\x00" * (ifd1_at - len(data))
        thumb_at = ifd1_at + 2 + 12 * 3 + 4
        ifd1 = struct.pack(e + "H", 3)
        ifd1 += struct.pack(e + "HHI", 259, 3, 1) + struct.pack(e + "HH", 6, 0)
        ifd1 += struct.pack(e + "HHII", 513, 4, 1, thumb_at)
        ifd1 += struct.pack(e + "HHII", 514, 4, 1, len(thumb))
        ifd1 += struct.pack(e + "I", 0)
        data = bytearray(data + ifd1 + thumb)
        # IFD0's next-directory offset points to IFD1.
        count = struct.unpack(e + "H", bytes(data[8:10]))[0]
        data[10 + 12 * count:14 + 12 * count] = struct.pack(e + "I", ifd1_at)
        data = bytes(data)
    return data


# --- JPEG ---------------------------------------------------------------------------------------

def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def with_segments(jpeg, segments):
    """The JPEG with these segments right after SOI (and after its JFIF APP0 when it has one)."""
    at = 2
    if jpeg[2:4] == b"\xff\xe0":
        at = 4 + struct.unpack(">H", jpeg[4:6])[0]
    return jpeg[:at] + b"".join(segments) + jpeg[at:]


def icc_payload():
    profile = bytearray(132)
    struct.pack_into(">I", profile, 0, 132)
    profile[36:40] = b"acsp"
    return b"ICC_PROFILE\x00\x01\x01" + bytes(profile)


def iptc_block():
    def dataset(record, number, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        return bytes([0x1C, record, number]) + struct.pack(">H", len(data)) + data
    return b"".join([
        dataset(1, 90, b"\x1b%G"),
        dataset(2, 0, b"\x00\x04"),
        dataset(2, 5, "Final do campeonato"),
        dataset(2, 25, "futebol"),
        dataset(2, 25, "estádio"),
        dataset(2, 55, "20261216"),
        dataset(2, 60, "071542-0300"),
        dataset(2, 80, "Fotógrafa"),
        dataset(2, 116, "© 2026"),
        dataset(2, 120, "Gol aos 90 minutos"),
    ])


def iptc_latin1_block():
    text = "Torcida em festa".encode("latin-1") + b" \xe9\xe7"
    return bytes([0x1C, 2, 5]) + struct.pack(">H", len(text)) + text + \
        bytes([0x1C, 2, 25]) + struct.pack(">H", 4) + b"gol\x00"


def psir(resource_id, data, name=b""):
    pascal = bytes([len(name)]) + name
    if len(pascal) % 2:
        pascal += b"\x00"
    body = data + (b"\x00" if len(data) % 2 else b"")
    return b"8BIM" + struct.pack(">H", resource_id) + pascal + struct.pack(">I", len(data)) + body


def photoshop_payload():
    resolution = struct.pack(">IHHIHH", 300 << 16, 1, 1, 300 << 16, 1, 1)
    return b"Photoshop 3.0\x00" + psir(0x0404, iptc_block()) + psir(0x03ED, resolution)


def mpf_payload(big=False):
    e = ">" if big else "<"
    head = (b"MM\x00\x2a" if big else b"II\x2a\x00") + struct.pack(e + "I", 8)
    count = 3
    entries_at = 8 + 2 + 12 * count + 4
    ifd = struct.pack(e + "H", count)
    ifd += struct.pack(e + "HHI", 45056, 7, 4) + b"0100"
    ifd += struct.pack(e + "HHII", 45057, 4, 1, 2)
    ifd += struct.pack(e + "HHII", 45058, 7, 32, entries_at)
    ifd += struct.pack(e + "I", 0)
    entries = struct.pack(e + "IIIHH", 0x20030000, 0, 0, 0, 0)
    entries += struct.pack(e + "IIIHH", 0x00020002, 65536, 4096, 0, 0)
    return b"MPF\x00" + head + ifd + entries


def jpeg_with_metadata(big=False):
    base = seed("fuzz_decode", "small.jpg")
    return with_segments(base, [
        segment(0xE1, b"Exif\x00\x00" + exif_tiff(big)),
        segment(0xE2, icc_payload()),
        segment(0xED, photoshop_payload()),
        segment(0xE2, mpf_payload(big)),
    ])


XMP = """<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
    xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:xmp="http://ns.adobe.com/xap/1.0/"
    xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/"
    tiff:Orientation="6" tiff:XResolution="300/1" tiff:YResolution="300/1"
    tiff:ResolutionUnit="2" xmp:Rating="4" photoshop:DateCreated="2026-12-16T07:15:42.345-03:00">
   <dc:title><rdf:Alt><rdf:li xml:lang="x-default">Final</rdf:li></rdf:Alt></dc:title>
   <dc:subject><rdf:Bag><rdf:li>futebol</rdf:li><rdf:li>gol</rdf:li></rdf:Bag></dc:subject>
   <dc:creator><rdf:Seq><rdf:li>Fotógrafa</rdf:li></rdf:Seq></dc:creator>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>"""

XMP_ELEMENTS = """<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF
 xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about=""
 xmlns:tiff="http://ns.adobe.com/tiff/1.0/" xmlns:exif="http://ns.adobe.com/exif/1.0/">
<tiff:Orientation>8</tiff:Orientation><tiff:XResolution>72</tiff:XResolution>
<tiff:YResolution>720000/10000</tiff:YResolution><exif:ISOSpeedRatings><rdf:Seq>
<rdf:li>800</rdf:li></rdf:Seq></exif:ISOSpeedRatings><exif:DateTimeOriginal
>2026-12-16T07:15:42</exif:DateTimeOriginal></rdf:Description></rdf:RDF></x:xmpmeta>"""


# --- Sony autofocus ----------------------------------------------------------------------------

def sony_note_entries():
    return [
        (0x201B, "B", [3]),
        (0x201C, "B", [4]),
        (0x2021, "B", [0]),
        (0x2027, "S", [6000, 4000, 2400, 1500]),
        (0x2037, "U", list(struct.pack("<HHHH", 0, 0, 300, 200)) + [0] * 8),
        (0x9402, "U", [0] * 22 + [0x08, 0x0B] + [0] * 8),
    ]


def sony_exif():
    """A TIFF whose Exif IFD holds a Sony maker note (header "SONY DSC", directory right after
    it, values at offsets from the start of the stream)."""
    e = "<"
    entries = sorted(sony_note_entries(), key=lambda x: x[0])
    # Layout: header(8) IFD0 | Exif IFD | maker note | note values
    ifd0_at = 8
    # IFD0: Make, Model, Orientation and the Exif IFD pointer.
    ifd0_size = 2 + 12 * 4 + 4
    strings_at = ifd0_at + ifd0_size
    make = b"SONY\x00"
    model = b"ILCE-7M4\x00"
    strings = make + b"\x00" + model + b"\x00"
    exif_at = strings_at + len(strings)
    exif_size = 2 + 12 * 1 + 4
    note_at = exif_at + exif_size
    note_header = b"SONY DSC \x00\x00\x00"
    note_dir_at = note_at + len(note_header)
    note_dir_size = 2 + 12 * len(entries) + 4
    values_at = note_dir_at + note_dir_size
    values = bytearray()
    note_dir = struct.pack(e + "H", len(entries))
    for tag, kind, vals in entries:
        type_id, unit = TYPES[kind]
        if kind == "S":
            raw = b"".join(struct.pack(e + "H", v) for v in vals)
        else:
            raw = bytes(vals)
        count = len(raw) // unit
        if len(raw) <= 4:
            field = raw.ljust(4, b"\x00")
        else:
            field = struct.pack(e + "I", values_at + len(values))
            values += raw + (b"\x00" if len(raw) % 2 else b"")
        note_dir += struct.pack(e + "HHI", tag, type_id, count) + field
    note_dir += struct.pack(e + "I", 0)
    note = note_header + note_dir + bytes(values)
    out = bytearray(b"II\x2a\x00" + struct.pack(e + "I", ifd0_at))
    out += struct.pack(e + "H", 4)
    out += struct.pack(e + "HHII", 271, 2, len(make), strings_at)
    out += struct.pack(e + "HHII", 272, 2, len(model), strings_at + len(make) + 1)
    out += struct.pack(e + "HHI", 274, 3, 1) + struct.pack(e + "HH", 1, 0)
    out += struct.pack(e + "HHII", 34665, 4, 1, exif_at)
    out += struct.pack(e + "I", 0)
    out += strings
    assert len(out) == exif_at
    out += struct.pack(e + "H", 1)
    out += struct.pack(e + "HHII", 37500, 7, len(note), note_at)
    out += struct.pack(e + "I", 0)
    assert len(out) == note_at
    out += note
    return bytes(out)


# --- CR3 ----------------------------------------------------------------------------------------

def box(kind, payload):
    return struct.pack(">I", len(payload) + 8) + kind + payload


CANON_UUID = bytes([0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                    0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48])
XMP_UUID = bytes([0xbe, 0x7a, 0xcf, 0xcb, 0x97, 0xa9, 0x42, 0xe8,
                  0x9c, 0x71, 0x99, 0x94, 0x91, 0xe3, 0xaf, 0xac])


def cmp1_payload():
    p = bytearray(64)
    struct.pack_into(">HH", p, 0, 0, 48)           # header size
    struct.pack_into(">H", p, 4, 0x0100)           # codec version
    struct.pack_into(">IIII", p, 8, 96, 64, 48, 32)  # size, tile size
    p[24] = 14                                     # bits
    p[25] = 0x40                                   # four planes, layout 0
    p[26] = 0x13
    struct.pack_into(">I", p, 28, 1)
    return bytes(p)


def sensor_payload():
    p = bytearray(48)
    struct.pack_into(">HH", p, 4, 112, 72)
    struct.pack_into(">H", p, 10, 2)
    struct.pack_into(">HHHH", p, 16, 8, 4, 104, 68)
    struct.pack_into(">HHHH", p, 24, 0, 0, 112, 4)
    struct.pack_into(">HHHH", p, 32, 0, 0, 8, 72)
    struct.pack_into(">HHHH", p, 40, 8, 4, 104, 68)
    return bytes(p)


def ctmd_sample():
    note = exif_tiff(with_thumb=False)
    entry = struct.pack("<II", 8 + len(note), 34665) + note
    record = struct.pack("<IH6x", 12 + len(entry), 7) + entry
    return struct.pack("<IH6x", 12, 1) + record


def track(entry, offset, size):
    stsd = box(b"stsd", struct.pack(">II", 0, 1) + entry)
    stsz = box(b"stsz", struct.pack(">III", 0, size, 1))
    stsc = box(b"stsc", struct.pack(">IIIII", 0, 1, 1, 1, 1))
    stco = box(b"stco", struct.pack(">III", 0, 1, offset))
    return box(b"trak", box(b"mdia", box(b"minf", box(b"stbl", stsd + stsz + stsc + stco))))


def cr3_file():
    """A CR3 with the Canon metadata box (CMT1 IFD0, CMT2 Exif IFD, thumbnail), a CRAW track
    with its codec and sensor boxes, a timed-metadata track and an XMP box."""
    craw_head = bytearray(82)
    struct.pack_into(">HH", craw_head, 24, 96, 64)
    craw = box(b"CRAW", bytes(craw_head) + box(b"CMP1", cmp1_payload()) +
               box(b"CDI1", b"\x00" * 4 + box(b"IAD1", sensor_payload())))
    ctmd_entry = box(b"CTMD", b"\x00" * 8)
    raw_sample = bytes(range(256)) * 2
    timed = ctmd_sample()
    canon = box(b"uuid", CANON_UUID + box(b"CMT1", exif_tiff(with_thumb=False)) +
                box(b"CMT2", tiff([[(33434, "R", [(1, 500)]), (34855, "S", [800])]])) +
                box(b"THMB", b"\x00" * 16 + seed("fuzz_decode", "small.jpg")))
    ftyp = box(b"ftyp", b"crx \x00\x00\x00\x01crx isom")
    xmp = box(b"uuid", XMP_UUID + XMP.encode())

    def layout(raw_at, timed_at):
        moov = box(b"moov", canon + track(craw, raw_at, len(raw_sample)) +
                   track(ctmd_entry, timed_at, len(timed)))
        return ftyp + moov + xmp

    head = layout(0, 0)
    mdat_payload_at = len(head) + 8
    head = layout(mdat_payload_at, mdat_payload_at + len(raw_sample))
    return head + box(b"mdat", raw_sample + timed)


# --- the targets --------------------------------------------------------------------------------

def engine_jpeg():
    t = "fuzz_engine_jpeg"
    meta = jpeg_with_metadata()
    meta_be = jpeg_with_metadata(big=True)
    for name in ("small.jpg", "progressive-exif.jpg", "cmyk.jpg", "photo.jpg"):
        write(t, "decode-rgb-" + name, b"\x00" + seed("fuzz_decode", name))
    write(t, "decode-rgba-small.jpg", b"\x08" + seed("fuzz_decode", "small.jpg"))
    write(t, "decode-rgb-metadata.jpg", b"\x00" + meta)
    write(t, "carry-metadata.jpg", b"\x01" + meta)
    write(t, "carry-metadata-be.jpg", b"\x01" + meta_be)
    write(t, "carry-raw.tif", b"\x01" + exif_tiff(with_thumb=False))
    write(t, "carry-progressive-exif.jpg", b"\x01" + seed("fuzz_decode", "progressive-exif.jpg"))
    write(t, "facts-metadata.jpg", b"\x02" + meta)
    write(t, "facts-metadata-be.jpg", b"\x02" + meta_be)
    write(t, "facts-raw.tif", b"\x02" + exif_tiff(big=True, with_thumb=False))
    write(t, "head-metadata.jpg", b"\x03" + meta)
    write(t, "head-metadata-be.jpg", b"\x03" + meta_be)
    write(t, "tiff-le.tif", b"\x04" + exif_tiff())
    write(t, "tiff-be.tif", b"\x04" + exif_tiff(big=True))
    fields = b"\x01\x05Canon\x01\x06EOS R6\x06\x01\x132026:12:16 07:15:42\x01\x03345\x01\x0c0930210012\x01\x80\x0c\x00\x00"
    write(t, "built-exif.bin", b"\x05" + fields)


def metadata_readers():
    t = "fuzz_metadata_readers"
    cr3 = seed("fuzz_decode", "photo.cr3")
    write(t, "cr3-photo.cr3", b"\x00" + cr3)
    write(t, "cr3-tracks.cr3", b"\x00" + cr3_file())
    write(t, "cr3-part-cmp1.bin", b"\x01" + cmp1_payload())
    write(t, "cr3-part-sensor.bin", b"\x01" + sensor_payload())
    write(t, "cr3-embedded.cr3", b"\x00" + seed("fuzz_embedded_xmp", "photo.cr3"))
    write(t, "iptc-utf8.bin", b"\x02" + iptc_block())
    write(t, "iptc-latin1.bin", b"\x0a" + iptc_latin1_block())
    write(t, "sony-exif.tif", b"\x03" + sony_exif())
    write(t, "sony-note-as-ifd0.tif", b"\x0b" + tiff([sony_note_entries()]))
    write(t, "quick-exif-le.tif", b"\x04" + b"Exif\x00\x00" + exif_tiff())
    write(t, "quick-exif-be.tif", b"\x04" + exif_tiff(big=True, orientation=8))
    write(t, "quick-xmp-attributes.xmp", b"\x0c" + XMP.encode())
    write(t, "quick-xmp-elements.xmp", b"\x0c" + XMP_ELEMENTS.encode())
    write(t, "quick-psir.bin", b"\x14" + photoshop_payload()[14:])


def app_texts():
    t = "fuzz_app_texts"
    job = {
        "files": ["/fotos/DCIM/100CANON/IMG_0001.JPG", "/fotos/DCIM/100CANON/IMG_0002.CR3"],
        "out_dir": "/fotos/entrega", "quality": 85, "long_edge": 3500, "max_bytes": 0,
        "look_id": "padrao", "night": False,
        "preset": {"xmp": "<x:xmpmeta/>", "name": "Meu", "variant": "meu_exato", "faithful": True},
        "slow": False, "light": ["reference", "/fotos/ref.jpg"],
        "split": [["manha", "tarde"], [0, 1]], "resume": [3, [True, False]],
        "name": "Final", "names": ["Final-0001.jpg", "Final-0002.jpg"], "straighten": True,
        "gpu_pref": "vulkan", "gpu_bad": ["opengl"], "gpu_only": False, "level": 1,
        "log_path": "/tmp/exportacao.log"}
    write(t, "job-full.json", b"\x00" + json.dumps(job, ensure_ascii=False).encode())
    small = {k: job[k] for k in ("files", "out_dir", "quality", "long_edge", "max_bytes",
                                 "look_id", "night", "level", "log_path")}
    small.update({"preset": None, "light": None, "split": None, "resume": None, "name": None,
                  "names": None, "gpu_pref": None})
    write(t, "job-nulls.json", b"\x00" + json.dumps(small).encode())
    # Paths whose bytes are no UTF-8 travel as pieces: texts and byte numbers; so do the output
    # names made from such photos' names.
    byte_paths = dict(small, files=[["/fotos/caf", 233, ".jpg"], "/fotos/b.jpg"],
                      out_dir=["/entrega/", 255, 254], names=[["caf", 233, ".jpg"], "b.jpg"])
    write(t, "job-byte-paths.json", b"\x00" + json.dumps(byte_paths).encode())
    start = {"source": "/fotos", "dest": "/fotos/entrega", "look": "vivo", "quality": 90,
             "night": True, "long_edge": 1500,
             "corrida": {"mode": "melhor", "keep": 2, "light": "scene", "reference": None,
                         "max_mb": 5},
             "nome": "Jogo", "horizonte": False, "fiel": True, "selecao": ["a.jpg", "b.cr3"]}
    write(t, "args-start-import.json", b"\x01" + json.dumps(start).encode())
    write(t, "args-mixed.json", b"\x01" + json.dumps({
        "idx": [[0, True], [3, False]], "ajustes": {"Exposure2012": 0.5, "Contrast2012": -12},
        "ids": [1, 2, 3], "id": "p1", "flag": None, "n": 18446744073709551615}).encode())
    write(t, "args-nested-duplicate.json", b"\x01" + b'{"corrida":{"keep":1,"keep":2}}')
    write(t, "index.json", b"\x02" + b'[{"id":"p1","name":"Meu preset"},{"id":"p1765870542123","name":"Noite \\u00e0 luz"}]')
    report = {"id": "a1b2c3", "created_ms": 1765870542123, "kind": "export",
              "stage": "exportador", "summary": "O exportador parou",
              "fingerprint": "0123456789abcdef",
              "payload": {"message": "falhou", "context": {"fotos": 12}, "log": ["a", "b"]}}
    write(t, "report.json", b"\x03" + json.dumps(report).encode())
    write(t, "report-array.json", b"\x03" + json.dumps(list(report.values())).encode())
    stats = {"n": 3, "sum": [0.5, 1.2, 0.9, 1.5, 105], "sq": [0.1, 0.6, 0.3, 0.8, 3700]}
    write(t, "taste.json", b"\x04" + json.dumps({"fast": stats, "padrao": stats}).encode())
    write(t, "taste-arrays.json", b"\x04" + json.dumps([[3, stats["sum"], stats["sq"]], stats]).encode())
    write(t, "safe-state.json", b"\x05" + b'{"level":2,"reason":"o exportador caiu","since_ms":1765870542123,"version":"6.0.0"}')
    write(t, "bad-gpu-modes.txt", b"\x05" + b"6.0.0\nvulkan\r\nsoftware\n\n  opengl  \n")
    lines = "".join(json.dumps(m, separators=(",", ":")) + "\n" for m in [
        {"t": "hello"}, {"m": "placa lenta", "t": "n"},
        {"fly": ["IMG_0001.JPG 6000x4000"], "p": {"total": 2, "treated": 1, "exported": 0},
         "t": "p"},
        {"i": 0, "t": "x"}, {"fatal": False, "m": "falhou", "t": "err"}])
    write(t, "worker-lines.txt", b"\x06" + lines.encode() + b'{"t":"done","s":{}}\r\n{"stop":1}\n')
    write(t, "envelope.json", b"\x07" + json.dumps({"cmd": "start_import", "args": start}).encode())
    write(t, "envelope-null.json", b"\x07" + b'{"cmd":"folder_info","args":null}')


def raised():
    """More seeds for the targets that started from two files."""
    meta = jpeg_with_metadata()
    for name in ("progressive-exif.jpg", "cmyk.jpg", "photo.jpg"):
        write("fuzz_jpeg_segments", name, seed("fuzz_decode", name))
    write("fuzz_jpeg_segments", "exif-icc-photoshop-mpf.jpg", meta)
    write("fuzz_jpeg_segments", "exif-be-mpf-be.jpg", jpeg_with_metadata(big=True))
    xmp_segment = segment(0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + XMP.encode())
    write("fuzz_jpeg_segments", "xmp.jpg", with_segments(seed("fuzz_decode", "small.jpg"), [xmp_segment]))

    write("fuzz_tiff", "exif-le.tif", exif_tiff())
    write("fuzz_tiff", "exif-be.tif", exif_tiff(big=True))
    write("fuzz_tiff", "sony-makernote.tif", sony_exif())
    for name in ("photo.tif", "rgb.tif"):
        write("fuzz_tiff", name, seed("fuzz_decode", name))
    write("fuzz_tiff", "lzw-tiled.tif", seed("fuzz_image_codecs", "lzw-tiled.tif"))

    write("fuzz_xmp", "packet.xmp", XMP)
    write("fuzz_xmp", "elements.xmp", XMP_ELEMENTS)
    write("fuzz_xmp", "sidecar-crs.xmp", seed("fuzz_xmp_recipe", sorted(
        p.name for p in (SEEDS / "fuzz_xmp_recipe").iterdir())[0]))

    write("fuzz_embedded_xmp", "tracks.cr3", cr3_file())

    write("fuzz_psd", "photo.psd", seed("fuzz_decode", "photo.psd"))
    # The rgb-raw seed with an IPTC and a resolution resource in its image resources.
    psd = bytearray(seed("fuzz_psd", "rgb-raw.psd"))
    colour_len = struct.unpack(">I", psd[26:30])[0]
    at = 30 + colour_len
    old_len = struct.unpack(">I", psd[at:at + 4])[0]
    resources = psir(0x0404, iptc_block()) + psir(
        0x03ED, struct.pack(">IHHIHH", 300 << 16, 1, 1, 300 << 16, 1, 1))
    psd[at:at + 4 + old_len] = struct.pack(">I", len(resources)) + resources
    write("fuzz_psd", "rgb-raw-resources.psd", bytes(psd))

    # The raster target reads its parameters from the first bytes; a few more shapes.
    write("fuzz_raster", "wide", bytes([40, 3, 1, 2, 7, 0]) + bytes(range(0, 250, 3)))
    write("fuzz_raster", "tall", bytes([3, 40, 2, 1, 3, 1]) + bytes(range(255, 0, -2)))
    write("fuzz_raster", "zeros", bytes(64))


# --- DNG opcode lists and profile gain tables -----------------------------------------------------

def opcode(op_id, params, flags=0):
    return struct.pack(">IIII", op_id, 0x01030000, flags, len(params)) + params


def opcode_list(ops):
    return struct.pack(">I", len(ops)) + b"".join(ops)


def opcode_area(top=0, left=0, bottom=4, right=6, plane=0, planes=1, row_pitch=1, col_pitch=1):
    return struct.pack(">8I", top, left, bottom, right, plane, planes, row_pitch, col_pitch)


def gain_table(big, version_2, element=3):
    """A 2 x 2 x 2 gain table map; element is the version-2 sample type (0 u8 .. 3 f32)."""
    e = ">" if big else "<"
    head = struct.pack(e + "II4dI5f", 2, 2, 0.5, 0.5, 0.0, 0.0, 2, 0.2, 0.3, 0.4, 0.1, 0.0)
    if version_2:
        head += struct.pack(e + "I3f", element, 1.0, 0.0, 2.0)
    else:
        element = 3
    values = [0.5, 1.0, 1.5, 2.0, 1.0, 1.0, 0.75, 1.25]
    if element == 0:
        data = bytes(int(v * 100) for v in values)
    elif element == 1:
        data = b"".join(struct.pack(e + "H", int(v * 30000)) for v in values)
    elif element == 2:
        data = b"".join(struct.pack(e + "e", v) for v in values)
    else:
        data = b"".join(struct.pack(e + "f", v) for v in values)
    return head + data


def dng_tags():
    t = "fuzz_dng_tags"
    poly = struct.pack(">15d", 1.0, 0.01, *([0.0] * 13)) + struct.pack(">4d", 0.0, 0.0, 0.0, 1.0)
    gains = struct.pack(">2I4dI", 2, 2, 0.5, 0.5, 0.0, 0.0, 1) + struct.pack(">4f", 1.0, 1.1, 1.2, 1.3)
    ops = [
        opcode(1, struct.pack(">I", 1) + struct.pack(">6d", 1.0, 0.01, 0.0, 0.0, 0.0, 0.0)
               + struct.pack(">2d", 0.5, 0.5)),
        opcode(2, struct.pack(">I", 1) + struct.pack(">4d", 1.0, 0.1, 0.0, 0.0)
               + struct.pack(">2d", 0.5, 0.5)),
        opcode(14, struct.pack(">I", 1) + poly + struct.pack(">2dI", 0.5, 0.5, 1), flags=1),
        opcode(3, struct.pack(">7d", 0.1, 0.0, 0.0, 0.0, 0.0, 0.5, 0.5)),
        opcode(4, struct.pack(">2I", 0, 1)),
        opcode(5, struct.pack(">3I", 1, 1, 1) + struct.pack(">2I", 2, 3) + struct.pack(">4I", 0, 0, 2, 2)),
        opcode(6, struct.pack(">4I", 1, 1, 3, 5)),
        opcode(7, opcode_area() + struct.pack(">I4H", 4, 0, 100, 200, 300)),
        opcode(8, opcode_area() + struct.pack(">I3d", 2, 0.0, 1.0, 0.5)),
        opcode(9, opcode_area() + gains),
        opcode(10, opcode_area() + struct.pack(">I4f", 4, 1.0, 2.0, 3.0, 4.0)),
        opcode(11, opcode_area() + struct.pack(">I2f", 2, 0.5, 0.25)),
        opcode(12, opcode_area(row_pitch=2) + struct.pack(">I2f", 2, 1.0, 1.5)),
        opcode(13, opcode_area(col_pitch=0) + struct.pack(">I3f", 3, 1.0, 0.5, 2.0)),
        opcode(99, b"\x01\x02\x03\x04", flags=1),
    ]
    write(t, "opcodes-every-kind", b"\x00" + opcode_list(ops))
    write(t, "opcodes-gain-map", b"\x00" + opcode_list([ops[9], ops[3]]))
    write(t, "opcodes-bad-params", b"\x00" + opcode_list([opcode(7, opcode_area() + struct.pack(">I", 70000)),
                                                           opcode(14, struct.pack(">I", 1) + poly)]))
    write(t, "gain-table-v1-le", b"\x00" + gain_table(False, False))
    write(t, "gain-table-v1-be", b"\x01" + gain_table(True, False))
    for element in range(4):
        write(t, f"gain-table-v2-be-type{element}", b"\x03" + gain_table(True, True, element))
    write(t, "gain-table-v2-le-type1", b"\x02" + gain_table(False, True, 1))


# --- Develop kernels ------------------------------------------------------------------------------

def develop_kernels():
    """Mosaics for the sensor-side develop kernels: size, method, pattern, clip, samples, then
    the crop, the highlight and warp parameters (the target reads zeros past the end)."""
    def sample(v):
        return struct.pack("<H", max(0, min(0xfffc, int(round((v + 0.25) * 32768)))))

    def mosaic(w, h, method, pattern, colours, values):
        head = bytes([w, h, method, pattern])
        if pattern:
            head += bytes([1, 0]) + bytes(colours)
        body = sample(0.99) + b"".join(sample(values(x, y)) for y in range(h) for x in range(w))
        tail = bytes([1, 2, 200, 200, 0x48, 64, 32]) + sample(2.0) + sample(1.5)
        tail += bytes([128, 128, 1]) + bytes([192, 128, 128, 128, 130, 126])
        tail += bytes([128, 128, 1, 1]) + bytes([192] + [128] * 16 + [140, 200])
        return head + body + tail

    t = "fuzz_develop_kernels"
    blob = lambda x, y: 1.4 - 0.02 * ((x - 8) ** 2 + (y - 7) ** 2)
    write(t, "rggb-ahd", mosaic(16, 14, 2, 0x11, [0, 1, 1, 2], blob))
    write(t, "rggb-ppg", mosaic(9, 12, 1, 0x11, [1, 0, 2, 1], blob))
    write(t, "rggb-bilinear", mosaic(3, 5, 0, 0x11, [2, 1, 1, 0], blob))
    xtrans = [1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
              1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1]
    write(t, "xtrans", mosaic(14, 13, 2, 0x55, xtrans, blob))
    write(t, "grey", mosaic(7, 6, 2, 0, [], blob))


# --- Lightroom presets ----------------------------------------------------------------------------

def preset_packet(attrs, body=""):
    return ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
            '<rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/" '
            + attrs + ">" + body + "</rdf:Description></rdf:RDF></x:xmpmeta>")


def preset_group(name, corrections):
    return "<crs:%s><rdf:Seq>%s</rdf:Seq></crs:%s>" % (name, "".join(corrections), name)


def preset_correction(attrs, masks):
    return ('<rdf:li><rdf:Description crs:What="Correction" %s><crs:CorrectionMasks><rdf:Seq>%s'
            "</rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>"
            % (attrs, "".join("<rdf:li %s/>" % m for m in masks)))


def presets():
    t = "fuzz_presets"
    write(t, "global.xmp", preset_packet(
        'crs:Name="Global" crs:Exposure2012="+0.35" crs:Contrast2012="1/3" crs:WhiteBalance="Custom" '
        'crs:Temperature="5000" crs:Tint="10" crs:IncrementalTemperature="20" crs:HasCrop="True" '
        'crs:CropLeft="0.1" crs:CropAngle="60" crs:PerspectiveUpright="2.9" crs:PostCropVignetteAmount="-30" '
        'crs:PostCropVignetteStyle="3" crs:ConvertToGrayscale="False" crs:AutoTone="True" '
        'crs:EnableCalibration="False" crs:PointColors="-1, 0.5" crs:LensProfileDistortionScale="90"',
        "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>128, 140</rdf:li><rdf:li>255, 255</rdf:li>"
        "</rdf:Seq></crs:ToneCurvePV2012>"
        '<crs:Look><rdf:Description crs:Name="Adobe  Vivid" crs:Amount="1.5" crs:UUID="ABC"/></crs:Look>'))
    write(t, "legacy.xmp", preset_packet(
        'crs:Exposure="0.5" crs:Shadows="100" crs:Brightness="60" crs:Contrast="30" crs:HighlightRecovery="30" '
        'crs:FillLight="10" crs:Clarity="20" crs:IncrementalTint="12"'))
    corrections = (
        preset_group("MaskGroupBasedCorrections", [
            preset_correction('crs:CorrectionName="Pessoa" crs:LocalExposure2012="0.5"', [
                'crs:What="Mask/Image" crs:MaskSubType="3" crs:MaskSubCategoryID="2"',
                'crs:What="Mask/CircularGradient" crs:Version="2" crs:Flipped="false" crs:Feather="80"']),
            preset_correction('', ['crs:What="Mask/Image" crs:MaskSubType="2"',
                                   'crs:What="Mask/RangeMask" crs:Type="2" crs:LumRange="0 0.1 0.8 1"'])]) +
        preset_group("GradientBasedCorrections", [
            preset_correction('crs:LocalExposure2012="1" crs:CorrectionAmount="0.5" crs:LocalCurveRefineSaturation="50"',
                              ['crs:What="Mask/Gradient" crs:MaskBlendMode="1" crs:MaskInverted="TRUE"']),
            preset_correction('crs:CorrectionActive="false"', ['crs:What="Mask/Gradient"'])]) +
        preset_group("CircularGradientBasedCorrections", [
            preset_correction('crs:LocalTemperature="+0.3" crs:LocalToningHue="400"',
                              ['crs:What="Mask/CircularGradient" crs:Left="0.2" crs:Right="0.8" crs:Top="0.1" '
                               'crs:Bottom="0.7"'])]) +
        preset_group("PaintBasedCorrections", [
            preset_correction('crs:LocalShadows2012="0.2"', [
                'crs:What="Mask/Paint" crs:Dabs="d 0.1 0.2" crs:MaskValue="-0.5"',
                'crs:What="Mask/Paint" crs:Dabs="d 0.3 0.4" crs:MaskValue="1"'])]))
    write(t, "corrections.xmp", preset_packet('crs:Exposure2012="0.2"', corrections))
    spots = (
        "<crs:RetouchAreas><rdf:Seq>"
        '<rdf:li><rdf:Description crs:SpotType="clone" crs:SourceX="0.75" crs:OffsetY="0.25" crs:Feather="0.5">'
        '<crs:Masks><rdf:Seq><rdf:li crs:What="Mask/Ellipse" crs:X="0.5" crs:Y="0.5" crs:SizeX="0.05"/>'
        "</rdf:Seq></crs:Masks></rdf:Description></rdf:li>"
        '<rdf:li><rdf:Description><crs:Masks><rdf:Seq><rdf:li crs:What="Mask/Paint">'
        "<crs:Dabs><rdf:Seq><rdf:li>q 0.25 0.75</rdf:li><rdf:li>q 0.3</rdf:li></rdf:Seq></crs:Dabs>"
        "</rdf:li></rdf:Seq></crs:Masks></rdf:Description></rdf:li>"
        "</rdf:Seq></crs:RetouchAreas>"
        "<crs:RetouchInfo><rdf:Seq><rdf:li>centerX = 0.5, centerY = 0.25, radius = 0.0005, spotType = clone, "
        "opacity = 0.5</rdf:li></rdf:Seq></crs:RetouchInfo>")
    write(t, "spots.xmp", "\ufeff" + preset_packet('crs:Saturation="10"', spots))
    write(t, "brush-only.xmp", preset_packet("", preset_group("PaintBasedCorrections", [
        preset_correction("", ['crs:What="Mask/Paint" crs:Dabs="d 0.5 0.5"'])])))


def raw_photo():
    """The raw entry points start from the raw front end's DNG seeds. Beside them stand
    look_dng_mattes.dng and look_dng_matrix.dng, written by the camera look's test fixture
    (rawload/camera_preview/tests/look_fixture.h): a mosaic under a JPEG preview with a skin
    matte, without and with a colour matrix, so that the look fit and the matte reader run."""
    for name in ("bayer.dng", "dng_strip.dng", "xtrans.dng"):
        write("fuzz_raw_photo", name, seed("fuzz_open_raw", name))


if __name__ == "__main__":
    engine_jpeg()
    metadata_readers()
    app_texts()
    raised()
    dng_tags()
    develop_kernels()
    presets()
    raw_photo()
