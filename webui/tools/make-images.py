#!/usr/bin/python3
"""Draws the page's images: logos, vendor marks, the error face, the background polygon,
the favicon and, unless card thumbnails exist already, plain placeholder thumbnails
(tools/make-thumbnails.mjs replaces them with screenshots of the views).
Run from webui/: /usr/bin/python3 tools/make-images.py"""
import os
from PIL import Image, ImageDraw, ImageFont

OUT = "assets/img"
ACCENT = (22, 110, 170)
DARK = (30, 41, 59)
FONT = "assets/fonts/Metropolis-Bold.otf"


def font(size):
    return ImageFont.truetype(FONT, size)


def save(img, name):
    path = os.path.join(OUT, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    img.save(path, optimize=True)


def clock_mark(draw, cx, cy, r, colour, width):
    """A clock face with two hands: the mark of the product."""
    draw.ellipse((cx - r, cy - r, cx + r, cy + r), outline=colour, width=width)
    draw.line((cx, cy, cx, cy - r * 0.65), fill=colour, width=width)
    draw.line((cx, cy, cx + r * 0.5, cy + r * 0.2), fill=colour, width=width)


def logo():
    img = Image.new("RGBA", (240, 60), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    clock_mark(d, 30, 30, 22, ACCENT, 5)
    d.text((62, 12), "Quorvane", font=font(32), fill=DARK)
    save(img, "logo.png")


def word_mark(name, text, colour, size=(200, 60)):
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    f = font(int(size[1] * 0.5))
    w = d.textlength(text, font=f)
    d.text(((size[0] - w) / 2, size[1] * 0.2), text, font=f, fill=colour)
    save(img, name)


def vendor(name, text, colour):
    img = Image.new("RGBA", (64, 64), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((2, 2, 61, 61), radius=12, fill=colour)
    f = font(30)
    w = d.textlength(text, font=f)
    d.text(((64 - w) / 2, 14), text, font=f, fill=(255, 255, 255))
    save(img, "vendors/" + name)


def oops():
    img = Image.new("RGBA", (160, 160), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.ellipse((8, 8, 152, 152), outline=DARK, width=8)
    d.ellipse((50, 52, 64, 66), fill=DARK)
    d.ellipse((96, 52, 110, 66), fill=DARK)
    d.arc((45, 95, 115, 150), start=200, end=340, fill=DARK, width=8)
    save(img, "oops_sad.png")


def polygon():
    img = Image.new("RGBA", (400, 300), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.polygon([(0, 300), (120, 40), (400, 0), (400, 300)], fill=(22, 110, 170, 28))
    d.polygon([(160, 300), (300, 110), (400, 160), (400, 300)], fill=(22, 110, 170, 40))
    save(img, "polygon.png")


def favicon():
    img = Image.new("RGBA", (64, 64), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    clock_mark(d, 32, 32, 26, ACCENT, 7)
    img.save("assets/favicon.ico", sizes=[(16, 16), (32, 32), (48, 48)])


THUMBS = ["analysis_events", "analysis_statistics", "captured_packets", "devices_map",
          "devices_vendors", "scopes_overview", "scopes_segment", "traffic_history",
          "traffic_overview", "traffic_statistics"]


def thumbnails():
    for name in THUMBS:
        path = os.path.join(OUT, "card_thumb_%s.png" % name)
        if os.path.exists(path):
            continue
        img = Image.new("RGB", (320, 180), (241, 245, 249))
        d = ImageDraw.Draw(img)
        d.rectangle((0, 0, 320, 28), fill=ACCENT)
        d.text((10, 6), name.replace("_", " ").title(), font=font(16), fill=(255, 255, 255))
        for i in range(5):
            d.rectangle((14, 44 + i * 26, 14 + 60 + (i * 47) % 230, 60 + i * 26), fill=(203, 213, 225))
        img.save(path, optimize=True)


if __name__ == "__main__":
    logo()
    word_mark("zelmar_logo.png", "ZELMAR", (180, 30, 40))
    vendor("zelmar.png", "Z", (180, 30, 40))
    vendor("oregano.png", "O", (40, 140, 60))
    vendor("quorvane.png", "Q", ACCENT)
    vendor("unknown.png", "?", (120, 120, 130))
    oops()
    polygon()
    favicon()
    thumbnails()
