#!/usr/bin/env python3
"""Writes the render target's seeds for the prepare stage and the views: the detail layers, the
mask and sharpening views, automatic spot sources in a partial render and the noise-reduction
margin of a region (the retouching operators have their own seeds, make_retouch_seeds.py). The
spots come from the settings target's committed fixture. Run from anywhere:
    python3 fuzz/make_render_seeds.py
The seeds are committed; running the script again rewrites the same bytes.
"""
import json

from make_seeds import seed, write


def render():
    """Requests and settings for the CPU render: eight request bytes (kind, space, width, height,
    switches with bit 16 a region and bit 32 a view, then the region bytes, the view in byte 6),
    then a settings document that engages one group of steps."""
    fixture = json.loads(seed("fuzz_settings", "fixture.json"))

    def request(kind=0, w=24, h=16, region=None, view=None):
        flags = 4
        r = region or (0, 0, 0)
        if region:
            flags |= 16
        if view is not None:
            flags |= 32
            r = (r[0], view, r[2])
        return bytes([kind, 0, w, h, flags, r[0], r[1], r[2]])

    def doc(**fields):
        return json.dumps(fields, separators=(",", ":"))

    radial = {"kind": "radial", "center": {"x": 0.4, "y": 0.5}, "rx": 0.3, "ry": 0.2, "angle": 10.0,
              "feather": 40.0, "invert": False}
    t = "fuzz_render"
    for view in (3, 4):
        one = [{"id": 0, "components": [{"op": "add", "shape": radial}], "adjust": {"exposure": 1.0}}]
        write(t, f"mask-view-{view}", request(view=view) + doc(masks=one).encode())
    spots = [dict(sp, source_offset=None) for sp in fixture["spots"]]
    write(t, "spots-auto-region", request(region=(8, 4, 6)) + doc(spots=spots).encode())
    layers = {"effects": {"texture": 40.0, "clarity": -30.0, "dehaze": 50.0},
              "light": {"highlights": -40.0, "shadows": 30.0},
              "detail": {"sharpen_amount": 60.0, "nr_luminance": 30.0, "nr_color": 40.0}}
    write(t, "detail-layers", request() + doc(**layers).encode())
    write(t, "detail-layers-region", request(region=(6, 5, 7)) + doc(**layers).encode())
    for view in (9, 10):
        write(t, f"detail-view-{view}", request(view=view) + doc(**layers).encode())
    write(t, "noise-region-deep", request(kind=2, region=(3, 3, 10)) +
          doc(detail={"nr_luminance": 50.0, "nr_color": 60.0}).encode())


if __name__ == "__main__":
    render()
