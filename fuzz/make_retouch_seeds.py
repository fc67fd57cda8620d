#!/usr/bin/env python3
"""Writes the render target's seeds that engage the retouching operators: masks of every kind,
spots of every mode, red eyes, the automatic and guided upright modes and lens blur (global and
per mask). Each seed is the target's eight request bytes followed by a settings document.
Run from anywhere:
    python3 fuzz/make_retouch_seeds.py
The seeds are committed; running the script again rewrites the same bytes.
"""
import json
import pathlib

FOLDER = pathlib.Path(__file__).resolve().parent / "seeds" / "fuzz_render"


def pt(x, y):
    return {"x": x, "y": y}


def stroke(points, size=0.05, erase=False, auto_mask=False):
    return {"points": [pt(*p) for p in points], "size": size, "feather": 40.0, "flow": 90.0,
            "density": 80.0, "erase": erase, "auto_mask": auto_mask}


SEG2 = {"side": 2, "data": "4/hR3wAA", "rect": [0.1, 0.1, 0.6, 0.6]}
SEG4 = {"side": 4, "data": "Y2BkYmZhZWPn4OTi5uHl4wcA"}

SHAPES = [
    {"kind": "brush", "strokes": [stroke([(0.1, 0.1), (0.6, 0.5)]), stroke([(0.4, 0.4)], erase=True),
                                  stroke([(0.5, 0.2), (0.7, 0.3)], auto_mask=True)]},
    {"kind": "linear", "start": pt(0.0, 0.2), "end": pt(0.0, 0.8)},
    {"kind": "radial", "center": pt(0.5, 0.5), "rx": 0.3, "ry": 0.2, "angle": 20.0, "feather": 50.0,
     "invert": False},
    {"kind": "colorRange", "samples": [[0.6, 0.05, -0.02]], "refine": 20.0},
    {"kind": "luminanceRange", "lo": 0.2, "hi": 0.8, "lo_feather": 0.05, "hi_feather": 0.1},
    {"kind": "depthRange", "lo": 0.1, "hi": 0.5, "feather": 0.2},
    {"kind": "subject"}, {"kind": "sky"}, {"kind": "background"},
    {"kind": "object", "hint": [pt(0.4, 0.4)], "exclude": [], "seg": SEG2, "detail": [SEG4], "edge": 0.5},
    {"kind": "prompt", "text": "car", "seg": SEG4, "edge": 0.25},
    {"kind": "people", "person": 0, "parts": ["skin", "hair", "entire person"]},
    {"kind": "landscape", "class": "mountain"},
]

ADJUST = {"exposure": 0.7, "contrast": 10.0, "highlights": -20.0, "shadows": 20.0, "texture": 30.0,
          "clarity": 25.0, "dehaze": 15.0, "saturation": 10.0, "sharpness": 20.0, "noise": 10.0,
          "moire": 15.0, "defringe": 20.0, "lens_blur": 60.0, "lens_blur_outside": True,
          "lens_blur_transition": 40.0, "lens_blur_boost": 30.0, "amount": 80.0}


def mask(i, shape, ops="add", refine=0.0):
    return {"id": i, "name": "m%d" % i, "refine": refine, "on_photo": i % 2 == 0,
            "components": [{"op": ops, "shape": shape}], "adjust": ADJUST}


SEEDS = {
    "masks-every-kind": {"masks": [mask(i + 1, s, ["add", "subtract", "intersect"][i % 3], 10.0 * (i % 2))
                                   for i, s in enumerate(SHAPES)]},
    "spots-every-mode": {"spots": [
        {"mode": "heal", "points": [pt(0.3, 0.4), pt(0.35, 0.45)], "size": 0.05, "feather": 40.0,
         "opacity": 80.0, "source_offset": pt(0.2, 0.0)},
        {"mode": "clone", "points": [pt(0.6, 0.5)], "size": 0.08, "feather": 20.0, "opacity": 100.0,
         "source_offset": pt(-0.2, 0.1)},
        {"mode": "remove", "points": [pt(0.5, 0.5)], "size": 0.04, "feather": 50.0, "opacity": 100.0,
         "source_offset": None},
        {"mode": "fill", "points": [pt(0.8, 0.2)], "size": 0.03, "feather": 60.0, "opacity": 100.0,
         "source_offset": None}]},
    "red-eyes": {"red_eye": [
        {"center": pt(0.4, 0.4), "rx": 0.05, "ry": 0.06, "pupil_size": 60.0, "darken": 70.0, "pet": False,
         "catchlight": None},
        {"center": pt(0.6, 0.4), "rx": 0.05, "ry": 0.05, "pupil_size": 40.0, "darken": 30.0, "pet": True,
         "catchlight": pt(0.2, -0.3)}]},
    "upright-auto": {"geometry": {"upright": "auto", "guides": [], "upright_transform": None,
                                  "constrain_crop": True}},
    "upright-full": {"geometry": {"upright": "full"}, "optics": {"distortion": 20.0, "remove_ca": True}},
    "upright-guided": {"geometry": {"upright": "guided", "guides": [
        [pt(0.2, 0.1), pt(0.25, 0.9)], [pt(0.8, 0.1), pt(0.75, 0.9)], [pt(0.1, 0.3), pt(0.9, 0.35)],
        [pt(0.1, 0.7), pt(0.9, 0.65)]], "vertical": 10.0, "rotate": 2.0}},
    "lens-blur-auto": {"lens_blur": {"enabled": True, "amount": 80.0, "boost": 40.0, "transition": 50.0,
                                     "shape": "auto",
                                     "focus_strokes": [stroke([(0.5, 0.5)], size=0.1)],
                                     "blur_strokes": [stroke([(0.1, 0.9)], size=0.1)]}},
    "lens-blur-mask": {"masks": [mask(5, SHAPES[2])],
                       "lens_blur": {"enabled": True, "amount": 100.0, "transition": 0.0, "shape": "round",
                                     "focus_mask": 5,
                                     "area": {"center": pt(3.0, 0.5), "rx": 5.0, "ry": 0.001}}},
}

# Request bytes: kind, space, width, height, switches (crop on; region when 16 is set), region.
REQUESTS = {"whole": bytes([0, 0, 48, 32, 4, 0, 0, 0]),
            "region": bytes([0, 0, 48, 32, 4 | 16, 5, 4, 20]),
            "deep": bytes([3, 4, 40, 40, 4 | 2, 0, 0, 0])}

FOLDER.mkdir(parents=True, exist_ok=True)
for name, settings in SEEDS.items():
    for req_name, req in REQUESTS.items():
        doc = dict(settings)
        doc["process"] = 14
        (FOLDER / ("retouch-%s-%s.bin" % (name, req_name))).write_bytes(req + json.dumps(doc).encode())
