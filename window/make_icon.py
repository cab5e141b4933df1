#!/usr/bin/env python3
# Draws the program's icon (a floppy disk with an update arrow, 32 x 32, 16 colours) and writes it
# as bxupdate.png (4-bit palette) and bxupdate.ico (one 4-bit image with mask). Python 3 only.
import os
import struct
import sys
import zlib

# The 16 colours of the standard Windows palette; index 0 doubles as the transparent colour.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, NAVY, GREEN, SILVER, GREY, LIME, WHITE, BLUE = 0, 4, 2, 7, 8, 10, 15, 12
SIZE = 32

# One character a pixel: '.' transparent, then the colours the picture uses.
KEY = {'.': None, 'k': BLACK, 'n': NAVY, 'b': BLUE, 's': SILVER, 'g': GREY, 'w': WHITE,
       'G': GREEN, 'L': LIME}


def Draw():
    px = [['.'] * SIZE for _ in range(SIZE)]

    def Fill(x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                px[y][x] = c

    # Disk body with a black outline and the cut corner at the top right.
    Fill(2, 2, 29, 29, 'k')
    Fill(3, 3, 28, 28, 'n')
    for i in range(4):
        for j in range(4 - i):
            px[2 + i][29 - j] = '.'
        px[2 + i][29 - (4 - i)] = 'k'
    # Metal shutter with its slot.
    Fill(8, 3, 22, 11, 's')
    Fill(8, 11, 22, 11, 'g')
    Fill(17, 4, 20, 9, 'n')
    # Paper label with two ruled lines.
    Fill(6, 15, 25, 28, 'w')
    Fill(6, 15, 25, 15, 's')
    Fill(8, 25, 23, 25, 'b')
    Fill(8, 27, 23, 27, 'b')
    # A green arrow pointing down onto the label: the update going onto the disk.
    Fill(14, 13, 17, 19, 'G')
    Fill(15, 13, 16, 19, 'L')
    for i in range(5):
        Fill(11 + i, 19 + i, 20 - i, 19 + i, 'G')
    for i in range(4):
        Fill(12 + i, 19 + i, 19 - i, 19 + i, 'L')
    return [[KEY[c] for c in row] for row in px]


def Chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)


# Pixels outside the disk: in the PNG an unused palette colour made transparent by tRNS, in the
# ICO black under a set mask bit, as Windows draws icons.
PNG_CLEAR = 13


def Png(pixels):
    raw = b''
    for row in pixels:
        idx = [PNG_CLEAR if p is None else p for p in row]
        raw += b'\0' + bytes((idx[x] << 4) | idx[x + 1] for x in range(0, SIZE, 2))
    alpha = bytes(0 if i == PNG_CLEAR else 255 for i in range(len(PALETTE)))
    return (b'\x89PNG\r\n\x1a\n'
            + Chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 4, 3, 0, 0, 0))
            + Chunk(b'PLTE', b''.join(bytes(c) for c in PALETTE))
            + Chunk(b'tRNS', alpha)
            + Chunk(b'IDAT', zlib.compress(raw, 9))
            + Chunk(b'IEND', b''))


def Ico(pixels):
    # Bottom-up rows: 4-bit colour (16 bytes a row), then the 1-bit mask (4 bytes a row).
    xor = b''
    mask = b''
    for row in reversed(pixels):
        idx = [BLACK if p is None else p for p in row]
        xor += bytes((idx[x] << 4) | idx[x + 1] for x in range(0, SIZE, 2))
        bits = 0
        for p in row:
            bits = (bits << 1) | (1 if p is None else 0)
        mask += struct.pack('>I', bits)
    palette = b''.join(bytes((b, g, r, 0)) for (r, g, b) in PALETTE)
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 4, 0, len(xor) + len(mask),
                         0, 0, 16, 0)
    image = header + palette + xor + mask
    directory = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def main():
    out = os.path.dirname(os.path.abspath(__file__)) if len(sys.argv) < 2 else sys.argv[1]
    pixels = Draw()
    with open(os.path.join(out, 'bxupdate.png'), 'wb') as f:
        f.write(Png(pixels))
    with open(os.path.join(out, 'bxupdate.ico'), 'wb') as f:
        f.write(Ico(pixels))


if __name__ == '__main__':
    main()
