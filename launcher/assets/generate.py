#!/usr/bin/python3
"""Paints every image the launcher embeds.

Run from the repository root:

    /usr/bin/python3 launcher/assets/generate.py

It overwrites the committed files in launcher/assets/ (bg.png, content_box.webp,
play_active.png, play_inactive.png, slider_news.png, slider_friends.png,
button_normal/hover/pressed.webp, vxricon.png, icons/, discord.svg). Needs only Debian's
python3-pil. All randomness is seeded, so a re-run gives the same pictures.

The background is painted in window points (1280 x 720) and scaled to the
1672 x 941 art, so the frames line up with the launcher's layout rectangles.
"""

import math
import os
import random

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageOps

HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------- palette --

BRONZE = [(0.00, (246, 214, 148)), (0.30, (190, 138, 70)), (0.52, (104, 66, 32)),
          (0.78, (168, 118, 60)), (1.00, (86, 54, 26))]
GOLD = [(0.00, (255, 236, 176)), (0.30, (222, 172, 92)), (0.55, (136, 90, 40)),
        (0.80, (206, 156, 80)), (1.00, (112, 72, 34))]
PEWTER = [(0.00, (206, 202, 194)), (0.30, (148, 144, 136)), (0.55, (84, 82, 78)),
          (0.80, (128, 124, 118)), (1.00, (70, 68, 64))]
LIGHT = (255, 236, 190)


# ---------------------------------------------------------------- helpers --

def lerp(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(len(a)))


def stops_at(stops, t):
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t <= t1:
            return lerp(c0, c1, 0.0 if t1 == t0 else (t - t0) / (t1 - t0))
    return stops[-1][1]


def gradient(size, stops, vertical=True):
    """RGB image of `size` with a colour ramp along one axis."""
    n = 256
    strip = Image.new('RGB', (1, n) if vertical else (n, 1))
    px = strip.load()
    for i in range(n):
        c = stops_at(stops, i / (n - 1))
        if vertical:
            px[0, i] = c
        else:
            px[i, 0] = c
    return strip.resize(size, Image.BILINEAR)


def value_noise(size, seed, cells=(6, 4), octaves=6, persistence=0.55):
    """Smooth fractal noise as an L image, stretched to the full 0..255 range."""
    rng = random.Random(seed)
    w, h = size
    cw, ch = cells
    acc, total, amp = None, 0.0, 1.0
    for _ in range(octaves):
        small = Image.frombytes('L', (cw, ch), rng.randbytes(cw * ch))
        big = small.resize(size, Image.BICUBIC)
        if acc is None:
            acc, total = big, amp
        else:
            acc = Image.blend(acc, big, amp / (total + amp))
            total += amp
        amp *= persistence
        cw, ch = min(cw * 2, w), min(ch * 2, h)
    return ImageOps.autocontrast(acc, cutoff=0.5)


def grain(size, seed, sigma=1.0):
    rng = random.Random(seed)
    img = Image.frombytes('L', size, rng.randbytes(size[0] * size[1]))
    return img.filter(ImageFilter.GaussianBlur(sigma)) if sigma else img


def scaled(mask, factor):
    return mask.point(lambda v: min(255, int(v * factor)))


def new_mask(size):
    return Image.new('L', size, 0)


def rr_mask(size, box, r):
    m = new_mask(size)
    ImageDraw.Draw(m).rounded_rectangle([round(v) for v in box], radius=max(0, round(r)), fill=255)
    return m


def poly_mask(size, pts):
    m = new_mask(size)
    ImageDraw.Draw(m).polygon([(round(x), round(y)) for x, y in pts], fill=255)
    return m


def ellipse_mask(size, box):
    m = new_mask(size)
    ImageDraw.Draw(m).ellipse([round(v) for v in box], fill=255)
    return m


def sub(a, b):
    return ImageChops.subtract(a, b)


def union(*ms):
    out = ms[0]
    for m in ms[1:]:
        out = ImageChops.lighter(out, m)
    return out


def padded_bbox(mask, pad):
    bb = mask.getbbox()
    if bb is None:
        return None
    w, h = mask.size
    return (max(0, bb[0] - pad), max(0, bb[1] - pad), min(w, bb[2] + pad), min(h, bb[3] + pad))


def comp(canvas, src, mask, box=None):
    """Composite `src` (colour tuple or RGB image the size of `box`) through `mask`."""
    if box is None:
        box = padded_bbox(mask, 0)
        if box is None:
            return
    w, h = box[2] - box[0], box[3] - box[1]
    if w <= 0 or h <= 0:
        return
    if isinstance(src, tuple):
        layer = Image.new('RGBA', (w, h), src[:3] + (255,))
    else:
        if src.size == mask.size and src.size != (w, h):
            src = src.crop(box)
        layer = src.convert('RGBA')
    alpha = mask.crop(box)
    if isinstance(src, tuple) and len(src) == 4:
        alpha = scaled(alpha, src[3] / 255)
    layer.putalpha(alpha)
    canvas.alpha_composite(layer, dest=(box[0], box[1]))


def fill_grad(canvas, mask, stops, vertical=True, texture=None, box=None):
    box = box or padded_bbox(mask, 0)
    if box is None:
        return
    img = gradient((box[2] - box[0], box[3] - box[1]), stops, vertical)
    if texture is not None:
        img = ImageChops.multiply(img, texture.crop(box).convert('RGB'))
    comp(canvas, img, mask, box)


def drop_shadow(canvas, mask, r, dx=0, dy=0, opacity=0.7, color=(0, 0, 0)):
    box = padded_bbox(mask, int(3 * r + abs(dx) + abs(dy)) + 2)
    if box is None:
        return
    m = mask.crop(box).filter(ImageFilter.GaussianBlur(r))
    m = ImageChops.offset(m, int(dx), int(dy))
    full = new_mask(mask.size)
    full.paste(scaled(m, opacity), box[:2])
    comp(canvas, color, full, box)


def glow(canvas, mask, r, color, opacity=1.0):
    drop_shadow(canvas, mask, r, 0, 0, opacity, color)


def bevel(canvas, mask, r, strength=1.0, inset=False, hi=LIGHT, lo=(0, 0, 0), d=None):
    """Lights the mask's edges from the top left (raised) or bottom right (inset)."""
    box = padded_bbox(mask, int(3 * r) + 4)
    if box is None:
        return
    m = mask.crop(box)
    b = m.filter(ImageFilter.GaussianBlur(r))
    d = d or max(1, int(round(r * 0.8)))
    a = ImageChops.offset(b, -d, -d)
    c = ImageChops.offset(b, d, d)
    light = ImageChops.multiply(ImageChops.subtract(a, c, 0.5 / strength), m)
    dark = ImageChops.multiply(ImageChops.subtract(c, a, 0.5 / strength), m)
    if inset:
        light, dark = dark, light
    for col, lm in ((hi, light), (lo, dark)):
        full = new_mask(mask.size)
        full.paste(lm, box[:2])
        comp(canvas, col, full, box)


def inner_shadow(canvas, mask, r, dy, opacity=0.8, color=(0, 0, 0)):
    box = padded_bbox(mask, int(3 * r + abs(dy)) + 4)
    if box is None:
        return
    m = mask.crop(box)
    inv = ImageOps.invert(m).filter(ImageFilter.GaussianBlur(r))
    inv = ImageChops.offset(inv, 0, int(dy))
    sh = scaled(ImageChops.multiply(inv, m), opacity)
    full = new_mask(mask.size)
    full.paste(sh, box[:2])
    comp(canvas, color, full, box)


def metal(canvas, mask, stops=BRONZE, r=2.0, strength=1.0, texture=None, shadow=None):
    """A cast-metal part: drop shadow, ramp of colour, grain and raised edges."""
    if shadow:
        drop_shadow(canvas, mask, *shadow)
    fill_grad(canvas, mask, stops, texture=texture)
    bevel(canvas, mask, r, strength)


def downsample(img, size):
    if img.mode == 'RGBA':
        return img.convert('RGBa').resize(size, Image.LANCZOS).convert('RGBA')
    return img.resize(size, Image.LANCZOS)


def gear_points(cx, cy, r_out, r_in, teeth, phase=0.0):
    pts = []
    step = 2 * math.pi / teeth
    for i in range(teeth):
        a = phase + i * step
        for frac, rad in ((-0.30, r_in), (-0.17, r_out), (0.17, r_out), (0.30, r_in)):
            aa = a + frac * step
            pts.append((cx + rad * math.cos(aa), cy + rad * math.sin(aa)))
    return pts


def diamond(cx, cy, rx, ry):
    return [(cx, cy - ry), (cx + rx, cy), (cx, cy + ry), (cx - rx, cy)]


def save_png(img, name):
    img.save(os.path.join(HERE, name), optimize=True)


def save_webp(img, name, quality=86):
    img.save(os.path.join(HERE, name), 'WEBP', quality=quality, method=6, alpha_quality=100)


# ------------------------------------------------------------- background --

BG_W, BG_H = 1672, 941
SS = 2                                 # painted at twice the size, then reduced
K = BG_W / 1280.0 * SS                 # window points -> painting pixels
CW, CH = BG_W * SS, BG_H * SS


def P(v):
    return v * K


def PB(box):
    return tuple(P(v) for v in box)


def mountains(rng, n_log, rough):
    n = 2 ** n_log
    ys = [0.0] * (n + 1)
    ys[0], ys[n] = rng.uniform(0.2, 0.6), rng.uniform(0.2, 0.6)
    step, scale = n, 1.0
    while step > 1:
        half = step // 2
        for i in range(half, n, step):
            ys[i] = (ys[i - half] + ys[i + half]) / 2 + rng.uniform(-scale, scale) * 0.5
        step, scale = half, scale * rough
    lo, hi = min(ys), max(ys)
    return [(v - lo) / (hi - lo) for v in ys]


def paint_scene(cv):
    size = cv.size
    # Dusk sky over a valley of embers: cold at the top, burning at the horizon,
    # which sits just above the big slab so the top band shows it.
    sky = gradient(size, [(0.0, (8, 8, 16)), (0.07, (20, 16, 30)), (0.13, (62, 34, 38)),
                          (0.19, (150, 74, 32)), (0.24, (70, 34, 20)), (0.6, (26, 16, 12)),
                          (1.0, (12, 9, 8))])
    clouds = value_noise(size, 11, (5, 3), 6, 0.5)
    clouds = ImageOps.colorize(clouds, (40, 30, 40), (200, 150, 120), (110, 80, 80))
    cl_mask = gradient(size, [(0, (0, 0, 0)), (0.03, (80, 80, 80)), (0.14, (60, 60, 60)),
                              (0.2, (0, 0, 0)), (1, (0, 0, 0))]).convert('L')
    sky = Image.composite(ImageChops.multiply(sky, clouds.point(lambda v: min(255, v + 90))), sky, cl_mask)
    cv.paste(sky)

    # A low sun of fire behind the central crest.
    glow(cv, ellipse_mask(size, PB((380, 90, 880, 170))), P(60), (255, 130, 40), 0.6)
    glow(cv, ellipse_mask(size, PB((570, 110, 700, 150))), P(30), (255, 190, 90), 0.55)

    rng = random.Random(7)
    ranges = [  # base y, height, colour, mist
        (150, 70, (52, 32, 38), (170, 90, 60)),
        (170, 64, (32, 21, 25), (130, 64, 40)),
        (196, 56, (18, 13, 14), None),
    ]
    for base, height, col, mist in ranges:
        ys = mountains(rng, 7, 0.56)
        n = len(ys) - 1
        pts = [(i / n * CW, P(base) - ys[i] * P(height)) for i in range(n + 1)]
        pts += [(CW, CH), (0, CH)]
        m = poly_mask(size, pts)
        if mist:
            glow(cv, m, P(8), mist, 0.4)
        comp(cv, col, m)
        bevel(cv, m, P(1.2), 0.35, hi=(255, 150, 80))

    # Drifting embers, kept off the window buttons.
    em = new_mask(size)
    d = ImageDraw.Draw(em)
    placed = 0
    while placed < 260:
        x, y = rng.uniform(0, CW), rng.uniform(P(20), CH)
        if P(1130) < x < P(1260) and y < P(90):
            continue
        rad = rng.choice((1, 1, 1.5, 2, 2.5)) * SS
        d.ellipse([x - rad, y - rad, x + rad, y + rad], fill=rng.randint(120, 255))
        placed += 1
    glow(cv, em, 4 * SS, (255, 120, 30), 1.0)
    comp(cv, (255, 200, 120), em)

    # Vignette so the eye stays in the middle.
    vig = Image.radial_gradient('L').resize((int(CW * 1.25), int(CH * 1.5)), Image.BILINEAR)
    vig = vig.crop(((vig.width - CW) // 2, (vig.height - CH) // 2,
                    (vig.width - CW) // 2 + CW, (vig.height - CH) // 2 + CH))
    comp(cv, (0, 0, 0), vig.point(lambda v: int(min(255, max(0, (v - 70) * 1.3)))))


def stone(size, seed, dark, light):
    n = value_noise(size, seed, (12, 7), 7, 0.6)
    return ImageOps.colorize(n, dark, light)


def slab(cv, box, r, tex, opacity=235):
    """A dark carved slab framed with a thin bronze line."""
    size = cv.size
    m = rr_mask(size, PB(box), P(r))
    drop_shadow(cv, m, P(8), 0, P(4), 0.8)
    comp(cv, tex.crop(padded_bbox(m, 0)), scaled(m, opacity / 255), padded_bbox(m, 0))
    bevel(cv, m, P(3), 0.6)
    x0, y0, x1, y1 = box
    line = sub(rr_mask(size, PB((x0 + 5, y0 + 5, x1 - 5, y1 - 5)), P(r - 3)),
               rr_mask(size, PB((x0 + 6.5, y0 + 6.5, x1 - 6.5, y1 - 6.5)), P(r - 4)))
    comp(cv, (150, 108, 58, 200), line)
    # Corner studs.
    for cx, cy in ((x0 + 12, y0 + 12), (x1 - 12, y0 + 12), (x0 + 12, y1 - 12), (x1 - 12, y1 - 12)):
        metal(cv, poly_mask(size, [(P(x), P(y)) for x, y in diamond(cx, cy, 5, 5)]), GOLD, P(1), 0.9,
              shadow=(P(1.5), 0, P(1), 0.8))


def plaque_shape(box, tip, grow):
    x0, y0, x1, y1 = box
    cy = (y0 + y1) / 2
    return [(x0 - tip - grow, cy), (x0 - grow * 0.4, y0 - grow), (x1 + grow * 0.4, y0 - grow),
            (x1 + tip + grow, cy), (x1 + grow * 0.4, y1 + grow), (x0 - grow * 0.4, y1 + grow)]


def title_plaque(cv, box, grain_rgb):
    size = cv.size
    outer = poly_mask(size, [(P(x), P(y)) for x, y in plaque_shape(box, 20, 6)])
    inner = poly_mask(size, [(P(x), P(y)) for x, y in plaque_shape(box, 20, 1)])
    metal(cv, outer, BRONZE, P(1.6), 1.0, grain_rgb, shadow=(P(6), 0, P(4), 0.85))
    fill_grad(cv, inner, [(0, (40, 26, 20)), (0.5, (30, 20, 16)), (1, (22, 15, 12))])
    inner_shadow(cv, inner, P(3), P(2), 0.9)
    x0, y0, x1, y1 = box
    cy = (y0 + y1) / 2
    for cx, s in ((x0 - 34, -1), (x1 + 34, 1)):
        metal(cv, poly_mask(size, [(P(x), P(y)) for x, y in diamond(cx, cy, 7, 7)]), GOLD, P(1), 1.0,
              shadow=(P(2), 0, P(2), 0.8))
        m = poly_mask(size, [(P(cx + s * 9), P(cy - 1)), (P(cx + s * 60), P(cy - 0.2)),
                             (P(cx + s * 60), P(cy + 0.2)), (P(cx + s * 9), P(cy + 1))])
        comp(cv, (200, 150, 80, 220), m)


def small_plate(cv, box, grain_rgb, rule=0, tip=10):
    """A heading plate with tapered ends, optionally with rules running outwards."""
    size = cv.size
    outer = poly_mask(size, [(P(x), P(y)) for x, y in plaque_shape(box, tip, 4)])
    inner = poly_mask(size, [(P(x), P(y)) for x, y in plaque_shape(box, tip, 1)])
    x0, y0, x1, y1 = box
    cy = (y0 + y1) / 2
    if rule:
        for a, b in ((x0 - tip - 6 - rule, x0 - tip - 6), (x1 + tip + 6, x1 + tip + 6 + rule)):
            m = rr_mask(size, PB((a, cy - 1, b, cy + 1)), P(1))
            drop_shadow(cv, m, P(1.5), 0, P(1.5), 0.8)
            comp(cv, (176, 128, 66), m)
            end = a if a < x0 else b
            metal(cv, poly_mask(size, [(P(x), P(y)) for x, y in diamond(end, cy, 4, 4)]), GOLD, P(1))
    metal(cv, outer, BRONZE, P(1.4), 1.0, grain_rgb, shadow=(P(4), 0, P(3), 0.85))
    fill_grad(cv, inner, [(0, (44, 28, 20)), (1, (24, 16, 12))])
    inner_shadow(cv, inner, P(2), P(1.5), 0.8)


def framed(cv, box, r, rim, grain_rgb, stops=BRONZE, shadow=True):
    """A bronze frame whose inner edge is `box`; returns the interior mask."""
    size = cv.size
    x0, y0, x1, y1 = box
    outer = rr_mask(size, PB((x0 - rim, y0 - rim, x1 + rim, y1 + rim)), P(r + rim))
    inner = rr_mask(size, PB(box), P(r))
    ring = sub(outer, inner)
    if shadow:
        drop_shadow(cv, outer, P(6), 0, P(4), 0.85)
    metal(cv, ring, stops, P(1.6), 1.0, grain_rgb)
    # A dark groove halfway across the rim gives it a moulded look.
    if rim >= 5:
        g = sub(rr_mask(size, PB((x0 - rim * 0.55, y0 - rim * 0.55, x1 + rim * 0.55, y1 + rim * 0.55)),
                        P(r + rim * 0.55)),
                rr_mask(size, PB((x0 - rim * 0.45, y0 - rim * 0.45, x1 + rim * 0.45, y1 + rim * 0.45)),
                        P(r + rim * 0.45)))
        comp(cv, (60, 36, 16, 170), g)
    return inner


def trough(cv, box, r, rim, grain_rgb, fill=((14, 10, 8), (24, 17, 13))):
    inner = framed(cv, box, r, rim, grain_rgb, shadow=False)
    fill_grad(cv, inner, [(0, fill[0]), (1, fill[1])])
    inner_shadow(cv, inner, P(3), P(2.5), 1.0)
    return inner


def gear(cv, cx, cy, r_out, r_in, r_hole, teeth, stops, grain_rgb, phase=0.0, shadow=True):
    size = cv.size
    body = poly_mask(size, [(P(x), P(y)) for x, y in gear_points(cx, cy, r_out, r_in, teeth, phase)])
    hole = ellipse_mask(size, PB((cx - r_hole, cy - r_hole, cx + r_hole, cy + r_hole)))
    ring_r = r_in * 0.72
    ring = sub(ellipse_mask(size, PB((cx - ring_r, cy - ring_r, cx + ring_r, cy + ring_r))),
               ellipse_mask(size, PB((cx - ring_r + 1.2, cy - ring_r + 1.2, cx + ring_r - 1.2, cy + ring_r - 1.2))))
    g = sub(body, hole)
    metal(cv, g, stops, P(1.3), 1.1, grain_rgb, shadow=(P(3), 0, P(2.5), 0.9) if shadow else None)
    comp(cv, (70, 44, 20, 150), ring)
    inner_shadow(cv, hole, P(1), P(1), 0.8)


def window_button(cv, box, grain_rgb):
    x0, y0, x1, y1 = box
    inner = framed(cv, (x0 + 2.5, y0 + 2.5, x1 - 2.5, y1 - 2.5), 4, 2.5, grain_rgb, GOLD, shadow=True)
    fill_grad(cv, inner, [(0, (84, 56, 34)), (1, (46, 30, 19))])
    inner_shadow(cv, inner, P(1.5), P(1.2), 0.7)
    return inner


def paint_background():
    size = (CW, CH)
    cv = Image.new('RGBA', size, (0, 0, 0, 255))
    paint_scene(cv)

    grain_rgb = ImageOps.colorize(grain(size, 3, 0.8), (196, 190, 184), (255, 255, 255))
    slab_tex = stone(size, 21, (14, 11, 10), (50, 40, 33))

    # Window border: the whole art is one framed tablet.
    border = sub(rr_mask(size, PB((4, 4, 1276, 716)), P(14)), rr_mask(size, PB((10, 10, 1270, 710)), P(10)))
    metal(cv, border, BRONZE, P(1.5), 1.0, grain_rgb)
    for cx, cy in ((7, 7), (1273, 7), (7, 713), (1273, 713)):
        metal(cv, poly_mask(size, [(P(x), P(y)) for x, y in diamond(cx, cy, 12, 12)]), GOLD, P(1.2),
              texture=grain_rgb, shadow=(P(3), 0, P(2), 0.8))

    # The two carved slabs: the panels sit on the big one, the progress row on the low one.
    slab(cv, (58, 120, 1168, 582), 16, slab_tex)
    slab(cv, (82, 606, 808, 690), 14, slab_tex)

    # A divider between the news and friends halves.
    div = rr_mask(size, PB((652, 190, 656, 470)), P(2))
    drop_shadow(cv, div, P(2), P(1), P(1), 0.8)
    metal(cv, div, BRONZE, P(0.8), texture=grain_rgb)
    for cy in (190, 330, 470):
        metal(cv, poly_mask(size, [(P(x), P(y)) for x, y in diamond(654, cy, 6, 8)]), GOLD, P(1),
              shadow=(P(2), 0, P(1.5), 0.8))

    # Titles and the crest between them.
    title_plaque(cv, (267, 45, 467, 85), grain_rgb)
    title_plaque(cv, (797, 45, 997, 85), grain_rgb)
    paint_crest(cv, 632, 66, grain_rgb)

    # News: heading plate, parchment, scroll track.
    small_plate(cv, (287, 150, 382, 170), grain_rgb, rule=150, tip=12)
    paint_parchment(cv, (96, 214, 614, 451), grain_rgb)
    track = trough(cv, (592, 226, 612, 439), 7, 1.6, grain_rgb, ((62, 40, 24), (92, 64, 40)))
    comp(cv, (30, 18, 10, 90), rr_mask(size, PB((601.3, 232, 602.7, 433)), P(0.7)))

    # Friends: heading strip, dark panel, the narrow track beside it.
    small_plate(cv, (732, 179, 1092, 211), grain_rgb, rule=0, tip=14)
    inner = framed(cv, (695, 223, 1104, 429), 6, 6, grain_rgb)
    comp(cv, stone(size, 31, (12, 9, 8), (34, 26, 22)).crop(padded_bbox(inner, 0)), inner, padded_bbox(inner, 0))
    inner_shadow(cv, inner, P(6), P(3), 1.0)
    glow_m = ellipse_mask(size, PB((790, 280, 1010, 372)))
    glow(cv, ImageChops.multiply(glow_m, inner), P(40), (120, 70, 30), 0.25)
    trough(cv, (1110, 228, 1128, 426), 7, 2.2, grain_rgb)
    del track

    # Account row: heading, avatar, input trough, sign button.
    small_plate(cv, (338, 472, 433, 492), grain_rgb, rule=60, tip=8)
    paint_avatar(cv, 154, 536.5, 23, grain_rgb)
    trough(cv, (182, 516, 415, 557), 5, 3, grain_rgb)
    sign = framed(cv, (601, 521, 706, 554), 5, 3, grain_rgb, GOLD)
    fill_grad(cv, sign, [(0, (128, 82, 44)), (0.5, (92, 56, 28)), (1, (66, 38, 20))], texture=grain_rgb)
    bevel(cv, sign, P(2), 0.7)

    # Server box: one frame over both options with a divider between them.
    small_plate(cv, (924, 490, 1024, 510), grain_rgb, rule=70, tip=8)
    sb = framed(cv, (827, 516, 1122, 559), 6, 4, grain_rgb)
    fill_grad(cv, sb, [(0, (22, 16, 12)), (1, (34, 24, 18))])
    inner_shadow(cv, sb, P(3), P(2), 0.9)
    dv = rr_mask(size, PB((975.5, 517, 978.5, 558)), P(1))
    metal(cv, dv, BRONZE, P(0.8), texture=grain_rgb)
    metal(cv, poly_mask(size, [(P(x), P(y)) for x, y in diamond(977, 537.5, 6, 9)]), GOLD, P(1),
          shadow=(P(2), 0, P(1.5), 0.8))

    # Progress trough and the gear that ends it.
    trough(cv, (107, 637, 728, 661), 6, 5, grain_rgb)
    gear(cv, 761.5, 650.5, 22.5, 17.5, 5.5, 12, BRONZE, grain_rgb, phase=0.13)

    # PLAY recess with an ember halo.
    halo = rr_mask(size, PB((830, 584, 1130, 694)), P(16))
    glow(cv, halo, P(18), (255, 110, 30), 0.55)
    rec = framed(cv, (840, 594, 1120, 684), 10, 9, grain_rgb, GOLD)
    fill_grad(cv, rec, [(0, (20, 10, 6)), (1, (60, 24, 10))])
    inner_shadow(cv, rec, P(5), P(3), 1.0)
    for cx in (835, 1125):
        metal(cv, poly_mask(size, [(P(x), P(y)) for x, y in diamond(cx, 639, 7, 12)]), GOLD, P(1.2),
              shadow=(P(2), 0, P(2), 0.8))

    # Window buttons: minimise, close and a decorative settings plate.
    window_button(cv, (1150, 44, 1176, 68), grain_rgb)
    window_button(cv, (1183, 42, 1210, 69), grain_rgb)
    window_button(cv, (1216, 42, 1243, 69), grain_rgb)
    gear(cv, 1229.5, 55.5, 8.0, 6.2, 2.2, 8, GOLD, grain_rgb, shadow=False)

    img = downsample(cv, (BG_W, BG_H))
    img.putalpha(255)
    return img


def paint_crest(cv, cx, cy, grain_rgb):
    size = cv.size
    # Rules tying the crest to the plaques.
    for a, b in ((502, cx - 34), (cx + 34, 762)):
        m = rr_mask(size, PB((a, cy - 1.2, b, cy + 1.2)), P(1))
        drop_shadow(cv, m, P(1.5), 0, P(1.5), 0.8)
        comp(cv, (190, 140, 74), m)
    glow(cv, ellipse_mask(size, PB((cx - 40, cy - 40, cx + 40, cy + 40))), P(18), (255, 120, 40), 0.45)
    shield = [(cx - 26, cy - 30), (cx + 26, cy - 30), (cx + 26, cy + 2), (cx, cy + 34), (cx - 26, cy + 2)]
    outer = poly_mask(size, [(P(x), P(y)) for x, y in shield])
    inner_pts = [(cx - 20, cy - 24), (cx + 20, cy - 24), (cx + 20, cy + 0), (cx, cy + 26), (cx - 20, cy + 0)]
    inner = poly_mask(size, [(P(x), P(y)) for x, y in inner_pts])
    metal(cv, outer, GOLD, P(1.6), 1.1, grain_rgb, shadow=(P(5), 0, P(4), 0.9))
    fill_grad(cv, inner, [(0, (70, 22, 14)), (1, (30, 10, 8))])
    inner_shadow(cv, inner, P(2), P(1.5), 0.9)
    v = poly_mask(size, [(P(x), P(y)) for x, y in
                         [(cx - 14, cy - 18), (cx - 7, cy - 18), (cx, cy + 4), (cx + 7, cy - 18),
                          (cx + 14, cy - 18), (cx, cy + 20)]])
    glow(cv, v, P(3), (255, 140, 40), 0.9)
    metal(cv, v, GOLD, P(0.9), 1.0)


def paint_parchment(cv, box, grain_rgb):
    size = cv.size
    framed(cv, box, 4, 8, grain_rgb)
    m = rr_mask(size, PB(box), P(4))
    bb = padded_bbox(m, 0)
    w, h = bb[2] - bb[0], bb[3] - bb[1]
    fib = value_noise((w, h), 41, (10, 5), 7, 0.62)
    paper = ImageOps.colorize(fib, (196, 168, 118), (238, 220, 176), (222, 198, 150))
    stains = value_noise((w, h), 42, (4, 3), 4, 0.5).point(lambda v: max(0, v - 150) * 2)
    paper.paste((170, 130, 80), (0, 0), scaled(stains, 0.35))
    fine = grain((w, h), 43, 0.6)
    paper = ImageChops.multiply(paper, ImageOps.colorize(fine, (222, 214, 204), (255, 255, 255)))
    comp(cv, paper, m, bb)
    # Age-darkened edges.
    inner_shadow(cv, m, P(12), 0, 0.75, (96, 58, 24))
    inner_shadow(cv, m, P(2.5), P(1.5), 0.7, (40, 24, 10))


def paint_avatar(cv, cx, cy, r, grain_rgb):
    size = cv.size
    outer = ellipse_mask(size, PB((cx - r, cy - r, cx + r, cy + r)))
    ri = r - 4
    inner = ellipse_mask(size, PB((cx - ri, cy - ri, cx + ri, cy + ri)))
    metal(cv, sub(outer, inner), GOLD, P(1.4), 1.0, grain_rgb, shadow=(P(4), 0, P(3), 0.9))
    fill_grad(cv, inner, [(0, (44, 30, 24)), (1, (18, 12, 10))])
    # An unknown adventurer's bust until a portrait exists.
    head = ellipse_mask(size, PB((cx - 6.5, cy - 12, cx + 6.5, cy + 1.5)))
    body = ellipse_mask(size, PB((cx - 14, cy + 3.5, cx + 14, cy + 30)))
    gap = ellipse_mask(size, PB((cx - 8.5, cy - 14, cx + 8.5, cy + 3.5)))
    fig = ImageChops.multiply(union(head, sub(body, gap)), inner)
    glow(cv, fig, P(2), (255, 140, 50), 0.35)
    fill_grad(cv, fig, [(0, (176, 130, 76)), (1, (84, 54, 30))])
    inner_shadow(cv, inner, P(2.5), P(2), 0.9)


# -------------------------------------------------------- separate images --

def plaque_image(size_px, active):
    """The PLAY plaque: a wide shield-ended bar with a glowing or dull face."""
    ss = 4
    w, h = size_px
    cw, ch = w * ss, h * ss
    cv = Image.new('RGBA', (cw, ch), (0, 0, 0, 0))

    def pts(inset):
        i = inset * ss
        tip = ch * 0.16
        return [(i + 0, ch / 2), (tip + i * 0.6, i), (cw - tip - i * 0.6, i), (cw - i, ch / 2),
                (cw - tip - i * 0.6, ch - i), (tip + i * 0.6, ch - i)]

    outer = poly_mask((cw, ch), pts(1))
    rim2 = poly_mask((cw, ch), pts(9))
    face = poly_mask((cw, ch), pts(13))
    g = ImageOps.colorize(grain((cw, ch), 5, 1.0), (200, 194, 186), (255, 255, 255))
    if active:
        rim_stops, face_stops = GOLD, [(0, (150, 52, 18)), (0.45, (104, 30, 10)), (1, (54, 14, 6))]
        glow_col, line_col = (255, 150, 50), (90, 40, 14)
    else:
        rim_stops, face_stops = PEWTER, [(0, (176, 170, 160)), (0.5, (150, 145, 136)), (1, (118, 114, 106))]
        glow_col, line_col = (255, 255, 255), (96, 92, 86)
    metal(cv, outer, rim_stops, 2.2 * ss, 1.1, g)
    comp(cv, line_col + (220,), sub(rim2, poly_mask((cw, ch), pts(10))))
    fill_grad(cv, face, face_stops, texture=g)
    tex = value_noise((cw, ch), 9 if active else 10, (6, 2), 5, 0.55)
    comp(cv, (0, 0, 0), ImageChops.multiply(scaled(tex, 0.25), face))
    core = ImageChops.multiply(ellipse_mask((cw, ch), (cw * 0.2, ch * 0.22, cw * 0.8, ch * 0.78)), face)
    glow(cv, core, 26 * ss, glow_col, 0.55 if active else 0.18)
    inner_shadow(cv, face, 4 * ss, 3 * ss, 0.9)
    # Studs on the pointed ends.
    for sx in (ch * 0.2, cw - ch * 0.2):
        st = ellipse_mask((cw, ch), (sx - 5 * ss, ch / 2 - 5 * ss, sx + 5 * ss, ch / 2 + 5 * ss))
        metal(cv, st, rim_stops, 1.2 * ss, 1.0, shadow=(1.5 * ss, 0, 1.5 * ss, 0.8))
    return downsample(cv, (w, h))


def jewel_image(size_px, tall):
    ss = 8
    w, h = size_px
    cw, ch = w * ss, h * ss
    cv = Image.new('RGBA', (cw, ch), (0, 0, 0, 0))
    m = 1 * ss
    if tall:
        setting = [(cw / 2, m), (cw - m, ch * 0.25), (cw - m, ch * 0.75), (cw / 2, ch - m), (m, ch * 0.75), (m, ch * 0.25)]
        gem = [(cw / 2, 5 * ss), (cw - 5 * ss, ch * 0.3), (cw - 5 * ss, ch * 0.7), (cw / 2, ch - 5 * ss),
               (5 * ss, ch * 0.7), (5 * ss, ch * 0.3)]
        gem_stops = [(0, (250, 170, 90)), (0.45, (200, 70, 20)), (1, (90, 20, 8))]
    else:
        setting = [(cw / 2, m), (cw - m, ch / 2), (cw / 2, ch - m), (m, ch / 2)]
        gem = [(cw / 2, 5 * ss), (cw - 5 * ss, ch / 2), (cw / 2, ch - 5 * ss), (5 * ss, ch / 2)]
        gem_stops = [(0, (255, 214, 120)), (0.45, (214, 120, 30)), (1, (110, 46, 10))]
    s = poly_mask((cw, ch), setting)
    gm = poly_mask((cw, ch), gem)
    drop_shadow(cv, s, 1 * ss, 0, 1 * ss, 0.8)
    metal(cv, s, GOLD, 1.0 * ss, 1.0)
    fill_grad(cv, gm, gem_stops)
    # Facets: a lighter upper-left half.
    facet = poly_mask((cw, ch), [gem[0], (cw / 2, ch / 2)] + [gem[-1]] + ([gem[-2]] if tall else []))
    comp(cv, (255, 230, 180, 80), ImageChops.multiply(facet, gm))
    bevel(cv, gm, 1.2 * ss, 1.0, inset=True, hi=(255, 240, 200))
    spark = ellipse_mask((cw, ch), (cw * 0.36, ch * 0.26, cw * 0.48, ch * 0.26 + cw * 0.12))
    glow(cv, spark, 1.5 * ss, (255, 255, 230), 0.9)
    comp(cv, (255, 255, 240), spark)
    return downsample(cv, (w, h))


def button_image(state):
    """The dialog's wide button; hover is brighter, pressed is darker and sunk."""
    w, h = 1117, 287
    ss = 2
    cw, ch = w * ss, h * ss
    cv = Image.new('RGBA', (cw, ch), (0, 0, 0, 0))

    def shape(inset):
        i = inset * ss
        cut = 40 * ss
        return [(i, ch / 2), (cut + i * 0.5, i), (cw - cut - i * 0.5, i), (cw - i, ch / 2),
                (cw - cut - i * 0.5, ch - i), (cut + i * 0.5, ch - i)]

    outer = poly_mask((cw, ch), shape(8))
    band = poly_mask((cw, ch), shape(26))
    face = poly_mask((cw, ch), shape(34))
    g = ImageOps.colorize(grain((cw, ch), 6, 1.0), (200, 194, 186), (255, 255, 255))
    bright = {'normal': 1.0, 'hover': 1.22, 'pressed': 0.72}[state]

    def tone(stops):
        return [(t, tuple(min(255, int(v * bright)) for v in c)) for t, c in stops]

    drop_shadow(cv, outer, 6 * ss, 0, (2 if state == 'pressed' else 7) * ss, 0.8)
    metal(cv, outer, tone(GOLD), 6 * ss, 1.0, g)
    comp(cv, (70, 40, 16, 200), sub(band, poly_mask((cw, ch), shape(30))))
    fill_grad(cv, face, tone([(0, (132, 50, 22)), (0.5, (96, 32, 14)), (1, (58, 18, 8))]), texture=g)
    core = ImageChops.multiply(ellipse_mask((cw, ch), (cw * 0.22, ch * 0.25, cw * 0.78, ch * 0.75)), face)
    glow(cv, core, 60 * ss, (255, 140, 50), {'normal': 0.35, 'hover': 0.6, 'pressed': 0.15}[state])
    if state == 'pressed':
        inner_shadow(cv, face, 14 * ss, 12 * ss, 1.0)
    else:
        inner_shadow(cv, face, 8 * ss, 5 * ss, 0.8)
        hl = ImageChops.multiply(rr_mask((cw, ch), (cw * 0.12, ch * 0.2, cw * 0.88, ch * 0.42), 40 * ss), face)
        comp(cv, (255, 220, 170), scaled(hl.filter(ImageFilter.GaussianBlur(18 * ss)), 0.10 * bright))
    for sx in (46 * ss, cw - 46 * ss):
        st = poly_mask((cw, ch), diamond(sx, ch / 2, 16 * ss, 22 * ss))
        metal(cv, st, tone(GOLD), 3 * ss, 1.0, shadow=(3 * ss, 0, 3 * ss, 0.8))
    return downsample(cv, (w, h))


def content_box_image():
    """The sign-in dialog's backdrop, drawn into a 460 x 400 point box."""
    w, h = 1162, 981
    ss = 2
    cw, ch = w * ss, h * ss
    sx, sy = cw / 460.0, ch / 400.0

    def Q(box):
        return (box[0] * sx, box[1] * sy, box[2] * sx, box[3] * sy)

    size = (cw, ch)
    cv = Image.new('RGBA', size, (0, 0, 0, 0))
    g = ImageOps.colorize(grain(size, 8, 0.8), (200, 194, 186), (255, 255, 255))
    outer = rr_mask(size, Q((2, 2, 458, 398)), 14 * sx)
    inner = rr_mask(size, Q((11, 11, 449, 389)), 8 * sx)
    metal(cv, sub(outer, inner), BRONZE, 2.2 * ss, 1.0, g)
    groove = sub(rr_mask(size, Q((6, 6, 454, 394)), 11 * sx), rr_mask(size, Q((7, 7, 453, 393)), 10 * sx))
    comp(cv, (70, 42, 18, 190), groove)
    tex = stone(size, 51, (14, 11, 10), (46, 36, 30))
    comp(cv, tex, inner)
    glow(cv, ImageChops.multiply(ellipse_mask(size, Q((60, 40, 400, 300))), inner), 60 * sx, (120, 60, 24), 0.35)
    inner_shadow(cv, inner, 10 * ss, 6 * ss, 1.0)

    # Title cartouche: "Sign In" is drawn centred at 64 points from the top.
    band = poly_mask(size, [(x * sx, y * sy) for x, y in plaque_shape((150, 48, 310, 80), 16, 3)])
    bandi = poly_mask(size, [(x * sx, y * sy) for x, y in plaque_shape((150, 48, 310, 80), 16, 0)])
    metal(cv, band, BRONZE, 1.6 * ss, 1.0, g, shadow=(4 * ss, 0, 3 * ss, 0.8))
    fill_grad(cv, bandi, [(0, (40, 26, 20)), (1, (22, 15, 12))])
    inner_shadow(cv, bandi, 2 * ss, 1.5 * ss, 0.8)
    for a, b in ((40, 122), (338, 420)):
        m = rr_mask(size, Q((a, 63, b, 65)), 1 * sx)
        comp(cv, (176, 128, 66), m)
        end = a if a < 200 else b
        metal(cv, poly_mask(size, [(x * sx, y * sy) for x, y in diamond(end, 64, 4, 4)]), GOLD, 1 * ss)

    # Socket for the close cross (its zone is 410..438 x 26..54 in box points).
    sock = ellipse_mask(size, Q((410, 26, 438, 54)))
    socki = ellipse_mask(size, Q((413, 29, 435, 51)))
    metal(cv, sub(sock, socki), BRONZE, 1.2 * ss, 1.0, g)
    fill_grad(cv, socki, [(0, (18, 12, 10)), (1, (36, 24, 18))])
    inner_shadow(cv, socki, 2 * ss, 2 * ss, 0.8)

    # A faint divider between the fields and the buttons, and a socket for the glyph button.
    m = rr_mask(size, Q((90, 232, 370, 233.5)), 1 * sx)
    comp(cv, (150, 108, 58, 140), m)
    ds = ellipse_mask(size, Q((216, 321, 244, 349)))
    dsi = ellipse_mask(size, Q((218.5, 323.5, 241.5, 346.5)))
    metal(cv, sub(ds, dsi), BRONZE, 1 * ss, 1.0, g)
    fill_grad(cv, dsi, [(0, (12, 9, 7)), (1, (30, 22, 16))])

    # Corner ornaments.
    for cx, cy in ((22, 22), (438, 22), (22, 378), (438, 378)):
        if cx > 400 and cy < 100:
            continue
        metal(cv, poly_mask(size, [(x * sx, y * sy) for x, y in diamond(cx, cy, 6, 6)]), GOLD, 1 * ss,
              shadow=(2 * ss, 0, 2 * ss, 0.8))
    return downsample(cv, (w, h))


def icon_image(s=48):
    ss = 8
    c = s * ss
    cv = Image.new('RGBA', (c, c), (0, 0, 0, 0))
    u = c / 48.0
    shield = [(5 * u, 4 * u), (43 * u, 4 * u), (43 * u, 24 * u), (24 * u, 45 * u), (5 * u, 24 * u)]
    inner = [(9 * u, 8 * u), (39 * u, 8 * u), (39 * u, 23 * u), (24 * u, 40 * u), (9 * u, 23 * u)]
    o = poly_mask((c, c), shield)
    i = poly_mask((c, c), inner)
    metal(cv, o, GOLD, 1.2 * u, 1.1)
    fill_grad(cv, i, [(0, (110, 30, 14)), (1, (40, 10, 6))])
    v = poly_mask((c, c), [(12 * u, 11 * u), (18.5 * u, 11 * u), (24 * u, 27 * u), (29.5 * u, 11 * u),
                           (36 * u, 11 * u), (24 * u, 37 * u)])
    glow(cv, v, 1.5 * u, (255, 150, 40), 1.0)
    fill_grad(cv, v, [(0, (255, 240, 190)), (0.6, (240, 170, 70)), (1, (200, 110, 30))])
    bevel(cv, v, 0.6 * u, 1.0)
    return downsample(cv, (s, s))


ICON_THEME_SIZES = (64, 128, 256)


# A keyhole in an arched portal: "step through the door to sign in".
GLYPH_SVG = (
    '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">'
    '<path fill="currentColor" fill-rule="evenodd" d="'
    'M2 15V7.2C2 3.8 4.7 1 8 1s6 2.8 6 6.2V15zM8 4.6a2 2 0 0 0-1.05 3.7L6.2 12.6h3.6L9.05 8.3A2 2 0 0 0 8 4.6z'
    '"/></svg>\n')


def main():
    save_png(paint_background(), 'bg.png')
    save_webp(content_box_image(), 'content_box.webp')
    save_png(plaque_image((421, 134), True), 'play_active.png')
    save_png(plaque_image((409, 135), False), 'play_inactive.png')
    save_png(jewel_image((25, 28), False), 'slider_news.png')
    save_png(jewel_image((27, 44), True), 'slider_friends.png')
    for state in ('normal', 'hover', 'pressed'):
        save_webp(button_image(state), 'button_%s.webp' % state)
    save_png(icon_image(), 'vxricon.png')
    # The desktop's icon theme gets the same drawing painted at each size it asks for.
    for size in ICON_THEME_SIZES:
        save_png(icon_image(size), 'icons/vexara-launcher-%d.png' % size)
    with open(os.path.join(HERE, 'discord.svg'), 'w') as f:
        f.write(GLYPH_SVG)


if __name__ == '__main__':
    main()
