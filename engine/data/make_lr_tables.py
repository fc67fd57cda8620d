#!/usr/bin/env python3
"""Writes the slider tables of the CPU light, vignette and white-balance passes.

Only the records whose knots are given at a few positions are written; the knots between those
positions are filled in linearly (the passes' own lookup rule), and a vignette grid is filled
bilinearly from its lattice of given rows and columns. These tables are coarse: they come from a
handful of given values, not from measurement. Records with no given knots are left out, and the
passes scale the nearest record of the same sign in their place. Clarity grids, the combined
temperature-and-tint grid and the local white-balance tables have too few given values to fill
anything and are written empty.

Run from the repository root:  python3 engine/data/make_lr_tables.py
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def fill(positions, values, count):
    """Knots 0..count-1 filled linearly between the given (position, value) pairs."""
    out = []
    for k in range(count):
        for i in range(len(positions) - 1):
            a, b = positions[i], positions[i + 1]
            if a <= k <= b:
                t = (k - a) / (b - a)
                out.append(values[i] + t * (values[i + 1] - values[i]))
                break
    assert len(out) == count
    return out


def num(v):
    text = f"{v:.6f}".rstrip("0").rstrip(".")
    if text in ("-0", ""):
        text = "0"
    return text + "f" if "." in text else text + ".0f"


def floats(values):
    return ", ".join(num(v) for v in values)


HEADER = "// Written by engine/data/make_lr_tables.py; do not edit.\n"

# Light: tone curves (outputs 0..255) and gain curves (stops), given at knots 0, 8, ..., 64.
EIGHTHS = list(range(0, 65, 8))
LIGHT = {
    "kExposure": [(1, [5.24, 54.89, 101.15, 144.59, 179.30, 206.03, 227.52, 244.43, 255.00]),
                  (-2, [0.00, 10.14, 21.33, 34.98, 50.56, 68.54, 92.23, 127.64, 194.80])],
    "kContrast": [(100, [0.00, 10.24, 40.75, 83.58, 132.20, 178.15, 215.15, 240.95, 255.00]),
                  (-100, [13.02, 53.20, 83.10, 104.88, 124.25, 144.75, 169.84, 204.37, 254.16])],
    "kHighlights": [],
    "kShadows": [(-100, [0.00, 0.17, 7.62, 48.65, 90.09, 132.96, 176.89, 217.76, 254.93])],
    "kWhites": [(-100, [0.00, 0.00, -0.03, -0.08, -0.15, -0.41, -1.16, -2.38, -2.38])],
    "kBlacks": [(-100, [-3.07, -2.96, -1.84, -1.25, -0.49, -0.08, -0.05, -0.05, -0.05])],
}

# Vignette: gains in stops given at rows 0, 8, 12, 16 and columns 0, 4, 8 of the 17 x 9 grid.
VIG_ROWS = [0, 8, 12, 16]
VIG_COLS = [0, 4, 8]
VIGNETTE = [
    (-100, [[-0.004, -0.001, -0.001], [-0.397, -0.519, -0.162], [-2.470, -4.048, -2.506],
            [-8.181, -8.181, -7.554]]),
    (50, [[-0.004, -0.001, -0.001], [0.471, 0.036, 0.000], [4.785, 0.845, 0.022],
          [6.857, 1.417, 0.050]]),
]

# White balance: red, green and blue curves given at knots 0, 8, 16, 24, 32 of 33.
QUARTERS = list(range(0, 33, 8))
TEMPERATURE = [
    (-50, [[0, 0.082, 0.398, 0.715, 0.998], [0, 0.298, 0.573, 0.798, 1.000],
           [0, 0.522, 0.820, 0.957, 1.000]]),
    (50, [[0, 0.456, 0.785, 0.961, 1.000], [0, 0.366, 0.662, 0.867, 0.999],
          [0, 0.210, 0.473, 0.731, 0.996]]),
]
TINT = [
    (-50, [[0, 0.242, 0.502, 0.754, 1.000], [0, 0.316, 0.605, 0.840, 1.000],
           [0, 0.235, 0.486, 0.739, 0.995]]),
    (50, [[0, 0.293, 0.566, 0.807, 1.000], [0, 0.241, 0.490, 0.743, 0.998],
          [0, 0.327, 0.615, 0.846, 1.000]]),
]


def write(name, text):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        f.write(HEADER + text)


def light():
    out = []
    for table, records in LIGHT.items():
        out.append(f"constexpr std::array<SliderCurve, {len(records)}> {table} = {{{{")
        for value, knots in records:
            out.append(f"    {{{num(value)}, {{{floats(fill(EIGHTHS, knots, 65))}}}}},")
        out.append("}};")
    write("luz_lr_tables.inc", "\n".join(out) + "\n")


def vignette():
    out = [f"constexpr std::array<VignetteGrid, {len(VIGNETTE)}> kVignette = {{{{"]
    for value, lattice in VIGNETTE:
        rows = [fill(VIG_COLS, row, 9) for row in lattice]
        grid = []
        for r in range(17):
            column = [fill(VIG_ROWS, [rows[i][c] for i in range(4)], 17)[r] for c in range(9)]
            grid.extend(column)
        out.append(f"    {{{num(value)}, {{{floats(grid)}}}}},")
    out.append("}};")
    write("vig_lr_tables.inc", "\n".join(out) + "\n")


def white_balance():
    out = []
    for table, records in (("kTemperature", TEMPERATURE), ("kTint", TINT),
                           ("kLocalTemperature", []), ("kLocalTint", [])):
        out.append(f"constexpr std::array<ChannelCurveSample, {len(records)}> {table} = {{{{")
        for value, channels in records:
            curves = ", ".join("{" + floats(fill(QUARTERS, c, 33)) + "}" for c in channels)
            out.append(f"    {{{num(value)}, {{{{{{{curves}}}}}}}}},")
        out.append("}};")
    out.append("constexpr std::array<WbGridSample, 0> kTemperatureTint = {};")
    write("wb_lr_tables.inc", "\n".join(out) + "\n")


if __name__ == "__main__":
    light()
    vignette()
    white_balance()
